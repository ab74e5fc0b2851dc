#include "stager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>

#include "apply.h"
#include "chunk_store.h"
#include "fastcdc.h"
#include "orvik/common/decimal.h"
#include "orvik/common/digest.h"
#include "orvik/common/path_text.h"
#include "orvik/common/utf.h"
#include "orvik/platform/file_ops.h"
#include "orvik/platform/fs.h"
#include "orvik/platform/process.h"
#include "packager.h"

namespace orvik::updater {

namespace pf = orvik::platform;

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool valid_port(std::string_view port) {
    const std::optional<std::uint64_t> value = parse_unsigned_decimal(port, 65535);
    return value && *value != 0;
}

bool valid_authority(std::string_view authority) {
    if (authority.empty()) return false;
    if (authority.find(']') != std::string_view::npos) {
        if (authority.front() != '[') return false;
        const std::size_t close = authority.find(']');
        for (char c : authority.substr(1, close - 1)) {
            if (!is_hex_digit(c) && c != '.' && c != ':') return false;
        }
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return false;
    } else {
        std::string_view host = authority;
        const std::size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            if (!valid_port(authority.substr(colon + 1))) return false;
        }
        if (host.empty()) return false;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= host.size(); ++i) {
            if (i == host.size() || host[i] == '.') {
                if (i == start) return false;
                for (char c : host.substr(start, i - start)) {
                    if (!is_alnum(c) && c != '-') return false;
                }
                start = i + 1;
            }
        }
    }
    for (char c : authority) {
        if (!is_alnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']') return false;
    }
    return true;
}

bool valid_url_path(std::string_view path) {
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '?' || c == '#' || c == '\\' || c == '%' || c < 0x21 || c == 0x7F) return false;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string_view seg = path.substr(start, i - start);
            if (seg == "." || seg == "..") return false;
            start = i + 1;
        }
    }
    return true;
}

// The program of a bare name: the updater's own folder first, then PATH.
std::string find_program(const std::string& name) {
    if (const auto self = pf::current_executable_path()) {
        const std::string beside = pf::join_path(pf::parent_path(*self), name);
        if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    return name;
}

// Reads both pipes to their ends at once, so neither can fill and stall the child.
bool drain_pipes(pf::UniqueFd& out, pf::UniqueFd& err, std::string& out_text) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    bool open[2] = {true, true};
    char buf[4096];
    while (open[0] || open[1]) {
        for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? out.get() : err.get()) : -1;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return false;
            }
            if (n == 0) {
                open[i] = false;
            } else if (i == 0 && out_text.size() < 64) {
                out_text.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    return true;
}

// Names that a killed run may leave at the staging root: the seal's own
// temporary. A colon keeps it apart from every manifest path.
bool is_seal_temporary(const std::vector<std::string>& path) {
    if (path.size() != 1) return false;
    const std::string prefix = std::string(SEAL_FILE_NAME) + ":";
    const std::string& name = path.front();
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        !name.ends_with(".tmp")) {
        return false;
    }
    for (std::size_t i = prefix.size(); i < name.size() - 4; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

std::string seal_temporary_name() {
    return std::string(SEAL_FILE_NAME) + ":" + std::to_string(pf::fileio::current_process_id()) + ".tmp";
}

// The kernel starts an ELF image or a script that names its interpreter.
bool starts_as_program(std::string_view head) {
    return head.starts_with(
               "\x7f"
               "ELF") ||
           head.starts_with("#!");
}

bool is_digest_text(std::string_view s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Downloads, commit temporaries and object temporaries that ended runs left in
// the cache: removed, so that they neither fail the cache check nor pile up.
void remove_cache_leftovers(int cache_fd) {
    const auto names = pf::fileio::list_directory_at(cache_fd);
    if (!names) return;
    for (const std::string& name : *names) {
        std::optional<std::uint32_t> pid = temporary_owner(name, ".download", is_digest_text);
        if (!pid) pid = temporary_owner(name, ".tmp", is_digest_text);
        if (!pid) {
            pid = temporary_owner(name, ".tmp", [](std::string_view stem) {
                return stem.size() == 65 && stem.front() == '.' && is_digest_text(stem.substr(1));
            });
        }
        if (pid && run_is_over(*pid)) (void)pf::fileio::unlink_at(cache_fd, name);
    }
}

// A seal temporary at the staging root whose run is over.
void remove_seal_leftovers(int staging_fd) {
    const auto names = pf::fileio::list_directory_at(staging_fd);
    if (!names) return;
    for (const std::string& name : *names) {
        if (!is_seal_temporary({name})) continue;
        const std::string_view digits = std::string_view(name).substr(
            SEAL_FILE_NAME.size() + 1, name.size() - SEAL_FILE_NAME.size() - 1 - 4);
        const auto pid = parse_unsigned_decimal(digits, 0xFFFF'FFFFULL);
        if (pid && run_is_over(static_cast<std::uint32_t>(*pid)))
            (void)pf::fileio::unlink_at(staging_fd, name);
    }
}

// The absolute form of a path without links: "." and empty components
// dropped. Nothing when it holds "..", which is refused anyway.
std::optional<std::string> absolute_without_links(const std::string& path) {
    std::string base;
    if (!pf::is_absolute(path)) {
        const auto cwd = pf::canonical_path(".");
        if (!cwd) return std::nullopt;
        base = *cwd;
    }
    std::string out = base == "/" ? std::string() : base;
    for (const std::string& part : path_components(path)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        out += "/" + part;
    }
    return out.empty() ? std::string("/") : out;
}

// Whether two link-free absolute paths are one folder or one lies in the other.
bool overlapping(const std::string& a, const std::string& b) {
    return a == b || path_text::is_below(a, b) || path_text::is_below(b, a);
}

// The decoded chunk, or CHUNK_CORRUPT.
Status decode_and_check(std::string_view object, const ChunkRef& chunk, std::string& decoded) {
    decoded.clear();
    if (decode_chunk_object(object, MAX_CHUNK_BYTES, decoded) != DecodeOutcome::Complete ||
        decoded.size() != chunk.size || sha256_hex(std::string_view(decoded)) != chunk.sha256) {
        return code::CHUNK_CORRUPT;
    }
    return {};
}

// Commits checked bytes: only an object that decodes to its chunk ever takes
// the chunk's name, so a bad answer cannot stop later runs.
Status commit_downloaded_chunk(int cache_fd, std::string_view digest, std::string_view bytes) {
    const std::string temp =
        std::string(digest) + "." + std::to_string(pf::fileio::current_process_id()) + ".tmp";
    if (!pf::fileio::write_new_file_at(cache_fd, temp, bytes)) {
        (void)pf::fileio::unlink_at(cache_fd, temp);
        return code::CHUNK_CACHE_WRITE_FAILED;
    }
    if (!pf::fileio::rename_durably_at(cache_fd, temp,
                                       std::string(digest) + std::string(CHUNK_OBJECT_SUFFIX))) {
        (void)pf::fileio::unlink_at(cache_fd, temp);
        return code::CHUNK_CACHE_WRITE_FAILED;
    }
    return {};
}

Status assemble_file(int cache_fd, int staging_fd, const FileEntry& entry, const std::string& base_url,
                     std::uint64_t& download_total, std::set<std::string>& folders) {
    ORVIK_ASSIGN_OR_RETURN(const std::string rel, validate_manifest_path(entry.path));
    // Every folder and the file itself are opened beneath the staging root with
    // links refused, so nothing planted in the tree can lead outside it.
    const std::size_t slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const auto parent = pf::fileio::open_folder_beneath(staging_fd, folder, true);
    if (!parent) return code::STAGING_UNAVAILABLE;
    folders.insert(folder);
    pf::UniqueFd fd(
        ::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return code::STAGING_UNAVAILABLE;
    digest::Sha256 file_hash;
    std::uint64_t written = 0;
    std::string head;
    std::string decoded;
    for (const ChunkRef& chunk : entry.chunks) {
        if (chunk.size < 1 || chunk.size > MAX_CHUNK_BYTES) return code::CHUNK_SIZE_INVALID;
        const std::string object_name = chunk.sha256 + std::string(CHUNK_OBJECT_SUFFIX);
        if (pf::stat_at_follow(cache_fd, object_name)) {
            auto object = read_limited_file_at(cache_fd, object_name, MAX_CHUNK_OBJECT_BYTES,
                                               code::CHUNK_CACHE_INVALID);
            Status checked = object ? decode_and_check(*object, chunk, decoded) : Status(object.error());
            if (!checked) {
                // Removed, so that the next run fetches it afresh.
                (void)pf::fileio::unlink_at(cache_fd, object_name);
                return checked;
            }
        } else {
            ORVIK_ASSIGN_OR_RETURN(const std::string object,
                                   download_chunk(cache_fd, chunk.sha256, base_url, download_total));
            ORVIK_RETURN_IF_ERROR(decode_and_check(object, chunk, decoded));
            ORVIK_RETURN_IF_ERROR(commit_downloaded_chunk(cache_fd, chunk.sha256, object));
        }
        if (head.size() < 4) head.append(decoded, 0, std::min<std::size_t>(4 - head.size(), decoded.size()));
        file_hash.update(std::string_view(decoded));
        if (!pf::fileio::write_all(fd.get(), decoded.data(), decoded.size()))
            return code::STAGING_WRITE_FAILED;
        written += decoded.size();
    }
    // Release files carry no mode: what the kernel can start gets the execute
    // bits wherever it may be read, so every program of the release can run.
    if (starts_as_program(head)) {
        const auto info = pf::stat_fd(fd.get());
        if (!info || ::fchmod(fd.get(), static_cast<mode_t>(info->mode | ((info->mode & 0444) >> 2))) != 0) {
            return code::STAGING_WRITE_FAILED;
        }
    }
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return code::STAGING_WRITE_FAILED;
    if (written != entry.size || file_hash.finish_hex() != entry.sha256) return code::FILE_CONTENT_MISMATCH;
    return {};
}

// Flushes every folder that gained a file, so that a sealed tree is whole on
// the disk before its seal is.
Status sync_staged_folders(int staging_fd, const std::set<std::string>& folders) {
    for (const std::string& folder : folders) {
        const auto fd = pf::fileio::open_folder_beneath(staging_fd, folder, false);
        if (!fd || ::fsync(fd->get()) != 0) return code::STAGING_WRITE_FAILED;
    }
    return {};
}

}  // namespace

Result<std::string> normalize_chunk_base_url(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos || !utf::equals_ignore_ascii_case(url.substr(0, sep), "https")) {
        return code::HTTPS_REQUIRED;
    }
    const std::string_view rest = url.substr(sep + 3);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!valid_authority(authority)) return code::CHUNK_BASE_URL_INVALID;
    for (char c : authority) {
        if (c == '@' || c == '?' || c == '#' || c == '\\') return code::CHUNK_BASE_URL_INVALID;
    }
    if (!valid_url_path(path)) return code::CHUNK_BASE_URL_INVALID;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string base = "https://";
    base.append(authority).append(path).push_back('/');
    return base;
}

Result<ExpectedPaths> collect_staged_files(const std::string& root) {
    const auto fd = pf::fileio::open_folder_no_follow(root);
    if (!fd) return code::STAGING_PATH_INVALID;
    return collect_staged_files_at(fd->get());
}

Result<ExpectedPaths> collect_staged_files_at(int root_fd) {
    ExpectedPaths found;
    ORVIK_RETURN_IF_ERROR(
        walk_staging_files_at(root_fd, code::STAGING_PATH_INVALID, [&](std::vector<std::string> path) {
            found.insert(std::move(path));
            return true;
        }));
    return found;
}

Result<PreparedStaging> prepare_staging_dir(const StageArgs& args, const Manifest& manifest,
                                            const VerifyKeys& keys) {
    const std::string& dir = args.staging_dir;
    PreparedStaging out;
    // Opened once, with no link anywhere on its path; everything below goes
    // through the descriptor, so a name swapped afterwards leads nowhere.
    auto held = pf::fileio::open_folder_refusing_links(dir, false);
    if (!held && held.error() == pf::SysError::NotFound) {
        // Something that is not a folder under the name itself.
        if (pf::stat_no_follow(dir)) return code::STAGING_PATH_INVALID;
        held = pf::fileio::open_folder_refusing_links(dir, true);
        if (!held)
            return held.error() == pf::SysError::Other ? code::STAGING_PATH_INVALID
                                                       : code::STAGING_UNAVAILABLE;
        if (!held->above_safe || !pf::tree_is_safe_at(held->fd.get())) return code::STAGING_PATH_INVALID;
        out.fd = std::move(held->fd);
        out.state = StagingState::ReadyEmpty;
        return out;
    }
    if (!held) return code::STAGING_PATH_INVALID;
    // A tree that another user could change is neither trusted nor cleared.
    if (!held->above_safe || !pf::tree_is_safe_at(held->fd.get())) return code::STAGING_PATH_INVALID;
    const int fd = held->fd.get();
    remove_seal_leftovers(fd);
    if (pf::stat_at_follow(fd, std::string(SEAL_FILE_NAME))) {
        ORVIK_RETURN_IF_ERROR(
            verify_staged_release_at(args.manifest_path, args.signature_path, fd, held->above_safe, keys));
        out.fd = std::move(held->fd);
        out.state = StagingState::AlreadySealed;
        return out;
    }
    ExpectedPaths expected;
    for (const FileEntry& entry : manifest.files) {
        ORVIK_ASSIGN_OR_RETURN(const std::string path, validate_manifest_path(entry.path));
        expected.insert(path_components(path));
    }
    ORVIK_ASSIGN_OR_RETURN(const ExpectedPaths found, collect_staged_files_at(fd));
    for (const auto& path : found) {
        if (!expected.count(path)) return code::STAGING_PATH_INVALID;
    }
    if (found.size() > expected.size()) return code::STAGING_PATH_INVALID;
    // Emptied in place rather than removed and made again: the folder that was
    // checked stays the one that is filled.
    if (!pf::fileio::remove_contents_at(fd)) return code::STAGING_CLEANUP_FAILED;
    out.fd = std::move(held->fd);
    out.state = StagingState::ReadyEmpty;
    return out;
}

Result<std::string> download_chunk(int cache_fd, std::string_view digest, const std::string& base_url,
                                   std::uint64_t& download_total) {
    const std::string url = base_url + std::string(digest) + std::string(CHUNK_OBJECT_SUFFIX);
    const std::string download_name =
        std::string(digest) + "." + std::to_string(pf::fileio::current_process_id()) + ".download";
    // The updater makes the download file itself, beneath the held cache
    // folder and refusing whatever holds the name, and curl writes only
    // through that descriptor: it never opens a path in the cache.
    (void)pf::fileio::unlink_at(cache_fd, download_name);
    pf::UniqueFd file(
        ::openat(cache_fd, download_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return code::CHUNK_CACHE_WRITE_FAILED;
    auto discard = [&] { (void)pf::fileio::unlink_at(cache_fd, download_name); };

    const std::vector<std::string> curl_args = {
        // First, or it has no effect: no configuration file of the user's may
        // change how the download is checked.
        "--disable",
        "--silent",
        "--show-error",
        "--fail",
        "--proto",
        "=https",
        "--max-redirs",
        "0",
        "--max-time",
        "30",
        "--connect-timeout",
        "10",
        "--max-filesize",
        std::to_string(MAX_CHUNK_OBJECT_BYTES),
        "--output",
        "/dev/fd/3",
        "--retry",
        "2",
        "--retry-delay",
        "1",
        "--retry-max-time",
        "10",
        "--write-out",
        "%{http_code}",
        "--url",
        url,
    };
    pf::ProcessOptions options;
    options.std_input = pf::StdStream::Null;
    options.std_output = pf::StdStream::Pipe;
    options.std_error = pf::StdStream::Pipe;
    options.pass_fd = file.get();
    // curl ends with the updater: a killed run leaves nothing writing.
    options.own_job = true;
    // A body of unknown length is not bounded by --max-filesize: the file-size
    // limit stops the write one byte past the object limit, which the read
    // below then refuses.
    options.max_file_bytes = MAX_CHUNK_OBJECT_BYTES + 1;
    auto curl = pf::Process::start(find_program("curl"), curl_args, options);
    if (!curl) {
        discard();
        return code::CHUNK_DOWNLOAD_FAILED;
    }
    std::string status_text;
    const bool drained = drain_pipes(curl->std_output(), curl->std_error(), status_text);
    const bool exited = curl->wait() == pf::Process::WaitStatus::Exited;
    const auto exit_code = curl->exit_code();
    if (!exited || !drained || !exit_code || !*exit_code || **exit_code != 0 || status_text != "200") {
        discard();
        return code::CHUNK_DOWNLOAD_FAILED;
    }
    // Read back through the same descriptor, whatever the name holds now.
    std::string object;
    const auto info = pf::stat_fd(file.get());
    const bool read = info && info->type == pf::FileType::Regular && info->size <= MAX_CHUNK_OBJECT_BYTES &&
                      ::lseek(file.get(), 0, SEEK_SET) == 0 &&
                      pf::fileio::read_up_to(file.get(), MAX_CHUNK_OBJECT_BYTES + 1, object,
                                             static_cast<std::size_t>(info->size) + 1) &&
                      object.size() <= MAX_CHUNK_OBJECT_BYTES;
    discard();
    if (!read || object.empty()) return code::CHUNK_SIZE_INVALID;
    download_total += object.size();
    if (download_total > MAX_DOWNLOAD_BYTES) return code::DOWNLOAD_PAYLOAD_LIMIT_EXCEEDED;
    return object;
}

Status write_verified_seal(int staging_fd, const VerifiedSeal& seal) {
    ORVIK_ASSIGN_OR_RETURN(const std::string json, write_seal_json(seal));
    // Through a temporary and a rename that never replaces: a crash leaves no
    // torn seal, and nothing planted under the seal's name is written through
    // or taken over.
    const std::string temp = seal_temporary_name();
    if (!pf::fileio::write_new_file_at(staging_fd, temp, std::string_view(json))) {
        (void)pf::fileio::unlink_at(staging_fd, temp);
        return code::SEAL_WRITE_FAILED;
    }
    if (!pf::fileio::rename_no_replace_at(staging_fd, temp, std::string(SEAL_FILE_NAME))) {
        (void)pf::fileio::unlink_at(staging_fd, temp);
        return code::SEAL_WRITE_FAILED;
    }
    return {};
}

Status stage_release(const StageArgs& args, const VerifyKeys& keys) {
    ORVIK_ASSIGN_OR_RETURN(
        const std::string manifest_bytes,
        read_limited_file(args.manifest_path, MAX_MANIFEST_BYTES, code::MANIFEST_UNAVAILABLE));
    ORVIK_ASSIGN_OR_RETURN(
        const std::string signature_bytes,
        read_limited_file(args.signature_path, MAX_SIGNATURE_BYTES, code::SIGNATURE_UNAVAILABLE));
    ORVIK_ASSIGN_OR_RETURN(const Manifest manifest,
                           verify_manifest_signature(manifest_bytes, signature_bytes, keys));
    ORVIK_RETURN_IF_ERROR(validate_manifest_policy(manifest));

    auto next = parse_version(manifest.version);
    if (!next) return code::VERSION_INVALID;
    auto current = parse_version(args.current_version);
    if (!current) return code::VERSION_INVALID;
    if (!(*next > *current)) return code::VERSION_NOT_NEWER;

    ORVIK_ASSIGN_OR_RETURN(const std::string base_url, normalize_chunk_base_url(args.chunk_base_url));

    // An apply that a crash interrupted is finished or undone first, so that
    // the installation and the staging path are what they should be.
    ORVIK_RETURN_IF_ERROR(recover_interrupted_apply(args.install_root));

    // The cache is opened once, with no link anywhere on its path, and used
    // only through that descriptor. Objects are trusted only where no other
    // user can plant or replace one.
    auto cache = pf::fileio::open_folder_refusing_links(args.cache_dir, true);
    if (!cache) return code::CACHE_PATH_INVALID;
    remove_cache_leftovers(cache->fd.get());
    if (!cache->above_safe || !pf::tree_is_safe_at(cache->fd.get())) return code::CACHE_PATH_INVALID;

    // Seeding reads the installation through a descriptor too: its canonical
    // form, opened with links refused, in a tree that no other user could
    // change (INPUT_INVALID: such a tree is no input the command takes).
    const auto install_root = pf::canonical_path(args.install_root);
    if (!install_root) return code::ROOT_INVALID;
    if (const auto info = pf::stat_follow(*install_root); !info || info->type != pf::FileType::Directory)
        return code::INPUT_INVALID;
    auto install = pf::fileio::open_folder_refusing_links(*install_root, false);
    if (!install) return code::ROOT_INVALID;
    if (!install->above_safe || !pf::tree_is_safe_at(install->fd.get())) return code::INPUT_INVALID;
    // The staging folder is never the installation, inside it or around it:
    // clearing it would delete the installed release.
    const auto staging_path = absolute_without_links(args.staging_dir);
    if (!staging_path || overlapping(*staging_path, *install_root)) return code::STAGING_PATH_INVALID;

    // Every chunk of the installed release lands in the cache, so only what
    // changed is downloaded. A cached object that fails its check is removed,
    // so the next run stores it afresh.
    ChunkStoreOptions cache_options;
    cache_options.remove_failed_objects = true;
    ORVIK_RETURN_IF_ERROR(build_manifest_from_tree_at(install->fd.get(), cache->fd.get(),
                                                      args.current_version, "test", cache_options));

    ORVIK_ASSIGN_OR_RETURN(const PreparedStaging staging, prepare_staging_dir(args, manifest, keys));
    if (staging.state == StagingState::AlreadySealed) return {};

    std::uint64_t download_total = 0;
    std::set<std::string> folders;
    for (const FileEntry& entry : manifest.files) {
        ORVIK_RETURN_IF_ERROR(
            assemble_file(cache->fd.get(), staging.fd.get(), entry, base_url, download_total, folders));
    }
    if (compute_tree_hash(manifest.files) != manifest.tree_sha256) return code::TREE_HASH_MISMATCH;
    ORVIK_RETURN_IF_ERROR(sync_staged_folders(staging.fd.get(), folders));

    return write_verified_seal(
        staging.fd.get(), VerifiedSeal{std::string(SEAL_SCHEMA), sha256_hex(std::string_view(manifest_bytes)),
                                       manifest.tree_sha256, manifest.version, manifest.channel});
}

}  // namespace orvik::updater

#include "stager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <set>

#include "chunk_store.h"
#include "fastcdc.h"
#include "orvik/common/decimal.h"
#include "orvik/common/digest.h"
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

// A path that exists when links are followed; its own entry must then be a real directory.
enum class DirCheck : std::uint8_t { Missing, Directory, Invalid };
DirCheck check_real_directory(const std::string& path) {
    if (const auto info = pf::stat_follow(path); !info) {
        return info.error() == pf::SysError::NotFound ? DirCheck::Missing : DirCheck::Invalid;
    }
    const auto own = pf::stat_no_follow(path);
    if (!own || own->type != pf::FileType::Directory) return DirCheck::Invalid;
    return DirCheck::Directory;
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

// Only the user (or root) can change the folder, what it holds and every
// folder above it.
bool safe_folder(const std::string& path) {
    const auto canonical = pf::canonical_path(path);
    return canonical && pf::folders_above_are_safe(*canonical) && pf::tree_is_safe(*canonical);
}

void remove_cached_object(const std::string& object_path) { (void)pf::fileio::remove_file(object_path); }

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
Status commit_downloaded_chunk(const std::string& object_path, std::string_view bytes) {
    const std::string temp_path = object_path.substr(0, object_path.size() - CHUNK_OBJECT_SUFFIX.size()) +
                                  "." + std::to_string(pf::fileio::current_process_id()) + ".tmp";
    if (!pf::fileio::write_new_file(temp_path, bytes) ||
        !pf::fileio::rename_durably(temp_path, object_path)) {
        return code::CHUNK_CACHE_WRITE_FAILED;
    }
    return {};
}

Status assemble_file(const StageArgs& args, int staging_fd, const FileEntry& entry,
                     const std::string& base_url, std::uint64_t& download_total,
                     std::set<std::string>& folders) {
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
        const std::string object_path = chunk_object_path(args.cache_dir, chunk.sha256);
        if (pf::stat_follow(object_path)) {
            auto object = read_limited_file(object_path, MAX_CHUNK_OBJECT_BYTES, code::CHUNK_CACHE_INVALID);
            Status checked = object ? decode_and_check(*object, chunk, decoded) : Status(object.error());
            if (!checked) {
                remove_cached_object(object_path);
                return checked;
            }
        } else {
            ORVIK_ASSIGN_OR_RETURN(const std::string object,
                                   download_chunk(object_path, chunk.sha256, base_url, download_total));
            ORVIK_RETURN_IF_ERROR(decode_and_check(object, chunk, decoded));
            ORVIK_RETURN_IF_ERROR(commit_downloaded_chunk(object_path, object));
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
    ExpectedPaths found;
    ORVIK_RETURN_IF_ERROR(
        walk_staging_files(root, root, code::STAGING_PATH_INVALID, [&](std::vector<std::string> path) {
            found.insert(std::move(path));
            return true;
        }));
    return found;
}

Result<StagingState> prepare_staging_dir(const StageArgs& args, const Manifest& manifest,
                                         const VerifyKeys& keys) {
    const std::string& dir = args.staging_dir;
    switch (check_real_directory(dir)) {
        case DirCheck::Missing:
            if (!pf::fileio::create_directories(dir)) return code::STAGING_UNAVAILABLE;
            if (!safe_folder(dir)) return code::STAGING_PATH_INVALID;
            return StagingState::ReadyEmpty;
        case DirCheck::Invalid: return code::STAGING_PATH_INVALID;
        case DirCheck::Directory: break;
    }
    // A tree that another user could change is neither trusted nor cleared.
    if (!safe_folder(dir)) return code::STAGING_PATH_INVALID;
    if (pf::stat_follow(pf::join_path(dir, SEAL_FILE_NAME))) {
        ORVIK_RETURN_IF_ERROR(verify_staged_release(args.manifest_path, args.signature_path, dir, keys));
        return StagingState::AlreadySealed;
    }
    ExpectedPaths expected;
    for (const FileEntry& entry : manifest.files) {
        ORVIK_ASSIGN_OR_RETURN(const std::string path, validate_manifest_path(entry.path));
        expected.insert(path_components(path));
    }
    ORVIK_ASSIGN_OR_RETURN(const ExpectedPaths found, collect_staged_files(dir));
    std::size_t own = 0;
    for (const auto& path : found) {
        if (is_seal_temporary(path)) {
            ++own;
        } else if (!expected.count(path)) {
            return code::STAGING_PATH_INVALID;
        }
    }
    if (found.size() - own > expected.size()) return code::STAGING_PATH_INVALID;
    if (!pf::fileio::remove_tree(dir)) return code::STAGING_CLEANUP_FAILED;
    if (!pf::fileio::create_directories(dir)) return code::STAGING_UNAVAILABLE;
    return StagingState::ReadyEmpty;
}

Result<std::string> download_chunk(const std::string& object_path, std::string_view digest,
                                   const std::string& base_url, std::uint64_t& download_total) {
    const std::string url = base_url + std::string(digest) + std::string(CHUNK_OBJECT_SUFFIX);
    // Both names replace the ".zst" extension: digest.pid.download and digest.pid.tmp.
    const std::string stem = object_path.substr(0, object_path.size() - CHUNK_OBJECT_SUFFIX.size()) + "." +
                             std::to_string(pf::fileio::current_process_id());
    const std::string download_path = stem + ".download";
    (void)pf::fileio::remove_file(download_path);

    const std::vector<std::string> curl_args = {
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
        download_path,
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
    // A body of unknown length is not bounded by --max-filesize: the file-size
    // limit stops the write one byte past the object limit, which the read
    // below then refuses.
    options.max_file_bytes = MAX_CHUNK_OBJECT_BYTES + 1;
    auto curl = pf::Process::start(find_program("curl"), curl_args, options);
    if (!curl) return code::CHUNK_DOWNLOAD_FAILED;
    std::string status_text;
    const bool drained = drain_pipes(curl->std_output(), curl->std_error(), status_text);
    if (curl->wait() != pf::Process::WaitStatus::Exited) return code::CHUNK_DOWNLOAD_FAILED;
    const auto exit_code = curl->exit_code();
    if (!drained || !exit_code || !*exit_code) return code::CHUNK_DOWNLOAD_FAILED;
    if (**exit_code != 0 || status_text != "200") {
        (void)pf::fileio::remove_file(download_path);
        return code::CHUNK_DOWNLOAD_FAILED;
    }
    auto object = read_limited_file(download_path, MAX_CHUNK_OBJECT_BYTES, code::CHUNK_SIZE_INVALID);
    (void)pf::fileio::remove_file(download_path);
    if (!object) return object.error();
    if (object->empty()) return code::CHUNK_SIZE_INVALID;
    download_total += object->size();
    if (download_total > MAX_DOWNLOAD_BYTES) return code::DOWNLOAD_PAYLOAD_LIMIT_EXCEEDED;
    return object;
}

Status write_verified_seal(int staging_fd, const VerifiedSeal& seal) {
    ORVIK_ASSIGN_OR_RETURN(const std::string json, write_seal_json(seal));
    // Through a temporary and a rename that never replaces: a crash leaves no
    // torn seal, and nothing planted under the seal's name is written through
    // or taken over.
    const std::string temp = seal_temporary_name();
    if (!pf::fileio::write_new_file_at(staging_fd, temp, std::string_view(json)) ||
        !pf::fileio::rename_no_replace_at(staging_fd, temp, std::string(SEAL_FILE_NAME))) {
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

    switch (check_real_directory(args.cache_dir)) {
        case DirCheck::Missing:
            if (!pf::fileio::create_directories(args.cache_dir)) return code::CACHE_PATH_INVALID;
            break;
        case DirCheck::Invalid: return code::CACHE_PATH_INVALID;
        case DirCheck::Directory: break;
    }
    // Objects are trusted only where no other user can plant or replace one.
    if (!safe_folder(args.cache_dir)) return code::CACHE_PATH_INVALID;

    // An installation that another user could change is not read into the cache.
    if (pf::canonical_path(args.install_root) && !safe_folder(args.install_root)) return code::ROOT_INVALID;
    // Seeding: every chunk of the installed release lands in the cache, so
    // only what changed is downloaded. A cached object that fails its check
    // is removed, so the next run stores it afresh.
    ChunkStoreOptions cache_options;
    cache_options.remove_failed_objects = true;
    ORVIK_RETURN_IF_ERROR(build_manifest_from_tree(args.install_root, args.cache_dir, args.current_version,
                                                   "test", cache_options));

    ORVIK_ASSIGN_OR_RETURN(const StagingState state, prepare_staging_dir(args, manifest, keys));
    if (state == StagingState::AlreadySealed) return {};

    // The checked folder itself is held for the whole assembly.
    const auto staging_fd = pf::fileio::open_folder_no_follow(args.staging_dir);
    if (!staging_fd) return code::STAGING_UNAVAILABLE;
    std::uint64_t download_total = 0;
    std::set<std::string> folders;
    for (const FileEntry& entry : manifest.files) {
        ORVIK_RETURN_IF_ERROR(
            assemble_file(args, staging_fd->get(), entry, base_url, download_total, folders));
    }
    if (compute_tree_hash(manifest.files) != manifest.tree_sha256) return code::TREE_HASH_MISMATCH;
    ORVIK_RETURN_IF_ERROR(sync_staged_folders(staging_fd->get(), folders));

    return write_verified_seal(
        staging_fd->get(),
        VerifiedSeal{std::string(SEAL_SCHEMA), sha256_hex(std::string_view(manifest_bytes)),
                     manifest.tree_sha256, manifest.version, manifest.channel});
}

}  // namespace orvik::updater

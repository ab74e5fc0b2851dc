/*
 * Authenticates a release already staged on disk. First the manifest and its detached signature
 * are read within size limits and verified. Then a seal file in the staging folder and every
 * listed file are checked against the manifest, and finally the folder is walked so that nothing
 * but the listed files and the seal remains. All tree checks go through a folder descriptor held
 * open. Each entry is opened without following links and compared by device and inode with the
 * metadata that was judged, and each file and folder must be changeable only by its owner. On
 * success the staging folder's device and inode can be handed back to the caller.
 */
#include "staged_verify.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "orvik/common/decimal.h"
#include "orvik/common/digest.h"
#include "orvik/common/json.h"
#include "orvik/common/utf.h"
#include "orvik/platform/file_ops.h"
#include "orvik/platform/fs.h"
#include "orvik/platform/process.h"
#include "orvik/platform/unique_fd.h"

namespace orvik::updater {

namespace pf = orvik::platform;

Result<std::string> read_limited_file(const std::string& path, std::uint64_t limit, ErrorCode code) {
    // Relative paths resolve against the current directory through AT_FDCWD.
    return read_limited_file_at(AT_FDCWD, path, limit, code);
}

Result<std::string> read_limited_file_at(int dir_fd, const std::string& name, std::uint64_t limit,
                                         ErrorCode code) {
    const auto info = pf::stat_at(dir_fd, name);
    // A missing entry, a link or a folder is refused with the caller's code, and so is a recorded
    // size over the limit, before anything is opened.
    if (!info || info->type == pf::FileType::Link || info->type == pf::FileType::Directory) return code;
    if (info->size > limit) return code;
    // Opened without following a link, so a swap after the test cannot lead elsewhere,
    // and without waiting, so a named pipe cannot stall the command. The read
    // stops one byte past the limit: the length is not tested again.
    pf::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return code;
    std::string data;
    if (!pf::fileio::read_up_to(fd.get(), SIZE_MAX, data, static_cast<std::size_t>(info->size))) return code;
    return data;
}

// Parses a name of the form stem.pid followed by suffix. For example, app.json.1234.tmp with
// suffix .tmp gives the stem app.json, which stem_ok must accept, and the owner 1234.
std::optional<std::uint32_t> temporary_owner(std::string_view name, std::string_view suffix,
                                             const std::function<bool(std::string_view)>& stem_ok) {
    if (!name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || !stem_ok(name.substr(0, dot))) return std::nullopt;
    const std::string_view digits = name.substr(dot + 1);
    // Empty digits and a leading plus are refused, and parse_unsigned_decimal bounds the value at
    // 0xFFFFFFFF so it fits the 32-bit result.
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    const auto pid = parse_unsigned_decimal(digits, 0xFFFF'FFFFULL);
    if (!pid) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
}

bool run_is_over(std::uint32_t pid) {
    // The process's own id always counts as over. Any other process counts as over only when the
    // system reports no such process; a running process, or a check that fails for any other
    // reason, does not.
    if (pid == pf::fileio::current_process_id()) return true;
    const pf::Status running = pf::process_is_running(static_cast<int>(pid));
    return !running && running.error() == pf::SysError::NoSuchProcess;
}

Result<std::string> write_seal_json(const VerifiedSeal& seal) {
    // Every field must be valid UTF-8 before anything is written, and the keys go out in the order
    // read_seal declares them.
    for (const std::string* s :
         {&seal.schema, &seal.manifest_sha256, &seal.tree_sha256, &seal.version, &seal.channel}) {
        if (!utf::is_valid_utf8(*s)) return code::SEAL_SERIALIZE_FAILED;
    }
    json::Writer w;
    w.begin_object()
        .key("schema")
        .string(seal.schema)
        .key("manifest_sha256")
        .string(seal.manifest_sha256)
        .key("tree_sha256")
        .string(seal.tree_sha256)
        .key("version")
        .string(seal.version)
        .key("channel")
        .string(seal.channel)
        .end_object();
    return w.take();
}

std::optional<VerifiedSeal> read_seal(std::string_view bytes) {
    auto v = json::parse(bytes);
    if (!v) return std::nullopt;
    VerifiedSeal seal;
    const json::Need req = json::Need::Required;
    // The array form must hold exactly five values, and all five fields are required in either
    // form.
    if (v->is_array() && v->items.size() != 5) return std::nullopt;
    if (!json::read_record(
            *v, {json::field("schema", seal.schema, req),
                 json::field("manifest_sha256", seal.manifest_sha256, req),
                 json::field("tree_sha256", seal.tree_sha256, req), json::field("version", seal.version, req),
                 json::field("channel", seal.channel, req)})) {
        return std::nullopt;
    }
    return seal;
}

// Splits on both '/' and '\' and keeps empty parts. a/b gives [a, b], a//b gives [a, "", b], and
// an empty path gives a single empty part.
std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            parts.emplace_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

namespace {

// A staged file that only the user (or root) could have changed since it was
// written: a regular file with no other link to it, owned by the user or
// root, writable by no one else.
bool sound_staged_file(const pf::FileInfo& info) {
    return info.type == pf::FileType::Regular && info.links == 1 && pf::only_owner_can_change(info);
}

// SHA-256 of an open file read in 64 KiB pieces; nullopt on a read failure.
std::optional<std::string> hash_fd(int fd) {
    digest::Sha256 h;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    return h.finish_hex();
}

// Opens an entry of an open folder for reading, refusing a link, and only when
// it is still the entry whose metadata was judged.
pf::UniqueFd open_judged(int dir_fd, const std::string& name, const pf::FileInfo& judged) {
    pf::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return {};
    const auto now = pf::stat_fd(fd.get());
    // The opened descriptor's device and inode must match the judged metadata, so an entry
    // replaced between the stat and the open is refused.
    if (!now || now->device != judged.device || now->inode != judged.inode) return {};
    return fd;
}

// Lists a folder, then stats each name against dir_fd. It recurses into folders and hands each
// other entry's components to on_file. A stat failure, a link, or false from on_file ends the
// whole walk with code. With refuse_unsound, every folder must be changeable only by its owner and
// every file must pass sound_staged_file.
Status walk_at(int dir_fd, const std::string& prefix, ErrorCode code, bool refuse_unsound, int depth,
               const std::function<bool(std::vector<std::string>)>& on_file) {
    // Nesting deeper than 4096 folders is refused, which bounds the recursion.
    if (depth > 4096) return code;
    // A separate descriptor for "." is opened because fdopendir takes it over and closedir closes
    // it, while dir_fd must stay open for the stats and opens below.
    pf::UniqueFd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return code;
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) return code;
    (void)listing.release();
    std::vector<std::string> names;
    for (;;) {
        // errno is cleared before each readdir because a null result means either the end of the
        // listing or an error, and only errno tells them apart.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                ::closedir(dir);
                return code;
            }
            break;
        }
        const std::string_view name(e->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    // The listing is closed before any recursion, so no listing stays open while subfolders are
    // walked.
    for (const std::string& name : names) {
        const auto info = pf::stat_at(dir_fd, name);
        if (!info || info->type == pf::FileType::Link) return code;
        // Joins with '/'. For example, c under the prefix a/b gives a/b/c, which path_components
        // splits back into [a, b, c].
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        if (info->type == pf::FileType::Directory) {
            if (refuse_unsound && !pf::only_owner_can_change(*info)) return code;
            // O_NOFOLLOW refuses the open if the folder has been replaced by a link since the
            // stat.
            pf::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) return code;
            ORVIK_RETURN_IF_ERROR(walk_at(sub.get(), rel, code, refuse_unsound, depth + 1, on_file));
        } else {
            // A pipe, socket or device is no release file, whatever it reads as.
            if (refuse_unsound && !sound_staged_file(*info)) return code;
            if (!on_file(path_components(rel))) return code;
        }
    }
    return {};
}

// The whole small file of an open folder (read_limited_file's rules), or code.
Result<std::string> read_limited_at(int dir_fd, const std::string& name, std::uint64_t limit,
                                    ErrorCode code) {
    const auto info = pf::stat_at(dir_fd, name);
    // Beyond read_limited_file's rules, the file must also pass sound_staged_file and is opened
    // through open_judged.
    if (!info || !sound_staged_file(*info) || info->size > limit) return code;
    pf::UniqueFd fd = open_judged(dir_fd, name, *info);
    if (!fd) return code;
    std::string data;
    // Content longer than limit is refused even after a successful read, which catches a file that
    // grew after its size was checked.
    if (!pf::fileio::read_up_to(fd.get(), static_cast<std::size_t>(limit) + 1, data,
                                static_cast<std::size_t>(info->size) + 1) ||
        data.size() > limit) {
        return code;
    }
    return data;
}

}  // namespace

// Walks without the soundness checks. on_file sees every non-folder entry below dir, and a false
// from it stops the walk with code.
Status walk_staging_files(const std::string& root, const std::string& dir, ErrorCode code,
                          const std::function<bool(std::vector<std::string>)>& on_file) {
    (void)root;
    const auto fd = pf::fileio::open_folder_no_follow(dir);
    if (!fd) return code;
    return walk_at(fd->get(), "", code, false, 0, on_file);
}

// walk_at opens its own descriptor for the listing, so the caller's dir_fd stays open afterwards.
Status walk_staging_files_at(int dir_fd, ErrorCode code,
                             const std::function<bool(std::vector<std::string>)>& on_file) {
    return walk_at(dir_fd, "", code, false, 0, on_file);
}

// Every file found must be in expected and is removed from it, so a file not in expected fails.
// Paths left over afterwards are for the caller to judge.
Status check_staging_tree(const std::string& root, const std::string& dir, ExpectedPaths& expected) {
    (void)root;
    const auto fd = pf::fileio::open_folder_no_follow(dir);
    if (!fd) return code::STAGING_TREE_INVALID;
    return walk_at(fd->get(), "", code::STAGING_TREE_INVALID, true, 0,
                   [&](std::vector<std::string> path) { return expected.erase(path) != 0; });
}

namespace {

// Keeps the manifest's exact bytes next to the parsed form, because the seal's hash is taken over
// those bytes.
struct SignedManifest {
    std::string bytes;
    Manifest manifest;
};

// Steps shared by both forms: the manifest and signature read within their
// limits, the signature verified and the policy applied.
Result<SignedManifest> read_signed_manifest(const std::string& manifest_path,
                                            const std::string& signature_path, const VerifyKeys& keys) {
    SignedManifest out;
    // The manifest and the signature are read by path, and each has its own UNAVAILABLE code,
    // reported before any verification starts.
    ORVIK_ASSIGN_OR_RETURN(out.bytes,
                           read_limited_file(manifest_path, MAX_MANIFEST_BYTES, code::MANIFEST_UNAVAILABLE));
    ORVIK_ASSIGN_OR_RETURN(
        const std::string signature_bytes,
        read_limited_file(signature_path, MAX_SIGNATURE_BYTES, code::SIGNATURE_UNAVAILABLE));
    ORVIK_ASSIGN_OR_RETURN(out.manifest, verify_manifest_signature(out.bytes, signature_bytes, keys));
    // The policy runs only after the signature has verified, so it judges fields the signature
    // covers.
    ORVIK_RETURN_IF_ERROR(validate_manifest_policy(out.manifest));
    return out;
}

Result<Manifest> check_staged_release(const SignedManifest& signed_manifest, int staging_fd, bool above_safe,
                                      StagedFolderId* verified_root);

}  // namespace

Result<Manifest> verify_staged_release(const std::string& manifest_path, const std::string& signature_path,
                                       const std::string& staging_root, const VerifyKeys& keys,
                                       StagedFolderId* verified_root) {
    ORVIK_ASSIGN_OR_RETURN(const SignedManifest signed_manifest,
                           read_signed_manifest(manifest_path, signature_path, keys));
    // The path must be a folder when not followed. Its canonical path is then opened refusing
    // links, and the opened folder must have the device and inode of this first stat.
    const auto root_info = pf::stat_no_follow(staging_root);
    if (!root_info || root_info->type != pf::FileType::Directory) return code::STAGING_PATH_INVALID;
    const auto canonical = pf::canonical_path(staging_root);
    if (!canonical) return code::STAGING_PATH_INVALID;
    auto held = pf::fileio::open_folder_refusing_links(*canonical, false);
    if (!held) return code::STAGING_PATH_INVALID;
    const auto now = pf::stat_fd(held->fd.get());
    if (!now || now->device != root_info->device || now->inode != root_info->inode)
        return code::STAGING_PATH_INVALID;
    // A false above_safe makes check_staged_release refuse with STAGING_PATH_INVALID.
    return check_staged_release(signed_manifest, held->fd.get(), held->above_safe, verified_root);
}

// For a caller that already holds the staging folder open; its descriptor and above_safe are taken
// as given.
Result<Manifest> verify_staged_release_at(const std::string& manifest_path, const std::string& signature_path,
                                          int staging_fd, bool above_safe, const VerifyKeys& keys,
                                          StagedFolderId* verified_root) {
    ORVIK_ASSIGN_OR_RETURN(const SignedManifest signed_manifest,
                           read_signed_manifest(manifest_path, signature_path, keys));
    return check_staged_release(signed_manifest, staging_fd, above_safe, verified_root);
}

namespace {

Result<Manifest> check_staged_release(const SignedManifest& signed_manifest, int staging_fd, bool above_safe,
                                      StagedFolderId* verified_root) {
    const std::string& manifest_bytes = signed_manifest.bytes;
    const Manifest& manifest = signed_manifest.manifest;
    // Everything is checked through the folder held open here, and only in a
    // tree that no other user can change, so what passes is what stays.
    const auto held = pf::stat_fd(staging_fd);
    if (!above_safe || !held || held->type != pf::FileType::Directory || !pf::only_owner_can_change(*held))
        return code::STAGING_PATH_INVALID;
    // The seal is read through the held folder, as a file that passes sound_staged_file and is no
    // larger than MAX_SEAL_BYTES.
    ORVIK_ASSIGN_OR_RETURN(
        const std::string seal_bytes,
        read_limited_at(staging_fd, std::string(SEAL_FILE_NAME), MAX_SEAL_BYTES, code::SEAL_INVALID));
    const auto seal = read_seal(seal_bytes);
    if (!seal) return code::SEAL_INVALID;
    const Manifest& m = manifest;
    // The seal must carry the seal schema, the SHA-256 of the exact manifest bytes, and the
    // manifest's tree hash, version and channel. The tree hash recomputed from the file list must
    // also equal the manifest's, and any mismatch is SEAL_INVALID.
    if (seal->schema != SEAL_SCHEMA ||
        seal->manifest_sha256 != sha256_hex(std::string_view(manifest_bytes)) ||
        seal->tree_sha256 != m.tree_sha256 || seal->version != m.version || seal->channel != m.channel ||
        compute_tree_hash(m.files) != m.tree_sha256) {
        return code::SEAL_INVALID;
    }

    // The seal's name is expected from the start, so the final walk accepts it alongside the
    // listed files.
    ExpectedPaths expected{{std::string(SEAL_FILE_NAME)}};
    for (const FileEntry& entry : m.files) {
        // The validated path is split at its last '/'. For example, lib/x/y.so gives the folder
        // lib/x and the name y.so, while a top-level name gives an empty folder.
        ORVIK_ASSIGN_OR_RETURN(const std::string path, validate_manifest_path(entry.path));
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // A link on the way is no folder of the tree: the entry is not there.
        const auto parent = pf::fileio::open_folder_beneath(staging_fd, folder, false);
        if (!parent) return code::STAGED_FILE_MISSING;
        const auto info = pf::stat_at(parent->get(), name);
        if (!info) return code::STAGED_FILE_MISSING;
        // The size is compared from metadata first, so a file of the wrong size is refused without
        // being read.
        if (!sound_staged_file(*info) || info->size != entry.size) return code::STAGED_FILE_INVALID;
        const pf::UniqueFd fd = open_judged(parent->get(), name, *info);
        if (!fd) return code::STAGED_FILE_INVALID;
        const auto digest = hash_fd(fd.get());
        if (!digest || *digest != entry.sha256) return code::STAGED_FILE_INVALID;
        // A path already in expected, including one equal to the seal's name, fails the insert and
        // is refused as a duplicate.
        if (!expected.insert(path_components(path)).second) return code::STAGED_FILE_INVALID;
    }
    // The walk removes each file it finds from expected. A file on disk that is not in the set
    // fails, and a folder with no files yields no entry and passes.
    ORVIK_RETURN_IF_ERROR(walk_at(staging_fd, "", code::STAGING_TREE_INVALID, true, 0,
                                  [&](std::vector<std::string> path) { return expected.erase(path) != 0; }));
    // Anything still expected was listed but never reached by the walk.
    if (!expected.empty()) return code::STAGING_TREE_INVALID;
    // The identity recorded is the held folder's, taken from the stat at the start of this check.
    if (verified_root != nullptr) *verified_root = StagedFolderId{held->device, held->inode};
    return manifest;
}

}  // namespace

}  // namespace orvik::updater

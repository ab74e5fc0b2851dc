/*
 * Builds a release manifest from a folder tree and commits it with its signature. run_packager
 * takes the version, channel and critical flag from the environment. build_manifest_from_tree
 * resolves and holds the root, then build_manifest_from_tree_at walks it through descriptors,
 * sorts the paths, and reads each file beneath its held folder, storing its chunks and hashing it.
 * The manifest is then serialized and signed, and commit_packager_outputs writes each output
 * through a fresh temporary that is renamed into place, manifest first and signature second.
 */
#include "packager.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "chunk_store.h"
#include "fastcdc.h"
#include "orvik/common/path_text.h"
#include "orvik/common/utf.h"
#include "orvik/platform/file_ops.h"
#include "orvik/platform/fs.h"
#include "signature.h"
#include "signing.h"

namespace orvik::updater {
namespace {

namespace fio = platform::fileio;
using platform::FileType;

// Gives nullopt only for an unset variable; a variable set to the empty string gives an empty
// view, which the callers then validate.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

// The path of full relative to root, when full lies below it.
std::optional<std::string> relative_to(const std::string& root, const std::string& full) {
    // Trailing slashes come off the root except for a lone "/". Example: root "/a/b/" and full
    // "/a/b/c/d" give base "/a/b" and the result "c/d".
    std::string_view base(root);
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    std::string_view f(full);
    if (!path_text::is_below(f, base)) return std::nullopt;
    // Skips the separator after base; a base of "/" already ends in one, so only a single byte is
    // skipped.
    const std::string_view rest = f.substr(base == "/" ? 1 : base.size() + 1);
    // When full names the root itself, nothing is left, and that counts as not below it.
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

// Rejects empty and absolute paths and any empty, "." or ".." component, so "a//b", "a/" and
// "a/../b" all fail.
bool plain_relative(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view c =
            rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (c.empty() || c == "." || c == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Each component must be valid Unicode and free of backslashes; the
// components joined with "/" are the manifest path.
Result<std::string> manifest_path_text(std::string_view rel) {
    // Components are checked in order and the first failure is returned; UTF-8 is tested before
    // backslashes, so a component failing both reports PATH_ENCODING_INVALID. The text itself is
    // returned unchanged.
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view c =
            rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!utf::is_valid_utf8(c)) return code::PATH_ENCODING_INVALID;
        if (c.find('\\') != std::string_view::npos) return code::PATH_INVALID;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(rel);
}

}  // namespace

namespace {

// Walks a held folder: every folder below is opened beneath it with links
// refused, and names are never joined into one long path. A regular file found
// while `escaped` (its folder does not lie under the root) is PATH_ESCAPE.
Status collect_below(int dir_fd, const std::string& prefix, bool escaped, int depth,
                     std::vector<std::string>& out) {
    // Bounds the recursion so a very deep tree fails with an error instead of exhausting the
    // stack.
    if (depth > 4096) return code::TREE_UNAVAILABLE;
    const platform::Result<std::vector<std::string>> names = fio::list_directory_at(dir_fd);
    if (!names) return code::TREE_UNAVAILABLE;
    for (const std::string& name : *names) {
        const platform::Result<platform::FileInfo> info = platform::stat_at(dir_fd, name);
        if (!info) return code::TREE_UNAVAILABLE;
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        switch (info->type) {
            // A single link anywhere in the tree fails the whole walk; it is not skipped.
            case FileType::Link: return code::LINK_OR_SPECIAL_FILE_REJECTED;
            case FileType::Directory: {
                // O_NOFOLLOW with O_DIRECTORY makes the open fail if the name was swapped for a
                // link or a non-folder after stat_at saw it, so the walk cannot leave dir_fd.
                platform::UniqueFd sub(
                    ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub) return code::TREE_UNAVAILABLE;
                // The escaped flag is passed down, so a regular file at any depth below an escaped
                // folder fails, while folders holding no files pass.
                ORVIK_RETURN_IF_ERROR(collect_below(sub.get(), rel, escaped, depth + 1, out));
                break;
            }
            case FileType::Regular:
                if (escaped) return code::PATH_ESCAPE;
                out.push_back(rel);
                break;
            default: return code::LINK_OR_SPECIAL_FILE_REJECTED;
        }
    }
    return Status::success();
}

}  // namespace

Status collect_tree_files(const std::string& root, const std::string& dir, std::vector<std::string>& out) {
    // Only this first folder is opened by path; every folder below it is opened relative to a
    // descriptor.
    const platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return code::TREE_UNAVAILABLE;
    std::string prefix;
    bool escaped = false;
    // When dir lies outside root the walk still runs and fails only on the first regular file it
    // meets.
    if (dir != root) {
        std::optional<std::string> rel = relative_to(root, dir);
        escaped = !rel;
        if (rel) prefix = std::move(*rel);
    }
    return collect_below(fd.get(), prefix, escaped, 0, out);
}

Status collect_tree_files_at(int root_fd, std::vector<std::string>& out) {
    return collect_below(root_fd, "", false, 0, out);
}

// Example: in "a/b" against "a-b" the separator wins at index 1, so "a/b" sorts first even though
// '-' is below '/' as a byte; "a" sorts before "a/b" by length.
bool tree_path_less(std::string_view a, std::string_view b) {
    // Comparing bytes with the separator below every other byte is the
    // component-wise order, since no component holds a separator.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        if (x == '/') return true;
        if (y == '/') return false;
        return x < y;
    }
    return a.size() < b.size();
}

Result<Manifest> build_manifest_from_tree(const std::string& root, const std::string& chunk_dir,
                                          std::string_view version, std::string_view channel,
                                          const ChunkStoreOptions& options) {
    // A path that cannot be resolved is ROOT_INVALID; one that resolves to something other than a
    // folder is INPUT_INVALID.
    const platform::Result<std::string> canonical = platform::canonical_path(root);
    if (!canonical) return code::ROOT_INVALID;
    const platform::Result<platform::FileInfo> root_info = platform::stat_follow(*canonical);
    if (!root_info || root_info->type != FileType::Directory) return code::INPUT_INVALID;
    // Checked before the chunk directory is created, so bad settings leave nothing new on disk.
    ORVIK_RETURN_IF_ERROR(check_tree_settings(version, channel));
    if (!fio::create_directories(chunk_dir)) return code::OUTPUT_UNAVAILABLE;
    const platform::UniqueFd chunks(::open(chunk_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!chunks) return code::OUTPUT_UNAVAILABLE;
    // From here on, everything is reached through this descriptor and the chunks descriptor, not
    // by path.
    const auto held = fio::open_folder_refusing_links(*canonical, false);
    if (!held) return code::ROOT_INVALID;
    return build_manifest_from_tree_at(held->fd.get(), chunks.get(), version, channel, options);
}

Status check_tree_settings(std::string_view version, std::string_view channel) {
    // The lossy decoding only feeds the blank test: a version holding invalid bytes is not
    // rejected here and is copied into the manifest as given.
    const std::string version_text =
        utf::is_valid_utf8(version) ? std::string(version) : utf::decode_lossy(version);
    if (utf::is_blank(version_text)) return code::INPUT_INVALID;
    // Exact, case-sensitive match.
    if (channel != "stable" && channel != "test") return code::INPUT_INVALID;
    return Status::success();
}

Result<Manifest> build_manifest_from_tree_at(int root_fd, int chunk_fd, std::string_view version,
                                             std::string_view channel, const ChunkStoreOptions& options) {
    ORVIK_RETURN_IF_ERROR(check_tree_settings(version, channel));
    std::vector<std::string> paths;
    ORVIK_RETURN_IF_ERROR(collect_tree_files_at(root_fd, paths));
    // The manifest order then depends only on the paths and not on directory listing order.
    std::sort(paths.begin(), paths.end(),
              [](const std::string& a, const std::string& b) { return tree_path_less(a, b); });

    Manifest m;
    m.schema = std::string(MANIFEST_SCHEMA);
    m.version = std::string(version);
    m.channel = std::string(channel);
    // Both flags start false here; run_packager may later set critical.
    m.critical = false;
    m.files.reserve(paths.size());
    // Files of one folder sort together mostly: its descriptor is kept.
    std::string open_folder;
    platform::UniqueFd folder_fd;
    for (const std::string& rel : paths) {
        if (!plain_relative(rel)) return code::PATH_INVALID;
        const std::size_t slash = rel.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        // The folder is reopened only when it changes. Example: "a/a", "a/b/c", "a/c" sort in that
        // order, so "a" is opened twice.
        if (!folder_fd || folder != open_folder) {
            auto opened = fio::open_folder_beneath(root_fd, folder, false);
            if (!opened) return code::FILE_UNAVAILABLE;
            folder_fd = std::move(*opened);
            open_folder = folder;
        }
        const platform::Result<platform::FileInfo> info = platform::stat_at(folder_fd.get(), name);
        if (!info) return code::FILE_UNAVAILABLE;
        // The tree may change after the walk, so each entry is checked again; one replaced by a
        // link or folder is rejected.
        if (info->type != FileType::Regular) return code::LINK_OR_SPECIAL_FILE_REJECTED;
        // No size cap is applied, and the whole file is held in memory.
        const platform::Result<std::string> content = fio::read_file_at(folder_fd.get(), name, SIZE_MAX);
        if (!content) return code::FILE_UNAVAILABLE;
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content->data()),
                                                  content->size());
        FileEntry entry;
        entry.sha256 = sha256_hex(bytes);
        entry.size = bytes.size();
        entry.executable = false;
        // Chunks are stored in the order split_chunks yields their lengths, each slice starting
        // where the previous one ended.
        std::size_t offset = 0;
        for (std::size_t n : split_chunks(bytes)) {
            // A failed store ends the whole build; chunks already written stay in the chunk
            // directory.
            ORVIK_ASSIGN_OR_RETURN(ChunkRef ref, store_chunk_at(chunk_fd, bytes.subspan(offset, n), options));
            entry.chunks.push_back(std::move(ref));
            offset += n;
        }
        // The path text is validated only after the file's chunks have been stored.
        ORVIK_ASSIGN_OR_RETURN(entry.path, manifest_path_text(rel));
        m.files.push_back(std::move(entry));
    }
    // Computed over the entries in their sorted order.
    m.tree_sha256 = compute_tree_hash(m.files);
    return m;
}

// Examples with ext "json.tmp": "out/m.json" gives "out/m.json.tmp"; "out/.hidden" has its dot at
// the name start and gives ".hidden.json.tmp"; in "d.v/m" the dot belongs to the folder, giving
// "d.v/m.json.tmp".
std::string replace_extension(std::string_view path, std::string_view ext) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    std::string out;
    if (dot != std::string_view::npos && dot > name_start) {
        out.assign(path.substr(0, dot));
    } else {
        out.assign(path);
    }
    out.push_back('.');
    out.append(ext);
    return out;
}

Status commit_packager_outputs(const std::string& manifest_path, std::string_view manifest_bytes,
                               std::string_view envelope_bytes) {
    std::string m = manifest_path;
    while (!m.empty() && m.back() == '/') m.pop_back();
    // The empty path and the root have no parent; a bare name has the
    // current directory as its parent.
    if (m.empty()) return code::OUTPUT_PATH_INVALID;
    const std::string parent = platform::parent_path(m);
    if (!parent.empty() && !fio::create_directories(parent)) return code::OUTPUT_UNAVAILABLE;

    const std::string manifest_temp = replace_extension(m, "json.tmp");
    // For "rel.json" the signature is "rel.json.sig" and its temporary is "rel.json.json.sig.tmp",
    // since only the last extension "sig" is replaced.
    const std::string signature = replace_extension(m, "json.sig");
    const std::string signature_temp = replace_extension(signature, "json.sig.tmp");
    // Temporaries are created afresh, never written through a link in their place.
    if (!fio::write_new_file(manifest_temp, manifest_bytes)) return code::OUTPUT_UNAVAILABLE;
    // The manifest is renamed into place before the signature is written, so a failure from here
    // on leaves the new manifest beside whatever signature file was there before.
    if (!fio::rename_durably(manifest_temp, m)) return code::OUTPUT_COMMIT_FAILED;
    if (!fio::write_new_file(signature_temp, envelope_bytes)) return code::SIGNATURE_WRITE_FAILED;
    if (!fio::rename_durably(signature_temp, signature)) return code::SIGNATURE_COMMIT_FAILED;
    return Status::success();
}

Status run_packager(const std::string& input_dir, const std::string& manifest_path,
                    const std::string& chunk_dir) {
    // The version must be set and valid UTF-8. An unset or invalid channel falls back to "test",
    // and any other value is still checked by check_tree_settings.
    const std::optional<std::string_view> version = env(VERSION_VARIABLE);
    if (!version || !utf::is_valid_utf8(*version)) return code::VERSION_REQUIRED;
    std::string_view channel = "test";
    if (const auto c = env(CHANNEL_VARIABLE); c && utf::is_valid_utf8(*c)) channel = *c;

    ORVIK_ASSIGN_OR_RETURN(Manifest manifest,
                           build_manifest_from_tree(input_dir, chunk_dir, *version, channel));

    // Read only after the tree is built, so an invalid flag is reported after the chunks are
    // already written. An unset variable leaves critical false, and "true" or "false" match in any
    // ASCII case.
    if (const auto c = env(CRITICAL_VARIABLE)) {
        if (!utf::is_valid_utf8(*c)) return code::CRITICAL_FLAG_INVALID;
        if (utf::equals_ignore_ascii_case(*c, "true")) {
            manifest.critical = true;
        } else if (utf::equals_ignore_ascii_case(*c, "false")) {
            manifest.critical = false;
        } else {
            return code::CRITICAL_FLAG_INVALID;
        }
    }

    ORVIK_ASSIGN_OR_RETURN(const std::string bytes, write_manifest_json(manifest));
    ORVIK_ASSIGN_OR_RETURN(const SigningKeys keys, load_signing_keys());
    // The signature covers exactly the bytes that are committed as the manifest.
    const SignatureEnvelope envelope = sign_manifest(std::string_view(bytes), keys);
    Result<std::string> envelope_bytes = write_signature_envelope(envelope);
    if (!envelope_bytes) return code::SIGNATURE_SERIALIZE_FAILED;
    return commit_packager_outputs(manifest_path, bytes, *envelope_bytes);
}

}  // namespace orvik::updater

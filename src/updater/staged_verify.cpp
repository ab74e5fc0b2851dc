#include "staged_verify.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "orvik/common/digest.h"
#include "orvik/common/json.h"
#include "orvik/common/utf.h"
#include "orvik/platform/file_ops.h"
#include "orvik/platform/fs.h"
#include "orvik/platform/unique_fd.h"

namespace orvik::updater {

namespace pf = orvik::platform;

Result<std::string> read_limited_file(const std::string& path, std::uint64_t limit, ErrorCode code) {
    const auto info = pf::stat_no_follow(path);
    if (!info || info->type == pf::FileType::Link || info->type == pf::FileType::Directory) return code;
    if (info->size > limit) return code;
    // Opened without following a link, so a swap after the test cannot lead elsewhere,
    // and without waiting, so a named pipe cannot stall the command.
    pf::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return code;
    std::string data;
    if (!pf::fileio::read_up_to(fd.get(), SIZE_MAX, data, static_cast<std::size_t>(info->size))) return code;
    return data;
}

Result<std::string> write_seal_json(const VerifiedSeal& seal) {
    for (const std::string* s : {&seal.schema, &seal.manifest_sha256, &seal.tree_sha256, &seal.version, &seal.channel}) {
        if (!utf::is_valid_utf8(*s)) return code::SEAL_SERIALIZE_FAILED;
    }
    json::Writer w;
    w.begin_object()
        .key("schema").string(seal.schema)
        .key("manifest_sha256").string(seal.manifest_sha256)
        .key("tree_sha256").string(seal.tree_sha256)
        .key("version").string(seal.version)
        .key("channel").string(seal.channel)
        .end_object();
    return w.take();
}

std::optional<VerifiedSeal> read_seal(std::string_view bytes) {
    auto v = json::parse(bytes);
    if (!v) return std::nullopt;
    VerifiedSeal seal;
    const json::Need req = json::Need::Required;
    if (v->is_array() && v->items.size() != 5) return std::nullopt;
    if (!json::read_record(*v, {json::field("schema", seal.schema, req), json::field("manifest_sha256", seal.manifest_sha256, req),
                                json::field("tree_sha256", seal.tree_sha256, req), json::field("version", seal.version, req),
                                json::field("channel", seal.channel, req)})) {
        return std::nullopt;
    }
    return seal;
}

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

std::string relative_to(const std::string& root, const std::string& path) {
    return path.size() > root.size() ? path.substr(root.size() + 1) : std::string();
}

// SHA-256 of a regular file read in 64 KiB pieces; nullopt on any failure.
std::optional<std::string> hash_file(const std::string& path) {
    pf::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    digest::Sha256 h;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    return h.finish_hex();
}

}  // namespace

Status walk_staging_files(const std::string& root, const std::string& dir, ErrorCode code,
                          const std::function<bool(std::vector<std::string>)>& on_file) {
    const auto names = pf::fileio::list_directory(dir);
    if (!names) return code;
    for (const std::string& name : *names) {
        const std::string path = pf::join_path(dir, name);
        const auto info = pf::stat_no_follow(path);
        if (!info || info->type == pf::FileType::Link) return code;
        if (info->type == pf::FileType::Directory) {
            if (Status s = walk_staging_files(root, path, code, on_file); !s) return s;
        } else if (!on_file(path_components(relative_to(root, path)))) {
            return code;
        }
    }
    return {};
}

Status check_staging_tree(const std::string& root, const std::string& dir, ExpectedPaths& expected) {
    return walk_staging_files(root, dir, code::STAGING_TREE_INVALID,
                              [&](std::vector<std::string> path) { return expected.erase(path) != 0; });
}

Result<Manifest> verify_staged_release(const std::string& manifest_path, const std::string& signature_path,
                                       const std::string& staging_root, const VerifyKeys& keys) {
    auto manifest_bytes = read_limited_file(manifest_path, MAX_MANIFEST_BYTES, code::MANIFEST_UNAVAILABLE);
    if (!manifest_bytes) return manifest_bytes.error();
    auto signature_bytes = read_limited_file(signature_path, MAX_SIGNATURE_BYTES, code::SIGNATURE_UNAVAILABLE);
    if (!signature_bytes) return signature_bytes.error();
    auto manifest = verify_manifest_signature(*manifest_bytes, *signature_bytes, keys);
    if (!manifest) return manifest.error();
    if (Status s = validate_manifest_policy(*manifest); !s) return s.error();

    const auto root_info = pf::stat_no_follow(staging_root);
    if (!root_info || root_info->type != pf::FileType::Directory) return code::STAGING_PATH_INVALID;

    auto seal_bytes = read_limited_file(pf::join_path(staging_root, SEAL_FILE_NAME), MAX_SEAL_BYTES, code::SEAL_INVALID);
    if (!seal_bytes) return seal_bytes.error();
    const auto seal = read_seal(*seal_bytes);
    if (!seal) return code::SEAL_INVALID;
    const Manifest& m = *manifest;
    if (seal->schema != SEAL_SCHEMA || seal->manifest_sha256 != sha256_hex(std::string_view(*manifest_bytes)) ||
        seal->tree_sha256 != m.tree_sha256 || seal->version != m.version || seal->channel != m.channel ||
        compute_tree_hash(m.files) != m.tree_sha256) {
        return code::SEAL_INVALID;
    }

    ExpectedPaths expected{{std::string(SEAL_FILE_NAME)}};
    for (const FileEntry& entry : m.files) {
        auto path = validate_manifest_path(entry.path);
        if (!path) return path.error();
        const std::string target = staging_root + "/" + *path;
        const auto info = pf::stat_no_follow(target);
        if (!info) return code::STAGED_FILE_MISSING;
        if (info->type == pf::FileType::Link || info->type == pf::FileType::Directory) return code::STAGED_FILE_INVALID;
        if (info->size != entry.size) return code::STAGED_FILE_INVALID;
        const auto digest = hash_file(target);
        if (!digest || *digest != entry.sha256) return code::STAGED_FILE_INVALID;
        if (!expected.insert(path_components(*path)).second) return code::STAGED_FILE_INVALID;
    }
    if (Status s = check_staging_tree(staging_root, staging_root, expected); !s) return s.error();
    if (!expected.empty()) return code::STAGING_TREE_INVALID;
    return manifest;
}

}  // namespace orvik::updater

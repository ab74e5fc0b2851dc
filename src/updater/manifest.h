// The release manifest: records, reading rules, path rule, policy, tree hash,
// release version and the pretty layout that the packager signs.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace orvik::updater {

inline constexpr std::string_view MANIFEST_SCHEMA = "orvik-update-manifest/1";
inline constexpr std::size_t MAX_MANIFEST_FILES = 100'000;
inline constexpr std::size_t MAX_PATH_COMPONENTS = 64;
// Reserved at the root of every manifest tree: the staging directory keeps its seal there.
inline constexpr std::string_view SEAL_FILE_NAME = ".verified-seal";

struct ChunkRef {
    std::string sha256;      // digest text of the uncompressed chunk
    std::uint64_t size = 0;  // uncompressed length
    bool operator==(const ChunkRef&) const = default;
};

struct FileEntry {
    std::string path;  // relative, "/"-separated
    std::uint64_t size = 0;
    std::string sha256;  // digest text of the whole file
    bool executable = false;
    std::vector<ChunkRef> chunks;
    bool operator==(const FileEntry&) const = default;
};

struct Manifest {
    std::string schema;
    std::string version;
    std::string channel;
    bool critical = false;
    std::string tree_sha256;
    std::vector<FileEntry> files;
    bool operator==(const Manifest&) const = default;
};

// SHA-256 as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Digest over path, NUL, digest text, NUL, big-endian size, executable byte of
// every entry in order.
std::string compute_tree_hash(std::span<const FileEntry> files);

// The path unchanged, or PATH_INVALID.
Result<std::string> validate_manifest_path(std::string_view path);

// MANIFEST_POLICY_INVALID, PATH_INVALID, MANIFEST_PATH_INVALID,
// MANIFEST_SIZE_INVALID or MANIFEST_CHUNK_INVALID, first failure first.
Status validate_manifest_policy(const Manifest& manifest);

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const Version&) const = default;
};
// Three dot-separated decimal parts of 1 to 10 bytes, each optionally led by
// one "+"; else VERSION_INVALID.
Result<Version> parse_version(std::string_view text);

// Reads a manifest file's bytes by the record rules (object or array form,
// undeclared keys skipped, repeated or missing keys refused, strict types,
// at most 127 levels of nesting). No policy is applied here. nullopt is the
// caller's MANIFEST_INVALID.
std::optional<Manifest> read_manifest(std::string_view bytes);

// The manifest file's bytes in the two-space pretty layout (these bytes are
// signed), or MANIFEST_SERIALIZE_FAILED when a text is not valid UTF-8.
Result<std::string> write_manifest_json(const Manifest& manifest);

}  // namespace orvik::updater

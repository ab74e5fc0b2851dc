/*
 * Reads, checks, hashes and writes the release manifest. read_manifest turns JSON bytes into
 * Manifest records through the record reader and the local read_* helpers, and applies no policy.
 * validate_manifest_policy then checks the schema, the file count, each path through
 * validate_manifest_path, paths that repeat once ASCII case is folded, sizes against chunk sums,
 * and chunk digest text. compute_tree_hash digests every entry in order. write_manifest_json emits
 * the pretty layout and refuses any text that is not valid UTF-8.
 */
#include "manifest.h"

#include <array>
#include <unordered_set>

#include "orvik/common/decimal.h"
#include "orvik/common/digest.h"
#include "orvik/common/json.h"
#include "orvik/common/utf.h"

namespace orvik::updater {
namespace {

constexpr std::array<std::string_view, 22> RESERVED_DEVICE_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool is_reserved_stem(std::string_view segment) {
    // The stem is everything before the first dot, so "nul.txt" and "com1.tar.gz" both give
    // reserved stems; a segment with no dot is its own stem.
    const std::string_view stem = segment.substr(0, segment.find('.'));
    // Every listed name is 3 or 4 bytes long, so other lengths can return before the scan.
    if (stem.size() < 3 || stem.size() > 4) return false;
    for (std::string_view name : RESERVED_DEVICE_NAMES) {
        if (utf::equals_ignore_ascii_case(stem, name)) return true;
    }
    return false;
}

bool segment_valid(std::string_view seg) {
    if (seg.empty() || seg == "." || seg == "..") return false;
    // A colon anywhere is refused, which also rules out a drive prefix such as "C:".
    if (seg.find(':') != std::string_view::npos) return false;
    // seg is known to be non-empty here, so back() is defined.
    if (seg.back() == ' ' || seg.back() == '.') return false;
    return !is_reserved_stem(seg);
}

// Uppercase hex is refused, so "A" followed by 63 valid characters fails.
bool is_lower_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Only A-Z are folded, so "Bin/App" and "bin/app" become the same key, while non-ASCII letters
// keep their case.
std::string fold_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool read_chunk(const json::Value& v, ChunkRef& out) {
    return json::read_record(v, {
                                    json::field("sha256", out.sha256, json::Need::Required),
                                    json::field("size", out.size, json::Need::Required),
                                });
}

// A JSON array, each item read by `read_one` into its place in `out`.
template <typename T>
bool read_array(const json::Value& v, std::vector<T>& out, bool (*read_one)(const json::Value&, T&)) {
    if (!v.is_array()) return false;
    // Sized to the item count before reading; an empty array gives an empty vector. On failure the
    // entries already filled stay in place, and read_manifest then returns nullopt.
    out.resize(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (!read_one(v.items[i], out[i])) return false;
    }
    return true;
}

bool read_chunks(const json::Value& v, std::vector<ChunkRef>& out) { return read_array(v, out, read_chunk); }

bool read_file_entry(const json::Value& v, FileEntry& out) {
    return json::read_record(
        v, {
               json::field("path", out.path, json::Need::Required),
               json::field("size", out.size, json::Need::Required),
               json::field("sha256", out.sha256, json::Need::Required),
               json::field("executable", out.executable, json::Need::Required),
               json::field(
                   "chunks", [&out](const json::Value& c) { return read_chunks(c, out.chunks); },
                   json::Need::Required),
           });
}

bool read_files(const json::Value& v, std::vector<FileEntry>& out) {
    return read_array(v, out, read_file_entry);
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return digest::sha256_hex(bytes); }
std::string sha256_hex(std::string_view bytes) { return digest::sha256_hex(bytes); }

std::string compute_tree_hash(std::span<const FileEntry> files) {
    digest::Sha256 h;
    // The zero byte marks where each variable-length text ends before the next field begins.
    static constexpr std::uint8_t ZERO[1] = {0};
    for (const FileEntry& f : files) {
        h.update(f.path);
        h.update(ZERO);
        h.update(f.sha256);
        h.update(ZERO);
        std::uint8_t tail[9];
        // Big-endian: i = 0 shifts by 56 and takes the top byte. A size of 258 gives the bytes
        // 0,0,0,0,0,0,1,2.
        for (int i = 0; i < 8; ++i) tail[i] = static_cast<std::uint8_t>(f.size >> (56 - 8 * i));
        tail[8] = f.executable ? 1 : 0;
        h.update(tail);
    }
    return h.finish_hex();
}

Result<std::string> validate_manifest_path(std::string_view path) {
    if (path.empty()) return code::PATH_INVALID;
    // Backslashes and embedded NULs are refused before any splitting, so "/" is the only
    // separator.
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
        return code::PATH_INVALID;
    }
    // The seal name itself and any path below it are refused; ".verified-sealx" passes because the
    // byte after the prefix must be "/".
    if (path == SEAL_FILE_NAME || (path.size() > SEAL_FILE_NAME.size() && path.starts_with(SEAL_FILE_NAME) &&
                                   path[SEAL_FILE_NAME.size()] == '/')) {
        return code::PATH_INVALID;
    }
    // A leading "/" gives an empty first segment and a drive prefix holds ":",
    // so the segment checks also keep the path relative and prefix-free.
    std::size_t segments = 0;
    std::size_t start = 0;
    while (true) {
        // A trailing slash or "a//b" yields an empty segment, which segment_valid refuses.
        const std::size_t slash = path.find('/', start);
        const std::string_view seg =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!segment_valid(seg)) return code::PATH_INVALID;
        // Counted after the segment check, so a path with 65 valid segments fails on its 65th.
        if (++segments > MAX_PATH_COMPONENTS) return code::PATH_INVALID;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(path);
}

Status validate_manifest_policy(const Manifest& m) {
    // The checks run in order, and the first failure is returned.
    if (m.schema != MANIFEST_SCHEMA) return code::MANIFEST_POLICY_INVALID;
    if (m.files.size() > MAX_MANIFEST_FILES) return code::MANIFEST_POLICY_INVALID;
    if (m.tree_sha256.size() != 64) return code::MANIFEST_POLICY_INVALID;
    std::unordered_set<std::string> seen;
    seen.reserve(m.files.size());
    for (const FileEntry& f : m.files) {
        // Propagates PATH_INVALID from the path rule unchanged.
        ORVIK_RETURN_IF_ERROR(validate_manifest_path(f.path));
        // Duplicates are found after case folding, so two paths differing only in ASCII case give
        // MANIFEST_PATH_INVALID.
        if (!seen.insert(fold_ascii(f.path)).second) return code::MANIFEST_PATH_INVALID;
        // The whole-file digest is checked only for length; chunk digests are also checked for
        // lowercase hex below.
        if (f.sha256.size() != 64) return code::MANIFEST_PATH_INVALID;
        // An empty file must have no chunks, and a non-empty file at least one.
        if ((f.size == 0) != f.chunks.empty()) return code::MANIFEST_SIZE_INVALID;
        std::uint64_t sum = 0;
        bool overflow = false;
        for (const ChunkRef& c : f.chunks) {
            // Chunk sizes 3 and 5 pass for a file of size 8. A sum that wraps past 2^64 is
            // reported as a size error rather than compared.
            if (__builtin_add_overflow(sum, c.size, &sum)) {
                overflow = true;
                break;
            }
        }
        if (overflow || sum != f.size) return code::MANIFEST_SIZE_INVALID;
        for (const ChunkRef& c : f.chunks) {
            if (!is_lower_hex64(c.sha256)) return code::MANIFEST_CHUNK_INVALID;
        }
    }
    return Status::success();
}

Result<Version> parse_version(std::string_view text) {
    std::array<std::string_view, 3> parts;
    std::size_t n = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (n == 3) return code::VERSION_INVALID;
        parts[n++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Fewer than three parts, as in "1.2", ends here.
    if (n != 3) return code::VERSION_INVALID;
    for (std::string_view p : parts) {
        // Empty parts from "1..2" or a trailing dot, and parts longer than 10 bytes, are refused
        // before parsing.
        if (p.empty() || p.size() > 10) return code::VERSION_INVALID;
    }
    std::array<std::uint64_t, 3> values{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::optional<std::uint64_t> v = parse_unsigned_decimal(parts[i]);
        // If any part fails to parse, the whole version is refused.
        if (!v) return code::VERSION_INVALID;
        values[i] = *v;
    }
    return Version{values[0], values[1], values[2]};
}

std::optional<Manifest> read_manifest(std::string_view bytes) {
    // Fails for malformed JSON or nesting deeper than the limit.
    std::optional<json::Value> doc = json::parse(bytes, json::MAX_NESTING);
    if (!doc) return std::nullopt;
    Manifest m;
    const bool ok = json::read_record(
        *doc,
        {
            json::field("schema", m.schema, json::Need::Required),
            json::field("version", m.version, json::Need::Required),
            json::field("channel", m.channel, json::Need::Required),
            json::field("critical", m.critical, json::Need::Required),
            json::field("tree_sha256", m.tree_sha256, json::Need::Required),
            json::field(
                "files", [&m](const json::Value& v) { return read_files(v, m.files); }, json::Need::Required),
        });
    // Any missing, repeated or mistyped field discards the whole record.
    if (!ok) return std::nullopt;
    return m;
}

Result<std::string> write_manifest_json(const Manifest& m) {
    // Every text must be valid UTF-8, or the bytes would not be JSON.
    auto valid = [](std::string_view s) { return utf::is_valid_utf8(s); };
    // Top-level texts are checked before anything is written.
    if (!valid(m.schema) || !valid(m.version) || !valid(m.channel) || !valid(m.tree_sha256)) {
        return code::MANIFEST_SERIALIZE_FAILED;
    }
    json::Writer w(json::Writer::Style::Pretty, 128);
    w.begin_object();
    w.key("schema").string(m.schema);
    w.key("version").string(m.version);
    w.key("channel").string(m.channel);
    w.key("critical").boolean(m.critical);
    w.key("tree_sha256").string(m.tree_sha256);
    w.key("files").begin_array();
    for (const FileEntry& f : m.files) {
        // Per-file texts are checked during writing, so a failure here drops the part-built
        // output.
        if (!valid(f.path) || !valid(f.sha256)) return code::MANIFEST_SERIALIZE_FAILED;
        w.begin_object();
        w.key("path").string(f.path);
        w.key("size").u64(f.size);
        w.key("sha256").string(f.sha256);
        w.key("executable").boolean(f.executable);
        w.key("chunks").begin_array();
        for (const ChunkRef& c : f.chunks) {
            if (!valid(c.sha256)) return code::MANIFEST_SERIALIZE_FAILED;
            w.begin_object();
            w.key("sha256").string(c.sha256);
            w.key("size").u64(c.size);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    // Returns the finished text; this is the exact byte layout that gets signed.
    return w.take();
}

}  // namespace orvik::updater

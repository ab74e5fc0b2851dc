/*
 * Checks and rewrites workspace paths as plain text plus a few platform calls. A root is accepted
 * only when it is not a link and resolves to a directory, and the canonical form is kept. A
 * candidate is canonicalised and kept only when it lies component by component inside that root.
 * Paths below the root become slash-joined lossy text. Splitting into components drops empty parts
 * and ".", so "a//./b" and "a/b" compare alike. Truncation steps back over UTF-8 continuation
 * bytes so a cut never splits a character.
 */
#include "paths.h"

#include <vector>

#include "orvik/common/path_text.h"
#include "orvik/common/utf.h"
#include "orvik/platform/fs.h"

namespace orvik::fs {

namespace {

// The path as the caller wrote it, but without trailing separators: the link
// test must look at the entry itself, and a trailing "/" makes the system
// resolve a link to a folder.
std::string without_trailing_separators(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// Splits into components, dropping empty ones and ".".
std::vector<std::string_view> components(std::string_view path) {
    // Example: "/a//./b/" gives ["a", "b"]. Runs of separators and "." are dropped, but ".." is
    // kept as a component.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        if (j > i) {
            auto c = path.substr(i, j - i);
            // ".." passes through here; root_prefix compares it literally, and relative_slash_path
            // drops it afterwards.
            if (c != ".") out.push_back(c);
        }
        i = j;
    }
    return out;
}

// Number of components of root that path starts with, or none.
std::optional<std::size_t> root_prefix(std::string_view root, const std::vector<std::string_view>& path) {
    const auto r = components(root);
    // A root with more components than the path cannot be its prefix. For example, root "/w/p"
    // against path "/w" gives none.
    if (r.size() > path.size()) return std::nullopt;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i] != path[i]) return std::nullopt;
    // The count tells the caller how many leading components to skip. Root "/w" and path "/w/a/b"
    // give 1.
    return r.size();
}

}  // namespace

bool is_reparse_point(std::string_view path) {
    // An empty path is answered as no link without asking the platform.
    if (path.empty()) return false;
    return platform::is_link(without_trailing_separators(path));
}

std::optional<std::string> validate_root(std::string_view root) {
    if (root.empty()) return std::nullopt;
    // The link test must come before canonicalisation, because canonicalisation resolves the link
    // and would hide it.
    if (is_reparse_point(root)) return std::nullopt;
    auto canonical = platform::canonical_path(std::string(root));
    if (!canonical) return std::nullopt;
    auto info = platform::stat_follow(*canonical);
    // A failed stat and a non-directory both reject the root. The stat follows links, but the root
    // itself has already been refused as a link.
    if (!info || info->type != platform::FileType::Directory) return std::nullopt;
    return std::move(*canonical);
}

bool starts_with_root(std::string_view root, std::string_view path) noexcept {
    return path_text::starts_with_components(path, root, path_text::RootComponent::Ignored);
}

std::optional<std::string> resolve_inside_root(std::string_view canonical_root, std::string_view candidate) {
    if (candidate.empty() || is_reparse_point(candidate)) return std::nullopt;
    auto canonical = platform::canonical_path(std::string(candidate));
    // Containment is tested on the canonical form, not on the candidate text as written.
    if (!canonical || !starts_with_root(canonical_root, *canonical)) return std::nullopt;
    return std::move(*canonical);
}

std::optional<std::string> relative_slash_path(std::string_view root, std::string_view path) {
    const auto parts = components(path);
    auto skip = root_prefix(root, parts);
    if (!skip) return std::nullopt;
    std::string out;
    for (std::size_t i = *skip; i < parts.size(); ++i) {
        // ".." components below the root are skipped, not resolved. For example, "w/a/../b" below
        // root "w" gives "a/b".
        if (parts[i] == "..") continue;
        // The separator goes only between components, so the root itself yields "".
        if (!out.empty()) out.push_back('/');
        out += utf::decode_lossy(parts[i]);
    }
    return out;
}

std::string slash_path_text(std::string_view raw_relative) {
    // Valid text is returned unchanged; only ill-formed input is split and decoded part by part.
    if (utf::is_valid_utf8(raw_relative)) return std::string(raw_relative);
    // Each component on its own, so that "/" never joins an ill-formed sequence.
    std::string out;
    std::size_t i = 0;
    while (true) {
        auto j = raw_relative.find('/', i);
        // On the last part find gives npos, and substr with npos takes the rest of the text.
        auto part = raw_relative.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        out += utf::decode_lossy(part);
        if (j == std::string_view::npos) break;
        out.push_back('/');
        i = j + 1;
    }
    return out;
}

Truncated truncate_at_char_boundary(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return {text, false};
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return {text.substr(0, n), true};
}

}  // namespace orvik::fs

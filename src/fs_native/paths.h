// Workspace path rules: the canonical root, containment of a candidate path,
// workspace-relative slash paths, the link test and cutting text at a UTF-8
// character boundary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::fs {

// The canonical root, or none when the root is itself a link, cannot be
// resolved, or does not resolve to a directory.
std::optional<std::string> validate_root(std::string_view root);

// The canonical form of a candidate that is not a link and resolves inside the
// canonical root (component by component); none otherwise. A relative
// candidate resolves against the current directory, not the root.
std::optional<std::string> resolve_inside_root(std::string_view canonical_root, std::string_view candidate);

// True when path equals root or lies below it, compared component by component.
bool starts_with_root(std::string_view root, std::string_view path) noexcept;

// The components of path below root, each converted lossily to text and joined
// with "/"; "." "..", and empty components are dropped. The root itself gives
// "". None when path does not start with root.
std::optional<std::string> relative_slash_path(std::string_view root, std::string_view path);

// Lossy text form of a workspace-relative path already joined with "/".
std::string slash_path_text(std::string_view raw_relative);

// The reparse-point test on this platform: the path's own metadata says it is
// a symbolic link. Unreadable metadata is no link.
bool is_reparse_point(std::string_view path);

struct Truncated {
    std::string_view text;
    bool cut = false;
};
// The whole text and false when it fits in limit bytes; else the longest
// prefix of at most limit bytes that ends on a character boundary, and true.
Truncated truncate_at_char_boundary(std::string_view text, std::size_t limit) noexcept;

// Exactly ".git", case-sensitive.
inline bool is_git_name(std::string_view name) noexcept { return name == ".git"; }

}  // namespace orvik::fs

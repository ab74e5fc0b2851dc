// The per-folder ignore context of a walk.
//
// Ranking: the kinds of ignore file rank, from strongest to weakest,
// ".orvikignore", ".ignore", ".gitignore", the repository exclude file
// (".git/info/exclude"). The strongest kind with a matching line decides;
// within one kind the deepest folder with a matching line decides, and within
// one file the last matching line. A path below an ignored folder is never
// reached by a walk, so it stays ignored whatever the deeper rules say.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ignore_file.h"

namespace orvik::fs {

// Names that a walk looks for in every folder it lists.
inline constexpr std::string_view GITIGNORE_NAME = ".gitignore";
inline constexpr std::string_view IGNORE_NAME = ".ignore";
inline constexpr std::string_view ORVIKIGNORE_NAME = ".orvikignore";
inline constexpr std::string_view GIT_DIR_NAME = ".git";

enum IgnoreFileFlag : unsigned {
    HAS_GITIGNORE = 1u << 0,
    HAS_IGNORE = 1u << 1,
    HAS_ORVIKIGNORE = 1u << 2,
    HAS_GIT_DIR = 1u << 3,  // the folder holds ".git" (its info/exclude is read)
};
// The flag for an entry name of a listed folder, 0 for any other name.
unsigned ignore_file_flag(std::string_view name) noexcept;

// The ignore rules in force for one folder of a walk. Immutable once built and
// safe to share between threads; a child folder's context is derived from its
// parent's and shares the parent's rules.
class IgnoreContext : public std::enable_shared_from_this<IgnoreContext> {
public:
    using Ptr = std::shared_ptr<const IgnoreContext>;

    // No rules at all (what a walk with includeIgnored uses).
    static Ptr none();
    // The context of the walk root: the ignore files of every folder above the
    // canonical root (up to "/"), the root's own, and the exclude file of each
    // of these folders that holds a ".git" folder.
    static Ptr for_root(const std::string& canonical_root);

    // The context of the child folder child_rel (relative to the root, raw
    // bytes, no leading "/"), open as dir_fd, given the ignore_file_flag bits
    // of the names it holds. Without any flag the parent's context is shared.
    Ptr child(std::string_view child_rel, int dir_fd, unsigned flags) const;

    // Decision for an entry, rel relative to the root ("" is the root).
    IgnoreMatch matched(std::string_view rel, bool is_dir) const;
    bool ignored(std::string_view rel, bool is_dir) const {
        return matched(rel, is_dir) == IgnoreMatch::Ignore;
    }

    struct Layer;  // one ignore file bound to its folder
    using LayerPtr = std::shared_ptr<const Layer>;
    enum Kind : std::uint8_t {
        KIND_EXCLUDE = 0,
        KIND_GITIGNORE = 1,
        KIND_IGNORE = 2,
        KIND_ORVIKIGNORE = 3,
        KIND_COUNT = 4
    };

    IgnoreContext() = default;

private:
    // Per kind, the deepest layer; each layer links to the next shallower one.
    LayerPtr heads_[KIND_COUNT];
    bool any_ = false;
    friend struct IgnoreContextBuilder;
};

}  // namespace orvik::fs

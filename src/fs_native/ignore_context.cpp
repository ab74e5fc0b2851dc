/*
 * Builds and queries layered ignore rules for a directory walk. For each kind of ignore file, a
 * context holds a singly linked list of immutable Layers, deepest folder first.
 * IgnoreContextBuilder copies a parent's list heads, so a child shares every parent layer, and
 * prepends a layer for each nonempty file it reads. for_root seeds the lists from the folders
 * above the root and the root itself, and child extends them for one subfolder. matched asks kinds
 * strongest first and layers deepest first, returning the first decision found.
 */
#include "ignore_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "orvik/common/path_text.h"
#include "orvik/platform/unique_fd.h"

namespace orvik::fs {

unsigned ignore_file_flag(std::string_view name) noexcept {
    // Every recognised name begins with "." and has at least four bytes, so most entry names are
    // rejected before any full comparison.
    if (name.size() < 4 || name[0] != '.') return 0;
    if (name == GITIGNORE_NAME) return HAS_GITIGNORE;
    if (name == IGNORE_NAME) return HAS_IGNORE;
    if (name == ORVIKIGNORE_NAME) return HAS_ORVIKIGNORE;
    if (name == GIT_DIR_NAME) return HAS_GIT_DIR;
    return 0;
}

struct IgnoreContext::Layer {
    Gitignore rules;
    // In the tree: strip "<base>/" from the entry's path. Above the root:
    // put "<prefix>" (the root's path below this folder, with a "/") in front.
    std::string base;
    std::string above_prefix;
    bool above = false;
    LayerPtr next;

    // A layer read above the root sees paths relative to its own folder. With root "/home/u/proj",
    // the layer of "/home" has prefix "u/proj/", so "src/a.c" is tested as "u/proj/src/a.c" and
    // the root ("") as "u/proj".
    IgnoreMatch matched(std::string_view rel, bool is_dir) const {
        if (above) {
            std::string path = above_prefix;
            if (rel.empty())
                path.pop_back();
            else
                path.append(rel);
            return rules.matched(path, is_dir);
        }
        // A tree layer for folder "src" only judges entries below it, turning "src/a.c" into
        // "a.c"; other paths get None, leaving the decision to other layers. The root's own layer
        // has an empty base and sees rel unchanged.
        if (!base.empty()) {
            if (!path_text::is_below(rel, base)) return IgnoreMatch::None;
            rel.remove_prefix(base.size() + 1);
        }
        return rules.matched(rel, is_dir);
    }
};

struct IgnoreContextBuilder {
    std::shared_ptr<IgnoreContext> ctx;
    bool added = false;

    // Copying the parent's heads shares its layers rather than duplicating rules. New layers are
    // only ever prepended, so the parent's lists stay untouched.
    explicit IgnoreContextBuilder(const IgnoreContext* from) : ctx(std::make_shared<IgnoreContext>()) {
        if (from != nullptr) {
            for (int k = 0; k < IgnoreContext::KIND_COUNT; ++k) ctx->heads_[k] = from->heads_[k];
            ctx->any_ = from->any_;
        }
    }
    void push(IgnoreContext::Kind kind, std::optional<Gitignore> rules, std::string_view base, bool above,
              std::string_view above_prefix) {
        // A missing, unreadable or empty file adds no layer and leaves added false, which lets
        // child return the parent instead of a copy.
        if (!rules || rules->empty()) return;
        auto layer = std::make_shared<IgnoreContext::Layer>();
        layer->rules = std::move(*rules);
        layer->base.assign(base);
        layer->above = above;
        layer->above_prefix.assign(above_prefix);
        // Prepending keeps each list deepest-first, because folders are read from shallowest to
        // deepest.
        layer->next = ctx->heads_[kind];
        ctx->heads_[kind] = std::move(layer);
        ctx->any_ = true;
        added = true;
    }
    // Reads the ignore files of one folder, open as dir_fd.
    void read_folder(int dir_fd, unsigned flags, std::string_view base, bool above,
                     std::string_view above_prefix) {
        if (flags & HAS_GIT_DIR) {
            // O_NOFOLLOW and O_DIRECTORY make the open fail when ".git" is a symlink or not a
            // directory, and then no exclude file is read.
            platform::UniqueFd git(::openat(dir_fd, ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (git) {
                const platform::UniqueFd info(
                    ::openat(git.get(), "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                // The ".git" descriptor is closed once "info" is open, since only "info" is needed
                // to read "exclude".
                git.reset();
                if (info)
                    push(IgnoreContext::KIND_EXCLUDE, Gitignore::read_file_at(info.get(), "exclude"), base,
                         above, above_prefix);
            }
        }
        if (flags & HAS_GITIGNORE)
            push(IgnoreContext::KIND_GITIGNORE, Gitignore::read_file_at(dir_fd, ".gitignore"), base, above,
                 above_prefix);
        if (flags & HAS_IGNORE)
            push(IgnoreContext::KIND_IGNORE, Gitignore::read_file_at(dir_fd, ".ignore"), base, above,
                 above_prefix);
        if (flags & HAS_ORVIKIGNORE)
            push(IgnoreContext::KIND_ORVIKIGNORE, Gitignore::read_file_at(dir_fd, ".orvikignore"), base,
                 above, above_prefix);
    }
};

IgnoreContext::Ptr IgnoreContext::none() {
    // One shared empty context; any_ stays false, so matched returns None without walking a list.
    static const Ptr empty = std::make_shared<IgnoreContext>();
    return empty;
}

IgnoreContext::Ptr IgnoreContext::for_root(const std::string& canonical_root) {
    IgnoreContextBuilder b(nullptr);
    constexpr unsigned ALL = HAS_GITIGNORE | HAS_IGNORE | HAS_ORVIKIGNORE | HAS_GIT_DIR;
    // Folders above the root, shallowest first, so deeper ones rank higher.
    // Each slash of the canonical root ends one of them ("/" for the first).
    const std::string_view root = canonical_root;
    // With "/home/u/proj", the slashes at 0, 5 and 7 give folders "/", "/home" and "/home/u" with
    // prefixes "home/u/proj/", "u/proj/" and "proj/". The i+1 test skips a trailing slash, and a
    // folder that fails to open is skipped.
    for (std::size_t i = root.find('/'); i != std::string_view::npos && i + 1 < root.size();
         i = root.find('/', i + 1)) {
        std::string folder = i == 0 ? std::string("/") : std::string(root.substr(0, i));
        std::string prefix(root.substr(i + 1));
        prefix.push_back('/');
        const platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd) b.read_folder(fd.get(), ALL, "", true, prefix);
    }
    const platform::UniqueFd fd(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The root's own files are read last, so its layers sit at the heads and are consulted before
    // those above it.
    if (fd) b.read_folder(fd.get(), ALL, "", false, "");
    return b.ctx;
}

IgnoreContext::Ptr IgnoreContext::child(std::string_view child_rel, int dir_fd, unsigned flags) const {
    // shared_from_this needs this context to be owned by a shared_ptr, as every context created
    // here is.
    if (flags == 0) return shared_from_this();
    IgnoreContextBuilder b(this);
    b.read_folder(dir_fd, flags, child_rel, false, "");
    if (!b.added) return shared_from_this();
    return b.ctx;
}

IgnoreMatch IgnoreContext::matched(std::string_view rel, bool is_dir) const {
    if (!any_) return IgnoreMatch::None;
    // Kinds are numbered weakest first, so counting down tries ".orvikignore" first. A Whitelist
    // from a stronger kind therefore beats an Ignore from a weaker one.
    for (int k = KIND_COUNT - 1; k >= 0; --k) {
        for (const Layer* l = heads_[k].get(); l != nullptr; l = l->next.get()) {
            auto m = l->matched(rel, is_dir);
            if (m != IgnoreMatch::None) return m;
        }
    }
    return IgnoreMatch::None;
}

}  // namespace orvik::fs

// The search call: validates the root, builds the matcher and the glob, and
// walks the workspace, handing each plain file to the line searcher.
#include "search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "glob.h"
#include "line_searcher.h"
#include "matcher.h"
#include "orvik/platform/unique_fd.h"
#include "paths.h"
#include "sink.h"
#include "walker.h"

namespace orvik::fs {

std::optional<SearchResult> run_search(std::string_view root_arg, std::string_view query,
                                       const SearchOptions& options, const std::uint8_t* cancel) {
    auto root = validate_root(root_arg);
    if (!root) return std::nullopt;
    auto matcher = Matcher::build(query, options.regex, options.caseSensitive);
    if (!matcher) return std::nullopt;
    std::optional<Glob> glob;
    if (auto g = non_blank(options.includeGlob)) {
        glob = Glob::compile(*g);
        if (!glob) return std::nullopt;
    }
    CallState call;
    call.limits = clamp_search_options(options);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<std::int64_t>(
                              std::min<std::uint64_t>(call.limits.maxElapsedMs, INT64_MAX / 2000000)));

    const WalkerConfig cfg = build_walker(*root, options.maxDepth, options.includeIgnored);
    LineSearcher searcher(*matcher, static_cast<std::size_t>(call.limits.contextLines));
    std::string rel_text;

    // Asked at each walk item and before each further block of a file, so
    // that one large file cannot overrun the caller's budget.
    auto must_stop = [&] {
        if (cancel_requested(cancel)) {
            call.result.reason = REASON_CANCELLED;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            call.result.reason = REASON_TIME_BUDGET;
        } else {
            return false;
        }
        call.result.truncated = true;
        return true;
    };

    walk_sequential(cfg, [&](const WalkItem& item) {
        if (must_stop()) return WalkControl::Quit;
        if (!item.ok() || item->type != EntryType::File || item->dir_fd < 0) return WalkControl::Continue;
        // The walker reached the file through folders that are no links, below
        // the canonical root, so its path is already canonical and inside; the
        // open refuses a link that took the file's place since.
        rel_text = slash_path_text(item->rel);
        if (glob && !glob->matches(rel_text)) return WalkControl::Continue;
        const std::string name(item->name);
        const platform::UniqueFd fd(
            ::openat(item->dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (!fd) return WalkControl::Continue;
        struct stat st;
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            SearchSink sink(call, rel_text);
            searcher.search_fd(fd.get(), static_cast<std::uint64_t>(st.st_size), sink, must_stop);
        }
        return call.result.reason ? WalkControl::Quit : WalkControl::Continue;
    });
    return std::move(call.result);
}

}  // namespace orvik::fs

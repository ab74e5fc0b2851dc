// Two-file diff: reads both sides, diffs them by lines, renders and cuts.
#include "diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orvik/common/utf.h"
#include "orvik/platform/fs.h"
#include "orvik/platform/unique_fd.h"
#include "paths.h"

namespace orvik::fs {

namespace {

// Reads at most limit + 1 bytes, so that a file that grew past the limit
// after its metadata was read is caught without reading all of it.
bool read_whole_file(const std::string& path, std::uint64_t limit, DiffSide& side) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return false;
    struct stat st {};
    // What was opened must still be a plain file.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Room for the size the file has now and one byte more, which tells a
    // file that grew; it grows up to the limit only when it must.
    std::size_t capacity = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)), limit) + 1);
    side.data = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t got = 0;
    while (true) {
        if (got == capacity) {
            if (capacity > limit) break;
            const auto larger = static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, capacity * 2));
            auto grown = std::make_unique_for_overwrite<char[]>(larger);
            std::memcpy(grown.get(), side.data.get(), got);
            side.data = std::move(grown);
            capacity = larger;
        }
        const ssize_t n = ::read(fd.get(), side.data.get() + got, capacity - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    side.size = got;
    return got <= limit;
}

}  // namespace

std::optional<DiffSide> read_diff_side(std::string_view path, const std::optional<std::string>& root) {
    if (is_reparse_point(path)) return std::nullopt;
    std::optional<std::string> canonical;
    if (root) {
        canonical = resolve_inside_root(*root, path);
    } else if (!path.empty()) {
        if (auto resolved = platform::canonical_path(std::string(path))) canonical = std::move(*resolved);
    }
    if (!canonical) return std::nullopt;
    const auto info = platform::stat_follow(*canonical);
    if (!info) return std::nullopt;
    // Folders and links are refused, and so is anything else that is not a
    // plain file (a pipe or a device could block the read or never end).
    if (info->type != platform::FileType::Regular) return std::nullopt;
    if (info->size > MAX_DIFF_FILE_BYTES) return std::nullopt;
    DiffSide side;
    side.length = info->size;
    if (!read_whole_file(*canonical, MAX_DIFF_FILE_BYTES, side)) return std::nullopt;
    if (std::memchr(side.data.get(), '\0', side.size) != nullptr) return std::nullopt;
    if (!utf::is_valid_utf8(side.content())) return std::nullopt;
    return side;
}

std::optional<DiffResult> run_diff(std::string_view left_path, std::string_view right_path,
                                   const DiffOptions& options) {
    std::optional<std::string> root;
    if (non_blank(options.root)) {
        root = validate_root(*options.root);
        if (!root) return std::nullopt;
    }
    const auto left_side = read_diff_side(left_path, root);
    if (!left_side) return std::nullopt;
    const auto right_side = read_diff_side(right_path, root);
    if (!right_side) return std::nullopt;

    const auto radius = static_cast<std::size_t>(std::min(options.contextLines, DIFF_MAX_CONTEXT));
    const auto budget =
        static_cast<std::size_t>(std::clamp(options.maxOutputBytes, DIFF_OUTPUT_MIN, OUTPUT_MAX_BYTES));
    const std::string_view left_label = options.leftLabel ? std::string_view(*options.leftLabel) : left_path;
    const std::string_view right_label =
        options.rightLabel ? std::string_view(*options.rightLabel) : right_path;

    DiffResult result;
    // The text is cut to the budget anyway; a few bytes past it are enough
    // to find the character boundary and the cut flag.
    std::string text = render_unified_diff(left_side->content(), right_side->content(), radius, left_label,
                                           right_label, budget + 8);
    const Truncated cut = truncate_at_char_boundary(text, budget);
    result.truncated = cut.cut;
    text.resize(cut.text.size());
    result.diff = std::move(text);
    result.leftBytes = left_side->length;
    result.rightBytes = right_side->length;
    return result;
}

}  // namespace orvik::fs

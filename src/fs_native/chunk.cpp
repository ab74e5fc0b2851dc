// Batch preparation: per-file checks, the shared read budget, the digest of
// the normalised text and its TEXT or CODE windows.
#include "chunk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "byte_scan.h"
#include "orvik/common/digest.h"
#include "orvik/common/utf.h"
#include "orvik/platform/file_ops.h"
#include "orvik/platform/fs.h"
#include "orvik/platform/unique_fd.h"
#include "paths.h"

namespace orvik::fs {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s = a + b;
    return s < a ? UINT64_MAX : s;
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

// Window bounds [begin, end) in units (characters or lines), by the shared rule:
// n windows of size s stepping by s - overlap, the last one anchored at the end.
std::vector<std::pair<std::size_t, std::size_t>> window_bounds(std::size_t units, std::size_t target,
                                                               std::size_t overlap, std::size_t min_size) {
    const std::size_t n = ceil_div(units, target);
    const std::size_t s = std::max(min_size, ceil_div(units + overlap * (n - 1), n));
    std::vector<std::pair<std::size_t, std::size_t>> out;
    out.reserve(n);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::size_t start = std::min(i * (s - overlap), units);
        out.emplace_back(start, std::min(start + s, units));
    }
    out.emplace_back(units > s ? units - s : 0, units);
    return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Number of bytes in [p, p + n) that start a UTF-8 character (are not 10xxxxxx),
// eight at a time.
std::size_t char_starts(const char* p, std::size_t n) {
    constexpr std::uint64_t HIGH = 0x8080808080808080ull;
    std::size_t continuation = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // One bit per continuation byte (top bit set, next clear), summed into the top byte.
        const std::uint64_t marks = (w & ~(w << 1) & HIGH) >> 7;
        continuation += static_cast<std::size_t>((marks * 0x0101010101010101ull) >> 56);
    }
    for (; i < n; ++i) continuation += is_continuation(p[i]);
    return n - continuation;
}

// Path form: only normal components and "." (the host may write either separator).
// Gives the normal components, or nullopt for a refused form.
std::optional<std::vector<std::string_view>> relative_components(std::string_view path) {
    // A NUL (possible through a JSON escape) would cut the path short at the system call.
    if (path.empty() || path.front() == '/' || path.front() == '\\' ||
        path.find('\0') != std::string_view::npos)
        return std::nullopt;
    // A drive prefix ("C:", "C:\\x", "C:x") names no place inside the root,
    // whatever happens to be named so there. (UNC and device prefixes start
    // with a separator and are refused above.)
    if (path.size() >= 2 && is_ascii_letter(static_cast<unsigned char>(path[0])) && path[1] == ':')
        return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        if (c == "..") return std::nullopt;
        if (!c.empty() && c != ".") parts.push_back(c);
        i = j + 1;
    }
    if (parts.empty()) return std::nullopt;  // "." or "./": the root itself is no file
    return parts;
}

// Reads at most max bytes; nullopt on a read error. The buffer starts at the
// expected size plus the one byte that shows growth, so a file whose size
// the metadata gave right is read without regrowing.
std::optional<std::string> read_at_most(int fd, std::uint64_t max, std::uint64_t expected) {
    std::string data;
    if (!platform::fileio::read_up_to(fd, static_cast<std::size_t>(max), data,
                                      static_cast<std::size_t>(expected + 1)))
        return std::nullopt;
    return data;
}

// Opens the file one component at a time from the root, refusing a link at
// every step, so that a folder swapped for a link after the checks above
// cannot lead the read outside the root. resolved lies below root.
int open_below_root(const std::string& root, const std::string& resolved) {
    const std::size_t skip = root == "/" ? 1 : root.size() + 1;
    if (resolved.size() <= skip) return -1;
    std::string_view rest = std::string_view(resolved).substr(skip);
    platform::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return -1;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            return ::openat(dir.get(), name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        platform::UniqueFd next(
            ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!next) return -1;
        dir = std::move(next);
        rest.remove_prefix(slash + 1);
    }
}

struct BatchState {
    std::uint64_t cap = 0;
    std::uint64_t read_so_far = 0;
    bool cancelled = false;
};

PreparedFileView prepare_one(const std::string& root, const PrepareFileRequest& req, BatchState& st,
                             const std::uint8_t* cancel) {
    if (cancel_requested(cancel)) {
        st.cancelled = true;
        return prepared_file_with_status(req.path, STATUS_CANCELLED);
    }
    auto parts = relative_components(req.path);
    if (!parts) return prepared_file_with_status(req.path, STATUS_REJECTED_PATH);

    std::string joined = root;
    for (std::string_view c : *parts) {
        joined = platform::join_path(joined, c);
        if (is_reparse_point(joined)) return prepared_file_with_status(req.path, STATUS_REJECTED_PATH);
    }
    auto resolved = resolve_inside_root(root, joined);
    if (!resolved) return prepared_file_with_status(req.path, STATUS_REJECTED_PATH);
    // Only regular files: a folder, a link, and also a pipe or device (whose
    // read could block or never end) are refused.
    auto info = platform::stat_follow(*resolved);
    if (!info || info->type != platform::FileType::Regular)
        return prepared_file_with_status(req.path, STATUS_REJECTED_PATH);
    if (info->size > st.cap) return prepared_file_with_status(req.path, STATUS_OVERSIZE);
    if (saturating_add(st.read_so_far, info->size) > BATCH_READ_BUDGET)
        return prepared_file_with_status(req.path, STATUS_DELEGATE_JAVA);

    platform::UniqueFd fd(open_below_root(root, *resolved));
    if (!fd) return prepared_file_with_status(req.path, STATUS_DELEGATE_JAVA);
    struct stat fst {};
    if (::fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode))
        return prepared_file_with_status(req.path, STATUS_DELEGATE_JAVA);

    const std::uint64_t budget_left = BATCH_READ_BUDGET - std::min(st.read_so_far, BATCH_READ_BUDGET);
    const std::uint64_t limit = std::min(st.cap, budget_left);
    auto content = read_at_most(fd.get(), limit + 1, static_cast<std::uint64_t>(fst.st_size));
    if (!content) return prepared_file_with_status(req.path, STATUS_DELEGATE_JAVA);
    if (content->size() > limit)
        return prepared_file_with_status(req.path,
                                         budget_left < st.cap ? STATUS_DELEGATE_JAVA : STATUS_OVERSIZE);
    st.read_so_far = saturating_add(st.read_so_far, content->size());

    if (std::memchr(content->data(), 0, content->size()))
        return prepared_file_with_status(req.path, STATUS_SKIPPED_BINARY);
    if (!utf::is_valid_utf8(*content)) return prepared_file_with_status(req.path, STATUS_DELEGATE_JAVA);
    const bool code = req.mode == "CODE";
    if (!code && req.mode != "TEXT") return prepared_file_with_status(req.path, STATUS_DELEGATE_JAVA);

    PreparedFileView f;
    f.path = req.path;
    f.status = STATUS_READY;
    f.text = std::move(*content);
    if (f.text.empty() || f.text.back() != '\n') f.text.push_back('\n');
    f.sha256 = digest::sha256_hex(f.text);
    f.code = code;
    f.blank = utf::is_blank(f.text);
    return f;
}

}  // namespace

PreparedFileView prepared_file_with_status(std::string_view path, std::string_view status) {
    PreparedFileView f;
    f.path = path;
    f.status = status;
    return f;
}

void write_prepared_file(json::Writer& w, const PreparedFileView& f) {
    w.begin_object();
    w.key("path").string(f.path);
    w.key("status").string(f.status);
    w.key("sha256").string_or_null(f.sha256);
    w.key("chunks").begin_array();
    if (!f.blank) {
        std::deque<std::string> joined;
        for (std::string_view c : f.code ? code_chunk_windows(f.text, joined) : text_chunk_windows(f.text))
            w.string(c);
    }
    w.end_array();
    w.end_object();
}

std::vector<std::string_view> text_chunk_windows(std::string_view text) {
    const std::size_t chars = char_starts(text.data(), text.size());
    if (chars <= TEXT_SINGLE_CHUNK_MAX_CHARS) return {text};
    auto bounds =
        window_bounds(chars, TEXT_CHUNK_TARGET_CHARS, TEXT_CHUNK_OVERLAP_CHARS, TEXT_CHUNK_MIN_CHARS);

    // Map the character positions the windows need to byte offsets in one pass.
    std::vector<std::size_t> positions;
    positions.reserve(bounds.size() * 2);
    for (auto [b, e] : bounds) {
        positions.push_back(b);
        positions.push_back(e);
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::vector<std::size_t> offsets(positions.size());
    std::size_t byte = 0, ch = 0;  // ch: characters that start before byte
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const std::size_t pos = positions[k];
        // Whole words that end before the character at pos starts.
        while (byte + 8 <= text.size()) {
            const std::size_t in_word = char_starts(text.data() + byte, 8);
            if (ch + in_word > pos) break;
            ch += in_word;
            byte += 8;
        }
        while (byte < text.size()) {
            if (!is_continuation(text[byte])) {
                if (ch == pos) break;
                ++ch;
            }
            ++byte;
        }
        offsets[k] = byte;  // text.size() for the end position
    }
    auto byte_at = [&](std::size_t pos) {
        return offsets[static_cast<std::size_t>(std::lower_bound(positions.begin(), positions.end(), pos) -
                                                positions.begin())];
    };
    std::vector<std::string_view> out;
    out.reserve(bounds.size());
    for (auto [b, e] : bounds) {
        const std::size_t bb = byte_at(b), be = byte_at(e);
        out.push_back(text.substr(bb, be - bb));
    }
    return out;
}

std::vector<std::string_view> code_chunk_windows(std::string_view text, std::deque<std::string>& joined) {
    struct Line {
        std::size_t begin, end;
    };
    std::vector<Line> lines;
    // odd_breaks[i]: how many of the breaks after lines 0 .. i-1 are not a lone "\n".
    std::vector<std::size_t> odd_breaks{0};
    std::size_t start = 0, i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t brk = 0;  // length of the line break at i
        if (c == '\n') {
            brk = 1;
        } else if (c == '\r') {
            brk = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            brk = 2;
        } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            brk = 3;
        }
        if (brk) {
            lines.push_back({start, i});
            odd_breaks.push_back(odd_breaks.back() + (c != '\n'));
            i += brk;
            start = i;
        } else {
            ++i;
        }
    }
    lines.push_back({start, n});
    const std::size_t count = lines.size();
    if (count <= CODE_SINGLE_CHUNK_MAX_LINES) return {text};
    auto bounds =
        window_bounds(count, CODE_CHUNK_TARGET_LINES, CODE_CHUNK_OVERLAP_LINES, CODE_CHUNK_MIN_LINES);
    std::vector<std::string_view> out;
    out.reserve(bounds.size());
    for (auto [b, e] : bounds) {
        if (b == e) {
            out.emplace_back();
            continue;
        }
        // Lines joined by lone "\n" breaks are already a piece of the text.
        if (odd_breaks[e - 1] == odd_breaks[b]) {
            out.push_back(text.substr(lines[b].begin, lines[e - 1].end - lines[b].begin));
            continue;
        }
        std::string& chunk = joined.emplace_back();
        std::size_t size = 0;
        for (std::size_t l = b; l < e; ++l) size += lines[l].end - lines[l].begin + 1;
        chunk.reserve(size);
        for (std::size_t l = b; l < e; ++l) {
            if (l != b) chunk.push_back('\n');
            chunk.append(text.substr(lines[l].begin, lines[l].end - lines[l].begin));
        }
        out.push_back(chunk);
    }
    return out;
}

std::uint64_t batch_file_cap(std::uint64_t max_file_bytes) {
    return std::min(max_file_bytes, MAX_DIFF_FILE_BYTES);
}

std::optional<std::string> prepare_batch(const std::string& canonical_root,
                                         const PrepareBatchRequest& request, const std::uint8_t* cancel) {
    BatchState st;
    st.cap = batch_file_cap(request.maxFileBytes);
    // Room for the largest result that is handed over: pages are only
    // touched as the text grows, and the text is never copied to regrow.
    json::Writer w(json::Writer::Style::Compact, BATCH_JSON_MAX + 1);
    w.begin_object().key("files").begin_array();
    for (const auto& req : request.files) {
        write_prepared_file(w, prepare_one(canonical_root, req, st, cancel));
        // Past the limit already: no need to read the remaining files.
        if (w.str().size() > BATCH_JSON_MAX) return std::nullopt;
    }
    w.end_array().key("cancelled").boolean(st.cancelled).end_object();
    if (w.str().size() > BATCH_JSON_MAX) return std::nullopt;
    return w.take();
}

}  // namespace orvik::fs

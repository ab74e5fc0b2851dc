// Batch preparation: per-file checks, the shared read budget, the digest of
// the normalised text and its TEXT or CODE windows.
#include "chunk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orvik/common/digest.h"
#include "orvik/common/utf.h"
#include "orvik/platform/fs.h"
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

// Path form: only normal components and "." (the host may write either separator).
// Gives the normal components, or nullopt for a refused form.
std::optional<std::vector<std::string_view>> relative_components(std::string_view path) {
    // A NUL (possible through a JSON escape) would cut the path short at the system call.
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find('\0') != std::string_view::npos)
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
    if (parts.empty()) return std::nullopt;   // "." or "./": the root itself is no file
    return parts;
}

// Reads at most max bytes; nullopt on a read error.
std::optional<std::string> read_at_most(int fd, std::uint64_t max) {
    std::string data;
    data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max, 1 << 16)));
    std::size_t got = 0;
    while (got < max) {
        if (got == data.size()) data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max, data.size() * 2)));
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens the file one component at a time from the root, refusing a link at
// every step, so that a folder swapped for a link after the checks above
// cannot lead the read outside the root. resolved lies below root.
int open_below_root(const std::string& root, const std::string& resolved) {
    const std::size_t skip = root == "/" ? 1 : root.size() + 1;
    if (resolved.size() <= skip) return -1;
    std::string_view rest = std::string_view(resolved).substr(skip);
    Fd dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return -1;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        if (slash == std::string_view::npos)
            return ::openat(dir.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        Fd next{::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
        if (next.fd < 0) return -1;
        std::swap(dir.fd, next.fd);
        rest.remove_prefix(slash + 1);
    }
}

struct BatchState {
    std::uint64_t cap = 0;
    std::uint64_t read_so_far = 0;
    bool cancelled = false;
};

PreparedFile prepare_one(const std::string& root, const PrepareFileRequest& req, BatchState& st,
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
    if (!info || info->type != platform::FileType::Regular) return prepared_file_with_status(req.path, STATUS_REJECTED_PATH);
    if (info->size > st.cap) return prepared_file_with_status(req.path, STATUS_OVERSIZE);
    if (saturating_add(st.read_so_far, info->size) > BATCH_READ_BUDGET)
        return prepared_file_with_status(req.path, STATUS_DELEGATE_JAVA);

    Fd fd{open_below_root(root, *resolved)};
    if (fd.fd < 0) return prepared_file_with_status(req.path, STATUS_DELEGATE_JAVA);
    struct stat fst {};
    if (::fstat(fd.fd, &fst) != 0 || !S_ISREG(fst.st_mode)) return prepared_file_with_status(req.path, STATUS_DELEGATE_JAVA);

    const std::uint64_t budget_left = BATCH_READ_BUDGET - std::min(st.read_so_far, BATCH_READ_BUDGET);
    const std::uint64_t limit = std::min(st.cap, budget_left);
    auto content = read_at_most(fd.fd, limit + 1);
    if (!content) return prepared_file_with_status(req.path, STATUS_DELEGATE_JAVA);
    if (content->size() > limit)
        return prepared_file_with_status(req.path, budget_left < st.cap ? STATUS_DELEGATE_JAVA : STATUS_OVERSIZE);
    st.read_so_far = saturating_add(st.read_so_far, content->size());

    if (std::memchr(content->data(), 0, content->size())) return prepared_file_with_status(req.path, STATUS_SKIPPED_BINARY);
    if (!utf::is_valid_utf8(*content)) return prepared_file_with_status(req.path, STATUS_DELEGATE_JAVA);
    const bool code = req.mode == "CODE";
    if (!code && req.mode != "TEXT") return prepared_file_with_status(req.path, STATUS_DELEGATE_JAVA);

    std::string& text = *content;
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    PreparedFile f;
    f.path = req.path;
    f.status = STATUS_READY;
    f.sha256 = digest::sha256_hex(text);
    if (!utf::is_blank(text)) f.chunks = code ? code_chunk_windows(text) : text_chunk_windows(text);
    return f;
}

}  // namespace

PreparedFile prepared_file_with_status(std::string_view path, std::string_view status) {
    PreparedFile f;
    f.path = std::string(path);
    f.status = status;
    return f;
}

std::vector<std::string> text_chunk_windows(std::string_view text) {
    std::size_t chars = 0;
    for (char c : text) chars += !is_continuation(c);
    if (chars <= TEXT_SINGLE_CHUNK_MAX_CHARS) return {std::string(text)};
    auto bounds = window_bounds(chars, TEXT_CHUNK_TARGET_CHARS, TEXT_CHUNK_OVERLAP_CHARS, TEXT_CHUNK_MIN_CHARS);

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
    std::size_t ch = 0, k = 0;
    for (std::size_t i = 0; i <= text.size() && k < positions.size(); ++i) {
        if (i < text.size() && is_continuation(text[i])) continue;
        while (k < positions.size() && positions[k] == ch) offsets[k++] = i;
        ++ch;
    }
    auto byte_at = [&](std::size_t pos) {
        return offsets[static_cast<std::size_t>(std::lower_bound(positions.begin(), positions.end(), pos) - positions.begin())];
    };
    std::vector<std::string> out;
    out.reserve(bounds.size());
    for (auto [b, e] : bounds) {
        const std::size_t bb = byte_at(b), be = byte_at(e);
        out.emplace_back(text.substr(bb, be - bb));
    }
    return out;
}

std::vector<std::string> code_chunk_windows(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t brk = 0;   // length of the line break at i
        if (c == '\n') {
            brk = 1;
        } else if (c == '\r') {
            brk = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            brk = 2;
        } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            brk = 3;
        }
        if (brk) {
            lines.push_back(text.substr(start, i - start));
            i += brk;
            start = i;
        } else {
            ++i;
        }
    }
    lines.push_back(text.substr(start));
    const std::size_t count = lines.size();
    if (count <= CODE_SINGLE_CHUNK_MAX_LINES) return {std::string(text)};
    auto bounds = window_bounds(count, CODE_CHUNK_TARGET_LINES, CODE_CHUNK_OVERLAP_LINES, CODE_CHUNK_MIN_LINES);
    std::vector<std::string> out;
    out.reserve(bounds.size());
    for (auto [b, e] : bounds) {
        std::string chunk;
        std::size_t size = 0;
        for (std::size_t l = b; l < e; ++l) size += lines[l].size() + 1;
        chunk.reserve(size);
        for (std::size_t l = b; l < e; ++l) {
            if (l != b) chunk.push_back('\n');
            chunk.append(lines[l]);
        }
        out.push_back(std::move(chunk));
    }
    return out;
}

std::uint64_t batch_file_cap(std::uint64_t max_file_bytes) { return std::min(max_file_bytes, MAX_DIFF_FILE_BYTES); }

std::optional<std::string> prepare_batch(const std::string& canonical_root, const PrepareBatchRequest& request,
                                         const std::uint8_t* cancel) {
    BatchState st;
    st.cap = batch_file_cap(request.maxFileBytes);
    json::Writer w;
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

// ---- the export ---------------------------------------------------------------

ORVIK_FS_EXPORT std::int32_t orvik_fs_prepare_batch(const char* request, const std::uint8_t* cancel, char** out) {
    using namespace orvik;
    return fs::run_export([&]() -> bool {
        // The reader refuses more than BATCH_MAX_FILES files and a maxFileBytes of 0.
        auto req = fs::read_prepare_batch_request(request);
        if (!req) return false;
        // A NUL in the root (a JSON escape) would name another folder at the system call.
        if (req->root.find('\0') != std::string::npos) return false;
        auto root = fs::validate_root(req->root);
        if (!root) return false;
        auto json = fs::prepare_batch(*root, *req, cancel);
        if (!json) return false;
        return fs::write_json_out(out, *json) == 0;
    });
}

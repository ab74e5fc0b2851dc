/*
 * Parses ignore-file text into compiled patterns and decides whether a path is ignored by them.
 * parse splits the text into lines and keeps each one that compile_ignore_line accepts. read_file
 * and read_file_at open a file, read at most MAX_IGNORE_FILE_BYTES of it and parse that, while
 * matched tests patterns from last to first.
 */
#include "ignore_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "orvik/platform/file_ops.h"
#include "orvik/platform/unique_fd.h"

namespace orvik::fs {

Gitignore Gitignore::parse(std::string_view text) {
    Gitignore out;
    // git skips a UTF-8 byte-order mark at the start of the file.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A final line without a newline is kept, and a trailing newline yields no empty extra
        // line; "a\r\nb" gives "a" and "b".
        std::size_t end = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A NUL ends the line for git, which keeps patterns as C strings.
        if (auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
        if (auto pat = compile_ignore_line(line)) out.patterns_.push_back(std::move(pat));
    }
    return out;
}
namespace {
std::optional<std::string> read_small_file(int fd) {
    struct stat st;
    // Anything but a regular file, such as a FIFO, device or directory, gives no rules; a longer
    // file is read only up to MAX_IGNORE_FILE_BYTES.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::size_t>(std::min<off_t>(st.st_size, MAX_IGNORE_FILE_BYTES));
    std::string data;
    if (!platform::fileio::read_up_to(fd, size, data, size)) return std::nullopt;
    return data;
}

std::optional<Gitignore> read_rules(int raw_fd) {
    // The descriptor is owned here, so it is closed on every path; a failed open (-1) yields no
    // rules.
    const platform::UniqueFd fd(raw_fd);
    if (!fd) return std::nullopt;
    auto data = read_small_file(fd.get());
    if (!data) return std::nullopt;
    return Gitignore::parse(*data);
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and fstat then refuses it;
// O_NOFOLLOW makes a symlinked ignore file fail to open.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
}  // namespace

std::optional<Gitignore> Gitignore::read_file(const std::string& path) {
    return read_rules(::open(path.c_str(), READ_FLAGS));
}

std::optional<Gitignore> Gitignore::read_file_at(int dir_fd, const char* name) {
    return read_rules(::openat(dir_fd, name, READ_FLAGS));
}

IgnoreMatch Gitignore::matched(std::string_view rel, bool is_dir) const {
    if (patterns_.empty()) return IgnoreMatch::None;
    const auto slash = rel.rfind('/');
    // base is the last component, so "a/b/c.txt" gives "c.txt", and a path without a slash is its
    // own base.
    const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    // Scanning from the last pattern makes the last matching line decide; a negated line yields
    // Whitelist.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if ((*it)->matches(rel, base, is_dir))
            return (*it)->negative ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
    return IgnoreMatch::None;
}

}  // namespace orvik::fs

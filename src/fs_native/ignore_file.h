// The rules of one ignore file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ignore_pattern.h"

namespace orvik::fs {

enum class IgnoreMatch : std::uint8_t { None, Ignore, Whitelist };

// The rules of one ignore file. Paths are tested relative to the file's
// folder, "/"-separated raw bytes, without a leading "/".
class Gitignore {
public:
    Gitignore() = default;
    static Gitignore parse(std::string_view text);
    // Rules of a regular file (links are not followed); none when it cannot be
    // opened or read. Reads at most MAX_IGNORE_FILE_BYTES.
    static std::optional<Gitignore> read_file(const std::string& path);
    static std::optional<Gitignore> read_file_at(int dir_fd, const char* name);

    // Decision of the last line that matches.
    IgnoreMatch matched(std::string_view rel, bool is_dir) const;
    bool empty() const noexcept { return patterns_.empty(); }
    std::size_t size() const noexcept { return patterns_.size(); }

private:
    std::vector<std::shared_ptr<const IgnorePattern>> patterns_;
};

inline constexpr std::size_t MAX_IGNORE_FILE_BYTES = 16u * 1024 * 1024;

}  // namespace orvik::fs

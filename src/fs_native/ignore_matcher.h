// Ignore rules of a fixed root, for where no walk runs (watching).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ignore_file.h"

namespace orvik::fs {

// Rules from given ignore files that all sit in one folder (the root), later
// files ranking above earlier ones. Used where no walk runs (watching).
class GitignoreMatcher {
public:
    GitignoreMatcher() = default;
    void add(Gitignore rules);
    // Adds the file when it exists as a regular file and can be read.
    bool add_file(const std::string& path);
    bool empty() const noexcept;

    IgnoreMatch matched(std::string_view rel, bool is_dir) const;
    // git's rule: ignored when the path or any folder above it is ignored.
    // Parents always count as folders.
    bool ignored_path_or_parents(std::string_view rel, bool is_dir) const;

private:
    std::vector<Gitignore> files_;
};

}  // namespace orvik::fs

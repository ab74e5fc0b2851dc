// Path globs for search and glob listing: case-sensitive; "*" and "?" also
// match "/"; a backslash stands for the separator "/" and escapes nothing;
// "[...]" classes ("!" or "^" negates) must be closed; "{a,b}" alternatives
// must not be empty. A "**" that is a whole path component before a separator
// ("**/x", "a/**/x") also matches zero folders. A glob matches a whole
// workspace-relative path.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace re2 {
class RE2;
}

namespace orvik::fs {

class Glob {
public:
    // None when the pattern does not compile.
    static std::optional<Glob> compile(std::string_view pattern);
    bool matches(std::string_view path) const;

    Glob(Glob&&) noexcept;
    Glob& operator=(Glob&&) noexcept;
    ~Glob();

private:
    Glob() = default;
    std::unique_ptr<re2::RE2> re_;
};

}  // namespace orvik::fs

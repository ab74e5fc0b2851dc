// Ignore rules in gitignore syntax: any text compiles, and matching any path
// against them ends; the paths come from the input's later parts (cut at NUL).
#include "fuzz_check.h"

#include "ignore_file.h"
#include "ignore_matcher.h"

using namespace orvik::fs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = orvik::fuzz::split_nul(orvik::fuzz::as_text(data, size), 8);
    const Gitignore rules = Gitignore::parse(parts[0]);
    GitignoreMatcher matcher;
    matcher.add(Gitignore::parse(parts[0]));
    const std::string_view fixed[] = {"a",    "a/b",  "src/main.cpp", "build/out/x.o",
                                      ".git", "dir/", "a/b/c/d/e/f/g"};
    auto check = [&](std::string_view path) {
        for (const bool is_dir : {false, true}) {
            const IgnoreMatch m = rules.matched(path, is_dir);
            FUZZ_CHECK(matcher.matched(path, is_dir) == m);
            // A path that is itself ignored stays ignored with its parents
            // counted (the root itself, "", never is).
            if (m == IgnoreMatch::Ignore && !path.empty() && path.front() != '/')
                FUZZ_CHECK(matcher.ignored_path_or_parents(path, is_dir));
        }
    };
    for (std::string_view p : fixed) check(p);
    for (std::size_t i = 1; i < parts.size(); ++i) check(parts[i]);
    if (rules.empty()) FUZZ_CHECK(rules.matched("anything", false) == IgnoreMatch::None);
    return 0;
}

// The glob compiler: any pattern compiles or is refused without fault; a
// pattern without special characters matches exactly itself.
#include "fuzz_check.h"

#include "glob.h"

#include <orvik/common/utf.h>

#include <string>

using namespace orvik::fs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = orvik::fuzz::split_nul(orvik::fuzz::as_text(data, size), 8);
    const std::string_view pattern = parts[0];
    const std::optional<Glob> g = Glob::compile(pattern);
    if (g) {
        // Matching the later parts only has to finish without fault; the results are not checked.
        for (std::size_t i = 1; i < parts.size(); ++i) (void)g->matches(parts[i]);
        (void)g->matches("src/main.cpp");
        (void)g->matches("");
    }
    // A pattern free of these characters is literal. If it is also valid UTF-8, it must compile
    // and match only itself: "ab" matches "ab" but neither "abx" nor "b" (the last check is
    // skipped for the empty pattern).
    const bool literal = pattern.find_first_of("*?[]{}\\") == std::string_view::npos;
    if (literal && orvik::utf::is_valid_utf8(pattern)) {
        FUZZ_CHECK(g.has_value());
        FUZZ_CHECK(g->matches(pattern));
        FUZZ_CHECK(!g->matches(std::string(pattern) + "x"));
        if (!pattern.empty()) FUZZ_CHECK(!g->matches(pattern.substr(1)));
    }
    return 0;
}

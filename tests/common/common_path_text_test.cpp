#include "orvik/common/decimal.h"
#include "orvik/common/path_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

using namespace orvik;
using path_text::RootComponent;

TEST(PathText, IsBelowComparesWholeNames) {
    struct Case {
        std::string_view path, folder;
        bool below;
    };
    const Case cases[] = {
        {"/a/b", "/a", true},   {"/a/", "/a", true},  // a separator and nothing more still lies below
        {"/a", "/a", false},                          // the folder itself is not below itself
        {"/ab", "/a", false},                         // a longer name is another folder
        {"/a", "/a/b", false},  {"/x", "/", true},    // the root holds every other absolute path
        {"/", "/", false},      {"x", "/", false},
        {"a/b", "a", true},                              // relative paths compare the same way
        {"b/a/c", "a", false},  {"/a//b", "/a/", true},  // a folder written with a separator wants another
        {"/a/b", "/a/", false}, {"", "", false},
        {"/a", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path_text::is_below(c.path, c.folder), c.below) << c.path << " below " << c.folder;
}

TEST(PathText, ComponentPrefixWithAndWithoutTheRoot) {
    struct Case {
        std::string_view path, prefix;
        bool counted, ignored;  // the answer when the root separator counts, and when it does not
    };
    const Case cases[] = {
        {"/a/b", "/a", true, true},
        {"/a", "/a", true, true},
        {"/a/", "/a", true, true},
        {"/a//./b/", "/a/b", true, true},  // empty names and "." are no components
        {"/ab", "/a", false, false},
        {"/a", "/a/b", false, false},
        {"/a/../b", "/b", false, false},  // nothing is resolved
        {"a/b", "/a", false, true},       // the root separator is the difference
        {"/a/b", "a", false, true},
        {"/x", "/", true, true},
        {"x", "/", false, true},
        {"x", "", true, true},  // an empty prefix has no components
        {"", "", true, true},
        {"", "a", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_text::starts_with_components(c.path, c.prefix, RootComponent::Counts), c.counted)
            << c.path << " / " << c.prefix;
        EXPECT_EQ(path_text::starts_with_components(c.path, c.prefix, RootComponent::Ignored), c.ignored)
            << c.path << " / " << c.prefix;
    }
}

TEST(Decimal, UnsignedWithinALimit) {
    struct Case {
        std::string_view text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", UINT64_MAX, 0},
        {"007", UINT64_MAX, 7},
        {"+42", UINT64_MAX, 42},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"99999999999999999999999", UINT64_MAX, std::nullopt},
        {"65535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"4294967295", 0xFFFF'FFFFu, 0xFFFF'FFFFu},
        {"4294967296", 0xFFFF'FFFFu, std::nullopt},
        {"0", 0, 0},
        {"1", 0, std::nullopt},
        {"", UINT64_MAX, std::nullopt},
        {"+", UINT64_MAX, std::nullopt},
        {"++1", UINT64_MAX, std::nullopt},
        {"-1", UINT64_MAX, std::nullopt},
        {" 1", UINT64_MAX, std::nullopt},
        {"1 ", UINT64_MAX, std::nullopt},
        {"1a", UINT64_MAX, std::nullopt},
        {"0x10", UINT64_MAX, std::nullopt},
        {std::string_view("1\0", 2), UINT64_MAX, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.value) << "'" << c.text << "' max " << c.max;
}

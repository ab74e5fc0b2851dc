/*
 * Tests the text helpers. It covers lossy and strict UTF-8 and UTF-16 conversion, white space
 * trimming and ASCII case folding, strict base64, SHA-256 hashing in one piece or in parts, and
 * the zeroing of released buffers. It also covers command-line quoting and splitting, where
 * backslashes escape only when a quote follows. Most tests walk a table of input and expected
 * output, and two round-trip random data from fixed seeds.
 */
#include "orvik/common/base64.h"
#include "orvik/common/cmdline.h"
#include "orvik/common/digest.h"
#include "orvik/common/utf.h"
#include "orvik/common/wipe.h"

#include <gtest/gtest.h>

#include <random>

using namespace orvik;

// A truncated sequence that could still become valid gives one R (U+FFFD), and the byte after it
// is kept, as the A shows. Bytes that can never start a valid sequence, such as overlongs,
// surrogates and values above U+10FFFF, give one R each. The last case holds three truncated
// sequences, which give three Rs. is_valid_utf8 holds exactly when decoding changes nothing.
TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
    struct Case {
        std::string in, out;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"abc", "abc"},
        {"\x80", R},
        {"\xC3", R},      // truncated two-byte sequence
        {"\xE2\x82", R},  // truncated three-byte: one replacement
        {"\xE2\x82\x41", R + "A"},
        {"\xF0\x9F\x98", R},
        {"\xF0\x80\x80\x80", R + R + R + R},  // overlong: each byte on its own
        {"\xED\xA0\x80", R + R + R},          // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xC0\xAF", R + R},
        {"\xFF\xFE", R + R},
        {"a\xE2\x82\xAC"
         "b",
         "a\xE2\x82\xAC"
         "b"},
        {"\xF1\x80\x80\xE1\x80\xC2", R + R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf::decode_lossy(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(utf::is_valid_utf8(c.in), c.in == c.out);
    }
    // The same complete and truncated four-byte sequences are checked again after a long run of
    // plain ASCII bytes.
    EXPECT_TRUE(utf::is_valid_utf8(std::string(100, 'x') + "\xF0\x9F\x98\x80"));
    EXPECT_FALSE(utf::is_valid_utf8(std::string(100, 'x') + "\xF0\x9F\x98"));
}

// to_utf16 writes the four-byte character as a surrogate pair. from_utf16_strict refuses lone
// surrogates, and from_utf16_lossy replaces each one with U+FFFD, which is EF BF BD.
TEST(Utf, Utf16) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u16string w = utf::to_utf16(s);
    EXPECT_EQ(w, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(utf::from_utf16_strict(w), s);
    const std::u16string lone{u'x', 0xD800, u'y', 0xDC00};
    EXPECT_FALSE(utf::from_utf16_strict(lone));
    EXPECT_EQ(utf::from_utf16_lossy(lone), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

// Trimming removes Unicode White_Space from both ends, including no-break and ideographic spaces,
// and keeps the space inside. equals_ignore_ascii_case folds only ASCII letters, so the two
// accented letters differ. char_boundary_at_most steps back to a character start: 2 falls inside
// the two bytes of é, so the result is 1.
TEST(Utf, WhiteSpaceTrimming) {
    EXPECT_EQ(utf::trim_white_space(" \t\n\xC2\xA0 a b\xE3\x80\x80\xE2\x80\xA8"), "a b");
    EXPECT_EQ(utf::trim_white_space("\xE2\x80\x8B"
                                    "a"),
              "\xE2\x80\x8B"
              "a");  // zero width space is not White_Space
    EXPECT_TRUE(utf::is_blank("\xC2\x85\x0B\x0C"));
    EXPECT_FALSE(utf::is_blank("."));
    EXPECT_TRUE(utf::equals_ignore_ascii_case("NODE.exe", "node.EXE"));
    EXPECT_FALSE(utf::equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
    EXPECT_EQ(utf::char_boundary_at_most("a\xC3\xA9", 2), 1u);
    EXPECT_EQ(utf::char_boundary_at_most("a\xC3\xA9", 3), 3u);
}

// The decoder refuses missing padding, non-zero leftover bits, any white space, padding anywhere
// but the end, and the '-' and '_' characters. The loop encodes 0 to 39 random bytes, which covers
// every length remainder modulo 3, and decode must give them back.
TEST(Base64, StrictDecoding) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"", true},       {"Zg==", true},    {"Zm8=", true},  {"Zm9v", true},
        {"Zg", false},                                                              // padding required
        {"Zh==", false},                                                            // leftover bits not zero
        {"Zm9=", false},  {"Zm9v\n", false},                                        // no white space
        {"Zm 9v", false}, {"Zg=a", false},   {"=Zg=", false}, {"Zg==Zg==", false},  // padding only at the end
        {"Zm-v", false},  {"Zm_v", false},
    };
    for (const auto& c : cases) EXPECT_EQ(base64::decode(c.text).has_value(), c.ok) << c.text;
    std::mt19937 rng(1);
    for (int n = 0; n < 40; ++n) {
        std::vector<std::uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(base64::decode(base64::encode(bytes)), bytes);
    }
}

// Feeding "a" and then "bc" must give the same digest as "abc" at once, so update carries its
// state between calls.
TEST(Digest, Sha256) {
    EXPECT_EQ(digest::sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    digest::Sha256 h;
    h.update(std::string_view("a"));
    h.update(std::string_view("bc"));
    EXPECT_EQ(h.finish_hex(), digest::sha256_hex(std::string_view("abc")));
}

namespace {
// Records the bytes of each block at the moment it is released.
std::vector<std::uint8_t> released;
// The rebind member names RecordingAlloc itself, so the vector allocates through it. deallocate
// wipes each block and then copies it, so the test sees the bytes the block held when it was
// released.
struct RecordingAlloc : WipingAllocator<std::uint8_t> {
    template <class U>
    struct rebind {
        using other = RecordingAlloc;
    };
    void deallocate(std::uint8_t* p, std::size_t n) noexcept {
        secure_wipe(p, n);
        released.assign(p, p + n);
        ::operator delete(p);
    }
};
}  // namespace

// reserve(64) allocates one block of 64. assign and resize stay within it, so the only release
// happens at the end of scope and must be all zeros, although 40 bytes held 0xAB. wipe_string
// leaves s empty with every byte of its capacity zeroed.
TEST(Wipe, BuffersAreZeroedBeforeRelease) {
    {
        std::vector<std::uint8_t, RecordingAlloc> v;
        v.reserve(64);
        v.assign(40, 0xAB);
        v.resize(10);
    }
    ASSERT_EQ(released.size(), 64u);
    for (auto b : released) EXPECT_EQ(b, 0);
    std::string s(100, 'k');
    wipe_string(s);
    EXPECT_TRUE(s.empty());
    for (std::size_t i = 0; i < s.capacity(); ++i) EXPECT_EQ(s.data()[i], 0);
}

// quote_argument always adds the enclosing quotes. Each quote in the text gets one backslash, and
// backslashes are doubled only where a quote or the closing quote follows them. So "ends\" ends
// with two backslashes, while the path keeps its single ones.
TEST(CommandLine, QuoteExamples) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"a", "\"a\""},
        {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"ends\\", "\"ends\\\\\""},
        {"two\\\\\"", "\"two\\\\\\\\\\\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(cmdline::quote_argument(c.in), c.out) << c.in;
}

// Random arguments made of spaces, tabs, backslashes and quotes are joined with quoting and then
// split back. The first argument is a fixed program path, because the program name is split by its
// own rules.
TEST(CommandLine, SplittingGivesQuotedArgumentsBack) {
    std::mt19937 rng(7);
    const char alphabet[] = {'a', ' ', '\t', '\\', '"', 'x', '\\', '"'};
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> args{"C:\\prog dir\\p.exe"};
        const int n = static_cast<int>(rng() % 5);
        for (int k = 0; k < n; ++k) {
            std::string a;
            const int len = static_cast<int>(rng() % 8);
            for (int j = 0; j < len; ++j) a.push_back(alphabet[rng() % sizeof alphabet]);
            args.push_back(a);
        }
        EXPECT_EQ(cmdline::split_command_line(cmdline::join_quoted(args)), args);
    }
}

// The program name ends at the first white space outside quotes and takes no backslash escapes. In
// later words, 2n backslashes before a quote give n and the quote toggles quoting, while 2n+1 give
// n and a literal quote. Inside quotes, "" gives a literal quote. An empty quoted word stays an
// argument.
TEST(CommandLine, SplittingRules) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"prog", {"prog"}},
        {"\"c:\\a b\\prog\" x", {"c:\\a b\\prog", "x"}},
        {"c:\\x\\\"y z\" a", {"c:\\x\\y z", "a"}},  // no backslash rule in the program name
        {"p  a\tb  ", {"p", "a", "b"}},
        {"p \"a \"\"q\"\" b\"", {"p", "a \"q\" b"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p a\\b", {"p", "a\\b"}},
        {"p \"\"", {"p", ""}},
        {"p --data-dir \"\"", {"p", "--data-dir", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(cmdline::split_command_line(c.line), c.words) << c.line;
}

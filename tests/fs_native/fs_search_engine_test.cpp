// The search's byte-level engines on buffers sized exactly to their text, so
// that a read past the end shows under the sanitizers, and at every block
// split, which a search through the export reaches only at its read size.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "byte_scan.h"
#include "literal_finder.h"
#include "unicode_classes.h"
#include "utf16_decoder.h"

namespace {

using orvik::fs::LiteralFinder;
using orvik::fs::Utf16Decoder;

// A heap copy with nothing after the text.
std::unique_ptr<char[]> exact_copy(std::string_view s) {
    auto p = std::make_unique<char[]>(s.size() == 0 ? 1 : s.size());
    std::copy(s.begin(), s.end(), p.get());
    return p;
}

const char* naive_find(const char* p, const char* e, const std::string& needle, bool fold) {
    auto eq = [fold](char a, char b) {
        if (!fold) return a == b;
        return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b) &&
               (std::isalpha(static_cast<unsigned char>(b)) || a == b);
    };
    auto it = std::search(p, e, needle.begin(), needle.end(), eq);
    return it == e && !needle.empty() ? nullptr : it;
}

TEST(FsSearchEngine, LiteralFinderAgreesWithANaiveSearchAtEveryOffset) {
    std::mt19937 rng(5);
    // Needles whose rare bytes sit at either end, in the middle, repeated,
    // one byte long, and with letters that fold.
    const std::vector<std::string> needles = {"q", "Q", "zx", "needle", "aaaz", "zaaa", "a_b_c_d_e_f_g_h_i_j",
                                              "{}"};
    for (const bool fold : {false, true}) {
        for (std::string needle : needles) {
            if (fold)
                std::transform(needle.begin(), needle.end(), needle.begin(),
                               [](unsigned char c) { return std::tolower(c); });
            const LiteralFinder finder(needle, fold);
            for (std::size_t len = 0; len <= 80; ++len) {
                // Filler from the needle's own bytes makes near misses common.
                std::string hay(len, ' ');
                for (auto& c : hay) c = "ab_ \n"[rng() % 5];
                for (std::size_t at = 0; at + needle.size() <= len; at += 1 + rng() % 7) {
                    std::string text = hay;
                    std::string placed = needle;
                    if (fold)
                        for (auto& c : placed)
                            if (rng() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    text.replace(at, placed.size(), placed);
                    const auto buf = exact_copy(text);
                    const char* b = buf.get();
                    const char* e = b + text.size();
                    SCOPED_TRACE(needle + (fold ? " folded" : "") + " in " + std::to_string(len) + " at " +
                                 std::to_string(at));
                    for (std::size_t from = 0; from <= std::min<std::size_t>(len, 3); ++from)
                        EXPECT_EQ(finder.find(b + from, e), naive_find(b + from, e, needle, fold));
                }
                const auto buf = exact_copy(hay);
                EXPECT_EQ(finder.find(buf.get(), buf.get() + len),
                          naive_find(buf.get(), buf.get() + len, needle, fold));
            }
        }
    }
}

TEST(FsSearchEngine, NewlineCountAgreesAroundTheWideLoop) {
    for (std::size_t len : {0, 1, 63, 64, 65, 127, 128, 129, 1000}) {
        std::string text(len, 'x');
        for (std::size_t i = 0; i < len; i += 3) text[i] = '\n';
        const auto buf = exact_copy(text);
        EXPECT_EQ(orvik::fs::count_newlines(buf.get(), len),
                  static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')))
            << len;
    }
}

std::string decode_in_pieces(const std::string& bytes, bool little, std::size_t split) {
    Utf16Decoder d(little);
    std::string out(Utf16Decoder::max_output(bytes.size()) * 2 + 16, '\0');
    char* o = out.data();
    for (std::size_t pos = 0; pos < bytes.size(); pos += split) {
        const std::size_t n = std::min(split, bytes.size() - pos);
        const auto piece = exact_copy(std::string_view(bytes).substr(pos, n));
        o = d.decode(reinterpret_cast<const unsigned char*>(piece.get()), n, o);
    }
    o = d.finish(o);
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

std::string utf16(const std::u16string& units, bool little) {
    std::string s;
    for (char16_t u : units) {
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        s += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return s;
}

TEST(FsSearchEngine, Utf16DecodesTheSameAtEveryBlockSplit) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::u16string units;
        std::string odd_tail;
        std::string utf8;
    };
    const std::vector<Case> cases = {
        // A run long enough for the wide ASCII path, then every sequence length.
        {u"plain ascii text, longer than one wide step\n", "",
         "plain ascii text, longer than one wide step\n"},
        {u"\u00e9\u20ac\U0001F600 end", "", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 end"},
        // A lone low surrogate, a high one before a letter, and one at the end.
        {std::u16string{u'a', char16_t(0xDC00), u'b', char16_t(0xD800), u'c', char16_t(0xD83D)}, "",
         "a" + fffd + "b" + fffd + "c" + fffd},
        // An odd byte left at the end of the file.
        {u"ab", "x", "ab" + fffd},
    };
    for (const bool little : {true, false}) {
        for (const auto& c : cases) {
            const std::string bytes = utf16(c.units, little) + c.odd_tail;
            for (std::size_t split = 1; split <= bytes.size(); ++split)
                EXPECT_EQ(decode_in_pieces(bytes, little, split), c.utf8)
                    << (little ? "LE" : "BE") << " split " << split;
        }
    }
}

}  // namespace

namespace {

// On ASCII text Unicode's classes and boundaries are ASCII's: the rewritten
// pattern must answer exactly as the engine's own, for random patterns made
// of the pieces that the rewrite looks at (tab and vertical tab aside, no
// character of these texts is Unicode white space that ASCII's is not).
TEST(FsSearchEngine, UnicodeRewriteAgreesWithTheEngineOnAsciiText) {
    std::mt19937 rng(20261217);
    const std::vector<std::string> pieces = {
        "a",   "b",      "_",        " ",      "-",   "\\w",   "\\W",  "\\d",  "\\D",  "\\s", "\\S", "\\b",
        "\\B", "[\\w-]", "[\\W\\d]", "[^\\S]", "(",   ")",     "|",    "*",    "+",    "?",   "{2}", "^",
        "$",   ".",      "x",        "1",      "(?:", "[a-c]", "[^a]", "(?i)", "\\bx", "x\\b"};
    const std::string chars = "ab_ -x1.X";
    RE2::Options opts;
    opts.set_log_errors(false);
    int compared = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string pattern;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i)
            pattern += pieces[rng() % pieces.size()];
        const RE2 engine(pattern, opts);
        if (!engine.ok()) continue;
        const auto rewritten = orvik::fs::unicode_perl_classes(pattern, true);
        ASSERT_TRUE(rewritten) << pattern;
        const RE2 unicode(*rewritten, opts);
        ASSERT_TRUE(unicode.ok()) << pattern << " -> " << *rewritten << ": " << unicode.error();
        for (int t = 0; t < 16; ++t) {
            std::string text;
            for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) text += chars[rng() % chars.size()];
            ++compared;
            EXPECT_EQ(RE2::PartialMatch(text, engine), RE2::PartialMatch(text, unicode))
                << pattern << " -> " << *rewritten << " on \"" << text << "\"";
        }
    }
    EXPECT_GT(compared, 4000);
}

}  // namespace

// Line search through the exported function: budgets, context, line texts,
// binary and UTF-16 files, globs, matchers and cancellation.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>

#include <atomic>
#include <random>
#include <thread>

#include "fs_search_support.h"
#include "orvik/common/utf.h"

namespace {

using fss::at;
using fss::matches;
using fss::member;
using fss::search;
using fss::TempDir;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The bytes of UTF-16 text with its byte-order mark.
std::string utf16_file(std::u16string_view s, bool little) {
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    out.reserve(2 + s.size() * 2);
    for (char16_t u : s) {
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += little ? lo : hi;
        out += little ? hi : lo;
    }
    return out;
}

TEST(SearchBudgets, MatchCapStopsOnlyAtOneMoreMatch) {
    TempDir d;
    d.write("three.txt", "hit 1\nhit 2\nhit 3\n");
    auto c = search(d.str(), "hit", R"({"maxMatches":2})");
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(matches(c).size(), 2u);
    EXPECT_TRUE(fss::truncated(c));
    EXPECT_EQ(fss::reason(c), "MATCH_CAP");

    TempDir e;
    e.write("two.txt", "hit 1\nmiss\nhit 2\n");
    c = search(e.str(), "hit", R"({"maxMatches":2})");
    EXPECT_EQ(matches(c).size(), 2u);
    EXPECT_FALSE(fss::truncated(c));
    EXPECT_EQ(fss::reason(c), std::nullopt);
    EXPECT_EQ(c.text.find("\"reason\":null"), c.text.size() - 14) << c.text;
}

TEST(SearchBudgets, NumericOptionsAreClamped) {
    TempDir d;
    d.write("f.txt", "hit\nhit\n");
    auto c = search(d.str(), "hit", R"({"maxMatches":0})");
    EXPECT_EQ(matches(c).size(), 1u);
    EXPECT_EQ(fss::reason(c), "MATCH_CAP");

    TempDir ctx;
    ctx.write("f.txt", "l1\nl2\nl3\nl4\nl5\nl6\nl7\nhit\n");
    c = search(ctx.str(), "hit", R"({"contextLines":9})");
    ASSERT_EQ(matches(c).size(), 1u);
    EXPECT_EQ(fss::strings(member(matches(c)[0], "beforeContext")),
              (std::vector<std::string>{"l3", "l4", "l5", "l6", "l7"}));

    // 10 counts as 128: a 200-byte first match is cut to 128 - 64 - 5 bytes.
    TempDir out;
    out.write("f.txt", repeat("a", 200) + "\n");
    c = search(out.str(), "a", R"({"maxOutputBytes":10})");
    ASSERT_EQ(matches(c).size(), 1u);
    EXPECT_EQ(at(matches(c)[0], "line").str.size(), 128u - 64 - 5);
    EXPECT_EQ(fss::reason(c), "OUTPUT_CAP");

    // 1,000,000 counts as 65536: 200 long matches do not fit.
    TempDir big;
    big.write("f.txt", repeat(repeat("b", 1000) + "\n", 200));
    c = search(big.str(), "b", R"({"maxOutputBytes":1000000})");
    EXPECT_EQ(fss::reason(c), "OUTPUT_CAP");
    EXPECT_LT(matches(c).size(), 200u);
}

TEST(SearchBudgets, OutputCapRecordsAClippedFirstMatchOnly) {
    TempDir d;
    d.write("a/b.txt", repeat("x", 200) + "\n");
    auto c = search(d.str(), "x", R"({"maxOutputBytes":128,"contextLines":2})");
    ASSERT_EQ(matches(c).size(), 1u);
    const auto& m = matches(c)[0];
    EXPECT_EQ(at(m, "line").str, repeat("x", 57));
    EXPECT_EQ(member(m, "beforeContext"), nullptr);
    EXPECT_EQ(member(m, "afterContext"), nullptr);
    EXPECT_TRUE(fss::truncated(c));
    EXPECT_EQ(fss::reason(c), "OUTPUT_CAP");

    // The same line as second match is not recorded at all.
    TempDir e;
    e.write("a/b.txt", "x\n" + repeat("x", 200) + "\n");
    c = search(e.str(), "x", R"({"maxOutputBytes":128})");
    ASSERT_EQ(matches(c).size(), 1u);
    EXPECT_EQ(at(matches(c)[0], "line").str, "x");
    EXPECT_EQ(fss::reason(c), "OUTPUT_CAP");
}

TEST(SearchBudgets, AfterContextThatDoesNotFitIsDroppedSilently) {
    TempDir d;
    // 64 + 5 + 3 = 72 for the match; the 60-byte after-line would need 68 more.
    d.write("f.txt", "hit\n" + repeat("c", 60) + "\nshort\n");
    auto c = search(d.str(), "hit", R"({"maxOutputBytes":128,"contextLines":2})");
    ASSERT_EQ(matches(c).size(), 1u);
    EXPECT_EQ(fss::strings(member(matches(c)[0], "afterContext")), (std::vector<std::string>{"short"}));
    EXPECT_FALSE(fss::truncated(c));
    EXPECT_EQ(fss::reason(c), std::nullopt);
}

TEST(SearchLines, LongLinesAreCutAtCharacterBoundaries) {
    TempDir d;
    // "é" is two bytes; the cut at 2048 would split the one that starts at byte 2047.
    d.write("f.txt", "ctx" + repeat("c", 597) + "\n" + repeat("a", 2047) + repeat("é", 500) + "\n");
    auto c = search(d.str(), "aé", R"({"contextLines":1})");
    ASSERT_EQ(matches(c).size(), 1u);
    const auto& m = matches(c)[0];
    EXPECT_EQ(at(m, "line").str, repeat("a", 2047));
    EXPECT_EQ(fss::strings(member(m, "beforeContext"))[0].size(), 512u);
    EXPECT_TRUE(fss::truncated(c));
    EXPECT_EQ(fss::reason(c), std::nullopt);

    // A context line of 600 bytes is cut to 512 without setting truncated.
    TempDir e;
    e.write("f.txt", "hit\n" + repeat("z", 600) + "\n");
    c = search(e.str(), "hit", R"({"contextLines":1})");
    EXPECT_EQ(fss::strings(member(matches(c)[0], "afterContext"))[0], repeat("z", 512));
    EXPECT_FALSE(fss::truncated(c));
}

TEST(SearchLines, LineEndsAndInvalidUtf8) {
    TempDir d;
    d.write("f.txt", "one hit\r\nbad \xff\xfe hit\nlast hit");
    auto c = search(d.str(), "hit");
    ASSERT_EQ(matches(c).size(), 3u);
    EXPECT_EQ(at(matches(c)[0], "line").str, "one hit");
    EXPECT_EQ(at(matches(c)[1], "line").str, "bad \xEF\xBF\xBD\xEF\xBF\xBD hit");
    EXPECT_EQ(at(matches(c)[2], "line").str, "last hit");
    EXPECT_EQ(at(matches(c)[2], "lineNumber").u64, 3u);
    // The "\r" is part of the tested line: "hit$" does not match "one hit\r".
    c = search(d.str(), "hit$", R"({"regex":true})");
    EXPECT_EQ(fss::match_paths(c).size(), 2u);
}

TEST(SearchLines, EmptyQueryMatchesEveryLine) {
    TempDir d;
    d.write("f.txt", "a\n\nb");
    d.write("empty.txt", "");
    auto c = search(d.str(), "");
    ASSERT_EQ(matches(c).size(), 3u);
    EXPECT_EQ(at(matches(c)[1], "line").str, "");
    EXPECT_EQ(at(matches(c)[2], "lineNumber").u64, 3u);
}

// Context: each line is handed once, so lines between two near matches are
// after-context of the first and never before-context of the second.
TEST(SearchContext, EachLineIsHandedOnce) {
    TempDir d;
    d.write("f.txt", "b1\nb2\nhit A\na1\nhit B\nx\ny\nz\nw\nhit C\n");
    auto c = search(d.str(), "hit", R"({"contextLines":2})");
    ASSERT_EQ(matches(c).size(), 3u);
    EXPECT_EQ(fss::strings(member(matches(c)[0], "beforeContext")), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(fss::strings(member(matches(c)[0], "afterContext")), (std::vector<std::string>{"a1"}));
    EXPECT_EQ(member(matches(c)[1], "beforeContext"), nullptr);
    EXPECT_EQ(fss::strings(member(matches(c)[1], "afterContext")), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(fss::strings(member(matches(c)[2], "beforeContext")), (std::vector<std::string>{"z", "w"}));
    EXPECT_EQ(member(matches(c)[2], "afterContext"), nullptr);
}

// A model of the searcher over whole files, compared with the library on files
// large enough to span several read blocks, with matches near block edges.
struct Expected {
    std::uint64_t line;
    std::vector<std::string> before, after;
};
std::vector<Expected> model(const std::vector<std::string>& lines, std::string_view needle, std::size_t n) {
    std::vector<Expected> out;
    std::size_t handed = 0;  // lines [0, handed) were given out
    std::size_t after_left = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(needle) != std::string::npos) {
            Expected e;
            e.line = i + 1;
            for (std::size_t j = (i >= n ? std::max(i - n, handed) : handed); j < i; ++j)
                e.before.push_back(lines[j]);
            out.push_back(e);
            handed = i + 1;
            after_left = n;
        } else if (after_left > 0) {
            out.back().after.push_back(lines[i]);
            --after_left;
            handed = i + 1;
        }
    }
    return out;
}

TEST(SearchContext, AgreesWithAModelAcrossReadBlocks) {
    std::mt19937 rng(7);
    for (int round = 0; round < 6; ++round) {
        TempDir d;
        std::vector<std::string> lines;
        std::string text;
        std::size_t hits = 0;
        const std::size_t target = 700000 + static_cast<std::size_t>(round) * 37;
        while (text.size() < target) {
            std::string line = "line " + std::to_string(lines.size());
            // Long filler lines in even rounds; matches are short lines, rare
            // except around the 256 KiB edges, and few enough for the output budget.
            const std::size_t max_hits = round % 2 ? 50 : 10;
            const std::size_t edge = text.size() % 262144;
            if (hits < max_hits &&
                (rng() % 4999 == 0 || ((edge < 6000 || edge > 256000) && rng() % 2 == 0))) {
                line += " needle";
                ++hits;
            } else {
                line += std::string(rng() % (round % 2 ? 40 : 3000), 'f');
            }
            lines.push_back(line);
            text += line + "\n";
        }
        d.write("f.txt", text);
        const std::size_t n = static_cast<std::size_t>(round % 6);
        const std::string opts = R"({"maxMatches":200,"contextLines":)" + std::to_string(n) + "}";
        auto c = search(d.str(), "needle", opts.c_str());
        ASSERT_EQ(c.rc, 0);
        auto expected = model(lines, "needle", n);
        ASSERT_EQ(fss::reason(c), std::nullopt) << "round " << round;
        ASSERT_GE(hits, 4u);
        ASSERT_EQ(matches(c).size(), expected.size()) << "round " << round;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto& m = matches(c)[i];
            ASSERT_EQ(at(m, "lineNumber").u64, expected[i].line) << "round " << round << " match " << i;
            auto cut = [](std::vector<std::string> v) {
                for (auto& s : v) s = s.substr(0, 512);
                return v;
            };
            EXPECT_EQ(fss::strings(member(m, "beforeContext")), cut(expected[i].before));
            EXPECT_EQ(fss::strings(member(m, "afterContext")), cut(expected[i].after));
        }
    }
}

TEST(SearchFiles, NulBytesEndTheFile) {
    TempDir d;
    d.write("first.txt", std::string("hit\0 binary\nhit\n", 16));
    // A NUL far into a large file: nothing from its line on is reported.
    std::string late =
        "hit early\n" + repeat("filler line\n", 40000) + std::string("hit \0\nhit after\n", 16);
    d.write("late.txt", late);
    auto c = search(d.str(), "hit");
    for (const auto& m : matches(c)) {
        EXPECT_EQ(at(m, "relativePath").str, "late.txt");
        EXPECT_EQ(at(m, "line").str, "hit early");
    }
    EXPECT_EQ(fss::reason(c), std::nullopt);
}

TEST(SearchFiles, Utf16FilesAreSearchedAsUtf8) {
    TempDir d;
    d.write("le.txt", utf16_file(u"first\r\nGrüße hit\r\n", true));
    d.write("be.txt", utf16_file(u"x\ny\nhit \U0001F600\n", false));
    auto c = search(d.str(), "hit");
    ASSERT_EQ(matches(c).size(), 2u) << c.text;
    for (const auto& m : matches(c)) {
        if (at(m, "relativePath").str == "le.txt") {
            EXPECT_EQ(at(m, "line").str, "Grüße hit");
            EXPECT_EQ(at(m, "lineNumber").u64, 2u);
        } else {
            EXPECT_EQ(at(m, "line").str, "hit \xF0\x9F\x98\x80");
            EXPECT_EQ(at(m, "lineNumber").u64, 3u);
        }
    }
    // A UTF-8 byte-order mark is no part of the first line.
    TempDir e;
    e.write("bom.txt", "\xEF\xBB\xBFhit\n");
    c = search(e.str(), "^hit", R"({"regex":true})");
    ASSERT_EQ(matches(c).size(), 1u);
    EXPECT_EQ(at(matches(c)[0], "line").str, "hit");
}

// Searched block by block, a UTF-16 file gives what its UTF-8 form gives:
// a surrogate pair split by the end of the first block, lines across blocks,
// ill-formed units and a trailing odd byte.
TEST(SearchFiles, Utf16FilesAgreeWithTheirUtf8FormAcrossBlocks) {
    std::u16string text;
    std::size_t n = 0;
    auto filler = [&](std::size_t until) {
        while (text.size() < until) {
            std::u16string line = u"line " + orvik::utf::to_utf16(std::to_string(n++)) + u" Grüße filler";
            if (n % 997 == 0) line += u" needle";
            line.resize(std::min(line.size(), until - text.size() - 1));
            text += line + u"\n";
        }
    };
    // Units are at file offsets 2 + 2k: the pair at k = 131070 straddles 256 KiB.
    filler(131070 - 7);
    text += u"needle \U0001F600 split\n";
    ASSERT_EQ(text.find(u"\U0001F600"), 131070u);
    filler(300000);
    text += u"needle lone \xD800 high\nneedle lone \xDC00 low\nneedle \xD83D";  // high surrogate before "\n"
    text += u"\n" + std::u16string(3000, u'é') + u" needle long\n";
    filler(650000);
    text += u"needle at the end";
    const std::string utf8 = orvik::utf::from_utf16_lossy(text) + "\xEF\xBF\xBD";

    TempDir plain, le, be;
    plain.write("f.txt", utf8);
    le.write("f.txt", utf16_file(text, true) + "x");
    be.write("f.txt", utf16_file(text, false) + "x");
    for (const char* opts :
         {R"({"maxMatches":200,"contextLines":2,"maxOutputBytes":65536})", R"({"contextLines":0})"}) {
        SCOPED_TRACE(opts);
        auto expected = search(plain.str(), "needle", opts);
        ASSERT_EQ(expected.rc, 0);
        ASSERT_GE(matches(expected).size(), 20u);
        EXPECT_NE(expected.text.find("needle \xF0\x9F\x98\x80 split"), std::string::npos);
        EXPECT_EQ(search(le.str(), "needle", opts).text, expected.text);
        EXPECT_EQ(search(be.str(), "needle", opts).text, expected.text);
    }
}

// The NUL rule holds for the transcoded blocks: a U+0000 hides its block and
// all after it, and lines of earlier blocks stand.
TEST(SearchFiles, Utf16NulEndsTheFile) {
    TempDir d;
    d.write("late.txt", utf16_file(u"hit early\n" + orvik::utf::to_utf16(repeat("filler line\n", 30000)) +
                                       std::u16string(u"hit \0 nul\nhit after\n", 19),
                                   true));
    d.write("first.txt", utf16_file(std::u16string(u"hit\0\nhit\n", 9), false));
    auto c = search(d.str(), "hit");
    ASSERT_EQ(matches(c).size(), 1u) << c.text;
    EXPECT_EQ(at(matches(c)[0], "relativePath").str, "late.txt");
    EXPECT_EQ(at(matches(c)[0], "line").str, "hit early");
    EXPECT_EQ(fss::reason(c), std::nullopt);
}

// A large sparse UTF-16 file costs neither its size in memory nor its length
// in time: the process running the search stays small, and a tight time budget
// stops the search inside the file.
TEST(SearchFiles, LargeUtf16FilesAreSearchedInBoundedMemory) {
    const std::string host = std::string(ORVIK_TEST_SUPPORT_DIR) + "/fs_search_host";
    auto run_host = [&](const TempDir& d, const char* opts) {
        auto [rc, out] =
            fss::run(fss::shell_quote(host) + " " + fss::shell_quote(ORVIK_FS_NATIVE_PATH) + " search-peak " +
                     fss::shell_quote(d.str()) + " hit " + fss::shell_quote(opts));
        EXPECT_EQ(rc, 0) << out;
        const auto nl = out.find('\n');
        EXPECT_NE(nl, std::string::npos) << out;
        auto result = fss::parse_json(out.substr(0, nl));
        return std::make_pair(result, std::stoull(out.substr(nl + 1)));
    };
    constexpr std::uint64_t GiB = 1ull << 30;
    // Far below what holding the file would take, far above the library's own.
    constexpr std::uint64_t PEAK_BOUND_KIB = 256 * 1024;

    // Text for 16 MiB, then a hole to 1 GiB; the one match is at the very end.
    TempDir dense;
    {
        const std::string head =
            utf16_file(orvik::utf::to_utf16(repeat("no match in this line\n", (16 << 20) / 44)), true);
        const std::string path = dense.write("big.txt", head).string();
        const std::string tail = utf16_file(u"hit\n", true).substr(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(GiB - tail.size())),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    auto [timed, timed_peak] = run_host(dense, R"({"maxElapsedMs":1})");
    EXPECT_EQ(at(timed, "reason").str, "TIME_BUDGET");
    EXPECT_TRUE(at(timed, "matches").items.empty());
    EXPECT_LT(timed_peak, PEAK_BOUND_KIB);

    // Nothing but a hole after the mark: given up at its first block.
    TempDir sparse;
    {
        const std::string path = sparse.write("sparse.txt", "\xFF\xFE").string();
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(GiB)), 0);
    }
    auto [whole, whole_peak] = run_host(sparse, R"({"maxElapsedMs":600000})");
    EXPECT_TRUE(at(whole, "reason").is_null());
    EXPECT_TRUE(at(whole, "matches").items.empty());
    EXPECT_LT(whole_peak, PEAK_BOUND_KIB);
}

// A file is read only as far as it reached when it was opened: what is
// appended while it is searched (here before its first read is let through)
// is not reported.
TEST(SearchFiles, FilesAreNotReadPastTheirLengthWhenOpened) {
    for (const bool utf16 : {false, true}) {
        SCOPED_TRACE(utf16 ? "UTF-16" : "UTF-8");
        TempDir d;
        auto bytes = [&](std::string_view s) {
            return utf16 ? utf16_file(orvik::utf::to_utf16(s), true) : std::string(s);
        };
        const std::string path = d.write("f.txt", bytes("hit before\n")).string();
        const std::string more = utf16 ? bytes("hit after\n").substr(2) : bytes("hit after\n");
        const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fan < 0) GTEST_SKIP() << "no permission watch without privilege";
        if (fanotify_mark(fan, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
            close(fan);
            GTEST_SKIP() << "no read permission events in this kernel";
        }
        std::atomic<bool> done{false};
        std::atomic<bool> grown{false};
        std::thread grower([&] {
            while (!done.load()) {
                pollfd p{fan, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                alignas(fanotify_event_metadata) char buf[4096];
                ssize_t n = read(fan, buf, sizeof buf);
                if (n <= 0) continue;
                for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, n);
                     m = FAN_EVENT_NEXT(m, n)) {
                    if (!grown.exchange(true)) {
                        const int w = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                        if (w >= 0) {
                            (void)!::write(w, more.data(), more.size());
                            ::close(w);
                        }
                    }
                    fanotify_response r{m->fd, FAN_ALLOW};
                    (void)!write(fan, &r, sizeof r);
                    close(m->fd);
                }
            }
        });
        auto c = search(d.str(), "hit");
        done = true;
        grower.join();
        close(fan);
        ASSERT_TRUE(grown.load());
        ASSERT_EQ(c.rc, 0);
        ASSERT_EQ(matches(c).size(), 1u) << c.text;
        EXPECT_EQ(at(matches(c)[0], "line").str, "hit before");
    }
}

TEST(SearchGlob, IncludeGlobSettings) {
    TempDir d;
    d.write("docs/readme.md", "hit\n");
    d.write("top.md", "hit\n");
    d.write("src/main.rs", "hit\n");
    d.write("src/lib.RS", "hit\n");
    struct Case {
        const char* options;
        std::vector<std::string> paths;
    } cases[] = {
        {R"({"includeGlob":"   "})", {"docs/readme.md", "src/lib.RS", "src/main.rs", "top.md"}},
        {R"({"includeGlob":null})", {"docs/readme.md", "src/lib.RS", "src/main.rs", "top.md"}},
        {R"({"includeGlob":"*.md"})", {"docs/readme.md", "top.md"}},
        {R"({"includeGlob":"src\\*.rs"})", {"src/main.rs"}},
        {R"({"includeGlob":"*.RS"})", {"src/lib.RS"}},
        {R"({"includeGlob":"{docs,src}/*.{md,rs}"})", {"docs/readme.md", "src/main.rs"}},
        {R"({"includeGlob":"?op.[lm]d"})", {"top.md"}},
        {R"({"includeGlob":"[!t]*"})", {"docs/readme.md", "src/lib.RS", "src/main.rs"}},
        {R"({"includeGlob":" *.md"})", {}},
        {R"({"includeGlob":"**/*.md"})", {"docs/readme.md", "top.md"}},
        {R"({"includeGlob":"src/**/main.rs"})", {"src/main.rs"}},
    };
    for (const auto& tc : cases) {
        auto c = search(d.str(), "hit", tc.options);
        ASSERT_EQ(c.rc, 0) << tc.options;
        auto paths = fss::match_paths(c);
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, tc.paths) << tc.options;
    }
    for (const char* bad : {R"({"includeGlob":"[abc"})", R"({"includeGlob":"{a,}"})",
                            R"({"includeGlob":"{}"})", R"({"includeGlob":"{a,b"})"}) {
        EXPECT_EQ(search(d.str(), "hit", bad).rc, -1) << bad;
    }
}

TEST(SearchMatcher, LiteralRegexAndCase) {
    TempDir d;
    d.write("f.txt",
            "a.b literal\n"
            "axb other\n"
            "ÄPFEL upper\n"
            "start here\n"
            "  start indented\n"
            "a\n"
            "b split\n"
            "\xE2\x84\xAA"
            "elvin sign\n"
            "x_MAX_Y = 1\n"
            "long \xC5\xBF here\n");
    struct Case {
        const char* query;
        const char* options;
        std::vector<std::uint64_t> lines;
    } cases[] = {
        {"a.b", nullptr, {1}},
        {"A.B", R"({"caseSensitive":false})", {1}},
        {"a.b", R"({"regex":true})", {1, 2}},
        {"äpfel", R"({"caseSensitive":false})", {3}},
        {"äpfel", nullptr, {}},
        {"^start", R"({"regex":true})", {4}},
        {"\\Astart", R"({"regex":true})", {4}},
        {"indented$", R"({"regex":true})", {5}},
        {"a\\sb", R"({"regex":true})", {}},
        {"a[^x]b", R"({"regex":true})", {1}},
        {"(?i)APFEL|start", R"({"regex":true})", {4, 5}},
        {"a\nb", nullptr, {}},
        {"\\w+ (here|other)$", R"({"regex":true,"caseSensitive":false})", {2, 4, 10}},
        // Unicode case folding reaches ASCII letters from KELVIN SIGN and LONG S.
        {"kelvin", R"({"caseSensitive":false})", {8}},
        {"(?i)KELVIN", R"({"regex":true})", {8}},
        {"LONG S", R"({"caseSensitive":false})", {10}},
        {"kelvin", nullptr, {}},
        {"\\w+_MAX_[A-Z]+\\s*=", R"({"regex":true})", {9}},
        {"\\w+_max_[a-z]+\\s*=", R"({"regex":true})", {}},
        {"\\w+_max_[a-z]+\\s*=", R"({"regex":true,"caseSensitive":false})", {9}},
        {"other|indented|sign", R"({"regex":true})", {2, 5, 8}},
    };
    for (const auto& tc : cases) {
        auto c = search(d.str(), tc.query, tc.options);
        ASSERT_EQ(c.rc, 0) << tc.query;
        std::vector<std::uint64_t> lines;
        for (const auto& m : matches(c)) lines.push_back(at(m, "lineNumber").u64);
        EXPECT_EQ(lines, tc.lines) << tc.query << " " << (tc.options ? tc.options : "");
    }
    // Unclosed groups, look-around and backreferences do not compile.
    for (const char* bad : {"(unclosed", "(?=x)", "(?<!x)y", "(a)\\1", "x{2,1}"}) {
        EXPECT_EQ(search(d.str(), bad, R"({"regex":true})").rc, -1) << bad;
    }
    // As a literal every character stands for itself.
    EXPECT_EQ(search(d.str(), "(unclosed").rc, 0);
    // Nesting deeper than the limit fails; within it compiles.
    EXPECT_EQ(search(d.str(), (repeat("(", 251) + "a" + repeat(")", 251)).c_str(), R"({"regex":true})").rc,
              -1);
    EXPECT_EQ(search(d.str(), (repeat("(", 250) + "a" + repeat(")", 250)).c_str(), R"({"regex":true})").rc,
              0);
}

// The Perl classes and word boundaries follow Unicode: Serbian, Arabic-Indic
// digits, no-break and em spaces; ASCII text keeps its old answers.
TEST(SearchMatcher, PerlClassesAndBoundariesAreUnicodeAware) {
    TempDir d;
    d.write("f.txt",
            "caf\xC3\xA9 na\xC3\xAFve\n"                                         // 1 café naïve
            "\xD0\x96\xD1\x83\xD0\xBA\n"                                         // 2 Жук
            "\xD9\xA3\n"                                                         // 3 Arabic-Indic three
            "x\xC2\xA0y\n"                                                       // 4 x, no-break space, y
            "x y\n"                                                              // 5
            "abc-def\n"                                                          // 6
            "a_b\n"                                                              // 7
            "\xD0\x8A\xD0\xB5\xD0\xB3\xD0\xBE\xD1\x88 \xD0\x88\xD0\xBE\xD0\xB2"  // 8 Његош Јовановић
            "\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xB8\xD1\x9B\n"
            "x\xE2\x80\x83y 42\n");  // 9 x, em space, y 42
    struct Case {
        const char* query;
        std::vector<std::uint64_t> lines;
        bool case_sensitive = true;
    } cases[] = {
        {"^\\w+$", {2, 3, 7}},
        {"^\\d$", {3}},
        {"x\\sy", {4, 5, 9}},
        {"^\\S+$", {2, 3, 6, 7}},
        {"^\\W", {}},
        {"^\\D+$", {1, 2, 4, 5, 6, 7, 8}},
        {"\xC3\xA9\\b", {1}},
        {"\\bna\xC3\xAFve\\b", {1}},
        {"\\b\xD0\x88\xD0\xBE\xD0\xB2", {8}},  // \bЈов
        {"\\b\xD0\xBE\xD0\xB2\xD0\xB0", {}},   // \bова: inside a word
        {"\\B\xD0\xBE\xD0\xB2\xD0\xB0", {8}},  // \Bова
        {"\xD1\x88\\b", {8}},                  // ш\b
        {"\xD1\x88\\B", {}},                   // ш\B: a space follows
        {"\\b\\w+\\b", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"\\b(\xD0\x96\xD1\x83\xD0\xBA|x)\\b", {2, 4, 5, 9}},  // \b(Жук|x)\b
        {"(?:\xD1\x88)+\\b", {8}},                             // (?:ш)+\b
        {"\\b\xD0\xB6\xD1\x83\xD0\xBA\\b", {2}, false},        // \bжук\b, any case
        {"(?i)\\b\xD0\x96\xD0\xA3\xD0\x9A$", {2}},             // (?i)\bЖУК$
        // Classes in brackets, negations inside them too.
        {"^[\\w]+$", {2, 3, 7}},
        {"^[^\\W\\d_]+$", {2}},
        {"^[\\W\\d]+$", {3}},
        {"x[^\\S]y", {4, 5, 9}},
        {"x[\\s]y", {4, 5, 9}},
        {"^[\\S\\d]+$", {2, 3, 6, 7}},
        {"^[^\\D]$", {3}},
        // ASCII answers stay.
        {"\\bdef\\b", {6}},
        {"\\bb\\b", {}},
        {"\\Bb\\b", {7}},
        {"\\d+", {3, 9}},
        {"[[:alpha:]]_", {7}},
    };
    for (const auto& tc : cases) {
        auto c = search(d.str(), tc.query,
                        tc.case_sensitive ? R"({"regex":true})" : R"({"regex":true,"caseSensitive":false})");
        ASSERT_EQ(c.rc, 0) << tc.query;
        std::vector<std::uint64_t> lines;
        for (const auto& m : matches(c)) lines.push_back(at(m, "lineNumber").u64);
        EXPECT_EQ(lines, tc.lines) << tc.query;
    }
}

// Each line is tested without its line feed, the last one too when it has none.
TEST(SearchMatcher, EmptyMatchesAtTheEndOfTheLastLine) {
    TempDir open_end, closed_end, empty;
    open_end.write("f.txt", "abc\ndef");
    closed_end.write("f.txt", "abc\ndef\n");
    empty.write("f.txt", "");
    for (const char* q : {"$", "\\s*$", "\\b$", "(?m)$", "f?$", "^.*$"}) {
        for (const auto* dir : {&open_end, &closed_end}) {
            auto c = search(dir->str(), q, R"({"regex":true})");
            ASSERT_EQ(c.rc, 0) << q;
            std::vector<std::uint64_t> lines;
            for (const auto& m : matches(c)) lines.push_back(at(m, "lineNumber").u64);
            EXPECT_EQ(lines, (std::vector<std::uint64_t>{1, 2}))
                << q << (dir == &open_end ? " without" : " with") << " a final line feed";
        }
        EXPECT_TRUE(matches(search(empty.str(), q, R"({"regex":true})")).empty()) << q;
    }
}

TEST(SearchStop, CancelByteSetBeforeTheCall) {
    TempDir d;
    d.write("f.txt", "hit\n");
    const std::uint8_t cancel = 1;
    auto c = search(d.str(), "hit", nullptr, &cancel);
    ASSERT_EQ(c.rc, 0);
    EXPECT_TRUE(matches(c).empty());
    EXPECT_TRUE(fss::truncated(c));
    EXPECT_EQ(fss::reason(c), "CANCELLED");
}

// Many small files: enough walk items that a stop set while the walk runs is seen.
void many_files(const TempDir& d, int n) {
    for (int i = 0; i < n; ++i)
        d.write("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt", "hit\n");
}

TEST(SearchStop, CancelByteSetFromAnotherThreadDuringTheWalk) {
    TempDir d;
    many_files(d, 200);
    std::uint8_t cancel = 0;
    std::atomic<bool> done{false};
    // The other thread sets the byte when the library opens the root folder.
    // With a permission watch the open waits until the byte is set, so the
    // first walk entry after it sees the byte; without one (no privilege),
    // an ordinary open notice is raced against a larger walk.
    int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fan >= 0 &&
        fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, d.str().c_str()) != 0) {
        close(fan);
        fan = -1;
    }
    int in = -1;
    if (fan < 0) {
        many_files(d, 3000);
        in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(in, 0);
        ASSERT_GE(inotify_add_watch(in, d.str().c_str(), IN_OPEN), 0);
    }
    std::thread setter([&] {
        const int fd = fan >= 0 ? fan : in;
        while (!done.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            alignas(fanotify_event_metadata) char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) continue;
            __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED);
            if (fan < 0) continue;
            for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, n);
                 m = FAN_EVENT_NEXT(m, n)) {
                fanotify_response r{m->fd, FAN_ALLOW};
                (void)!write(fan, &r, sizeof r);
                close(m->fd);
            }
        }
    });
    auto c = search(d.str(), "hit", nullptr, &cancel);
    done = true;
    setter.join();
    close(fan >= 0 ? fan : in);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(fss::reason(c), "CANCELLED");
    EXPECT_TRUE(fss::truncated(c));
    if (fan >= 0) { EXPECT_TRUE(matches(c).empty()); }
}

TEST(SearchStop, TimeBudget) {
    TempDir d;
    many_files(d, 3000);
    auto c = search(d.str(), "absent", R"({"maxElapsedMs":0})");
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(fss::reason(c), "TIME_BUDGET");
    EXPECT_TRUE(fss::truncated(c));
}

TEST(SearchFailures, ArgumentsAndOutPointer) {
    TempDir d;
    d.write("f.txt", "hit\n");
    auto& lib = fss::Lib::get();
    char* out = nullptr;
    EXPECT_EQ(lib.search(nullptr, "hit", nullptr, nullptr, &out), -1);
    EXPECT_EQ(lib.search(d.str().c_str(), nullptr, nullptr, nullptr, &out), -1);
    EXPECT_EQ(lib.search(d.str().c_str(), "bad \xC3", nullptr, nullptr, &out), -1);
    EXPECT_EQ(lib.search((d.str() + "/f.txt").c_str(), "hit", nullptr, nullptr, &out), -1);
    EXPECT_EQ(lib.search(d.str().c_str(), "hit", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(out, nullptr);
}

}  // namespace

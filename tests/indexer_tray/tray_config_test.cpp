// Command line, environment, status line, language, back-off and icon picture.
#include <gtest/gtest.h>

#include <map>

#include "config.h"
#include "orvik/platform/tray/png.h"
#include "tray_icon.h"
#include "tray_ui.h"

using namespace orvik::tray;

namespace {
std::map<std::string, std::string> g_env;
std::optional<std::string> fake_env(const char* name) {
    auto it = g_env.find(name);
    if (it == g_env.end()) return std::nullopt;
    return it->second;
}
}  // namespace

// Expected: a repeated --no-tray is harmless, the word after --data-dir is its value even when
// empty or flag-like, a later --data-dir replaces an earlier one, and a missing value, other
// casing, the = form, a positional or an empty word rejects the whole line.
TEST(TrayOptions, Words) {
    struct Case {
        std::vector<std::string_view> words;
        bool ok;
        bool no_tray = false;
        std::optional<std::string> data_dir;
    };
    const Case cases[] = {
        {{}, true, false, std::nullopt},
        {{"--no-tray"}, true, true, std::nullopt},
        {{"--no-tray", "--no-tray"}, true, true, std::nullopt},
        {{"--data-dir", "--no-tray"}, true, false, "--no-tray"},
        {{"--data-dir", ""}, true, false, ""},
        {{"--data-dir", "A", "--data-dir", "B", "--no-tray"}, true, true, "B"},
        {{"--data-dir"}, false, false, std::nullopt},
        {{"--no-tray", "--data-dir"}, false, false, std::nullopt},
        {{"--NO-TRAY"}, false, false, std::nullopt},
        {{"--data-dir=x"}, false, false, std::nullopt},
        {{"positional"}, false, false, std::nullopt},
        {{"--no-tray", ""}, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto o = parse_options(c.words);
        ASSERT_EQ(o.has_value(), c.ok) << testing::PrintToString(c.words);
        if (!o) continue;
        EXPECT_EQ(o->no_tray, c.no_tray);
        EXPECT_EQ(o->data_dir, c.data_dir);
    }
}

// Cases expect APPDATA, then XDG_DATA_HOME (HOME's .local/share when empty), then USERPROFILE,
// joined without doubling a trailing slash; a present but empty APPDATA or USERPROFILE gives the
// bare relative "Orvik" without trying HOME. Only the exact text "true" adds -Dev; "True", "1" and
// " true" do not.
TEST(TrayOptions, DataFolder) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    const Case cases[] = {
        {{{"APPDATA", "/a"}, {"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/a/Orvik"},
        {{{"APPDATA", "/a/"}, {"ORVIK_DEVELOPMENT", "true"}}, "/a/Orvik-Dev"},
        {{{"APPDATA", "/a"}, {"ORVIK_DEVELOPMENT", "True"}}, "/a/Orvik"},
        {{{"APPDATA", "/a"}, {"ORVIK_DEVELOPMENT", "1"}}, "/a/Orvik"},
        {{{"APPDATA", "/a"}, {"ORVIK_DEVELOPMENT", " true"}}, "/a/Orvik"},
        {{{"APPDATA", ""}, {"HOME", "/h"}}, "Orvik"},
        {{{"XDG_DATA_HOME", "/x"}, {"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/x/Orvik"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/Orvik"},
        {{{"USERPROFILE", "/u"}}, "/u/Orvik"},
        {{{"USERPROFILE", ""}}, "Orvik"},
        {{{"ORVIK_DEVELOPMENT", "true"}}, "Orvik-Dev"},
        {{}, "Orvik"},
    };
    for (const auto& c : cases) {
        g_env = c.env;
        EXPECT_EQ(resolve_data_dir(Options{}, fake_env), c.expected) << testing::PrintToString(c.env);
    }
    g_env = {{"APPDATA", "/a"}};
    EXPECT_EQ(resolve_data_dir(Options{false, "rel/dir"}, fake_env), "rel/dir");
}

// The cases expect digits with at most one leading '+' and any leading zeros, from 1 to 86400;
// absence and all other texts give 300, including blanks, a suffix, a minus, 0, 86401, 2^64 (too
// wide) and 2^64 - 1 (fits, but over the limit).
TEST(TrayOptions, ReconcileSeconds) {
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 300},
        {"60", 60},
        {"+60", 60},
        {"0060", 60},
        {"86400", 86400},
        {"1", 1},
        {" 60", 300},
        {"60 ", 300},
        {"60s", 300},
        {"-5", 300},
        {"+", 300},
        {"", 300},
        {"0", 300},
        {"86401", 300},
        {"++6", 300},
        {"18446744073709551616", 300},
        {"18446744073709551615", 300},
        {"\xff"
         "6",
         300},
    };
    for (const auto& [text, expected] : cases) {
        if (text)
            g_env = {{"ORVIK_INDEXER_RECONCILE_SECONDS", *text}};
        else
            g_env = {};
        EXPECT_EQ(read_reconcile_interval(fake_env), expected) << text.value_or("<absent>");
    }
}

// A set ORVIK_LANGUAGE decides: a first part of "sr" in any case gives Serbian, and any other
// valid text, even "" or "en", gives English without reading LANG. A value that is not valid UTF-8
// is passed over, and LANG decides.
TEST(TrayUi, Language) {
    struct Case {
        std::map<std::string, std::string> env;
        UiLanguage lang;
    };
    const Case cases[] = {
        {{{"ORVIK_LANGUAGE", "sr_RS"}}, UiLanguage::Serbian},
        {{{"ORVIK_LANGUAGE", "SR"}}, UiLanguage::Serbian},
        {{{"ORVIK_LANGUAGE", "sr-Latn"}}, UiLanguage::Serbian},
        {{{"ORVIK_LANGUAGE", ""}, {"LANG", "sr_RS"}}, UiLanguage::English},
        {{{"LANG", "sr_RS.UTF-8"}}, UiLanguage::Serbian},
        {{{"ORVIK_LANGUAGE", "serbian"}}, UiLanguage::English},
        {{{"ORVIK_LANGUAGE", "en"}, {"LANG", "sr_RS"}}, UiLanguage::English},
        {{{"ORVIK_LANGUAGE", "\xff"}, {"LANG", "sr"}}, UiLanguage::Serbian},
        {{}, UiLanguage::English},
    };
    for (const auto& c : cases) {
        g_env = c.env;
        EXPECT_EQ(choose_language(fake_env), c.lang) << testing::PrintToString(c.env);
    }
}

// The second argument is a state code: 0 standby, 1 indexing, 2 waiting for the lock, 3
// unavailable, and an unknown code like 200 shows as standby. After the dot comes the indexed
// count, 0 without a snapshot, and " / total" only when a total is known.
TEST(TrayUi, StatusLine) {
    StatusSnapshot with_total;
    with_total.indexed_items = 10;
    with_total.total_items = 12;
    StatusSnapshot bare;
    bare.indexed_items = 5;
    EXPECT_EQ(format_status_line(UiLanguage::English, 0, std::nullopt), "STANDBY \u00b7 0");
    EXPECT_EQ(format_status_line(UiLanguage::English, 1, with_total), "INDEXING \u00b7 10 / 12");
    EXPECT_EQ(format_status_line(UiLanguage::English, 2, bare), "WAITING LOCK \u00b7 5");
    EXPECT_EQ(format_status_line(UiLanguage::English, 3, bare), "UNAVAILABLE \u00b7 5");
    EXPECT_EQ(format_status_line(UiLanguage::English, 200, bare), "STANDBY \u00b7 5");
    EXPECT_EQ(format_status_line(UiLanguage::Serbian, 0, std::nullopt), "МИРОВАЊЕ \u00b7 0");
    EXPECT_EQ(format_status_line(UiLanguage::Serbian, 1, with_total), "ИНДЕКСИРАЊЕ \u00b7 10 / 12");
    EXPECT_EQ(format_status_line(UiLanguage::Serbian, 2, std::nullopt), "ЧЕКАЊЕ БРАВЕ \u00b7 0");
    EXPECT_EQ(format_status_line(UiLanguage::Serbian, 3, std::nullopt), "НЕДОСТУПНО \u00b7 0");
    EXPECT_EQ(menu_texts(UiLanguage::Serbian).open, "Отвори Orvik");
}

// With the 30 s base the delay doubles per failure after the first and stops at 300 s; 0 counts
// like 1. The doubling itself also stops: 3 failures give 100·2^2 = 400, but 9 give only 100·2^4 =
// 1600. A base of Duration::max() must come out as exactly the cap.
TEST(TraySupervisor, FailureBackoff) {
    using std::chrono::seconds;
    const std::pair<std::uint32_t, Duration> cases[] = {
        {1, seconds(30)},  {2, seconds(60)},  {3, seconds(120)},          {4, seconds(240)},
        {5, seconds(300)}, {6, seconds(300)}, {UINT32_MAX, seconds(300)}, {0, seconds(30)},
    };
    for (const auto& [failures, expected] : cases)
        EXPECT_EQ(failure_backoff(failures, FAILURE_BACKOFF_BASE), expected) << failures;
    EXPECT_EQ(failure_backoff(3, Duration(100)), Duration(400));
    EXPECT_EQ(failure_backoff(9, Duration(100)), Duration(1600));
    EXPECT_EQ(failure_backoff(5, Duration::max()), FAILURE_BACKOFF_CAP);
}

// ---------------------------------------------------------------- icon picture

namespace {
// A minimal PNG of one colour type and depth, built by hand (stored deflate).
std::vector<std::uint8_t> tiny_png(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t color,
                                   std::uint8_t interlace = 0) {
    auto be32 = [](std::vector<std::uint8_t>& v, std::uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
    };
    // CRC-32 with PNG's reflected polynomial; 0u - (c & 1u) is all ones when the low bit is set
    // and zero otherwise, so the polynomial goes in without a branch.
    auto crc = [](const std::uint8_t* p, std::size_t n) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Length, type, data, then a CRC over type and data only, which is why start is taken after
    // the length is written.
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        const std::size_t start = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data.begin(), data.end());
        be32(out, crc(out.data() + start, out.size() - start));
    };
    std::vector<std::uint8_t> ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {depth, color, 0, 0, interlace});
    chunk("IHDR", ihdr);
    // Samples per pixel by colour type: 6 RGBA 4, 2 RGB 3, 4 grey with alpha 2, grey or palette 1.
    const int channels = color == 6 ? 4 : color == 2 ? 3 : color == 4 ? 2 : 1;
    // One filter byte plus the row's bits rounded up to bytes: 4 pixels of 8-bit RGBA give 1 +
    // (128 + 7) / 8 = 17, so 4×3 needs 51 zero bytes, filter None throughout.
    const std::size_t row = 1 + (static_cast<std::size_t>(w) * channels * depth + 7) / 8;
    std::vector<std::uint8_t> raw;
    // Interlaced images hold several passes; a generous zero stream covers them.
    const std::size_t raw_size = row * h * (interlace ? 2 : 1);
    raw.assign(raw_size, 0);
    // A palette image needs PLTE before its data; one black entry covers the all-zero indices.
    if (color == 3) chunk("PLTE", {0, 0, 0});
    // zlib stream with one stored block.
    std::vector<std::uint8_t> z = {0x78, 0x01, 0x01};
    z.push_back(static_cast<std::uint8_t>(raw.size()));
    z.push_back(static_cast<std::uint8_t>(raw.size() >> 8));
    z.push_back(static_cast<std::uint8_t>(~raw.size()));
    z.push_back(static_cast<std::uint8_t>(~raw.size() >> 8));
    z.insert(z.end(), raw.begin(), raw.end());
    std::uint32_t a = 1, b = 0;
    for (auto byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    be32(z, (b << 16) | a);
    chunk("IDAT", z);
    chunk("IEND", {});
    return out;
}
}  // namespace

TEST(TrayUi, EmbeddedIconIs32By32Rgba) {
    const auto decoded = orvik::platform::tray::decode_png(TRAY_ICON_PNG);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 32u);
    EXPECT_EQ(decoded->height, 32u);
    EXPECT_EQ(decoded->bit_depth, 8);
    EXPECT_EQ(decoded->color_type, orvik::platform::tray::PngColorType::Rgba);
    // Not interlaced: byte 28 of the header.
    ASSERT_GT(TRAY_ICON_PNG.size(), 29u);
    // Signature 8, IHDR length and type 8, width and height 8, then depth, colour, compression and
    // filter put the interlace flag at byte 28.
    EXPECT_EQ(TRAY_ICON_PNG[28], 0);
    const auto icon = make_tray_icon(TRAY_ICON_PNG);
    ASSERT_TRUE(icon.pixels);
    EXPECT_EQ(icon.pixels->rgba.size(), 32u * 32u * 4u);
}

// Only 8-bit RGBA passes, interlaced or not; RGB, 16-bit, grey and palette share one error, and
// width 5000 fails on size.
TEST(TrayUi, IconPictureChecks) {
    EXPECT_TRUE(make_tray_icon(tiny_png(4, 3, 8, 6)).pixels);
    EXPECT_TRUE(make_tray_icon(tiny_png(4, 3, 8, 6, 1)).pixels);
    EXPECT_EQ(make_tray_icon(tiny_png(4, 3, 8, 2)).error, "Orvik tray icon must decode to 8-bit RGBA");
    EXPECT_EQ(make_tray_icon(tiny_png(4, 3, 16, 6)).error, "Orvik tray icon must decode to 8-bit RGBA");
    EXPECT_EQ(make_tray_icon(tiny_png(4, 3, 8, 0)).error, "Orvik tray icon must decode to 8-bit RGBA");
    EXPECT_EQ(make_tray_icon(tiny_png(4, 3, 8, 3)).error, "Orvik tray icon must decode to 8-bit RGBA");
    EXPECT_EQ(make_tray_icon(tiny_png(5000, 1, 8, 6)).error, "Invalid Orvik tray icon size");
    EXPECT_FALSE(make_tray_icon(std::vector<std::uint8_t>{1, 2, 3}).pixels);
    auto truncated = tiny_png(4, 3, 8, 6);
    // This file ends with a 74-byte IDAT (62 bytes of zlib data) and a 12-byte IEND; cutting 30
    // drops IEND and IDAT's last 18 bytes: CRC, Adler-32 and 10 pixel bytes.
    truncated.resize(truncated.size() - 30);
    EXPECT_FALSE(make_tray_icon(truncated).pixels);
}

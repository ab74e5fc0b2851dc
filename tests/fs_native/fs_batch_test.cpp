// Batch preparation through the built library: request rules, per-file
// statuses, the shared read budget, digests and TEXT and CODE windows.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "fs_batch_library.h"
#include "orvik/common/digest.h"
#include "orvik/common/utf.h"

using namespace orvik_test;
using orvik::json::Value;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

struct Entry {
    std::string path;
    std::string mode = "TEXT";
};

std::string request_json(const fs::path& root, const std::vector<Entry>& files,
                         std::uint64_t max_file_bytes) {
    orvik::json::Writer w;
    w.begin_object().key("root").string(root.string()).key("files").begin_array();
    for (const auto& f : files)
        w.begin_object().key("path").string(f.path).key("mode").string(f.mode).end_object();
    w.end_array().key("maxFileBytes").u64(max_file_bytes).end_object();
    return w.take();
}

struct Outcome {
    std::int32_t status = -1;
    std::string text;
};

Outcome call(const char* request, const std::uint8_t* cancel = nullptr) {
    auto& lib = FsLibrary::get();
    char* out = nullptr;
    Outcome o;
    o.status = lib.prepare_batch(request, cancel, &out);
    if (o.status == 0) {
        o.text = lib.take(out);
    } else {
        EXPECT_EQ(out, nullptr);
    }
    return o;
}

struct File {
    std::string path, status;
    std::optional<std::string> sha256;
    std::vector<std::string> chunks;
};

struct Batch {
    std::vector<File> files;
    bool cancelled = false;
};

Batch prepare(const fs::path& root, const std::vector<Entry>& files, std::uint64_t max_file_bytes = 4 * MiB,
              const std::uint8_t* cancel = nullptr) {
    Outcome o = call(request_json(root, files, max_file_bytes).c_str(), cancel);
    EXPECT_EQ(o.status, 0);
    Batch b;
    if (o.status != 0) return b;
    Value v = parse_json(o.text);
    for (const auto& f : member(v, "files")->items) {
        File pf;
        pf.path = member(f, "path")->str;
        pf.status = member(f, "status")->str;
        if (!member(f, "sha256")->is_null()) pf.sha256 = member(f, "sha256")->str;
        for (const auto& c : member(f, "chunks")->items) pf.chunks.push_back(c.str);
        b.files.push_back(std::move(pf));
    }
    b.cancelled = member(v, "cancelled")->boolean;
    return b;
}

File prepare_one(const fs::path& root, const std::string& path, const std::string& mode = "TEXT") {
    Batch b = prepare(root, {{path, mode}});
    EXPECT_EQ(b.files.size(), 1u);
    return b.files.empty() ? File{} : b.files[0];
}

// Text of n code points cycling through one- to four-byte characters, with
// no line break, so that character and byte positions differ.
std::vector<char32_t> mixed_code_points(std::size_t n) {
    static const char32_t cycle[] = {U'a', U'\u00e9', U'\u20ac', U'\U0001d11e', U'b', U' ', U'z'};
    std::vector<char32_t> cps;
    for (std::size_t i = 0; i < n; ++i) cps.push_back(cycle[i % 7]);
    return cps;
}

std::string utf8_of(const std::vector<char32_t>& cps, std::size_t b, std::size_t e) {
    std::string s;
    for (std::size_t i = b; i < e; ++i) orvik::utf::append_utf8(s, cps[i]);
    return s;
}

}  // namespace

TEST(FsBatch, ExactResultBytesForAReadyAndARefusedFile) {
    TempDir t;
    write_file(t / "a.txt", "say \"hi\"\x1f\n");
    Outcome o = call(request_json(t.path, {{"a.txt", "TEXT"}, {"../x", "CODE"}}, 100).c_str());
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.text,
              "{\"files\":[{\"path\":\"a.txt\",\"status\":\"READY\",\"sha256\":\"" +
                  orvik::digest::sha256_hex(std::string_view("say \"hi\"\x1f\n")) +
                  "\",\"chunks\":[\"say \\\"hi\\\"\\u001f\\n\"]},"
                  "{\"path\":\"../"
                  "x\",\"status\":\"REJECTED_PATH\",\"sha256\":null,\"chunks\":[]}],\"cancelled\":false}");
}

TEST(FsBatch, DigestIsOfTheNormalisedText) {
    TempDir t;
    write_file(t / "bare", "abc");
    write_file(t / "ended", "abc\n");
    write_file(t / "empty", "");
    write_file(t / "blank", " \t\r\n\u2003\n");
    Batch b = prepare(t.path, {{"bare"}, {"ended", "CODE"}, {"empty"}, {"blank", "CODE"}});
    ASSERT_EQ(b.files.size(), 4u);
    const std::string abc = "edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb";
    for (int i : {0, 1}) {
        EXPECT_EQ(b.files[i].status, "READY");
        EXPECT_EQ(b.files[i].sha256, abc);
        EXPECT_EQ(b.files[i].chunks, std::vector<std::string>{"abc\n"});
    }
    // Empty and white-space-only files are ready, with a digest and no chunks.
    EXPECT_EQ(b.files[2].status, "READY");
    EXPECT_EQ(b.files[2].sha256, "01ba4719c80b6fe911b091a7c05124b64eeece964e09c058ef8f9805daca546b");
    EXPECT_TRUE(b.files[2].chunks.empty());
    EXPECT_EQ(b.files[3].status, "READY");
    EXPECT_TRUE(b.files[3].sha256.has_value());
    EXPECT_TRUE(b.files[3].chunks.empty());
}

TEST(FsBatch, TextWindowsCountCharactersNotBytes) {
    struct Case {
        std::size_t chars;  // of the normalised text, its final "\n" included
        std::vector<std::pair<std::size_t, std::size_t>> windows;
    };
    const std::vector<Case> cases = {
        {1500, {{0, 1500}}},
        {1501, {{0, 1000}, {501, 1501}}},
        {2601, {{0, 1001}, {801, 1802}, {1600, 2601}}},
        {2600, {{0, 1400}, {1200, 2600}}},
    };
    TempDir t;
    for (const auto& c : cases) {
        auto cps = mixed_code_points(c.chars - 1);
        cps.push_back(U'\n');
        // Written without the final break: normalisation adds it back.
        write_file(t / "f.txt", utf8_of(cps, 0, cps.size() - 1));
        File f = prepare_one(t.path, "f.txt");
        ASSERT_EQ(f.status, "READY");
        EXPECT_EQ(f.sha256, orvik::digest::sha256_hex(utf8_of(cps, 0, cps.size())));
        ASSERT_EQ(f.chunks.size(), c.windows.size()) << c.chars;
        for (std::size_t i = 0; i < c.windows.size(); ++i)
            EXPECT_EQ(f.chunks[i], utf8_of(cps, c.windows[i].first, c.windows[i].second))
                << c.chars << " window " << i;
    }
}

TEST(FsBatch, CodeWindowsCountLinesAtEveryBreakAndJoinWithLineFeeds) {
    TempDir t;
    // 49 lines and a final break: L = 50 lines, one chunk, unchanged.
    std::string fifty;
    for (int i = 0; i < 49; ++i) fifty += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    write_file(t / "fifty.cpp", fifty);
    File f = prepare_one(t.path, "fifty.cpp", "CODE");
    ASSERT_EQ(f.status, "READY");
    EXPECT_EQ(f.chunks, std::vector<std::string>{fifty});

    // 50 lines with every kind of break and a final one: L = 51, two windows of 30 lines.
    const char* breaks[] = {"\n", "\r\n", "\r", "\u0085", "\u2028", "\u2029"};
    std::string text;
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) {
        lines.push_back("l" + std::to_string(i));
        text += lines.back() + breaks[i % 6];
    }
    lines.push_back("");  // after the final break
    write_file(t / "mixed.cpp", text);
    f = prepare_one(t.path, "mixed.cpp", "CODE");
    ASSERT_EQ(f.status, "READY");
    auto join = [&](std::size_t b, std::size_t e) {
        std::string s;
        for (std::size_t i = b; i < e; ++i) s += (i == b ? "" : "\n") + lines[i];
        return s;
    };
    ASSERT_EQ(f.chunks.size(), 2u);
    EXPECT_EQ(f.chunks[0], join(0, 30));
    EXPECT_EQ(f.chunks[1], join(21, 51));
    // Its digest is of the text as written, which already ends with a break.
    EXPECT_EQ(f.sha256, orvik::digest::sha256_hex(text));

    // Only one break is not a lone "\n", right after the last line of the
    // first window: that window is the text as written, the second is rejoined.
    std::string one_odd;
    lines.clear();
    for (int i = 0; i < 50; ++i) {
        lines.push_back("x" + std::to_string(i));
        one_odd += lines.back() + (i == 29 ? "\r\n" : "\n");
    }
    lines.push_back("");
    write_file(t / "one_odd.cpp", one_odd);
    f = prepare_one(t.path, "one_odd.cpp", "CODE");
    ASSERT_EQ(f.chunks.size(), 2u);
    EXPECT_EQ(f.chunks[0], join(0, 30));
    EXPECT_EQ(f.chunks[1], join(21, 51));

    // The same text as TEXT is counted in characters: one chunk.
    f = prepare_one(t.path, "mixed.cpp", "TEXT");
    EXPECT_EQ(f.chunks.size(), 1u);
}

TEST(FsBatch, PathFormsLinksAndFileTypes) {
    TempDir t;
    TempDir outside;
    write_file(t / "x", "x");
    write_file(t / "sub" / "y", "y");
    write_file(outside / "secret", "s");
    // Folders and files named like drive prefixes: a drive prefix is refused
    // whatever exists under that name.
    write_file(t / "C:" / "x", "x");
    write_file(t / "z:", "z");
    write_file(t / "sub" / "C:", "c");
    write_file(t / "1:x", "1");
    fs::create_directory_symlink(t / "sub", t / "back_inside");
    fs::create_directory_symlink(outside.path, t / "out");
    fs::create_symlink(t / "x", t / "file_link");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path, status;
    };
    const std::vector<Case> cases = {
        {"x", "READY"},
        {"./x", "READY"},
        {"sub/./y", "READY"},
        {"sub\\y", "READY"},  // the host may write Windows separators
        {"", "REJECTED_PATH"},
        {"../x", "REJECTED_PATH"},
        {"sub/../x", "REJECTED_PATH"},
        {"sub\\..\\x", "REJECTED_PATH"},
        {"/x", "REJECTED_PATH"},
        {(t / "x").string(), "REJECTED_PATH"},
        {"\\x", "REJECTED_PATH"},
        {"\\\\server\\share\\x", "REJECTED_PATH"},
        {"C:\\x", "REJECTED_PATH"},
        {"C:/x", "REJECTED_PATH"},
        {"C:x", "REJECTED_PATH"},
        {"z:", "REJECTED_PATH"},
        {"sub/C:", "READY"},  // only a prefix is a drive
        {"1:x", "READY"},     // a digit is no drive letter
        {".", "REJECTED_PATH"},
        {"sub", "REJECTED_PATH"},
        {"missing", "REJECTED_PATH"},
        {"back_inside/y", "REJECTED_PATH"},
        {"out/secret", "REJECTED_PATH"},
        {"file_link", "REJECTED_PATH"},
        {"fifo", "REJECTED_PATH"},
        {std::string("x\0.hidden", 9), "REJECTED_PATH"},  // would name x at the system call
    };
    std::vector<Entry> entries;
    for (const auto& c : cases) entries.push_back({c.path, "TEXT"});
    Batch b = prepare(t.path, entries);
    ASSERT_EQ(b.files.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(b.files[i].path, cases[i].path);  // exactly as requested
        if (i == 0) {
            // The same file below the file system's root.
            File f = prepare_one("/", (t.path.relative_path() / "x").string());
            EXPECT_EQ(f.status, "READY");
            EXPECT_EQ(f.sha256, b.files[0].sha256);
        }
        EXPECT_EQ(b.files[i].status, cases[i].status) << cases[i].path;
        if (b.files[i].status != "READY") {
            EXPECT_FALSE(b.files[i].sha256.has_value());
            EXPECT_TRUE(b.files[i].chunks.empty());
        }
    }
}

TEST(FsBatch, EncodingsAndModes) {
    TempDir t;
    write_file(t / "utf16.txt", std::string("\xff\xfeh\0i\0", 6));
    write_file(t / "latin1.txt", "caf\xe9\n");
    write_file(t / "bom.txt", "\xef\xbb\xbfhi\n");
    write_file(t / "ok.txt", "fine\n");
    Batch b = prepare(t.path, {{"utf16.txt"},
                               {"latin1.txt"},
                               {"bom.txt"},
                               {"ok.txt", "code"},
                               {"ok.txt", "PROSE"},
                               {"ok.txt", "CODE"}});
    std::vector<std::string> got;
    for (auto& f : b.files) got.push_back(f.status);
    EXPECT_EQ(got, (std::vector<std::string>{"SKIPPED_BINARY", "DELEGATE_JAVA", "READY", "DELEGATE_JAVA",
                                             "DELEGATE_JAVA", "READY"}));
}

TEST(FsBatch, SizeCapAndSharedReadBudget) {
    TempDir t;
    write_file(t / "ten", std::string(10, 'a'));
    write_file(t / "eleven", std::string(11, 'a'));
    Batch b = prepare(t.path, {{"ten"}, {"eleven"}}, 10);
    EXPECT_EQ(b.files[0].status, "READY");
    EXPECT_EQ(b.files[1].status, "OVERSIZE");

    // A huge maxFileBytes is capped at 4 MiB.
    write_file(t / "four", std::string(4 * MiB, 'a'));
    write_file(t / "four_plus", std::string(4 * MiB + 1, 'a'));
    b = prepare(t.path, {{"four_plus"}, {"four"}}, 100000000);
    EXPECT_EQ(b.files[0].status, "OVERSIZE");
    EXPECT_EQ(b.files[1].status, "READY");

    // 3 + 3 MiB read, the third would pass 8 MiB; a small file after it still fits.
    std::string three(3 * MiB, 'b');
    for (std::size_t i = 80; i < three.size(); i += 81) three[i] = '\n';
    for (const char* name : {"one", "two", "three"}) write_file(t / name, three);
    write_file(t / "small", std::string(1024, 'c'));
    b = prepare(t.path, {{"one"}, {"two"}, {"three"}, {"small"}}, 4 * MiB);
    std::vector<std::string> got;
    for (auto& f : b.files) got.push_back(f.status);
    EXPECT_EQ(got, (std::vector<std::string>{"READY", "READY", "DELEGATE_JAVA", "READY"}));

    // Naming one file again charges the budget again; refused files charge nothing.
    b = prepare(t.path, {{"one"}, {"missing"}, {"eleven", "TEXT"}, {"one"}, {"one"}}, 4 * MiB);
    got.clear();
    for (auto& f : b.files) got.push_back(f.status);
    EXPECT_EQ(got, (std::vector<std::string>{"READY", "REJECTED_PATH", "READY", "READY", "DELEGATE_JAVA"}));
}

TEST(FsBatch, CancelByteIsReadBeforeEveryFile) {
    TempDir t;
    write_file(t / "a", "a");
    std::uint8_t cancel = 1;
    Batch b = prepare(t.path, {{"a"}, {"../bad"}, {"a"}}, 100, &cancel);
    EXPECT_TRUE(b.cancelled);
    for (auto& f : b.files) {
        EXPECT_EQ(f.status, "CANCELLED");
        EXPECT_FALSE(f.sha256.has_value());
    }
    cancel = 0;
    b = prepare(t.path, {{"a"}}, 100, &cancel);
    EXPECT_FALSE(b.cancelled);
    EXPECT_EQ(b.files[0].status, "READY");
}

TEST(FsBatch, RequestsThatFail) {
    TempDir t;
    write_file(t / "file", "f");
    fs::create_directory_symlink(t.path, t / "root_link");
    const std::string root = t.path.string();
    auto obj = [&](const std::string& rest) { return "{\"root\":\"" + root + "\"," + rest + "}"; };
    std::vector<Entry> sixty_five(65, Entry{"file"});
    std::vector<Entry> sixty_four(64, Entry{"file"});
    const std::vector<std::string> failing = {
        "",
        "   ",
        "null",
        "[]",
        "\"text\"",
        obj("\"files\":[]"),                   // no maxFileBytes
        obj("\"maxFileBytes\":10"),            // no files
        "{\"files\":[],\"maxFileBytes\":10}",  // no root
        obj("\"files\":[],\"maxFileBytes\":0"),
        obj("\"files\":[],\"maxFileBytes\":-1"),
        obj("\"files\":[],\"maxFileBytes\":1.5"),
        obj("\"files\":[],\"maxFileBytes\":null"),
        obj("\"files\":[],\"maxFileBytes\":10,\"maxFileBytes\":10"),
        obj("\"files\":[{\"path\":\"file\"}],\"maxFileBytes\":10"),  // entry without mode
        obj("\"files\":[{\"path\":\"file\",\"mode\":null}],\"maxFileBytes\":10"),
        obj("\"files\":{},\"maxFileBytes\":10"),
        obj("\"files\":[],\"maxFileBytes\":10} x"),
        request_json(t.path, sixty_five, 10),
        request_json(t / "missing", {}, 10),
        request_json(t / "file", {}, 10),
        request_json(t / "root_link", {}, 10),
        "[\"" + root + "\",[],10,1]",
        "{\"root\":\"" + root + "\\u0000/elsewhere\",\"files\":[],\"maxFileBytes\":1}",
    };
    for (const auto& r : failing) EXPECT_EQ(call(r.c_str()).status, -1) << r;
    EXPECT_EQ(call(nullptr).status, -1);
    EXPECT_EQ(call("{\"root\":\"\xff\",\"files\":[],\"maxFileBytes\":1}").status, -1);

    // What passes: 64 files, the array form, unknown keys skipped.
    EXPECT_EQ(call(request_json(t.path, sixty_four, 10).c_str()).status, 0);
    Outcome o = call(("[\"" + root + "\",[[\"file\",\"TEXT\"]],10]").c_str());
    ASSERT_EQ(o.status, 0);
    EXPECT_NE(o.text.find("\"READY\""), std::string::npos);
    EXPECT_EQ(call(obj("\"extra\":[{\"a\":[1,{}]}],\"files\":[],\"maxFileBytes\":10").c_str()).status, 0);

    // A null out-pointer fails after the work.
    auto& lib = FsLibrary::get();
    EXPECT_EQ(lib.prepare_batch(request_json(t.path, {{"file"}}, 10).c_str(), nullptr, nullptr), -1);
}

TEST(FsBatch, ResultLongerThanTwelveMebibytesFails) {
    TempDir t;
    // Control characters are written as six-byte escapes: 2 x 4 MiB of them
    // would give about 48 MiB of JSON.
    std::string controls(4 * MiB, '\x01');
    write_file(t / "a", controls);
    write_file(t / "b", controls);
    EXPECT_EQ(call(request_json(t.path, {{"a", "CODE"}, {"b", "CODE"}}, 4 * MiB).c_str()).status, -1);
    // One file of 1 MiB of them (about 6 MiB of JSON) is handed over.
    write_file(t / "c", std::string(MiB, '\x01'));
    EXPECT_EQ(call(request_json(t.path, {{"c", "CODE"}}, 4 * MiB).c_str()).status, 0);
}

TEST(FsBatch, AFileLongerThanItsMetadataSaid) {
    // Files of /proc report a length of 0 and then give their content: the
    // read stops one byte past the cap and the file counts as grown.
    const fs::path root = "/proc/" + std::to_string(::getpid());
    Batch b = prepare(root, {{"status"}}, 10);
    ASSERT_EQ(b.files.size(), 1u);
    EXPECT_EQ(b.files[0].status, "OVERSIZE");
    b = prepare(root, {{"status"}}, 4 * MiB);
    EXPECT_EQ(b.files[0].status, "READY");
    ASSERT_EQ(b.files[0].chunks.size(), 1u);
    EXPECT_EQ(b.files[0].chunks[0].rfind("Name:", 0), 0u);
}

// Manifest records: path rule, policy order, tree hash, versions, reading
// rules and the signed pretty layout.
#include <gtest/gtest.h>

#include "manifest.h"
#include "orvik/common/digest.h"

namespace orvik::updater {
namespace {

const std::string H0 = std::string(64, '0');
const std::string HA = std::string(64, 'a');

TEST(ManifestPath, Rule) {
    const std::vector<std::string> valid = {
        "a",
        "a b/c d.txt",
        "dir/auxiliary",
        ".verified-seal.bak",
        "sub/.verified-seal",
        "COM10",
        "LPT0",
        "console",
        ".aux",
        "x/<>\"|?*",
        "\xc3\xa9t\xc3\xa9",
        "a\x01"
        "b",
        "in.ner dots",
    };
    for (const auto& p : valid) {
        auto r = validate_manifest_path(p);
        ASSERT_TRUE(r.ok()) << p;
        EXPECT_EQ(*r, p);
    }
    const std::vector<std::string> invalid = {
        "",
        "a/",
        "/a",
        "a//b",
        "./a",
        "a/../b",
        "a.",
        "a /b",
        "c:d",
        "C:/x",
        "a\\b",
        std::string("a\0b", 3),
        "AUX",
        "dir/aux.json",
        "nul",
        "Con.txt",
        "com1.tar.gz",
        "lpt9",
        ".verified-seal",
        ".verified-seal/x",
        "..",
    };
    for (const auto& p : invalid) {
        auto r = validate_manifest_path(p);
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error(), code::PATH_INVALID) << p;
    }
    std::string deep;
    for (int i = 0; i < 64; ++i) deep += (i ? "/s" : "s");
    EXPECT_TRUE(validate_manifest_path(deep).ok());
    EXPECT_FALSE(validate_manifest_path(deep + "/s").ok());
}

FileEntry entry(std::string path, std::uint64_t size, std::vector<ChunkRef> chunks, std::string sha = H0) {
    return FileEntry{std::move(path), size, std::move(sha), false, std::move(chunks)};
}

Manifest manifest_with(std::vector<FileEntry> files) {
    Manifest m{std::string(MANIFEST_SCHEMA), "1.0.0", "stable", false, H0, std::move(files)};
    return m;
}

TEST(ManifestPolicy, ChecksInOrder) {
    struct Case {
        const char* name;
        Manifest m;
        std::optional<ErrorCode> want;
    };
    Manifest bad_schema = manifest_with({});
    bad_schema.schema = "orvik-update-manifest/2";
    Manifest short_tree = manifest_with({entry("a", 0, {}, "x")});  // tree hash comes first
    short_tree.tree_sha256 = H0.substr(1);
    const std::vector<Case> cases = {
        {"empty files", manifest_with({}), std::nullopt},
        {"schema", bad_schema, code::MANIFEST_POLICY_INVALID},
        {"tree hash length", short_tree, code::MANIFEST_POLICY_INVALID},
        {"case-folded duplicate", manifest_with({entry("Lib/App.dll", 0, {}), entry("lib/app.DLL", 0, {})}),
         code::MANIFEST_PATH_INVALID},
        {"non-ASCII case differs", manifest_with({entry("\xc3\x89", 0, {}), entry("\xc3\xa9", 0, {})}),
         std::nullopt},
        {"path rule before duplicate", manifest_with({entry("a", 0, {}), entry("a/", 0, {})}),
         code::PATH_INVALID},
        {"bad path and duplicate", manifest_with({entry("AUX", 0, {}), entry("aux", 0, {})}),
         code::PATH_INVALID},
        {"file digest 63", manifest_with({entry("a", 0, {}, H0.substr(1))}), code::MANIFEST_PATH_INVALID},
        {"file digest upper case", manifest_with({entry("a", 0, {}, std::string(64, 'F'))}), std::nullopt},
        {"size 0 one chunk", manifest_with({entry("a", 0, {{HA, 0}})}), code::MANIFEST_SIZE_INVALID},
        {"size 5 no chunk", manifest_with({entry("a", 5, {})}), code::MANIFEST_SIZE_INVALID},
        {"5 = 2 + 3", manifest_with({entry("a", 5, {{HA, 2}, {HA, 3}})}), std::nullopt},
        {"5 != 2 + 2 before chunk digest", manifest_with({entry("a", 5, {{"zz", 2}, {HA, 2}})}),
         code::MANIFEST_SIZE_INVALID},
        {"sum wraps around", manifest_with({entry("a", 1, {{HA, ~0ULL}, {HA, 2}})}),
         code::MANIFEST_SIZE_INVALID},
        {"chunk digest upper", manifest_with({entry("a", 1, {{std::string(64, 'A'), 1}})}),
         code::MANIFEST_CHUNK_INVALID},
        {"chunk digest g", manifest_with({entry("a", 1, {{std::string(63, 'a') + "g", 1}})}),
         code::MANIFEST_CHUNK_INVALID},
        {"chunk digest slash", manifest_with({entry("a", 1, {{std::string(63, 'a') + "/", 1}})}),
         code::MANIFEST_CHUNK_INVALID},
        {"chunk digest 65", manifest_with({entry("a", 1, {{HA + "a", 1}})}), code::MANIFEST_CHUNK_INVALID},
    };
    for (const Case& c : cases) {
        Status s = validate_manifest_policy(c.m);
        if (c.want) {
            ASSERT_FALSE(s.ok()) << c.name;
            EXPECT_EQ(s.error(), *c.want) << c.name;
        } else {
            EXPECT_TRUE(s.ok()) << c.name << ": " << (s.ok() ? "" : s.error().text);
        }
    }
}

TEST(ManifestPolicy, FileCountLimitComesBeforePaths) {
    std::vector<FileEntry> files;
    files.reserve(MAX_MANIFEST_FILES + 1);
    for (std::size_t i = 0; i < MAX_MANIFEST_FILES; ++i)
        files.push_back(entry("f" + std::to_string(i), 0, {}));
    Manifest m = manifest_with(files);
    EXPECT_TRUE(validate_manifest_policy(m).ok());
    m.files.push_back(entry("", 0, {}));  // would be PATH_INVALID
    Status s = validate_manifest_policy(m);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), code::MANIFEST_POLICY_INVALID);
}

TEST(TreeHash, BytesOfEachEntry) {
    EXPECT_EQ(compute_tree_hash({}), digest::sha256_hex(std::string_view()));
    std::vector<FileEntry> files = {
        FileEntry{"a/b", 0x0102030405060708ULL, HA, true, {{HA, 1}}},
        FileEntry{"c", 5, H0, false, {}},
    };
    std::string bytes = "a/b";
    bytes.push_back('\0');
    bytes += HA;
    bytes.push_back('\0');
    bytes += std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x01", 9);
    bytes += "c";
    bytes.push_back('\0');
    bytes += H0;
    bytes.push_back('\0');
    bytes += std::string("\0\0\0\0\0\0\0\x05\0", 9);
    EXPECT_EQ(compute_tree_hash(files), digest::sha256_hex(bytes));
    // Chunks are not part of it.
    files[0].chunks.clear();
    EXPECT_EQ(compute_tree_hash(files), digest::sha256_hex(bytes));
}

TEST(Version, Parsing) {
    struct Case {
        std::string text;
        std::optional<Version> want;
    };
    const std::vector<Case> cases = {
        {"1.2.3", Version{1, 2, 3}},
        {"+1.2.3", Version{1, 2, 3}},
        {"01.2.3", Version{1, 2, 3}},
        {"0000000000.0.4294967296", Version{0, 0, 4294967296ULL}},
        {"9999999999.+999999999.0", Version{9999999999ULL, 999999999ULL, 0}},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {"v1.2.3", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"1.2.3 ", std::nullopt},
        {"1.2.-3", std::nullopt},
        {"1.2.+", std::nullopt},
        {"1.2.++3", std::nullopt},
        {"12345678901.0.0", std::nullopt},
        {"+1234567890.0.0", std::nullopt},  // eleven bytes with the sign
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = parse_version(c.text);
        if (c.want) {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(*r, *c.want) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), code::VERSION_INVALID);
        }
    }
    EXPECT_GT(*parse_version("1.10.0"), *parse_version("1.9.9"));
    EXPECT_EQ(*parse_version("01.2.3"), *parse_version("1.2.3"));
}

const char* const OBJECT_FORM = R"({
  "schema": "orvik-update-manifest/1", "version": "1.2.3", "channel": "stable", "critical": true,
  "tree_sha256": "t", "files": [
    {"path": "a\u00e9", "size": 18446744073709551615, "sha256": "s", "executable": false,
     "chunks": [{"sha256": "c", "size": 3}, ["d", 4]]}]})";

TEST(ManifestReading, ObjectAndArrayFormsGiveTheSameRecord) {
    auto a = read_manifest(OBJECT_FORM);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->files.at(0).path, "a\xc3\xa9");
    EXPECT_EQ(a->files[0].size, ~0ULL);
    EXPECT_EQ(a->files[0].chunks.at(1), (ChunkRef{"d", 4}));
    auto b = read_manifest(
        R"( ["orvik-update-manifest/1","1.2.3","stable",true,"t",[["a\u00e9",18446744073709551615,"s",false,[["c",3],{"size":4,"sha256":"d"}]]]] )");
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
}

TEST(ManifestReading, Rules) {
    const std::string base =
        R"({"schema":"s","version":"v","channel":"c","critical":false,"tree_sha256":"t","files":[)";
    const std::string file =
        R"({"path":"p","size":1,"sha256":"h","executable":false,"chunks":[{"sha256":"c","size":1}]})";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    std::string deep_ok = std::string(126, '[') + std::string(126, ']');
    std::string deep_bad = std::string(127, '[') + std::string(127, ']');
    const std::vector<Case> cases = {
        {"plain", base + file + "]}", true},
        {"undeclared key with an object value", base + file + R"(],"extra":{"x":[1,{"y":null}]}})", true},
        {"undeclared key in a file",
         base + R"({"path":"p","size":1,"sha256":"h","executable":false,"chunks":[],"mode":7})" + "]}", true},
        {"white space around", " \t\r\n" + base + "]}\n ", true},
        {"126 levels inside the manifest", base + "]," + R"("x":)" + deep_ok + "}", true},
        {"128 levels in a skipped value", base + "]," + R"("x":)" + deep_bad + "}", false},
        {"second version key", base + R"(],"version":"w"})", false},
        {"missing critical", R"({"schema":"s","version":"v","channel":"c","tree_sha256":"t","files":[]})",
         false},
        {"size 1.0", base + R"({"path":"p","size":1.0,"sha256":"h","executable":false,"chunks":[]}]})",
         false},
        {"size 1e0", base + R"({"path":"p","size":1e0,"sha256":"h","executable":false,"chunks":[]}]})",
         false},
        {"size -0", base + R"({"path":"p","size":-0,"sha256":"h","executable":false,"chunks":[]}]})", false},
        {"size as string", base + R"({"path":"p","size":"1","sha256":"h","executable":false,"chunks":[]}]})",
         false},
        {"size above 64 bits",
         base + R"({"path":"p","size":18446744073709551616,"sha256":"h","executable":false,"chunks":[]}]})",
         false},
        {"executable as string",
         base + R"({"path":"p","size":1,"sha256":"h","executable":"false","chunks":[]}]})", false},
        {"null path", base + R"({"path":null,"size":1,"sha256":"h","executable":false,"chunks":[]}]})",
         false},
        {"chunk array too long",
         base + R"({"path":"p","size":1,"sha256":"h","executable":false,"chunks":[["c",1,2]]}]})", false},
        {"manifest array too short", R"(["s","v","c",false,"t"])", false},
        {"manifest array too long", R"(["s","v","c",false,"t",[],1])", false},
        {"unpaired surrogate", base + R"(],"version2":"\ud800"})", false},
        {"invalid UTF-8", base + "],\"x\":\"\xff\"}", false},
        {"byte-order mark", "\xef\xbb\xbf" + base + "]}", false},
        {"text after the value", base + "]} x", false},
        {"two values", base + "]}{}", false},
        {"not JSON", "schema", false},
    };
    for (const Case& c : cases) EXPECT_EQ(read_manifest(c.text).has_value(), c.ok) << c.name;
}

TEST(ManifestWriting, PrettyLayoutByteForByte) {
    Manifest m{std::string(MANIFEST_SCHEMA),
               " 1.2.3",
               "test",
               true,
               H0,
               {FileEntry{"dir/\xc3\xa9 \"q\"\\/\t\x01", 5, HA, false, {{HA, 5}}},
                FileEntry{"empty", 0, H0, false, {}}}};
    auto bytes = write_manifest_json(m);
    ASSERT_TRUE(bytes.ok());
    const std::string want =
        "{\n"
        "  \"schema\": \"orvik-update-manifest/1\",\n"
        "  \"version\": \" 1.2.3\",\n"
        "  \"channel\": \"test\",\n"
        "  \"critical\": true,\n"
        "  \"tree_sha256\": \"" +
        H0 +
        "\",\n"
        "  \"files\": [\n"
        "    {\n"
        "      \"path\": \"dir/\xc3\xa9 \\\"q\\\"\\\\/\\t\\u0001\",\n"
        "      \"size\": 5,\n"
        "      \"sha256\": \"" +
        HA +
        "\",\n"
        "      \"executable\": false,\n"
        "      \"chunks\": [\n"
        "        {\n"
        "          \"sha256\": \"" +
        HA +
        "\",\n"
        "          \"size\": 5\n"
        "        }\n"
        "      ]\n"
        "    },\n"
        "    {\n"
        "      \"path\": \"empty\",\n"
        "      \"size\": 0,\n"
        "      \"sha256\": \"" +
        H0 +
        "\",\n"
        "      \"executable\": false,\n"
        "      \"chunks\": []\n"
        "    }\n"
        "  ]\n"
        "}";
    EXPECT_EQ(*bytes, want);
    auto back = read_manifest(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);

    Manifest empty{std::string(MANIFEST_SCHEMA), "1", "stable", false, H0, {}};
    EXPECT_EQ(*write_manifest_json(empty),
              "{\n  \"schema\": \"orvik-update-manifest/1\",\n  \"version\": \"1\",\n"
              "  \"channel\": \"stable\",\n  \"critical\": false,\n  \"tree_sha256\": \"" +
                  H0 + "\",\n  \"files\": []\n}");
    Manifest broken = empty;
    broken.version = "\xff";
    auto r = write_manifest_json(broken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), code::MANIFEST_SERIALIZE_FAILED);
}

}  // namespace
}  // namespace orvik::updater

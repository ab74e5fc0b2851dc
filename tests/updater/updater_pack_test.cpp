// The packager command, run as a process over real trees: determinism, the
// signed output and its verification, settings, key files, tree rules and
// what each commit failure leaves behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "manifest.h"
#include "orvik/common/digest.h"
#include "updater_signing_util.h"
#include "updater_test_util.h"

namespace orvik::updater {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class Packager : public ::testing::Test {
protected:
    TempDir tmp;
    TestKeys keys = make_keys(9);

    void SetUp() override {
        write_file(tmp.path() / "ed.key", b64(keys.ed_pkcs8()) + "\n");
        write_file(tmp.path() / "ml.key", b64(keys.ml_pkcs8()));
    }
    std::string in() const { return tmp.str("in"); }
    std::string out() const { return tmp.str("out/m.json"); }
    std::string chunks() const { return tmp.str("chunks"); }

    Env base_env() const {
        return Env{{"ORVIK_UPDATE_VERSION", "1.2.3"}, {"ORVIK_UPDATE_SIGNING_KEY", tmp.str("ed.key")}};
    }
    RunResult pack(const Env& extra = {}, std::optional<std::string> manifest = std::nullopt,
                   std::optional<std::string> input = std::nullopt) {
        Env env = base_env();
        for (const auto& [k, v] : extra) env[k] = v;
        return run_program(ORVIK_UPDATER_PATH,
                           {"packager", input.value_or(in()), manifest.value_or(out()), chunks()}, env,
                           tmp.str());
    }
    RunResult verify(const std::string& manifest, bool hybrid = false,
                     std::optional<std::string> sig = std::nullopt) {
        Env env{{"ORVIK_UPDATE_VERIFY_KEY", b64(keys.ed_spki())}};
        if (hybrid) env["ORVIK_UPDATE_PQ_VERIFY_KEY"] = b64(keys.ml_spki());
        return run_program(ORVIK_UPDATER_PATH, {"verify-manifest", manifest, sig.value_or(manifest + ".sig")},
                           env);
    }
    Manifest read_output(const std::string& path) {
        auto m = read_manifest(read_file(path));
        if (!m) ADD_FAILURE() << "unreadable manifest " << path;
        return m.value_or(Manifest{});
    }
    std::vector<std::string> object_names() const {
        std::vector<std::string> names;
        if (!fs::exists(chunks())) return names;
        for (const auto& e : fs::directory_iterator(chunks())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

void expect_ok(const RunResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}
void expect_fail(const RunResult& r, std::string_view code, const std::string& what = "") {
    EXPECT_EQ(r.exit_code, 1) << what;
    EXPECT_EQ(r.err, std::string(code) + "\n") << what;
    EXPECT_EQ(r.out, "") << what;
}

TEST_F(Packager, SignedReleaseThatVerifiesAndRebuildsItsFiles) {
    // Repeated blocks compress fast at level 19 and still span several chunks.
    std::string big;
    const std::string block = random_bytes(65536, 3);
    for (int i = 0; i < 144; ++i) big += block;
    big += "seventeen bytes!!";
    write_file(tmp.path() / "in/bin/big.dat", big);
    write_file(tmp.path() / "in/readme.txt", "hello\n");
    write_file(tmp.path() / "in/empty", "");
    write_file(tmp.path() / "in/\xc3\xa9t\xc3\xa9/dup.txt", "hello\n");  // same chunk as readme.txt
    fs::create_directories(tmp.path() / "in/no-files/inside");

    expect_ok(pack());
    const std::string first_manifest = read_file(out());
    const std::string first_sig = read_file(out() + ".sig");
    expect_ok(verify(out()));

    // Two runs give byte-identical files, and reuse every object.
    const auto objects = object_names();
    expect_ok(pack());
    EXPECT_EQ(read_file(out()), first_manifest);
    EXPECT_EQ(read_file(out() + ".sig"), first_sig);
    EXPECT_EQ(object_names(), objects);
    EXPECT_FALSE(fs::exists(tmp.path() / "out/m.json.tmp"));
    EXPECT_FALSE(fs::exists(tmp.path() / "out/m.json.json.sig.tmp"));

    const Manifest m = read_output(out());
    EXPECT_EQ(m.schema, "orvik-update-manifest/1");
    EXPECT_EQ(m.version, "1.2.3");
    EXPECT_EQ(m.channel, "test");
    EXPECT_FALSE(m.critical);
    EXPECT_EQ(m.tree_sha256, compute_tree_hash(m.files));
    std::vector<std::string> paths;
    for (const auto& f : m.files) paths.push_back(f.path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"bin/big.dat", "empty", "readme.txt", "\xc3\xa9t\xc3\xa9/dup.txt"}));

    std::set<std::string> referenced;
    for (const FileEntry& f : m.files) {
        EXPECT_FALSE(f.executable);
        const std::string content = read_file(tmp.path() / "in" / f.path);
        EXPECT_EQ(f.size, content.size());
        EXPECT_EQ(f.sha256, digest::sha256_hex(content));
        std::string rebuilt;
        for (const ChunkRef& c : f.chunks) {
            referenced.insert(c.sha256 + ".zst");
            const std::string object = chunks() + "/" + c.sha256 + ".zst";
            const std::string decoded = tmp.str("decoded");
            ASSERT_EQ(std::system(("zstd -q -f -d -o '" + decoded + "' '" + object + "'").c_str()), 0);
            const std::string piece = read_file(decoded);
            EXPECT_EQ(piece.size(), c.size);
            EXPECT_EQ(digest::sha256_hex(piece), c.sha256);
            rebuilt += piece;
        }
        EXPECT_EQ(rebuilt, content) << f.path;
    }
    EXPECT_TRUE(m.files[1].chunks.empty());
    EXPECT_EQ(m.files[1].sha256, EMPTY_SHA);
    EXPECT_GE(m.files[0].chunks.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(referenced.begin(), referenced.end()), objects)
        << "one object per distinct chunk";

    // One byte of white space changed makes the signature fail.
    std::string changed = first_manifest;
    changed.replace(changed.find("  \"version\""), 2, " \t");
    write_file(out(), changed);
    const RunResult r = verify(out());
    EXPECT_EQ(r.err, "SIGNATURE_INVALID\n");
}

TEST_F(Packager, ContentSizeIsDeclaredOnlyForSmallChunks) {
    write_file(tmp.path() / "in/small", random_bytes(131071, 1));
    write_file(tmp.path() / "in/edge", random_bytes(131072, 2));
    expect_ok(pack());
    const Manifest m = read_output(out());
    ASSERT_EQ(m.files.size(), 2u);
    for (const FileEntry& f : m.files) {
        const std::string listing = tmp.str("listing");
        const std::string cmd =
            "zstd -lv '" + chunks() + "/" + f.chunks.at(0).sha256 + ".zst' > '" + listing + "' 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::string text = read_file(listing);
        EXPECT_NE(text.find("Check: None"), std::string::npos) << text;
        EXPECT_NE(text.find("Frames: 1"), std::string::npos) << text;
        const bool declared = text.find("Decompressed Size: ") != std::string::npos;
        EXPECT_EQ(declared, f.size < 131072) << f.path << "\n" << text;
    }
}

TEST_F(Packager, HybridSignatureVerifiesWithBothKeys) {
    write_file(tmp.path() / "in/a", "a");
    expect_ok(pack({{"ORVIK_UPDATE_PQ_SIGNING_KEY", tmp.str("ml.key")}}));
    const std::string sig = read_file(out() + ".sig");
    EXPECT_EQ(sig.rfind("{\"algorithm\":\"Ed25519-ML-DSA-65\",\"signature\":\"", 0), 0u) << sig;
    EXPECT_NE(sig.find("\",\"pqSignature\":\""), std::string::npos);
    expect_ok(verify(out(), true));
    EXPECT_EQ(verify(out(), false).err, "PQ_VERIFY_KEY_REQUIRED\n");
    // Deterministic too.
    expect_ok(pack({{"ORVIK_UPDATE_PQ_SIGNING_KEY", tmp.str("ml.key")}}));
    EXPECT_EQ(read_file(out() + ".sig"), sig);
}

TEST_F(Packager, PathsSortComponentByComponent) {
    for (const char* p : {"B.txt", "a.txt", "a/c", "a-b", "a.b", "a/b"}) write_file(tmp.path() / "in" / p, p);
    expect_ok(pack());
    std::vector<std::string> paths;
    for (const auto& f : read_output(out()).files) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"B.txt", "a/b", "a/c", "a-b", "a.b", "a.txt"}));
}

TEST_F(Packager, Settings) {
    write_file(tmp.path() / "in/a", "a");
    struct Case {
        const char* name;
        Env env;
        std::string_view err;  // empty: success
        bool critical = false;
        std::string version = "1.2.3";
        std::string channel = "test";
    };
    const std::vector<Case> cases = {
        {"defaults", {}, "", false},
        {"critical TRUE", {{"ORVIK_UPDATE_CRITICAL", "TRUE"}}, "", true},
        {"critical True", {{"ORVIK_UPDATE_CRITICAL", "True"}}, "", true},
        {"critical false", {{"ORVIK_UPDATE_CRITICAL", "false"}}, "", false},
        {"critical with a space", {{"ORVIK_UPDATE_CRITICAL", " true"}}, "CRITICAL_FLAG_INVALID"},
        {"critical empty", {{"ORVIK_UPDATE_CRITICAL", ""}}, "CRITICAL_FLAG_INVALID"},
        {"critical 1", {{"ORVIK_UPDATE_CRITICAL", "1"}}, "CRITICAL_FLAG_INVALID"},
        {"critical yes", {{"ORVIK_UPDATE_CRITICAL", "yes"}}, "CRITICAL_FLAG_INVALID"},
        {"channel stable", {{"ORVIK_UPDATE_CHANNEL", "stable"}}, "", false, "1.2.3", "stable"},
        {"channel not UTF-8 falls back", {{"ORVIK_UPDATE_CHANNEL", "\xff"}}, "", false},
        {"channel empty", {{"ORVIK_UPDATE_CHANNEL", ""}}, "INPUT_INVALID"},
        {"channel Stable", {{"ORVIK_UPDATE_CHANNEL", "Stable"}}, "INPUT_INVALID"},
        {"version kept with its spaces", {{"ORVIK_UPDATE_VERSION", " 1.2.3 "}}, "", false, " 1.2.3 "},
        {"version free text", {{"ORVIK_UPDATE_VERSION", "nightly"}}, "", false, "nightly"},
        {"version not UTF-8", {{"ORVIK_UPDATE_VERSION", "1.\xff"}}, "VERSION_REQUIRED"},
        {"no signing key", {{"ORVIK_UPDATE_SIGNING_KEY", std::nullopt}}, "SIGNING_KEY_REQUIRED"},
        {"signing key missing", {{"ORVIK_UPDATE_SIGNING_KEY", "nope.key"}}, "SIGNING_KEY_UNAVAILABLE"},
        {"PQ key variable empty", {{"ORVIK_UPDATE_PQ_SIGNING_KEY", ""}}, "PQ_SIGNING_KEY_UNAVAILABLE"},
    };
    for (const Case& c : cases) {
        fs::remove_all(tmp.path() / "chunks");
        fs::remove_all(tmp.path() / "out");
        const RunResult r = pack(c.env);
        if (!c.err.empty()) {
            expect_fail(r, c.err, c.name);
            EXPECT_FALSE(fs::exists(out())) << c.name;
            continue;
        }
        expect_ok(r);
        const Manifest m = read_output(out());
        EXPECT_EQ(m.critical, c.critical) << c.name;
        EXPECT_EQ(m.version, c.version) << c.name;
        EXPECT_EQ(m.channel, c.channel) << c.name;
    }
}

TEST_F(Packager, FailureStagesLeaveWhatTheyShould) {
    write_file(tmp.path() / "in/a", "a");
    // Version problems stop before the chunk directory exists.
    expect_fail(pack({{"ORVIK_UPDATE_VERSION", std::nullopt}}), "VERSION_REQUIRED");
    EXPECT_FALSE(fs::exists(chunks()));
    expect_fail(pack({{"ORVIK_UPDATE_VERSION", " \t"}}), "INPUT_INVALID");
    EXPECT_FALSE(fs::exists(chunks()));
    // Flag and key problems come after every object is written.
    expect_fail(pack({{"ORVIK_UPDATE_CRITICAL", "yes"}}), "CRITICAL_FLAG_INVALID");
    EXPECT_EQ(object_names().size(), 1u);
    fs::remove_all(chunks());
    expect_fail(pack({{"ORVIK_UPDATE_SIGNING_KEY", std::nullopt}}), "SIGNING_KEY_REQUIRED");
    EXPECT_EQ(object_names().size(), 1u);
}

TEST_F(Packager, KeyFileForms) {
    write_file(tmp.path() / "in/a", "a");
    const std::string text = b64(keys.ed_pkcs8());
    struct Case {
        const char* name;
        std::string content;
        std::string_view err;
    };
    const std::vector<Case> cases = {
        {"CR LF at the end", text + "\r\n", ""},
        {"spaces around", "  " + text + " \n\n", ""},
        {"byte-order mark", "\xef\xbb\xbf" + text, "SIGNING_KEY_INVALID"},
        {"line break inside", text.substr(0, 20) + "\n" + text.substr(20), "SIGNING_KEY_INVALID"},
        {"PEM armour", "-----BEGIN PRIVATE KEY-----\n" + text + "\n-----END PRIVATE KEY-----\n",
         "SIGNING_KEY_INVALID"},
        {"ML-DSA key as the Ed25519 key", b64(keys.ml_pkcs8()), "SIGNING_KEY_INVALID"},
    };
    for (const Case& c : cases) {
        write_file(tmp.path() / "case.key", c.content);
        const RunResult r = pack({{"ORVIK_UPDATE_SIGNING_KEY", tmp.str("case.key")}});
        if (c.err.empty()) {
            expect_ok(r);
            expect_ok(verify(out()));
        } else {
            expect_fail(r, c.err, c.name);
        }
    }
    // In the hybrid mode both files are read before either is decoded.
    write_file(tmp.path() / "junk.key", b64(bytes_of("not a key at all")));
    expect_fail(pack({{"ORVIK_UPDATE_SIGNING_KEY", tmp.str("junk.key")},
                      {"ORVIK_UPDATE_PQ_SIGNING_KEY", tmp.str("nope")}}),
                "PQ_SIGNING_KEY_UNAVAILABLE");
    write_file(tmp.path() / "bad.key", "!!");
    expect_fail(pack({{"ORVIK_UPDATE_SIGNING_KEY", tmp.str("bad.key")},
                      {"ORVIK_UPDATE_PQ_SIGNING_KEY", tmp.str("nope")}}),
                "SIGNING_KEY_INVALID");
    expect_fail(pack({{"ORVIK_UPDATE_PQ_SIGNING_KEY", tmp.str("ed.key")}}), "PQ_SIGNING_KEY_INVALID");
}

TEST_F(Packager, TreeRules) {
    write_file(tmp.path() / "in/a", "a");
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string_view err;
    };
    const fs::path root = tmp.path() / "in";
    const std::vector<Case> cases = {
        {"link to a file inside", [&] { fs::create_symlink(root / "a", root / "l"); },
         "LINK_OR_SPECIAL_FILE_REJECTED"},
        {"link to a directory", [&] { fs::create_directory_symlink(tmp.path(), root / "d/l"); },
         "LINK_OR_SPECIAL_FILE_REJECTED"},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo((root / "p").c_str(), 0600), 0); },
         "LINK_OR_SPECIAL_FILE_REJECTED"},
        {"backslash in a name", [&] { write_file(root / "x\\y", "bs"); }, "PATH_INVALID"},
        {"name not UTF-8", [&] { write_file(root / "n\xff", "enc"); }, "PATH_ENCODING_INVALID"},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        fs::remove_all(chunks());
        write_file(root / "a", "a");
        fs::create_directories(root / "d");
        c.setup();
        expect_fail(pack(), c.err, c.name);
    }
    // Path text problems are found after the file's chunks are stored.
    std::vector<std::string> want{digest::sha256_hex("a") + ".zst", digest::sha256_hex("enc") + ".zst"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(object_names(), want);

    expect_fail(pack({}, std::nullopt, tmp.str("missing")), "ROOT_INVALID");
    expect_fail(pack({}, std::nullopt, tmp.str("ed.key")), "INPUT_INVALID");
    write_file(tmp.path() / "blocker", "");
    expect_fail(
        run_program(ORVIK_UPDATER_PATH, {"packager", in(), out(), tmp.str("blocker/chunks")}, base_env()),
        "OUTPUT_UNAVAILABLE");
}

TEST_F(Packager, RootLinkIsResolvedAndOddTreesArePackaged) {
    fs::create_directories(tmp.path() / "in");
    fs::create_directory_symlink(tmp.path() / "in", tmp.path() / "in-link");
    // An empty tree, through a link to the root.
    expect_ok(pack({}, std::nullopt, tmp.str("in-link")));
    Manifest m = read_output(out());
    EXPECT_TRUE(m.files.empty());
    EXPECT_EQ(m.tree_sha256, EMPTY_SHA);
    EXPECT_NE(read_file(out()).find("\"files\": []"), std::string::npos);
    EXPECT_TRUE(object_names().empty());
    expect_ok(verify(out()));

    // Names the manifest policy refuses are packaged all the same.
    write_file(tmp.path() / "in/.verified-seal", "seal");
    write_file(tmp.path() / "in/AUX", "aux");
    expect_ok(pack());
    EXPECT_EQ(read_output(out()).files.size(), 2u);
    expect_ok(verify(out()));

    // A chunk directory inside the tree: objects already there become files,
    // objects written by this run do not.
    fs::remove_all(tmp.path() / "in");
    write_file(tmp.path() / "in/a", "a");
    const std::string inner = tmp.str("in/objects");
    auto inner_pack = [&] {
        return run_program(ORVIK_UPDATER_PATH, {"packager", in(), out(), inner}, base_env());
    };
    expect_ok(inner_pack());
    EXPECT_EQ(read_output(out()).files.size(), 1u);
    expect_ok(inner_pack());
    m = read_output(out());
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[1].path, "objects/" + digest::sha256_hex("a") + ".zst");
}

TEST_F(Packager, OutputNamesAndCommitFailures) {
    write_file(tmp.path() / "in/a", "a");
    struct Names {
        std::string m, sig;
    };
    for (const Names& n :
         {Names{"rel/m.json", "rel/m.json.sig"}, Names{"rel/release", "rel/release.json.sig"},
          Names{"rel/notes.txt", "rel/notes.json.sig"}, Names{"bare.json", "bare.json.sig"},
          Names{"rel/.hidden", "rel/.hidden.json.sig"}, Names{"rel/a.b.c", "rel/a.b.json.sig"}}) {
        expect_ok(pack({}, n.m));
        EXPECT_TRUE(fs::is_regular_file(tmp.path() / n.m)) << n.m;
        expect_ok(verify(tmp.str(n.m), false, tmp.str(n.sig)));
    }
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "rel/notes.json.sig"));
    EXPECT_FALSE(fs::exists(tmp.path() / "rel/notes.txt.sig"));

    expect_fail(pack({}, std::string("")), "OUTPUT_PATH_INVALID");
    expect_fail(pack({}, std::string("/")), "OUTPUT_PATH_INVALID");
    write_file(tmp.path() / "file", "");
    expect_fail(pack({}, tmp.str("file/m.json")), "OUTPUT_UNAVAILABLE");

    // The manifest cannot replace a non-empty directory: its temporary stays.
    write_file(tmp.path() / "busy/m.json/x", "");
    expect_fail(pack({}, tmp.str("busy/m.json")), "OUTPUT_COMMIT_FAILED");
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "busy/m.json.tmp"));
    EXPECT_FALSE(fs::exists(tmp.path() / "busy/m.json.sig"));

    // A signature temporary that cannot be written.
    fs::create_directories(tmp.path() / "w/m.json.json.sig.tmp/x");
    expect_fail(pack({}, tmp.str("w/m.json")), "SIGNATURE_WRITE_FAILED");
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "w/m.json"));

    // The signature cannot be committed: the new manifest stands beside the
    // previous signature, which no longer verifies.
    expect_ok(pack({}, tmp.str("s/m.json")));
    const std::string old_sig = read_file(tmp.path() / "s/m.json.sig");
    write_file(tmp.path() / "in/b", "new file");
    fs::remove(tmp.path() / "s/m.json.sig");
    fs::create_directories(tmp.path() / "s/m.json.sig/x");
    expect_fail(pack({}, tmp.str("s/m.json")), "SIGNATURE_COMMIT_FAILED");
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "s/m.json.json.sig.tmp"));
    EXPECT_EQ(read_output(tmp.str("s/m.json")).files.size(), 2u);
    fs::remove_all(tmp.path() / "s/m.json.sig");
    write_file(tmp.path() / "s/m.json.sig", old_sig);
    EXPECT_EQ(verify(tmp.str("s/m.json")).err, "SIGNATURE_INVALID\n");
}

}  // namespace
}  // namespace orvik::updater

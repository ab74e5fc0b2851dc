// Stage and apply-staged end to end: real packaged releases, a real HTTPS
// chunk store on 127.0.0.1, real curl, a real application that acknowledges.
#include "updater_stage_fixture.h"

namespace {

// Stages release 2 over an installed release 1, stages again, applies, then stages and applies
// once more. The last apply must fail without touching the staged tree, so the order of these
// steps matters.
TEST_F(StageApply, RoundTripDownloadsOnlyNewChunksAndKeepsRollback) {
    const fs::path m2 = two_releases();
    Outcome r = stage(m2, base_url_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A successful stage writes nothing to standard error.
    EXPECT_TRUE(r.err.empty());
    EXPECT_TRUE(fs::exists(dir_ / "staging" / ".verified-seal"));
    EXPECT_EQ(read_file(dir_ / "staging" / "new.txt"), "new\n");
    // The chunked download must rebuild big.bin byte for byte as it appears in the release 2 tree.
    EXPECT_EQ(read_file(dir_ / "staging" / "big.bin"), read_file(dir_ / "tree-r2" / "big.bin"));
    // Only chunks that release 1 lacks were fetched; the cache held the rest.
    const auto fetched = requested();
    // Guards the two loops below, which would pass without checking anything if nothing had been
    // requested.
    EXPECT_FALSE(fetched.empty());
    for (const auto& name : fetched) {
        EXPECT_TRUE(fs::exists(dir_ / "cache" / name)) << name;
        // Request names are matched on their first 64 characters, because a cached name may carry
        // more, such as the .zst extension the refusal test expects.
        EXPECT_EQ(read_file(m2).find(name.substr(0, 64)) != std::string::npos, true);
    }
    const std::string r1_manifest = read_file(dir_ / "r1.json");
    // No fetched name appears in the release 1 manifest, so every chunk both releases share came
    // from the cache.
    for (const auto& name : fetched)
        EXPECT_EQ(r1_manifest.find(name.substr(0, 64)), std::string::npos) << name;

    // A sealed staging directory for the same manifest: success, nothing fetched.
    fs::remove(dir_ / "requests.log");
    // The log was deleted just before this call, so its absence afterwards means the sealed tree
    // was accepted without a single request.
    r = stage(m2, base_url_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "requests.log"));

    r = apply(m2);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir_ / "app" / "new.txt"), "new\n");
    EXPECT_TRUE(fs::exists(dir_ / "app" / ".verified-seal"));
    // The previous tree is kept under a folder named after the label, here 2.0.0, and it holds
    // release 1's contents.
    EXPECT_EQ(read_file(dir_ / "app.rollback-2.0.0" / "big.bin"), read_file(dir_ / "tree-r1" / "big.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "staging"));
    // The health process recorded the canonical path of the installed folder, followed by a line
    // feed.
    EXPECT_EQ(read_file(dir_ / "health-args"), fs::canonical(dir_ / "app").string() + "\n");
    for (const auto& e : fs::directory_iterator(dir_)) {
        // rfind with position 0 tests for the prefix, so any health entry left in the folder fails
        // the test.
        EXPECT_EQ(e.path().filename().string().rfind(".orvik-update-health-", 0), std::string::npos);
    }

    // The same label again: refused before anything moves.
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    // Staging succeeded again, so this refusal comes from app.rollback-2.0.0 already existing, and
    // the seal check below shows that staging was not consumed.
    r = apply(m2);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ROLLBACK_PATH_EXISTS\n");
    EXPECT_TRUE(fs::exists(dir_ / "staging" / ".verified-seal"));
}

// All five refusals share one release pair and one cache. Afterwards no seal may exist and the
// cache may hold only .zst entries.
TEST_F(StageApply, StageRefusals) {
    const fs::path m2 = two_releases();
    struct Case {
        std::string base, current, code;
    };
    // The last case uses the real server's port but a /missing/ path, so its failure comes from
    // the download and not from the URL rules.
    const Case cases[] = {
        {base_url_, "2.0.0", "VERSION_NOT_NEWER\n"},
        {base_url_, "2.0", "VERSION_INVALID\n"},
        {"http://127.0.0.1/chunks/", "1.0.0", "HTTPS_REQUIRED\n"},
        {"https://user@127.0.0.1/", "1.0.0", "CHUNK_BASE_URL_INVALID\n"},
        {"https://127.0.0.1:" + read_file(dir_ / "port") + "/missing/", "1.0.0", "CHUNK_DOWNLOAD_FAILED\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = stage(m2, c.base, c.current);
        EXPECT_EQ(r.exit_code, 1) << c.base;
        EXPECT_EQ(r.err, c.code) << c.base;
    }
    // None of the refused runs may leave a sealed staging folder behind.
    EXPECT_FALSE(fs::exists(dir_ / "staging" / ".verified-seal"));
    for (const auto& e : fs::directory_iterator(dir_ / "cache")) {
        EXPECT_EQ(e.path().extension(), ".zst") << e.path();  // no download or temporary left
    }
}

TEST_F(StageApply, RedirectIsRefused) {
    const fs::path m2 = two_releases();
    // This URL has no trailing slash. Normalisation appends one, as the ChunkBaseUrl cases show,
    // so the URL itself passes the rules, and the code is CHUNK_DOWNLOAD_FAILED rather than
    // CHUNK_BASE_URL_INVALID.
    const Outcome r = stage(m2, "https://127.0.0.1:" + read_file(dir_ / "port") + "/redirect/chunks");
    EXPECT_EQ(r.err, "CHUNK_DOWNLOAD_FAILED\n");
}

// A named pipe in the cache in place of an object is read as what it holds
// (nothing), never waited on.
TEST_F(StageApply, PipeInTheCacheDoesNotStallTheCommand) {
    const fs::path m2 = two_releases();
    const std::string r1 = read_file(dir_ / "r1.json");
    fs::create_directories(dir_ / "cache");
    int pipes = 0;
    // Each served object that release 1 does not name is one that stage must obtain, and a FIFO
    // with the same name takes its place in the cache.
    for (const auto& e : fs::directory_iterator(dir_ / "served")) {
        const std::string name = e.path().filename().string();
        if (r1.find(name.substr(0, 64)) != std::string::npos) continue;
        ASSERT_EQ(mkfifo((dir_ / "cache" / name).c_str(), 0600), 0);
        ++pipes;
    }
    // At least one pipe must exist, or the test would never reach a cache read.
    ASSERT_GT(pipes, 0);
    const Outcome r = stage(m2, base_url_);
    // The pipe's empty content fails the chunk check, so the command ends with CHUNK_CORRUPT; a
    // blocking open would hang the test here instead.
    EXPECT_EQ(r.err, "CHUNK_CORRUPT\n");
}

// The steps build on each other: refusals first, then a successful stage whose seal is altered and
// later restored. Reordering them changes the state each check sees.
TEST_F(StageApply, StagingDirectoryRules) {
    const fs::path m2 = two_releases();
    // A file, or a link, under the staging name is no staging folder.
    write_file(dir_ / "staging", "x");
    Outcome r = stage(m2, base_url_);
    EXPECT_EQ(r.err, "STAGING_PATH_INVALID\n");
    fs::remove(dir_ / "staging");
    // A link to the installed app folder is refused even though it points at a real directory.
    fs::create_directory_symlink(dir_ / "app", dir_ / "staging");
    r = stage(m2, base_url_);
    EXPECT_EQ(r.err, "STAGING_PATH_INVALID\n");
    fs::remove(dir_ / "staging");
    // An unsealed folder holding a file that release 2 does not contain is refused, and the file
    // is not deleted.
    write_file(dir_ / "staging" / "foreign.txt", "x");
    r = stage(m2, base_url_);
    EXPECT_EQ(r.err, "STAGING_PATH_INVALID\n");
    EXPECT_TRUE(fs::exists(dir_ / "staging" / "foreign.txt"));
    fs::remove(dir_ / "staging" / "foreign.txt");
    write_file(dir_ / "staging" / "new.txt", "partial");  // an unsealed partial tree is rebuilt
    r = stage(m2, base_url_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir_ / "staging" / "new.txt"), "new\n");

    // A seal that belongs to another manifest is refused and left as it is.
    const std::string seal = read_file(dir_ / "staging" / ".verified-seal");
    std::string other = seal;
    // 18 is the length of manifest_sha256":", so the first four characters of the recorded value
    // become 0000.
    other.replace(other.find("manifest_sha256\":\"") + 18, 4, "0000");
    write_file(dir_ / "staging" / ".verified-seal", other);
    r = stage(m2, base_url_);
    EXPECT_EQ(r.err, "SEAL_INVALID\n");
    // The refused seal is left byte for byte as it was written.
    EXPECT_EQ(read_file(dir_ / "staging" / ".verified-seal"), other);
    r = apply(m2);
    // Apply reports its own code for the same seal and leaves release 1 installed.
    EXPECT_EQ(r.err, "STAGED_RELEASE_INVALID\n");
    EXPECT_EQ(read_file(dir_ / "app" / "big.bin"), read_file(dir_ / "tree-r1" / "big.bin"));

    // An extra file in a sealed tree makes apply refuse before anything moves.
    write_file(dir_ / "staging" / ".verified-seal", seal);
    // write_file creates sub first, so the extra file sits in a new subfolder of an otherwise
    // valid sealed tree.
    write_file(dir_ / "staging" / "sub" / "extra", "");
    r = apply(m2);
    EXPECT_EQ(r.err, "STAGED_RELEASE_INVALID\n");
    EXPECT_TRUE(fs::exists(dir_ / "staging" / "sub" / "extra"));
    // No rollback folder exists, which shows the refusal came before the installed tree was moved.
    EXPECT_FALSE(fs::exists(dir_ / "app.rollback-2.0.0"));
}

// A sealed staging directory is checked again from scratch; the check's own
// code is what stage reports.
TEST_F(StageApply, SealedStagingIsCheckedFileByFile) {
    // Every case starts from a fresh copy of a successfully staged tree. It expects stage to
    // return the case's code, or to succeed when the code is empty.
    const fs::path m2 = two_releases();
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const fs::path staging = dir_ / "staging", pristine = dir_ / "pristine";
    // pristine lies outside staging, so it survives the remove_all calls in the loop below.
    fs::copy(staging, pristine, fs::copy_options::recursive);
    const std::string seal = read_file(staging / ".verified-seal");
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* err;
    };
    // The cases pin these rules: an unknown seal key passes; a seal of 16384 bytes passes and one
    // of 16385 fails; an empty folder passes, while an extra empty file fails.
    const Case cases[] = {
        {"extra key",
         [&] { write_file(staging / ".verified-seal", seal.substr(0, seal.size() - 1) + ",\"x\":[1]}"); },
         ""},
        {"capital key",
         [&] {
             std::string s = seal;
             // Only the first occurrence of schema is changed, and keys are matched with their
             // case.
             s.replace(s.find("schema"), 6, "Schema");
             write_file(staging / ".verified-seal", s);
         },
         "SEAL_INVALID\n"},
        {"16384 bytes",
         [&] { write_file(staging / ".verified-seal", seal + std::string(16384 - seal.size(), ' ')); }, ""},
        {"16385 bytes",
         [&] { write_file(staging / ".verified-seal", seal + std::string(16385 - seal.size(), ' ')); },
         "SEAL_INVALID\n"},
        {"seal is a link",
         [&] {
             // The real seal moves out of the tree and a link with the seal's name points at it,
             // so the content is unchanged and only the file type differs.
             fs::rename(staging / ".verified-seal", dir_ / "seal-copy");
             fs::create_symlink(dir_ / "seal-copy", staging / ".verified-seal");
         },
         "SEAL_INVALID\n"},
        {"file is a link",
         [&] {
             // Same as the seal case, but for a release file, which yields the file-level code
             // instead.
             fs::rename(staging / "new.txt", dir_ / "new-copy");
             fs::create_symlink(dir_ / "new-copy", staging / "new.txt");
         },
         "STAGED_FILE_INVALID\n"},
        {"file changed", [&] { write_file(staging / "new.txt", "NEW\n"); }, "STAGED_FILE_INVALID\n"},
        {"file missing", [&] { fs::remove(staging / "a.txt"); }, "STAGED_FILE_MISSING\n"},
        {"empty folder", [&] { fs::create_directories(staging / "x" / "y"); }, ""},
        {"extra empty file", [&] { write_file(staging / "x" / "y", ""); }, "STAGING_TREE_INVALID\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(staging);
        fs::copy(pristine, staging, fs::copy_options::recursive);
        c.change();
        const Outcome r = stage(m2, base_url_);
        EXPECT_EQ(r.err, c.err) << c.what;
        // *c.err is the first character of the code, zero only for the empty code, and that
        // selects exit 0.
        EXPECT_EQ(r.exit_code, *c.err ? 1 : 0) << c.what;
    }
}

// The app exits before acknowledging. Apply restores release 1 as app, keeps the rejected tree as
// exactly one app.failed- folder, and leaves no rollback or health entries.
TEST_F(StageApply, InstanceThatExitsWithoutAcknowledgingIsRolledBack) {
    const fs::path m2 = two_releases(DYING_APP);
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const Outcome r = apply(m2);
    EXPECT_EQ(r.err, "HEALTH_PROCESS_EXITED\n");
    EXPECT_EQ(read_file(dir_ / "app" / "big.bin"), read_file(dir_ / "tree-r1" / "big.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "app.rollback-2.0.0"));
    int failed = 0, health = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("app.failed-", 0) == 0) {
            ++failed;
            // 11 is the length of "app.failed-", so the name carries exactly 64 more characters.
            EXPECT_EQ(name.size(), 11u + 64u);
            // The failed folder holds the release 2 tree, as its new.txt shows.
            EXPECT_TRUE(fs::exists(e.path() / "new.txt"));
        }
        if (name.rfind(".orvik-update-health-", 0) == 0) ++health;
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(health, 0);
}

TEST_F(StageApply, AcknowledgementThatIsAFolderTimesOut) {
    // The acknowledgement appears as a folder, which apply does not accept. Apply therefore waits
    // until HEALTH_TIMEOUT and restores release 1.
    const fs::path m2 = two_releases(DIR_ACK_APP);
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const Outcome r = apply(m2);
    EXPECT_EQ(r.err, "HEALTH_TIMEOUT\n");
    EXPECT_EQ(read_file(dir_ / "app" / "big.bin"), read_file(dir_ / "tree-r1" / "big.bin"));
}

TEST_F(StageApply, RunningApplicationBlocksTheSwap) {
    const fs::path m2 = two_releases();
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    // The child runs sleep for 60 seconds, and its pid is passed to apply as the running process
    // to wait for.
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        execlp("sleep", "sleep", "60", nullptr);
        // Reached only if exec fails.
        _exit(127);
    }
    const Outcome r = apply(m2, "2.0.0", std::to_string(sleeper));
    // Apply returns first; the child is then killed and reaped so that no process outlives the
    // test.
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(r.err, "PROCESS_EXIT_TIMEOUT\n");
    // A timeout keeps the sealed staging tree and creates no rollback folder.
    EXPECT_TRUE(fs::exists(dir_ / "staging" / ".verified-seal"));
    EXPECT_FALSE(fs::exists(dir_ / "app.rollback-2.0.0"));
}

// Each case maps an input either to the normalised URL or, on failure, to the error's text.
TEST(ChunkBaseUrl, Normalisation) {
    using orvik::updater::normalize_chunk_base_url;
    struct Case {
        const char* in;
        const char* out;  // or the code
    };
    // The scheme is lowercased, the host keeps its case, and trailing slashes are collapsed to one
    // or added. Ports 443 and 65535 pass, while 0, 65536 and an empty port fail. Userinfo, query,
    // fragment, percent escapes, dot segments, spaces and an empty host are refused, and a scheme
    // other than https gives HTTPS_REQUIRED.
    const Case cases[] = {
        {"HTTPS://Host.example/a//", "https://Host.example/a/"},
        {"https://h", "https://h/"},
        {"https://[::1]:443/x", "https://[::1]:443/x/"},
        {"https://[]/", "https://[]/"},
        // The port's "+" passes the port rule but not the authority's character set.
        {"https://h:+443/", "CHUNK_BASE_URL_INVALID"},
        {"https://h:65535/", "https://h:65535/"},
        {"https://h/\xC3\xA9/", "https://h/\xC3\xA9/"},
        {"ftp://h/", "HTTPS_REQUIRED"},
        {"h/x", "HTTPS_REQUIRED"},
        {"https://u@h/", "CHUNK_BASE_URL_INVALID"},
        {"https://h/?q", "CHUNK_BASE_URL_INVALID"},
        {"https://h/a#f", "CHUNK_BASE_URL_INVALID"},
        {"https://h/%41", "CHUNK_BASE_URL_INVALID"},
        {"https://h/./a", "CHUNK_BASE_URL_INVALID"},
        {"https://h/a/..", "CHUNK_BASE_URL_INVALID"},
        {"https://h:0/", "CHUNK_BASE_URL_INVALID"},
        {"https://h:65536/", "CHUNK_BASE_URL_INVALID"},
        {"https://h:/", "CHUNK_BASE_URL_INVALID"},
        {"https://a..b/", "CHUNK_BASE_URL_INVALID"},
        {"https://a./", "CHUNK_BASE_URL_INVALID"},
        {"https://a_b/", "CHUNK_BASE_URL_INVALID"},
        {"https://[::g]/", "CHUNK_BASE_URL_INVALID"},
        {"https:///x", "CHUNK_BASE_URL_INVALID"},
        {"https://h/a b", "CHUNK_BASE_URL_INVALID"},
    };
    for (const auto& c : cases) {
        const auto r = normalize_chunk_base_url(c.in);
        // Comparing either the value or the error's text against one field lets both outcomes
        // share a single table.
        EXPECT_EQ(r ? *r : std::string(r.error().text), c.out) << c.in;
    }
}

}  // namespace

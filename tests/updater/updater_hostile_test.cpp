// Stage and apply-staged against a local attacker, a hostile mirror and a
// crash: links planted in the cache and the staging tree, trees that another
// user could change, bad answers from the chunk store, and kills at random
// moments.
#include "updater_stage_fixture.h"

namespace {

constexpr const char* USER_FILE = "a user's own file\n";

// Waits, with patience for a loaded machine, until a file exists or the
// process has ended; true when the file is there.
bool wait_for_file(const fs::path& p, pid_t pid) {
    // Each try sleeps 10 ms, so 12000 tries give the process about two minutes before false is
    // returned.
    for (int i = 0; i < 12000; ++i) {
        if (fs::exists(p)) return true;
        siginfo_t info{};
        // WNOHANG keeps the poll from blocking, and WNOWAIT leaves the process unreaped so that
        // finish can still collect its status. With WNOHANG, waitid returns 0 with si_pid left at
        // 0 while the process still runs, so the pid comparison is what tells an ended process
        // apart.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            // Checked once more after the exit, because the file may have been made just before
            // the process ended.
            return fs::exists(p);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The served objects of release 2 that release 1 lacks: the ones a stage run downloads.
std::vector<fs::path> fresh_objects(const fs::path& served, const fs::path& installed_manifest) {
    // Each served object's name begins with a 64-character digest; the first 64 characters are
    // looked up among the digests of release 1, and only misses are kept.
    const auto installed = digests_in(installed_manifest);
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(served)) {
        if (!installed.count(e.path().filename().string().substr(0, 64))) out.push_back(e.path());
    }
    return out;
}

TEST_F(StageApply, TemporariesInTheCacheAreNeverWrittenThroughAPlantedLink) {
    const fs::path m2 = two_releases();
    fs::create_directories(dir_ / "cache");
    // The victim's text is compared at the end; any change would mean a write went through one of
    // the planted links.
    write_file(dir_ / "victim", USER_FILE);
    const auto installed = digests_in(dir_ / "r1.json");
    const auto fresh = fresh_objects(dir_ / "served", dir_ / "r1.json");
    ASSERT_FALSE(fresh.empty());
    // The names hold the updater's process id, which is known once it is started and held.
    const Outcome r = stage(m2, base_url_, "1.0.0", [&](pid_t pid) {
        const std::string id = std::to_string(pid);
        for (const auto& d : installed)
            fs::create_symlink(dir_ / "victim", dir_ / "cache" / ("." + d + "." + id + ".tmp"));
        for (const auto& p : fresh) {
            const std::string d = p.filename().string().substr(0, 64);
            fs::create_symlink(dir_ / "victim", dir_ / "cache" / (d + "." + id + ".tmp"));
        }
    });
    // The run is expected to succeed despite the links, not merely to stop short of following
    // them.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir_ / "victim"), USER_FILE);
    // symlink_status does not follow links, so a .zst name that is itself a link fails the check.
    for (const auto& e : fs::directory_iterator(dir_ / "cache")) {
        if (e.path().extension() == ".zst") {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(e.path()))) << e.path();
        }
    }
}

// A run held at its first download, after its clean-up of the staging tree,
// finds links planted there: none is followed.
TEST_F(StageApply, LinksPlantedInTheStagingTreeAreNotFollowed) {
    const fs::path m2 = two_releases();
    write_file(dir_ / "victim", USER_FILE);
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* err;
    };
    // Each case plants one link after the run has cleaned the staging tree and expects the run to
    // end with the given error line.
    const Case cases[] = {
        {"a folder of the release",
         [&] { fs::create_directory_symlink(dir_ / "outside", dir_ / "staging" / "bin"); },
         "STAGING_UNAVAILABLE\n"},
        {"the seal", [&] { fs::create_symlink(dir_ / "victim", dir_ / "staging" / ".verified-seal"); },
         "SEAL_WRITE_FAILED\n"},
    };
    for (const auto& c : cases) {
        // Every case starts without a staging tree, cache, release marker or request log, so a
        // case never sees what the one before it left.
        for (const char* name : {"staging", "cache", "outside", "release", "requests.log"})
            fs::remove_all(dir_ / name);
        fs::create_directories(dir_ / "outside");
        // url("hold") makes the run stop at its first download; requests.log appears once that
        // request has arrived.
        const Started s = start_updater(stage_args(m2, url("hold")), env_);
        const bool held = wait_for_file(dir_ / "requests.log", s.pid);
        // When the wait ended because the process exited, nothing is planted, and the assertion
        // below reports the error text.
        if (held) c.plant();
        // Written whether or not the plant happened, and before finish, so that a held run goes on
        // either way.
        write_file(dir_ / "release", "");
        const Outcome r = finish(s);
        // Asserted only after finish, so the process is collected even when the hold was never
        // reached.
        ASSERT_TRUE(held) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.what;
        // An empty outside folder shows that nothing was made through the folder link.
        EXPECT_TRUE(fs::is_empty(dir_ / "outside")) << c.what;
        EXPECT_EQ(read_file(dir_ / "victim"), USER_FILE) << c.what;
    }
}

TEST_F(StageApply, AHostileAnswerIsNeverCachedAndAnHonestRunThenSucceeds) {
    const fs::path m2 = two_releases();
    const auto fresh = fresh_objects(dir_ / "served", dir_ / "r1.json");
    ASSERT_FALSE(fresh.empty());
    std::map<fs::path, std::string> honest;
    // Honest contents are kept by path so that each case can corrupt the served objects and then
    // restore them.
    for (const auto& p : fresh) honest[p] = read_file(p);
    // 5 MiB of zeros compressed at level 19 yield a small frame that expands far beyond its own
    // size.
    ASSERT_EQ(
        std::system(
            ("head -c 5242880 /dev/zero | zstd -q -19 -o '" + (dir_ / "bomb.zst").string() + "'").c_str()),
        0);
    const std::string bomb = read_file(dir_ / "bomb.zst");
    std::string other;  // a valid object of another chunk
    // Any served object outside the fresh set is a valid frame whose content belongs to a
    // different digest; the last one found is used.
    for (const auto& e : fs::directory_iterator(dir_ / "served")) {
        if (!honest.count(e.path())) other = read_file(e.path());
    }
    ASSERT_FALSE(other.empty());
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> answer;
    };
    const Case cases[] = {
        {"cut short", [](const std::string& o) { return o.substr(0, o.size() / 2); }},
        {"too long", [](const std::string& o) { return o + "more bytes after the frame"; }},
        {"a bomb", [&](const std::string&) { return bomb; }},
        {"other content", [&](const std::string&) { return other; }},
    };
    for (const auto& c : cases) {
        // Every fresh object is served in its bad form, so whichever one the run fetches first
        // fails.
        for (const auto& p : fresh) write_file(p, c.answer(honest[p]));
        Outcome r = stage(m2, base_url_);
        EXPECT_EQ(r.err, "CHUNK_CORRUPT\n") << c.what;
        // A rejected answer must not stay in the cache under the object's name.
        for (const auto& p : fresh) EXPECT_FALSE(fs::exists(dir_ / "cache" / p.filename())) << c.what;
        for (const auto& p : fresh) write_file(p, honest[p]);
        // With honest answers restored, this run must succeed, which shows the failed run left
        // nothing behind that blocks it.
        r = stage(m2, base_url_);
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
        fs::remove_all(dir_ / "staging");
        // The fresh objects are removed from the cache so that the next case has to download them
        // again.
        for (const auto& p : fresh) fs::remove(dir_ / "cache" / p.filename());
    }
}

TEST_F(StageApply, ABodyOfUnknownLengthStopsAtTheObjectLimit) {
    const fs::path m2 = two_releases();
    // The endless route sends a body with no length given, so only the updater's own limit can end
    // the download.
    Outcome r = stage(m2, url("endless"));
    EXPECT_EQ(r.err, "CHUNK_DOWNLOAD_FAILED\n");
    // The server could hand over no more than the limit and the socket buffers.
    const std::string sent = read_file(dir_ / "requests.log.sent");
    ASSERT_FALSE(sent.empty());
    // The server's count of bytes written must stay under 48 MiB.
    EXPECT_LT(std::stoull(sent), 48ull * 1024 * 1024);
    // Only finished objects may remain; a partial download left under another extension would fail
    // here.
    for (const auto& e : fs::directory_iterator(dir_ / "cache"))
        EXPECT_EQ(e.path().extension(), ".zst") << e.path();
    r = stage(m2, base_url_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(StageApply, ACachedObjectThatFailsItsCheckIsRemoved) {
    const fs::path m2 = two_releases();
    const auto fresh = fresh_objects(dir_ / "served", dir_ / "r1.json");
    ASSERT_FALSE(fresh.empty());
    // A fresh object must be downloaded; an installed one can be taken from release 1, so the two
    // reach the cached-object check by different routes.
    const std::string fresh_name = fresh.front().filename().string();
    std::string installed_name;
    const auto installed = digests_in(dir_ / "r1.json");
    // installed_name ends as the last served object whose digest release 1 also holds.
    for (const auto& e : fs::directory_iterator(dir_ / "served")) {
        if (installed.count(e.path().filename().string().substr(0, 64)))
            installed_name = e.path().filename().string();
    }
    ASSERT_FALSE(installed_name.empty());
    struct Case {
        const char* what;
        std::string name;
        // With 0, the object keeps only the 16 bytes written below.
        std::uint64_t sparse_size;  // 0: the text below
        const char* err;
    };
    const Case cases[] = {
        {"new chunk, not a frame", fresh_name, 0, "CHUNK_CORRUPT\n"},
        {"new chunk, above 8 MiB", fresh_name, 8388609, "CHUNK_CACHE_INVALID\n"},
        {"installed chunk, not a frame", installed_name, 0, "CHUNK_CORRUPT\n"},
        // Read whole, this would take gigabytes of memory.
        {"installed chunk, 3 GiB", installed_name, 3ull << 30, "CHUNK_READ_FAILED\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "staging");
        fs::create_directories(dir_ / "cache");
        const fs::path object = dir_ / "cache" / c.name;
        write_file(object, "not a zstd frame");
        // resize_file pads the file with a hole, so even 3 GiB costs almost no disk.
        if (c.sparse_size) fs::resize_file(object, c.sparse_size);
        Outcome r = stage(m2, base_url_);
        EXPECT_EQ(r.err, c.err) << c.what;
        // Every case, whatever its error, must delete the bad object.
        EXPECT_FALSE(fs::exists(object)) << c.what;
        // With the bad object gone, a second run fetches or reseeds it and succeeds.
        r = stage(m2, base_url_);
        EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
    }
}

TEST_F(StageApply, TreesThatAnotherUserCouldChangeAreRefused) {
    const fs::path m2 = two_releases();
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const fs::path staging = dir_ / "staging", app = dir_ / "app";
    // Pristine copies let each case start from the same successfully staged tree and the same
    // installation.
    fs::copy(staging, dir_ / "pristine-staging", fs::copy_options::recursive);
    fs::copy(app, dir_ / "pristine-app", fs::copy_options::recursive);
    const auto installed = tree_of(app);
    const uid_t other = 65534;
    struct Case {
        const char* what;
        std::function<int()> change;
        // A case with an empty apply_err is checked on the stage side only.
        const char* apply_err;  // "": apply is not concerned
        const char* stage_err;
    };
    const Case cases[] = {
        {"staging folder writable by others", [&] { return chmod(staging.c_str(), 0777); },
         "STAGED_RELEASE_INVALID\n", "STAGING_PATH_INVALID\n"},
        {"staging folder of another user", [&] { return chown(staging.c_str(), other, other); },
         "STAGED_RELEASE_INVALID\n", "STAGING_PATH_INVALID\n"},
        {"staged folder writable by others", [&] { return chmod((staging / "bin").c_str(), 0777); },
         "STAGED_RELEASE_INVALID\n", "STAGING_PATH_INVALID\n"},
        {"staged file of another user", [&] { return chown((staging / "new.txt").c_str(), other, other); },
         "STAGED_RELEASE_INVALID\n", "STAGING_PATH_INVALID\n"},
        {"staged file writable by others", [&] { return chmod((staging / "new.txt").c_str(), 0666); },
         "STAGED_RELEASE_INVALID\n", "STAGING_PATH_INVALID\n"},
        {"staged file linked from outside",
         [&] { return link((staging / "new.txt").c_str(), (dir_ / "held").c_str()); },
         "STAGED_RELEASE_INVALID\n", "STAGED_FILE_INVALID\n"},
        {"seal written by another user",
         [&] { return chown((staging / ".verified-seal").c_str(), other, other); },
         "STAGED_RELEASE_INVALID\n", "STAGING_PATH_INVALID\n"},
        {"a pipe that reads as the empty file",
         [&] {
             // A FIFO takes the place of the empty file; opening it for reading would wait for a
             // writer.
             fs::remove(staging / "empty");
             return mkfifo((staging / "empty").c_str(), 0644);
         },
         "STAGED_RELEASE_INVALID\n", "STAGED_FILE_INVALID\n"},
        {"installation writable by others", [&] { return chmod(app.c_str(), 0777); },
         "INSTALL_ROOT_INVALID\n", "INPUT_INVALID\n"},
        {"installed file of another user", [&] { return chown((app / "a.txt").c_str(), other, other); },
         "INSTALL_ROOT_INVALID\n", "INPUT_INVALID\n"},
        {"folder above writable by others", [&] { return chmod(dir_.c_str(), 0777); },
         "INSTALL_ROOT_INVALID\n", "CACHE_PATH_INVALID\n"},
        {"cache writable by others", [&] { return chmod((dir_ / "cache").c_str(), 0777); }, "",
         "CACHE_PATH_INVALID\n"},
    };
    for (const auto& c : cases) {
        for (const auto& side : {std::string("apply"), std::string("stage")}) {
            const char* want = side == "apply" ? c.apply_err : c.stage_err;
            // An empty string skips that side for this case.
            if (!*want) continue;
            // The folder-above and cache cases change modes that the copies below do not reset, so
            // both are restored before every run.
            ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
            ASSERT_EQ(chmod((dir_ / "cache").c_str(), 0755), 0);
            // The rollback folder and the hard link's second name are cleared as well, so the
            // checks below see only this run's doing.
            for (const char* name : {"staging", "app", "app.rollback-2.0.0", "held"})
                fs::remove_all(dir_ / name);
            fs::copy(dir_ / "pristine-staging", staging, fs::copy_options::recursive);
            fs::copy(dir_ / "pristine-app", app, fs::copy_options::recursive);
            ASSERT_EQ(c.change(), 0) << c.what;
            const Outcome r = side == "apply" ? apply(m2) : stage(m2, base_url_);
            EXPECT_EQ(r.err, want) << c.what << " (" << side << ")";
            // An unchanged installation and no rollback folder show that each refusal came before
            // any swap began.
            EXPECT_EQ(tree_of(app), installed) << c.what << " (" << side << ")";
            EXPECT_FALSE(fs::exists(dir_ / "app.rollback-2.0.0")) << c.what << " (" << side << ")";
        }
    }
    // The last case may have left dir_ at 0777, so its mode is put back once the loop ends.
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
}

TEST_F(StageApply, AnOlderOrEqualReleaseIsNotAppliedOverASealedInstallation) {
    const fs::path m2 = two_releases();
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    ASSERT_EQ(apply(m2).exit_code, 0);
    const auto installed = tree_of(dir_ / "app");
    // One release is older than the installed 2.0.0 and one is equal to it, packaged under a
    // different label.
    for (const auto& [version, label] : {std::pair{"1.5.0", "1.5.0"}, std::pair{"2.0.0", "2.0.0-again"}}) {
        const fs::path m =
            package(std::string("other-") + label, version, {{"a.txt", "older\n"}, {"bin/app", HEALTHY_APP}});
        publish();
        // The host named an old current version, so stage lets the release through.
        const Outcome staged = stage(m, base_url_, "1.0.0");
        ASSERT_EQ(staged.exit_code, 0) << staged.err;
        // Apply must check the installed version itself, whatever version stage was told.
        const Outcome r = apply(m, label);
        EXPECT_EQ(r.err, "VERSION_NOT_NEWER\n") << version;
        EXPECT_EQ(tree_of(dir_ / "app"), installed) << version;
        // The refused release keeps its seal, and it is removed before the next pass.
        EXPECT_TRUE(fs::exists(dir_ / "staging" / ".verified-seal")) << version;
        fs::remove_all(dir_ / "staging");
    }
}

TEST_F(StageApply, AnExitedButUnreapedProcessDoesNotHoldTheSwap) {
    const fs::path m2 = two_releases();
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const pid_t child = fork();
    // The child exits at once, before the parent's waitid below.
    if (child == 0) _exit(0);
    // Waited for without reaping: the process stays a zombie.
    siginfo_t info{};
    // Without WNOHANG this blocks until the child has exited, and WNOWAIT leaves it a zombie.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    // The zombie's pid is given to apply, which must treat it as ended.
    const Outcome r = apply(m2, "2.0.0", std::to_string(child));
    // The zombie is reaped only after apply has returned.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir_ / "app" / "new.txt"), "new\n");
}

TEST_F(StageApply, FilesTheKernelCanStartAreStagedExecutable) {
    package("r1", "1.0.0", {{"bin/app", HEALTHY_APP}});
    fs::copy(dir_ / "tree-r1", dir_ / "app", fs::copy_options::recursive);
    const fs::path m2 = package("r2", "2.0.0",
                                {{"bin/app", HEALTHY_APP},
                                 {"bin/tool", read_file("/bin/true")},
                                 {"bin/run.sh", "#!/bin/sh\nexit 7\n"},
                                 {"doc.txt", "# a heading, not a script\n"},
                                 {"elf.txt",
                                  "\x7f"
                                  "EL"},
                                 {"empty", ""}});
    publish();
    const Outcome staged = stage(m2, base_url_);
    ASSERT_EQ(staged.exit_code, 0) << staged.err;
    const std::pair<const char*, bool> expected[] = {{"bin/app", true},    {"bin/tool", true},
                                                     {"bin/run.sh", true}, {"doc.txt", false},
                                                     {"elf.txt", false},   {"empty", false}};
    for (const auto& [rel, exec] : expected) {
        struct stat st {};
        ASSERT_EQ(stat((dir_ / "staging" / rel).c_str(), &st), 0) << rel;
        // A file must have all three execute bits or none.
        EXPECT_EQ((st.st_mode & 0111) == 0111, exec) << rel;
        // No staged file may be writable by its group or by others.
        EXPECT_EQ(st.st_mode & 022, 0u) << rel;
    }
    const Outcome r = apply(m2);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::system((dir_ / "app" / "bin" / "tool").c_str()), 0);
    // The script's own exit status, 7, shows that the shebang line was used.
    EXPECT_EQ(WEXITSTATUS(std::system((dir_ / "app" / "bin" / "run.sh").c_str())), 7);
}

// An immutable folder cannot be moved: a refusal that the updater retries,
// as it does for a file of the old release still held open.
TEST_F(StageApply, KillsOfStageAtRandomMomentsLeaveTheInstallationAndALaterRunSucceeds) {
    const fs::path m2 = two_releases();
    const auto installed = tree_of(dir_ / "app");
    // The length of one full run sets the range of the kill moments below.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const auto whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    // A fixed seed makes the kill moments the same on every run and is printed with each failure.
    const unsigned seed = 20261217;
    std::mt19937 rng(seed);
    // Delays range from 0 to 1.5 times a full run, so some kills arrive after the run has already
    // ended.
    std::uniform_int_distribution<long long> moment(0, whole.count() * 3 / 2);
    for (int i = 0; i < 40; ++i) {
        // Every fourth run starts from nothing, so kills also land in seeding and downloads.
        if (i % 4 == 0) {
            fs::remove_all(dir_ / "cache");
            fs::remove_all(dir_ / "staging");
        }
        // The delay is drawn before the start, so time spent drawing it does not push the kill
        // later.
        const auto delay = std::chrono::microseconds(moment(rng));
        const Started s = start_updater(stage_args(m2, base_url_), env_);
        std::this_thread::sleep_for(delay);
        kill(s.pid, SIGKILL);
        (void)finish(s);
        // Stage never touches the installation, so every kill must leave the installed tree
        // exactly as it was.
        EXPECT_EQ(tree_of(dir_ / "app"), installed) << "kill " << i << " (seed " << seed << ")";
        // Every eighth kill, on i = 7, 15, 23 and so on, is followed by a whole run that must
        // succeed.
        if (i % 8 == 7) {
            // Whatever the kills left, the next whole run finishes the staging.
            const Outcome r = stage(m2, base_url_);
            EXPECT_EQ(r.exit_code, 0) << "after kill " << i << " (seed " << seed << "): " << r.err;
        }
    }
    // After all 40 kills, a clean stage and apply must still bring in release 2.
    const Outcome staged = stage(m2, base_url_);
    ASSERT_EQ(staged.exit_code, 0) << staged.err;
    const Outcome applied = apply(m2);
    ASSERT_EQ(applied.exit_code, 0) << applied.err;
    EXPECT_EQ(read_file(dir_ / "app" / "new.txt"), "new\n");
}

}  // namespace

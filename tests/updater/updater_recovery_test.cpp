// apply-staged across a crash and a failed trial: a run killed at any moment
// is finished or undone by the next run, a failed trial ends everything the
// new instance started, and each refused move reports its own code.
#include "updater_stage_fixture.h"

namespace {

// The new release's program: acknowledges, unless a marker beside the
// installation asks it (once) to keep the apply's record as it finds it,
// start a helper and kill the updater in the middle of its trial.
constexpr const char* KILLING_APP =
    "#!/bin/sh\n[ \"$1\" = --update-health-token ] || exit 3\n"
    "if [ -e \"$4/../kill-once\" ]; then\n"
    "  IFS= read -r record < \"$4/../.orvik-update-journal:app\"\n"
    "  printf '%s' \"$record\" > \"$4/../record-at-start\"\n"
    "  rm -f \"$4/../kill-once\"\n  sleep 300 &\n  echo $! > \"$4/../helper\"\n  echo $$ > \"$4/../trial\"\n"
    "  kill -9 $PPID\n  wait\nfi\ntouch \"$4/$2.ok\"\n";

// A program that starts a helper and ends without acknowledging.
constexpr const char* ABANDONING_APP = "#!/bin/sh\nsleep 300 &\necho $! > \"$4/../helper\"\nexit 2\n";

// A program that takes a moment before it acknowledges, so that kills also
// land during the trial.
constexpr const char* SLOW_APP = "#!/bin/sh\nsleep 0.3\ntouch \"$4/$2.ok\"\n";

pid_t pid_in(const fs::path& p) {
    const std::string text = read_file(p);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Keeps copies of the installed and the staged release, and puts them back
// in place of whatever a run left.
struct Pristine {
    fs::path dir;
    explicit Pristine(const fs::path& d) : dir(d) {
        fs::copy(dir / "staging", dir / "pristine-staging", fs::copy_options::recursive);
        fs::copy(dir / "app", dir / "pristine-app", fs::copy_options::recursive);
    }
    void restore() const {
        clear_apply_leftovers(dir);
        fs::copy(dir / "pristine-staging", dir / "staging", fs::copy_options::recursive);
        fs::copy(dir / "pristine-app", dir / "app", fs::copy_options::recursive);
    }
};

bool ends_soon(pid_t pid) {
    return orvik::test_support::wait_until([&] { return !process_runs(pid); }, std::chrono::seconds(20),
                                           std::chrono::milliseconds(10));
}

TEST_F(StageApply, AKillDuringTheTrialIsUndoneByTheNextRun) {
    const fs::path m2 = two_releases(KILLING_APP);
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const Pristine pristine(dir_);
    const auto old_release = tree_of(dir_ / "app");
    const auto new_release = tree_of(dir_ / "staging");
    // The run after the crash is apply-staged, or stage and then apply-staged.
    for (const bool stage_first : {false, true}) {
        pristine.restore();
        write_file(dir_ / "kill-once", "");
        const Outcome killed = apply(m2);
        ASSERT_EQ(killed.exit_code, -1) << killed.err;
        // The crash left the untested release in place and its trial running.
        EXPECT_EQ(tree_of(dir_ / "app"), new_release);
        const pid_t trial = pid_in(dir_ / "trial"), helper = pid_in(dir_ / "helper");
        EXPECT_TRUE(process_runs(trial) && process_runs(helper));
        // The trial was on record before it ran its first line: a crash at
        // any moment of it leaves it to be ended.
        EXPECT_NE(read_file(dir_ / "record-at-start").find("\"trial_pid\":" + std::to_string(trial) + ","),
                  std::string::npos)
            << read_file(dir_ / "record-at-start");

        if (stage_first) {
            const Outcome staged = stage(m2, base_url_);
            ASSERT_EQ(staged.exit_code, 0) << staged.err;
            // Undone before the staging path was touched: the previous release
            // is back and the new one sealed in staging again.
            EXPECT_EQ(tree_of(dir_ / "app"), old_release);
            EXPECT_EQ(tree_of(dir_ / "staging"), new_release);
        }
        const Outcome next = apply(m2);
        ASSERT_EQ(next.exit_code, 0) << next.err;
        EXPECT_EQ(tree_of(dir_ / "app"), new_release);
        EXPECT_EQ(tree_of(dir_ / "app.rollback-2.0.0"), old_release);
        EXPECT_TRUE(apply_leftovers(dir_).empty()) << apply_leftovers(dir_).front();
        EXPECT_TRUE(ends_soon(trial) && ends_soon(helper)) << "the crashed trial's processes were ended";
    }
}

TEST_F(StageApply, AFailedTrialEndsEveryProcessTheInstanceStarted) {
    const fs::path m2 = two_releases(ABANDONING_APP);
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const auto old_release = tree_of(dir_ / "app");
    const Outcome r = apply(m2);
    EXPECT_EQ(r.err, "HEALTH_PROCESS_EXITED\n");
    EXPECT_EQ(tree_of(dir_ / "app"), old_release);
    EXPECT_TRUE(ends_soon(pid_in(dir_ / "helper")));
    EXPECT_TRUE(apply_leftovers(dir_).empty());
}

TEST_F(StageApply, EachRefusedMoveGivesItsOwnCodeAndLeavesBothReleases) {
    const fs::path m2 = two_releases();
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const auto old_release = tree_of(dir_ / "app");
    const auto new_release = tree_of(dir_ / "staging");

    // A rollback name held by a dangling link: the installation cannot move aside.
    fs::create_symlink(dir_ / "nowhere", dir_ / "app.rollback-2.0.0");
    Outcome r = apply(m2);
    EXPECT_EQ(r.err, "INSTALL_LOCKED\n");
    EXPECT_EQ(tree_of(dir_ / "app"), old_release);
    EXPECT_EQ(tree_of(dir_ / "staging"), new_release);
    EXPECT_TRUE(apply_leftovers(dir_).empty());
    fs::remove(dir_ / "app.rollback-2.0.0");

    // A staging root that cannot move: the swap fails (after the retries) and
    // the previous release moves back.
    ASSERT_TRUE(set_immutable(dir_ / "staging", true));
    r = apply(m2);
    ASSERT_TRUE(set_immutable(dir_ / "staging", false));
    EXPECT_EQ(r.err, "INSTALL_SWAP_FAILED\n");
    EXPECT_EQ(tree_of(dir_ / "app"), old_release);
    EXPECT_EQ(tree_of(dir_ / "staging"), new_release);
    EXPECT_FALSE(fs::exists(dir_ / "app.rollback-2.0.0"));
    EXPECT_TRUE(apply_leftovers(dir_).empty());

    // Killed while that move is retried, with the installation's name empty:
    // the next run puts the previous release back and applies the new one.
    ASSERT_TRUE(set_immutable(dir_ / "staging", true));
    const Started s = start_updater(apply_args(m2), env_);
    const bool moved_aside = orvik::test_support::wait_until(
        [&] { return !fs::exists(dir_ / "app"); }, std::chrono::seconds(60), std::chrono::milliseconds(5));
    kill(s.pid, SIGKILL);
    (void)finish(s);
    ASSERT_TRUE(set_immutable(dir_ / "staging", false));
    ASSERT_TRUE(moved_aside);
    r = apply(m2);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tree_of(dir_ / "app"), new_release);
    EXPECT_EQ(tree_of(dir_ / "app.rollback-2.0.0"), old_release);
    EXPECT_TRUE(apply_leftovers(dir_).empty());
}

TEST_F(StageApply, AStagingFolderOnTheInstallationIsRefusedBeforeAnythingIsRemoved) {
    const fs::path m2 = two_releases();
    const auto installed = tree_of(dir_ / "app");
    for (const fs::path& staging : {dir_ / "app", dir_ / "app" / "next", dir_}) {
        auto args = stage_args(m2, base_url_);
        args[4] = staging.string();
        const Outcome r = run_updater(args, env_);
        EXPECT_EQ(r.err, "STAGING_PATH_INVALID\n") << staging;
        EXPECT_EQ(tree_of(dir_ / "app"), installed) << staging;
    }
}

// Every seeded kill, at any moment of a run, is followed by one honest run:
// the acknowledged new release is then installed, or the previous one with
// the new one back in staging or in the failed-install folder, and nothing is
// left beside the installation. ORVIK_UPDATER_APPLY_KILLS sets the count.
TEST_F(StageApply, KillsOfApplyAtRandomMomentsAreFinishedOrUndoneByTheNextRun) {
    const fs::path m2 = two_releases(SLOW_APP);
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const Pristine pristine(dir_);
    const auto old_release = tree_of(dir_ / "app");
    const auto new_release = tree_of(dir_ / "staging");
    pristine.restore();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(apply(m2).exit_code, 0);
    const auto whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    const char* count_text = std::getenv("ORVIK_UPDATER_APPLY_KILLS");
    const int count = count_text ? std::atoi(count_text) : 24;
    const unsigned seed = 20261216;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<long long> moment(0, whole.count() * 5 / 4);
    for (int i = 0; i < count; ++i) {
        pristine.restore();
        // In every fourth run the staged folder refuses to move for a while,
        // so that kills also land while a move is retried.
        const bool refused = i % 4 == 3;
        if (refused) { ASSERT_TRUE(set_immutable(dir_ / "staging", true)); }
        const auto delay = std::chrono::microseconds(moment(rng));
        const Started s = start_updater(apply_args(m2), env_);
        std::this_thread::sleep_for(delay);
        kill(s.pid, SIGKILL);
        (void)finish(s);
        if (refused) { ASSERT_TRUE(set_immutable(dir_ / "staging", false)); }
        const std::string at = "kill " + std::to_string(i) + " after " + std::to_string(delay.count()) +
                               " us (seed " + std::to_string(seed) + ")";
        const Outcome next = apply(m2);
        const auto now = tree_of(dir_ / "app");
        if (now == new_release) {
            // Acknowledged by this run, or by the killed one (whose staging
            // folder is then the installation).
            EXPECT_TRUE(next.exit_code == 0 || next.err == "STAGING_ROOT_INVALID\n")
                << at << ": " << next.err;
            EXPECT_EQ(tree_of(dir_ / "app.rollback-2.0.0"), old_release) << at;
        } else {
            std::string names;
            for (const auto& [k, v] : now) names += k + " ";
            EXPECT_EQ(now, old_release) << at << ": " << next.err << " [" << names << "]";
            bool kept = fs::exists(dir_ / "staging") && tree_of(dir_ / "staging") == new_release;
            for (const auto& e : fs::directory_iterator(dir_)) {
                if (e.path().filename().string().rfind("app.failed-", 0) == 0)
                    kept = kept || tree_of(e.path()) == new_release;
            }
            EXPECT_TRUE(kept) << at << ": the new release is kept";
        }
        EXPECT_TRUE(apply_leftovers(dir_).empty()) << at << ": " << apply_leftovers(dir_).front();
    }
    clear_apply_leftovers(dir_);
}

}  // namespace

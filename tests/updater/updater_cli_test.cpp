// The command line of orvik-updater: dispatch, exit codes, the error line,
// and the conversion of process-id and text arguments.
#include <gtest/gtest.h>

#include "cli.h"
#include "updater_test_util.h"

namespace orvik::updater {
namespace {

using namespace testing;

TEST(UpdaterCommandLine, DispatchByCountAndWord) {
    TempDir tmp;
    const Env no_keys{{"ORVIK_UPDATE_VERIFY_KEY", std::nullopt}};
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int exit_code;
    };
    auto n = [](std::string word, int extra) {
        std::vector<std::string> a{std::move(word)};
        for (int i = 0; i < extra; ++i) a.push_back("x" + std::to_string(i));
        return a;
    };
    const std::vector<Case> cases = {
        {{}, "USAGE\n", 64},
        {{"verify-manifest"}, "USAGE\n", 64},
        {{"packager"}, "USAGE\n", 64},
        {n("stage", 6), "USAGE\n", 64},
        {n("verify-manifest", 3), "USAGE\n", 64},  // count 4 is the packager's
        {n("Stage", 7), "USAGE\n", 64},
        {n("packager", 2), "USAGE\n", 64},  // count 3 is verify-manifest's
        {n("verify-manifest", 2), "VERIFY_KEY_REQUIRED\n", 1},
        {n("packager", 3), "VERSION_REQUIRED\n", 1},  // the packager loads no key
        {n("stage", 7), "VERIFY_KEY_REQUIRED\n", 1},
        {n("apply-staged", 8), "VERIFY_KEY_REQUIRED\n", 1},
        {n("stage", 8), "USAGE\n", 64},
        {n("apply-staged", 9), "USAGE\n", 64},
        {n("verify-manifest", 5), "USAGE\n", 64},
        {{"--help"}, "USAGE\n", 64},
    };
    for (const Case& c : cases) {
        RunResult r = run_program(ORVIK_UPDATER_PATH, c.args, no_keys, tmp.str());
        const std::string what =
            c.args.empty() ? "(none)" : c.args[0] + " +" + std::to_string(c.args.size() - 1);
        EXPECT_EQ(r.exit_code, c.exit_code) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.out, "") << what;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "nothing created by refused commands";
}

TEST(UpdaterCommandLine, StageAndApplyReceiveTheirArguments) {
    TempDir tmp;
    // Any well-formed key: both commands load it before their first step.
    const Env keys{
        {"ORVIK_UPDATE_VERIFY_KEY", "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="}};
    RunResult r = run_program(ORVIK_UPDATER_PATH,
                              {"stage", tmp.str("none.json"), tmp.str("none.sig"), tmp.str("cache"),
                               tmp.str("staging"), "https://example.invalid/c", "1.0.0", tmp.str()},
                              keys);
    EXPECT_EQ(r.err, "MANIFEST_UNAVAILABLE\n");
    EXPECT_EQ(r.exit_code, 1);
    // The version label is the last argument and the first thing apply checks.
    r = run_program(ORVIK_UPDATER_PATH,
                    {"apply-staged", tmp.str(), tmp.str(), tmp.str("m"), tmp.str("s"), "0", "0", tmp.str("x"),
                     "bad label"},
                    keys);
    EXPECT_EQ(r.err, "VERSION_INVALID\n");
    r = run_program(
        ORVIK_UPDATER_PATH,
        {"apply-staged", tmp.str("no-install"), tmp.str(), tmp.str("m"), tmp.str("s"), "", "", "x", "1.0.0"},
        keys);
    EXPECT_EQ(r.err, "INSTALL_ROOT_INVALID\n");
}

TEST(UpdaterCommandLine, ProcessIdArguments) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> want;
    };
    const std::vector<Case> cases = {
        {"42", 42u},
        {"+42", 42u},
        {"4294967295", 4294967295u},
        {"007", 7u},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"4294967296", std::nullopt},
        {"++4", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"4x", std::nullopt},
        {"+0", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_pid_arg(c.text), c.want) << "'" << c.text << "'";
}

TEST(UpdaterCommandLine, TextArgumentsAreLossyUtf8) {
    EXPECT_EQ(text_arg("1.2.3"), "1.2.3");
    EXPECT_EQ(text_arg("a\xff"
                       "b"),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(text_arg("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // an encoded lone surrogate
}

}  // namespace
}  // namespace orvik::updater

// The line-diff engine on inputs too large to pass through the export's
// output budget: the script must stay exact where the search bounds its cost.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "diff.h"
#include "fs_discover_fixture.h"

namespace {

// Applies every block of the script to the left lines; gives the result.
std::string apply_blocks(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                         const std::vector<orvik::fs::DiffBlock>& blocks) {
    std::string out;
    std::size_t i = 0, j = 0;
    for (const auto& blk : blocks) {
        EXPECT_EQ(blk.left_begin - i, blk.right_begin - j);
        for (; i < blk.left_begin; ++i, ++j) {
            EXPECT_EQ(a[i], b[j]);
            out += a[i];
        }
        for (std::size_t y = blk.right_begin; y < blk.right_end; ++y) out += b[y];
        i = blk.left_end;
        j = blk.right_end;
    }
    for (; i < a.size(); ++i) out += a[i];
    return out;
}

std::string random_lines(std::mt19937& rng, int n, int distinct) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(1, static_cast<char>('a' + rng() % distinct)) + "\n";
    return s;
}

TEST(FsDiffEngine, ScriptsRebuildTheRightSideAcrossTheCostBound) {
    std::mt19937 rng(11);
    // Small and large windows; the last one needs thousands of edits in one
    // stretch, where the search takes the furthest point instead of the exact
    // middle.
    struct Case {
        int left, right, distinct;
    };
    for (const Case c : {Case{0, 50, 2}, Case{300, 280, 3}, Case{5000, 5200, 2}, Case{24000, 23000, 2}}) {
        SCOPED_TRACE(std::to_string(c.left) + "x" + std::to_string(c.right));
        const std::string left = random_lines(rng, c.left, c.distinct);
        const std::string right = random_lines(rng, c.right, c.distinct);
        const auto a = orvik::fs::split_lines(left);
        const auto b = orvik::fs::split_lines(right);
        const auto blocks = orvik::fs::diff_lines(a, b);
        EXPECT_EQ(apply_blocks(a, b, blocks), right);
    }
}

TEST(FsDiffEngine, GnuPatchAppliesALongDenseDiff) {
    std::mt19937 rng(7);
    const std::string left = random_lines(rng, 9000, 3);
    const std::string right = random_lines(rng, 9000, 3);
    const std::string diff = orvik::fs::render_unified_diff(left, right, 3, "L", "R");
    fsd::TempDir dir;
    const std::string original = dir.write("orig.txt", left);
    const std::string patch_file = dir.write("change.diff", diff);
    const std::string result = dir / "patched.txt";
    std::vector<std::string> args = {"patch", "-s", "-f", "--binary", "-o", result, original, patch_file};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "patch", nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fsd::read_file(result), right);
}

TEST(FsDiffEngine, SplitsLinesAfterEveryBreak) {
    struct Case {
        const char* text;
        std::vector<std::string_view> lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a\n"}},
        {"a\r\nb", {"a\r\n", "b"}},
        {"a\rb\r", {"a\r", "b\r"}},
        {"\r\r\n\n", {"\r", "\r\n", "\n"}},
        {"x\n\ry", {"x\n", "\r", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(orvik::fs::split_lines(c.text), c.lines) << c.text;
}

}  // namespace

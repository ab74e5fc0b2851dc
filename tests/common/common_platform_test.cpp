#include "orvik/platform/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace orvik::platform;
namespace fs = std::filesystem;

TEST(PlatformFs, MetadataAndLinks) {
    char tmpl[] = "/tmp/orvik-common-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/f") << "abc";
    fs::create_directory(dir + "/d");
    fs::create_symlink(dir + "/d", dir + "/link");

    EXPECT_EQ(stat_no_follow(dir + "/f")->type, FileType::Regular);
    EXPECT_EQ(stat_no_follow(dir + "/f")->size, 3u);
    EXPECT_EQ(stat_no_follow(dir + "/link")->type, FileType::Link);
    EXPECT_EQ(stat_follow(dir + "/link")->type, FileType::Directory);
    EXPECT_TRUE(is_link(dir + "/link"));
    EXPECT_FALSE(is_link(dir + "/d"));
    EXPECT_FALSE(is_link(dir + "/missing"));
    SysError err{};
    EXPECT_FALSE(stat_no_follow(dir + "/missing", &err));
    EXPECT_EQ(err, SysError::NotFound);
    EXPECT_EQ(canonical_path(dir + "/link/../f"), canonical_path(dir + "/f"));
    EXPECT_FALSE(canonical_path(dir + "/missing"));
    // An embedded NUL must not cut the path short to another, existing one.
    const std::string cut = dir + std::string("\0/missing", 9);
    EXPECT_FALSE(canonical_path(cut));
    EXPECT_FALSE(stat_follow(cut));
    EXPECT_FALSE(stat_no_follow(cut));

    EXPECT_EQ(parent_path("/a/b"), "/a");
    EXPECT_EQ(parent_path("/a"), "/");
    EXPECT_EQ(parent_path("a"), "");
    EXPECT_EQ(file_name("/a/b/"), "b");
    EXPECT_EQ(join_path("/a", "b"), "/a/b");
    EXPECT_EQ(map_errno(EACCES), SysError::AccessDenied);
    EXPECT_EQ(map_errno(ESRCH), SysError::NoSuchProcess);
    EXPECT_TRUE(current_executable_path().has_value());
    fs::remove_all(dir);
}

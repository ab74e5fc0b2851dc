#include "orvik/platform/file_ops.h"
#include "orvik/platform/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "orvik_test_files.h"

using namespace orvik::platform;
namespace fs = std::filesystem;

TEST(PlatformFs, MetadataAndLinks) {
    const orvik::test_support::ScratchDir scratch("orvik-common-");
    const std::string& dir = scratch.text();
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
}

TEST(PlatformFileOps, CreatingFoldersWithTheirParents) {
    orvik::test_support::ScratchDir scratch("orvik-common-");
    const std::string dir = scratch.text();
    std::ofstream(dir + "/file") << "x";
    fs::create_directory(dir + "/d");
    fs::create_symlink(dir + "/d", dir + "/to-d");
    fs::create_symlink(dir + "/file", dir + "/to-file");
    fs::create_symlink(dir + "/missing", dir + "/dangling");

    struct Case {
        std::string path;
        SysError made;   // make_directories; create_directories reports NotFound for AlreadyExists
    };
    const Case cases[] = {
        {dir + "/a/b/c", SysError::None},
        {dir + "/a/b/c/", SysError::None},   // now there, and a trailing separator
        {dir + "/d", SysError::None},
        {dir + "/to-d/x/y", SysError::None},   // a link to a folder on the way is followed
        {dir + "/file", SysError::AlreadyExists},
        {dir + "/file/x/y", SysError::AlreadyExists},
        {dir + "/to-file/x", SysError::AlreadyExists},
        {dir + "/dangling/x", SysError::AlreadyExists},
        {"", SysError::NotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileio::make_directories(c.path, 0700), c.made) << c.path;
        SysError err = SysError::Other;
        EXPECT_EQ(fileio::create_directories(c.path, &err), c.made == SysError::None) << c.path;
        EXPECT_EQ(err, c.made == SysError::AlreadyExists ? SysError::NotFound : c.made) << c.path;
    }
    // Every folder made has the mode asked for, the parents too.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fileio::make_directories(dir + "/m/n", 0711), SysError::None);
    EXPECT_EQ(stat_no_follow(dir + "/m")->mode, 0711u & ~mask);
    EXPECT_EQ(stat_no_follow(dir + "/m/n")->mode, 0711u & ~mask);
    EXPECT_EQ(stat_no_follow(dir + "/a/b")->mode, 0700u & ~mask);
}

/*
 * Tests the filesystem wrappers in a scratch directory. It covers metadata with and without
 * following links, the path text helpers, errno mapping, and the file operations. Each expected
 * failure is compared against a single SysError value. outcome turns a Status into a SysError,
 * using None for success, so table rows can hold success and failure in one column.
 */
#include "orvik/platform/file_ops.h"
#include "orvik/platform/fs.h"

#include "orvik/platform/file_ops.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orvik_test_files.h"

using namespace orvik::platform;

namespace {
// None for success, as the table rows spell it.
SysError outcome(const Status& s) { return s ? SysError::None : s.error(); }
}  // namespace
namespace fs = std::filesystem;

// stat_no_follow reports a link as Link, and stat_follow reports the type of its target.
// canonical_path resolves dir/link/.. through the link's target dir/d, so dir/link/../f lands on
// the same file as dir/f.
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
    // A missing entry gives an error that carries NotFound, not an empty success.
    const auto missing = stat_no_follow(dir + "/missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), SysError::NotFound);
    const auto through_link = canonical_path(dir + "/link/../f");
    ASSERT_TRUE(through_link);
    EXPECT_EQ(*through_link, *canonical_path(dir + "/f"));
    EXPECT_FALSE(canonical_path(dir + "/missing"));
    // An embedded NUL must not cut the path short to another, existing one.
    const std::string cut = dir + std::string("\0/missing", 9);
    EXPECT_FALSE(canonical_path(cut));
    EXPECT_FALSE(stat_follow(cut));
    EXPECT_FALSE(stat_no_follow(cut));

    // The parent of a single relative name is empty, and the parent of "/a" is the root. file_name
    // ignores a trailing separator.
    EXPECT_EQ(parent_path("/a/b"), "/a");
    EXPECT_EQ(parent_path("/a"), "/");
    EXPECT_EQ(parent_path("a"), "");
    EXPECT_EQ(file_name("/a/b/"), "b");
    EXPECT_EQ(join_path("/a", "b"), "/a/b");
    EXPECT_EQ(map_errno(EACCES), SysError::AccessDenied);
    EXPECT_EQ(map_errno(ESRCH), SysError::NoSuchProcess);
    EXPECT_TRUE(current_executable_path().has_value());
}

// make_directories and create_directories run on the same rows. The only difference is that
// create_directories reports NotFound where make_directories reports AlreadyExists.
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
        SysError made;  // make_directories; create_directories reports NotFound for AlreadyExists
    };
    // The rows run in order, and later rows rely on earlier ones. The second row finds a/b/c
    // already made by the first, so an existing folder counts as success. A link to a folder on
    // the way is followed. A file, a link to a file or a dangling link in the way gives
    // AlreadyExists.
    const Case cases[] = {
        {dir + "/a/b/c", SysError::None},
        {dir + "/a/b/c/", SysError::None},  // now there, and a trailing separator
        {dir + "/d", SysError::None},
        {dir + "/to-d/x/y", SysError::None},  // a link to a folder on the way is followed
        {dir + "/file", SysError::AlreadyExists},
        {dir + "/file/x/y", SysError::AlreadyExists},
        {dir + "/to-file/x", SysError::AlreadyExists},
        {dir + "/dangling/x", SysError::AlreadyExists},
        {"", SysError::NotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(fileio::make_directories(c.path, 0700)), c.made) << c.path;
        EXPECT_EQ(outcome(fileio::create_directories(c.path)),
                  c.made == SysError::AlreadyExists ? SysError::NotFound : c.made)
            << c.path;
    }
    // Every folder made has the mode asked for, the parents too.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The umask is read by setting it and restoring it. Both the new parent m and n get the asked
    // mode minus the mask, and a/b, made by the table, got 0700 the same way.
    EXPECT_TRUE(fileio::make_directories(dir + "/m/n", 0711));
    EXPECT_EQ(stat_no_follow(dir + "/m")->mode, 0711u & ~mask);
    EXPECT_EQ(stat_no_follow(dir + "/m/n")->mode, 0711u & ~mask);
    EXPECT_EQ(stat_no_follow(dir + "/a/b")->mode, 0700u & ~mask);
}

// Each failure arrives as the one SysError the callers tell apart, and each
// success leaves what it promises on the disk.
TEST(PlatformFileOps, OutcomesAndErrors) {
    const orvik::test_support::ScratchDir scratch("orvik-common-");
    const std::string& dir = scratch.text();
    namespace fio = fileio;

    ASSERT_TRUE(fio::create_directories(dir + "/a/b/c"));
    EXPECT_TRUE(fio::create_directories(dir + "/a/b"));  // already there
    ASSERT_TRUE(fio::write_whole_file(dir + "/a/f", std::string_view("one")));
    EXPECT_EQ(*fio::read_whole_file(dir + "/a/f"), "one");
    ASSERT_TRUE(fio::write_new_file(dir + "/a/g", "two"));
    const auto names = fio::list_directory(dir + "/a");
    ASSERT_TRUE(names);
    // Folder a holds b, f and g, so three names shows that the listing leaves out the dot entries.
    EXPECT_EQ(names->size(), 3u);
    fs::create_symlink(dir + "/a", dir + "/link");
    // root is an open handle on the scratch folder itself, which open_folder_beneath resolves
    // relative paths against below.
    const auto root = fio::open_folder_no_follow(dir);
    ASSERT_TRUE(root);

    struct Case {
        const char* what;
        Status status;
        SysError error;
    };
    // Every status is computed while the array is built, in row order, before any check. Each row
    // must fail, and the check after the loop confirms that the refused rename left g as it was. A
    // ".." component is refused with NotFound even when the path would stay beneath the root.
    const Case cases[] = {
        {"read of a missing file", fio::read_whole_file(dir + "/none").status(), SysError::NotFound},
        {"listing of a missing folder", fio::list_directory(dir + "/none").status(), SysError::NotFound},
        {"folder below a file", fio::create_directories(dir + "/a/f/x"), SysError::NotFound},
        {"folder over a file", fio::create_directories(dir + "/a/f"), SysError::NotFound},
        {"empty folder path", fio::create_directories(""), SysError::NotFound},
        {"rename onto a taken name", fio::rename_no_replace(dir + "/a/f", dir + "/a/g"),
         SysError::AlreadyExists},
        {"rename onto an empty folder", fio::rename_no_replace(dir + "/a/g", dir + "/a/b/c"),
         SysError::AlreadyExists},
        {"exchange with a missing entry", fio::exchange_entries(dir + "/a/f", dir + "/none"),
         SysError::NotFound},
        {"removal of a missing file", fio::remove_file(dir + "/none"), SysError::NotFound},
        {"folder opened through a link", fio::open_folder_no_follow(dir + "/link").status(),
         SysError::NotFound},
        {"parent component beneath a root", fio::open_folder_beneath(root->get(), "a/../a", false).status(),
         SysError::NotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.status);
        EXPECT_EQ(c.status.error(), c.error);
    }
    EXPECT_EQ(*fio::read_whole_file(dir + "/a/g"), "two");  // the refused rename replaced nothing

    // open_folder_beneath does not follow a link inside the root. With true as the last argument,
    // it creates the missing folders a/new/deeper.
    EXPECT_FALSE(fio::open_folder_beneath(root->get(), "link/b", false));
    const auto made = fio::open_folder_beneath(root->get(), "a/new/deeper", true);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->valid());
    EXPECT_EQ(stat_no_follow(dir + "/a/new/deeper")->type, FileType::Directory);

    // exchange_entries swaps the two names, so f then holds "two". rename_durably moves f to h.
    // remove_tree takes away the whole scratch folder, so the final stat finds nothing.
    ASSERT_TRUE(fio::exchange_entries(dir + "/a/f", dir + "/a/g"));
    EXPECT_EQ(*fio::read_whole_file(dir + "/a/f"), "two");
    ASSERT_TRUE(fio::rename_durably(dir + "/a/f", dir + "/a/h"));
    ASSERT_TRUE(fio::remove_file(dir + "/a/h"));
    ASSERT_TRUE(fio::remove_tree(dir));
    EXPECT_EQ(stat_no_follow(dir).error(), SysError::NotFound);
}

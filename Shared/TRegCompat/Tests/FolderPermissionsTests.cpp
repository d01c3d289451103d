/*
 * Checks the folder permission test and its repair on real files in a temporary folder. The
 * fixture makes a new root for a test and removes it afterwards, and Make fills it with entries of
 * exact modes. The tests then compare modes before and after FixFolderPermissions: a folder that
 * passes is left as it is, one that fails is widened with its contents, and targets outside the
 * tree keep their modes.
 */
#include "Shared/TRegCompat/FolderPermissions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Shared/TRegCompat/Tests/TRegTestSupport.h"

namespace {

using TRegTest::ModeOf;

class FolderPermissionsTest : public ::testing::Test {
protected:
    void SetUp() override { m_root = TRegTest::MakeTempFolder("tarvolin-perm-"); }
    void TearDown() override
    {
        TRegTest::RemoveTree(m_root);
    }

    // Returns the full path of the new entry. The mode is set by a separate chmod because the
    // umask can remove bits from a mode given at creation. A parent has to be made first, since
    // mkdir adds one level only.
    std::string Make(const std::string& relative, mode_t mode, bool folder)
    {
        std::string path = m_root + "/" + relative;
        if (folder)
            ::mkdir(path.c_str(), 0700);
        else
            TRegTest::WriteFile(path, "x");
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::string m_root;
};

TEST_F(FolderPermissionsTest, CheckNeedsABitOfEachMask)
{
    struct Case {
        mode_t mode;
        bool passes;
    };
    // 0x28 is group read or search, 0x14 group write or others read.
    const Case cases[] = {
        {0755, true}, {0700, false}, {0750, false}, {0704, false},
        {0714, true},   // group search and others read
        {0720, false},  // group write only: 0x14 but nothing of 0x28
        {0740, false},  // group read only
        {0760, true},   // group read and group write
        {0777, true},
    };
    std::string folder = Make("checked", 0700, true);
    // In octal the masks are 0050 and 0024, so 0750 meets the first and misses the second.
    for (const Case& c : cases) {
        ::chmod(folder.c_str(), c.mode);
        EXPECT_EQ(CheckFolderPermissions(folder.c_str()), c.passes) << std::oct << c.mode;
    }
    EXPECT_FALSE(CheckFolderPermissions((m_root + "/missing").c_str()));
    EXPECT_FALSE(CheckFolderPermissions(nullptr));
    EXPECT_FALSE(FixFolderPermissions((m_root + "/missing").c_str()));
}

TEST_F(FolderPermissionsTest, PassingFolderIsLeftAlone)
{
    std::string folder = Make("open", 0755, true);
    std::string file = Make("open/file", 0600, false);
    EXPECT_TRUE(FixFolderPermissions(folder.c_str()));
    EXPECT_EQ(ModeOf(folder), 0755u);
    // The file's own mode would fail the check, yet it stays: only the top folder decides whether
    // anything is repaired.
    EXPECT_EQ(ModeOf(file), 0600u);
}

TEST_F(FolderPermissionsTest, RepairWidensTheWholeTree)
{
    std::string folder = Make("tree", 0700, true);
    std::string file = Make("tree/file", 0600, false);
    std::string sub = Make("tree/sub", 0700, true);
    std::string deep = Make("tree/sub/deep", 0640, false);
    // A folder that cannot even be listed by its owner yet.
    std::string closed = Make("tree/closed", 0300, true);
    EXPECT_TRUE(FixFolderPermissions(folder.c_str()));
    // The expected modes are the old ones with 0074 added, and the owner bits stay: 0300 ends as
    // 0374, still without owner read.
    EXPECT_EQ(ModeOf(folder), 0774u);
    EXPECT_EQ(ModeOf(file), 0674u);
    EXPECT_EQ(ModeOf(sub), 0774u);
    EXPECT_EQ(ModeOf(deep), 0674u);
    EXPECT_EQ(ModeOf(closed), 0374u);
    EXPECT_TRUE(CheckFolderPermissions(folder.c_str()));
}

TEST_F(FolderPermissionsTest, SymbolicLinksOutOfTheTreeAreNotFollowed)
{
    std::string outside = Make("outside", 0700, true);
    std::string outsideFile = Make("outside/secret", 0600, false);
    std::string folder = Make("repaired", 0700, true);
    // chmod follows symbolic links, so changing modes through these two would widen the targets
    // outside the tree.
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(outsideFile.c_str(), (folder + "/to-file").c_str()), 0);
    // A link back up the tree must not make the walk loop.
    ASSERT_EQ(::symlink(folder.c_str(), (folder + "/loop").c_str()), 0);
    std::string inside = Make("repaired/inside", 0600, false);

    EXPECT_TRUE(FixFolderPermissions(folder.c_str()));
    EXPECT_EQ(ModeOf(folder), 0774u);
    EXPECT_EQ(ModeOf(inside), 0674u);
    EXPECT_EQ(ModeOf(outside), 0700u);
    EXPECT_EQ(ModeOf(outsideFile), 0600u);
}

} // namespace

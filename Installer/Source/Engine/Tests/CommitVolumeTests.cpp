// The name the commit journal records for the install folder's file system
// (CommitJournal::VolumeOf), on real file systems of the test's own
// (TestSupport/DiskImage.h): the same name once the file system comes back
// at its place under another device number; another name for what lies at
// the place while it is not mounted; the same name for a path below it that
// is not there (the first folder on the way tells it). exFAT through FUSE,
// whose inode numbers do not outlive a mount, has the unique id of its
// mount with it, another one once it is mounted again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Installer/Source/Engine/CommitJournal.h"
#include "TestSupport/DiskImage.h"
#include "TestSupport/TestSupport.h"

namespace {

using Tarvolin::Test::DiskImage;

class CommitVolume : public ::testing::TestWithParam<DiskImage::Type> {
protected:
    Tarvolin::Test::TempFolder m_folder{"tarvolin-volume-"};
};

TEST_P(CommitVolume, TheNameOutlivesARemountUnderAnotherDeviceNumber)
{
    DiskImage disk(GetParam(), m_folder.Folder());
    const std::string why = disk.Unavailable();
    if (!why.empty())
        GTEST_SKIP() << DiskImage::Name(GetParam()) << ": " << why;
    ASSERT_EQ(disk.Make(), "");
    std::filesystem::create_directories(disk.MountPoint() + "/Games/Sample");
    const std::string folder = disk.MountPoint() + "/Games/Sample";
    const bool keepsInodes = GetParam() != DiskImage::Type::exfat;

    CommitJournal::Volume first;
    bool existing = false;
    ASSERT_TRUE(CommitJournal::VolumeOf(folder, &first, &existing));
    EXPECT_TRUE(existing);
    EXPECT_FALSE(first.name.empty());
    EXPECT_EQ(first.device, disk.Device());
    EXPECT_EQ(first.mount != 0, !keepsInodes) << first.name;
    const char* prefix = GetParam() == DiskImage::Type::btrfs ? "fsid:" : keepsInodes ? "uuid:" : "exfat:";
    EXPECT_EQ(first.name.compare(0, std::string(prefix).size(), prefix), 0) << first.name;

    // A path below it that is not there: its first folder on the way.
    CommitJournal::Volume below;
    ASSERT_TRUE(CommitJournal::VolumeOf(folder + "/not/there", &below, &existing));
    EXPECT_FALSE(existing);
    EXPECT_EQ(below.name, first.name);

    // Not mounted: what lies at its place is another file system.
    ASSERT_EQ(disk.Unmount(), "");
    CommitJournal::Volume away;
    ASSERT_TRUE(CommitJournal::VolumeOf(folder, &away, &existing));
    EXPECT_FALSE(existing);
    EXPECT_NE(away.name, first.name);

    // Back under another device number: the same name.
    ASSERT_EQ(disk.Mount(true), "");
    CommitJournal::Volume back;
    ASSERT_TRUE(CommitJournal::VolumeOf(folder, &back, &existing));
    EXPECT_TRUE(existing);
    EXPECT_NE(back.device, first.device);
    EXPECT_EQ(back.name, first.name);
    if (!keepsInodes) {
        EXPECT_NE(back.mount, 0u);
        EXPECT_NE(back.mount, first.mount);
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CommitVolume,
                         ::testing::Values(DiskImage::Type::ext4, DiskImage::Type::xfs, DiskImage::Type::btrfs,
                                           DiskImage::Type::fuse2fs, DiskImage::Type::exfat),
                         [](const ::testing::TestParamInfo<DiskImage::Type>& info) {
                             return std::string(DiskImage::Name(info.param));
                         });

} // namespace

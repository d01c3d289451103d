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

// exFAT through FUSE mounted again: one step of a journal (a new folder or
// file over an old one), its objects where a kill left them, is decided by
// the content recorded for its files and by kind and place for its folders.
// Where a new and an old folder cannot be told apart, it is neither.
TEST(CommitVolumeByContent, AfterARemountEachStepIsToldByContentOrPlace)
{
    Tarvolin::Test::TempFolder base{"tarvolin-volume-"};
    DiskImage disk(DiskImage::Type::exfat, base.Folder());
    const std::string why = disk.Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(disk.Make(), "");
    const std::string folder = disk.MountPoint() + "/Game";
    using Decision = CommitJournal::Decision;
    struct Case {
        const char* name;
        CommitJournal::Kind kind;
        CommitJournal::Phase phase;
        const char* working; // what lies there after the kill: "new", "old" or ""
        const char* final;
        const char* trash;
        Decision::Way way;
    };
    const auto commit = CommitJournal::Phase::commit;
    const auto undo = CommitJournal::Phase::undo;
    const auto forward = CommitJournal::Phase::forward;
    const auto file = CommitJournal::k_file;
    const auto dir = CommitJournal::k_folder;
    const Case cases[] = {
        {"file, before its rename", file, commit, "new", "old", "", Decision::forward},
        {"file, old parked", file, commit, "new", "", "old", Decision::forward},
        {"file, renamed", file, commit, "", "new", "old", Decision::forward},
        {"file, undone", file, undo, "new", "old", "", Decision::back},
        {"file, the new one gone", file, commit, "", "old", "", Decision::back},
        {"file, another at the final name", file, commit, "new", "other", "", Decision::neither},
        {"folder, before its rename", dir, commit, "new", "old", "", Decision::forward},
        {"folder, old parked", dir, commit, "new", "", "old", Decision::forward},
        {"folder, renamed", dir, commit, "", "new", "old", Decision::forward},
        {"folder, undone", dir, undo, "new", "old", "", Decision::back},
        {"folder, past the point of no return", dir, forward, "", "new", "", Decision::forward},
        {"folder, new or old cannot be told", dir, commit, "", "new", "", Decision::neither},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tarvolin::Test::RemoveTree(folder);
        std::filesystem::create_directories(folder);
        const std::string working = folder + "/a.temp", final = folder + "/a", trash = folder + "/a.Trash";
        auto make = [&](const std::string& path, const std::string& what) {
            if (c.kind == dir)
                std::filesystem::create_directories(path);
            else
                ASSERT_TRUE(Tarvolin::Test::WriteFile(path, what + " a\n"));
        };
        // The journal as the commit planned it: new at the working name,
        // old at the final name.
        make(working, "new");
        make(final, "old");
        CommitJournal::Plan plan;
        plan.phase = c.phase;
        plan.folder = folder + "/";
        ASSERT_TRUE(CommitJournal::VolumeOf(plan.folder, &plan.volume));
        ASSERT_NE(plan.volume.mount, 0u);
        CommitJournal::Step step;
        step.working = working;
        step.final = final;
        step.trash = trash;
        ASSERT_TRUE(CommitJournal::Probe(working, &step.fresh, &step.kind));
        ASSERT_TRUE(CommitJournal::Probe(final, &step.old, &step.oldKind));
        if (c.kind == file) {
            ASSERT_TRUE(CommitJournal::TakeContent(working, &step.fresh));
            ASSERT_TRUE(CommitJournal::TakeContent(final, &step.old));
        }
        plan.steps.push_back(step);
        CommitJournal::Plan read;
        ASSERT_TRUE(CommitJournal::Parse(CommitJournal::Format(plan), &read));
        // Then where the kill left them, and the disk mounted again.
        Tarvolin::Test::RemoveTree(working);
        Tarvolin::Test::RemoveTree(final);
        for (const auto& [path, what] : {std::pair{working, std::string(c.working)}, std::pair{final, std::string(c.final)},
                                         std::pair{trash, std::string(c.trash)}})
            if (!what.empty())
                make(path, what);
        ASSERT_EQ(disk.Unmount(), "");
        ASSERT_EQ(disk.Mount(true), "");
        EXPECT_EQ(CommitJournal::Rebase(read), CommitJournal::Presence::there);
        EXPECT_EQ(CommitJournal::Decide(read).way, c.way);
    }
}

// An install into a folder that did not exist yet takes the name of the file
// system above it. Deleted afterwards with the folder above it, the folder is
// gone once the install had made something in it; with nothing made in it,
// it was never there, and the rule goes on as ever.
TEST(CommitVolumeFolderGone, AFolderTheInstallMadeIsGoneWithTheFolderAboveIt)
{
    Tarvolin::Test::TempFolder folder{"tarvolin-volume-gone-"};
    const std::string above = folder.Path("Games");
    const std::string install = above + "/Quest";
    std::filesystem::create_directories(above);
    CommitJournal::Plan plan;
    plan.folder = install + "/";
    bool existing = true;
    if (!CommitJournal::VolumeOf(install, &plan.volume, &existing))
        GTEST_SKIP() << "the file system of " << above << " has no name that outlives a remount";
    EXPECT_FALSE(existing);
    plan.volume.atFolder = existing; // as the install records it
    std::filesystem::create_directories(install);
    CommitJournal::Plan made = plan;
    made.created.push_back({install, CommitJournal::k_folder, {}});
    made.created.push_back({install + "/Readme.txt.temp", CommitJournal::k_file, {}});
    // The folder made at its working name and renamed into place by the
    // commit, as the installer makes a folder that is not there.
    CommitJournal::Plan renamed = plan;
    renamed.created.push_back({install + ".temp", CommitJournal::k_folder, {}});
    CommitJournal::Step step;
    step.kind = CommitJournal::k_folder;
    step.working = install + ".temp";
    step.final = install;
    renamed.steps.push_back(step);
    CommitJournal::Plan notMade = plan;
    EXPECT_EQ(CommitJournal::Rebase(made), CommitJournal::Presence::there);
    std::filesystem::remove_all(above);
    EXPECT_EQ(CommitJournal::Rebase(made), CommitJournal::Presence::folderGone);
    EXPECT_EQ(CommitJournal::Rebase(renamed), CommitJournal::Presence::folderGone);
    EXPECT_EQ(CommitJournal::Rebase(notMade), CommitJournal::Presence::there);
}

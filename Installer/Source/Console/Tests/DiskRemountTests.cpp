// The console program with its install folder on a disk of the test's own
// (an image file with a real file system, TestSupport/DiskImage.h: ext4,
// xfs, btrfs, ext4 through fuse2fs, exFAT through exfat-fuse), killed in
// the middle of its commit: before its first rename, in the middle of the
// renames, after the last. Then the disk comes back at the same place under
// another device number, as a removable disk does that is attached again as
// another device, and the installer starts again (the person declines the
// licence). The start settles the install wholly old or wholly new (every
// file by sha256, the settings and the install log), leaves no journal and
// nothing over, and says what is true: never that the disk is not
// connected while it is. (exFAT through FUSE keeps no inode numbers from
// one mount to the next: there its files are told by the content the
// journal recorded.)
//
// And the staging: the run killed while it writes the new files, the disk
// not mounted at the next start. That start keeps the journal and says that
// the folder cannot be reached; the first start once the disk is back
// removes every working file.
//
// One line per case of the table of outcomes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Console/Tests/CrashRunFixture.h"
#include "Installer/Source/Engine/CommitJournal.h"
#include "TestSupport/DiskImage.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;
using CrashRun::Call;
using CrashRun::State;
using Tarvolin::Test::DiskImage;

namespace {

constexpr char k_notConnected[] = "not connected";

// The sample installed onto a disk image; the fixture's older install and
// whole install are made there.
class OnADisk : public CrashRun::Fixture {
protected:
    void SetUpOn(DiskImage::Type type)
    {
        m_disk = std::make_unique<DiskImage>(type, m_folder.Folder());
        const std::string why = m_disk->Unavailable();
        if (!why.empty())
            GTEST_SKIP() << DiskImage::Name(type) << ": " << why;
        const std::string made = m_disk->Make();
        ASSERT_EQ(made, "") << DiskImage::Name(type);
        m_destination = m_disk->MountPoint() + "/Games/Sample Quest";
        fs::create_directories(m_disk->MountPoint() + "/Games");
        // exFAT holds no link: the shortcut is the one thing not made.
        if (type == DiskImage::Type::exfat)
            m_installExit = 3;
        CrashRun::Fixture::SetUp();
    }
    void SetUp() override {}

    // The kill points: before the commit's first rename in the product,
    // before the middle one of the working files' renames, and before the
    // call after the last of them.
    struct KillPoint {
        const char* where;
        Call call;
    };
    std::vector<KillPoint> KillPoints() const
    {
        const std::vector<Call> calls = CommitCalls();
        size_t first = 0;
        const std::vector<size_t> renames = ProductRenames(calls, &first);
        if (renames.size() < 3 || renames.back() + 1 >= calls.size())
            return {};
        return {{"before the first rename", calls[first]},
                {"in the middle of the renames", calls[renames[renames.size() / 2]]},
                {"after the last rename", calls[renames.back() + 1]}};
    }

    std::unique_ptr<DiskImage> m_disk;
};

class DiskRemount : public OnADisk, public ::testing::WithParamInterface<DiskImage::Type> {
protected:
    void SetUp() override { SetUpOn(GetParam()); }
};

TEST_P(DiskRemount, KilledInTheCommitThenBackUnderAnotherDeviceNumber)
{
    const char* type = DiskImage::Name(GetParam());
    const std::vector<KillPoint> points = KillPoints();
    ASSERT_EQ(points.size(), 3u) << "the commit's calls";
    std::printf("| file system | killed | device number | after the next start | it said |\n");
    for (const KillPoint& point : points) {
        const std::string label = std::string(type) + ", killed " + point.where + " (before " + Name(point.call) + ")";
        if (!KillInstall(point.call, label))
            continue;
        const uint64_t before = m_disk->Device();
        ASSERT_EQ(m_disk->Unmount(), "") << label;
        ASSERT_EQ(m_disk->Mount(true), "") << label;
        ASSERT_NE(m_disk->Device(), before) << label;
        const std::string next = StartAgain({}, false);
        const State state = Look();
        const std::string problems = Problems(next, state);
        EXPECT_TRUE(problems.empty()) << label << ": " << Short(problems)
                                      << "\nIt said: " << Short(CrashRun::WhatItSaid(next));
        EXPECT_EQ(next.find(k_notConnected), std::string::npos)
            << label << ": said \"not connected\" while the disk is mounted\nIt said: "
            << Short(CrashRun::WhatItSaid(next));
        EXPECT_TRUE(Journals().empty()) << label;
        std::printf("| %s | %s | %llx -> %llx | %s | %s |\n", type, point.where,
                    static_cast<unsigned long long>(before), static_cast<unsigned long long>(m_disk->Device()),
                    state.Verdict().c_str(), Short(CrashRun::WhatItSaid(next)).c_str());
        std::fflush(stdout);
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DiskRemount,
                         ::testing::Values(DiskImage::Type::ext4, DiskImage::Type::xfs, DiskImage::Type::btrfs,
                                           DiskImage::Type::fuse2fs, DiskImage::Type::exfat),
                         [](const ::testing::TestParamInfo<DiskImage::Type>& info) {
                             return std::string(DiskImage::Name(info.param));
                         });

// The run killed while it writes the new files, the disk away at the next
// start, then back under another device number.
class StagingWithTheDiskAway : public OnADisk {
protected:
    void SetUp() override { SetUpOn(DiskImage::Type::ext4); }
};

TEST_F(StagingWithTheDiskAway, JournalKeptThenTheWorkingFilesGoOnceTheDiskIsBack)
{
    // The first call on the product's folder while the working files are
    // made (the shortcut's working link, made among them), and the write of
    // the journal's version that records what was made.
    std::vector<Call> points;
    for (const Call& call : m_wholeCalls) {
        if (call.kind == "sync" && call.what == Destination())
            break;
        if (points.empty() && call.what.compare(0, Destination().size(), Destination()) == 0)
            points.push_back(call);
        else if (points.size() == 1 && call.kind == "write" && call.what.find("/Tarvolin/") != std::string::npos)
            points.push_back(call);
    }
    ASSERT_EQ(points.size(), 2u) << "the staging's calls";
    std::printf("| killed | the disk away | the disk back |\n");
    for (const Call& point : points) {
        const std::string label = "killed in the staging (before " + Name(point) + ")";
        if (!KillInstall(point, label))
            continue;
        size_t temporaries = 0;
        for (const auto& [path, sum] : SampleTree::Snapshot(Destination()))
            temporaries += CrashRun::EndsWith(path, ".temp") && m_old.count(path) == 0;
        EXPECT_GT(temporaries, 0u) << label << ": the kill left no working file";

        // The disk away: its mount point empty, on the file system above.
        ASSERT_EQ(m_disk->Unmount(), "");
        const std::string away = StartAgain({}, false);
        EXPECT_FALSE(Journals().empty()) << label << ": the journal went while the disk was away\nIt said: "
                                         << Short(CrashRun::WhatItSaid(away));
        EXPECT_TRUE(CrashRun::WarnsAbout(away, Destination()))
            << label << ": no warning that names the folder\nIt said: " << Short(CrashRun::WhatItSaid(away));
        EXPECT_NE(away.find(k_notConnected), std::string::npos) << Short(CrashRun::WhatItSaid(away));
        EXPECT_EQ(away.find("has been undone"), std::string::npos) << Short(CrashRun::WhatItSaid(away));

        // Back, under another number: the working files go, the older
        // install stays as it was.
        ASSERT_EQ(m_disk->Mount(true), "");
        const std::string back = StartAgain({}, false);
        const State state = Look();
        const std::string problems = Problems(back, state);
        EXPECT_TRUE(problems.empty()) << label << ", the disk back: " << Short(problems)
                                      << "\nIt said: " << Short(CrashRun::WhatItSaid(back));
        EXPECT_EQ(state.Verdict(), "old") << state.Describe();
        std::printf("| %s | %s | %s, %s |\n", label.c_str(), Short(CrashRun::WhatItSaid(away)).c_str(),
                    state.Verdict().c_str(), Short(CrashRun::WhatItSaid(back)).c_str());
        std::fflush(stdout);
    }
}

// exFAT through FUSE: a journal of a commit cut short before its first
// rename (the new file at its working name, the old one at the final name),
// written as the installer writes it, with the identities of the two files
// on the mount they were made on and their content. At the next start on
// that same mount the journal is settled, and so it is once the disk was
// mounted again (another device number, inode numbers given out afresh): the
// files are told by their content. A journal of an older build, which
// recorded no content, is kept after such a remount: nothing is renamed or
// deleted, and the warning says why, naming the folder; never that the disk
// is not connected.
class ExfatJournal : public CrashRun::Fixture {
protected:
    void SetUp() override
    {
        m_disk = std::make_unique<DiskImage>(DiskImage::Type::exfat, m_folder.Folder());
        const std::string why = m_disk->Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(m_disk->Make(), "");
        for (const char* folder : {"home/.config", "state/Tarvolin", "tmp"})
            fs::create_directories(m_folder.Path(folder));
        m_destination = m_disk->MountPoint() + "/Game";
        fs::create_directories(Destination());
    }

    // The files and the journal as a kill before the first rename leaves
    // them; `content`: the files' content recorded, as this build does.
    void CutShort(bool content)
    {
        ASSERT_TRUE(Tarvolin::Test::WriteFile(Destination() + "/a.txt", "old a\n"));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(Destination() + "/a.txt.temp", "new a\n"));
        CommitJournal::Plan plan;
        plan.phase = CommitJournal::Phase::commit;
        plan.folder = Destination() + "/";
        ASSERT_TRUE(CommitJournal::VolumeOf(plan.folder, &plan.volume));
        ASSERT_NE(plan.volume.mount, 0u) << plan.volume.name;
        CommitJournal::Created created;
        created.path = Destination() + "/a.txt.temp";
        ASSERT_TRUE(CommitJournal::Probe(created.path, &created.id, &created.kind));
        plan.created.push_back(created);
        CommitJournal::Step step;
        step.working = created.path;
        step.final = Destination() + "/a.txt";
        step.trash = Destination() + "/a.txt.Trash";
        step.fresh = created.id;
        ASSERT_TRUE(CommitJournal::Probe(step.final, &step.old, &step.oldKind));
        if (content) {
            ASSERT_TRUE(CommitJournal::TakeContent(step.working, &step.fresh));
            ASSERT_TRUE(CommitJournal::TakeContent(step.final, &step.old));
        }
        plan.steps.push_back(step);
        // The parked old file goes once the new one is in place.
        CommitJournal::Removal parked;
        parked.path = step.trash;
        parked.id = step.old;
        parked.owners = {0};
        plan.removals.push_back(parked);
        ASSERT_TRUE(Tarvolin::Test::WriteFile(StateFolder() + "/Tarvolin/commit-00000000000e4fa7.journal",
                                              CommitJournal::Format(plan)));
        chmod((StateFolder() + "/Tarvolin/commit-00000000000e4fa7.journal").c_str(), 0600);
    }

    std::string Contents() const
    {
        std::string text;
        for (const auto& [path, sum] : SampleTree::Snapshot(Destination()))
            text += path + "=" + Tarvolin::Test::ReadFile(Destination() + "/" + path);
        return text;
    }

    std::unique_ptr<DiskImage> m_disk;
};

TEST_F(ExfatJournal, SettledOnItsMountAndMountedAgainKeptWithoutContent)
{
    struct Case {
        const char* label;
        bool remounted;
        bool content;
    };
    for (const Case& c : {Case{"the same mount", false, true}, Case{"mounted again", true, true},
                          Case{"the same mount, no content (an older build)", false, false},
                          Case{"mounted again, no content (an older build)", true, false}}) {
        const std::string label = c.label;
        Tarvolin::Test::RemoveTree(Destination());
        fs::create_directories(Destination());
        ClearJournals();
        fs::create_directories(StateFolder() + "/Tarvolin");
        CutShort(c.content);
        if (HasFatalFailure())
            return;
        const std::string before = Contents();
        if (c.remounted) {
            const uint64_t device = m_disk->Device();
            ASSERT_EQ(m_disk->Unmount(), "");
            ASSERT_EQ(m_disk->Mount(true), "");
            ASSERT_NE(m_disk->Device(), device);
        }
        const std::string said = StartAgain({}, false);
        EXPECT_EQ(said.find(k_notConnected), std::string::npos) << label << ": " << Short(CrashRun::WhatItSaid(said));
        const std::string after = Contents();
        if (c.content || !c.remounted) {
            EXPECT_TRUE(Journals().empty()) << label << ": " << Short(CrashRun::WhatItSaid(said));
            EXPECT_TRUE(after == "a.txt=old a\n" || after == "a.txt=new a\n") << label << ": " << after;
            EXPECT_EQ(said.find("could not be set right"), std::string::npos)
                << label << ": " << Short(CrashRun::WhatItSaid(said));
        } else {
            EXPECT_EQ(after, before) << label << ": " << Short(CrashRun::WhatItSaid(said));
            EXPECT_FALSE(Journals().empty()) << label;
            EXPECT_TRUE(CrashRun::WarnsAbout(said, Destination())) << label << ": " << Short(CrashRun::WhatItSaid(said));
            EXPECT_NE(said.find("was mounted again"), std::string::npos) << label << ": "
                                                                        << Short(CrashRun::WhatItSaid(said));
        }
        std::printf("| exFAT, %s | %s | %s |\n", label.c_str(), Short(CrashRun::WhatItSaid(said)).c_str(), after.c_str());
    }
}

} // namespace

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
// connected while it is.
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
        if (type == DiskImage::Type::exfat) {
            // A plain install first: exFAT offers neither a no-replace
            // rename nor a hard link.
            const CrashRun::ProgramResult probe = Run({"--destination=" + m_disk->MountPoint() + "/probe"});
            if (probe.exitCode != 0)
                GTEST_SKIP() << "the install onto exFAT fails (exit " << probe.exitCode
                             << "): it needs the plain rename, after the check that the name is free, where neither "
                                "a no-replace rename nor a link exists\n"
                             << CrashRun::Tail(probe.output);
            Tarvolin::Test::RemoveTree(m_disk->MountPoint() + "/probe");
            ClearJournals();
        }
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
        std::vector<size_t> renames;
        size_t first = calls.size();
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& call = calls[i];
            const bool inProduct = call.what.compare(0, Destination().size(), Destination()) == 0;
            if (call.kind == "rename" && inProduct && first == calls.size())
                first = i;
            if (call.kind == "rename" && inProduct && call.what.find(".temp -> ") != std::string::npos)
                renames.push_back(i);
        }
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

// The run killed while it writes the new files (before the write of a
// working file's data halfway through the staging), the disk away at the
// next start, then back under another device number.
class StagingWithTheDiskAway : public OnADisk {
protected:
    void SetUp() override { SetUpOn(DiskImage::Type::ext4); }
};

TEST_F(StagingWithTheDiskAway, JournalKeptThenTheWorkingFilesGoOnceTheDiskIsBack)
{
    // The working files made before the commit begins: a kill before one
    // of them is made, halfway.
    std::vector<Call> made;
    for (const Call& call : m_wholeCalls) {
        if (call.kind == "sync" && call.what == Destination())
            break;
        if (call.kind == "open" && CrashRun::EndsWith(call.what, ".temp") &&
            call.what.compare(0, Destination().size(), Destination()) == 0)
            made.push_back(call);
    }
    if (made.size() < 2) {
        // The shim's log names the calls otherwise: any call on a working
        // file before the commit.
        for (const Call& call : m_wholeCalls) {
            if (call.kind == "sync" && call.what == Destination())
                break;
            if (call.what.find(".temp") != std::string::npos &&
                call.what.compare(0, Destination().size(), Destination()) == 0)
                made.push_back(call);
        }
    }
    ASSERT_GE(made.size(), 2u) << "the staging's calls";
    const Call& point = made[made.size() / 2];
    const std::string label = "killed in the staging (before " + Name(point) + ")";
    ASSERT_TRUE(KillInstall(point, label));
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

    // Back, under another number: the working files go, the older install
    // stays as it was.
    ASSERT_EQ(m_disk->Mount(true), "");
    const std::string back = StartAgain({}, false);
    const State state = Look();
    const std::string problems = Problems(back, state);
    EXPECT_TRUE(problems.empty()) << label << ", the disk back: " << Short(problems)
                                  << "\nIt said: " << Short(CrashRun::WhatItSaid(back));
    EXPECT_EQ(state.Verdict(), "old") << state.Describe();
    std::printf("| %s | disk away: %s | disk back: %s, %s |\n", label.c_str(), Short(CrashRun::WhatItSaid(away)).c_str(),
                state.Verdict().c_str(), Short(CrashRun::WhatItSaid(back)).c_str());
}

} // namespace

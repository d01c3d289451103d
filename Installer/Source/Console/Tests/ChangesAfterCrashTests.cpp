// The console program killed at representative points of an install's
// commit (before its first rename, in the middle of the renames, after the
// last rename, and during the clean-up, just before the journal goes), then
// one change between the crash and the next start, as the person, the
// system or the game makes it:
//   - the install folder not reachable (a disk not mounted: an empty folder
//     at its place), then back;
//   - the leftover "*.temp" files deleted by hand;
//   - a committed file rewritten in place by the game, longer, and of the
//     same length;
//   - that file's name taken by another file (the game writes a new one and
//     renames it over);
//   - the state folder full (every write there fails with ENOSPC), then room
//     again;
// and, with the install folder on a disk of the test's own (an ext4 image,
// TestSupport/DiskImage.h):
//   - the disk unmounted (its mount point left empty, on the file system
//     above), then back under another device number: the start between
//     keeps the journal and says the disk is not connected;
//   - the install folder deleted, or moved elsewhere on its disk, the disk
//     mounted all along: the next start says so once, naming the folder, and
//     settles the journal (nothing is left to set right); a third start says
//     nothing.
// Then the next start (the person declines the licence), and a third start
// once the change that can be undone is undone. Each start never loses
// anything (every content of the older install, the new one and the game
// is somewhere), never leaves a silent mix (wholly old or wholly new, the
// game's file as the game left it, or the journal kept with a warning that
// names the product's paths), and never says what is not true. Once the
// folder and the room are back, the third start ends wholly old or wholly
// new with no journal. One line per case of the table of outcomes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Console/Tests/CrashRunFixture.h"
#include "TestSupport/DiskImage.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;
using CrashRun::Call;
using CrashRun::k_installLog;
using CrashRun::k_shortcut;
using CrashRun::State;

namespace {

enum class Change {
    k_unreachable,
    k_temporaryDeleted,
    k_rewrittenLonger,
    k_rewrittenSameLength,
    k_nameRetaken,
    k_stateFull,
    k_diskUnmounted,
    k_folderDeleted,
    k_folderMoved
};

// The changes made to a disk of the test's own.
bool OnADisk(Change change)
{
    return change == Change::k_diskUnmounted || change == Change::k_folderDeleted || change == Change::k_folderMoved;
}

// The changes after which nothing is left to set right.
bool FolderGone(Change change)
{
    return change == Change::k_folderDeleted || change == Change::k_folderMoved;
}

const char* Describe(Change change)
{
    switch (change) {
    case Change::k_unreachable: return "the install folder not reachable, then back";
    case Change::k_temporaryDeleted: return "the *.temp files deleted by hand";
    case Change::k_rewrittenLonger: return "a committed file rewritten by the game, longer";
    case Change::k_rewrittenSameLength: return "a committed file rewritten by the game, same length";
    case Change::k_nameRetaken: return "its name taken by another file";
    case Change::k_stateFull: return "the state folder full, then room again";
    case Change::k_diskUnmounted: return "the disk unmounted, then back under another device number";
    case Change::k_folderDeleted: return "the install folder deleted, its disk there";
    case Change::k_folderMoved: return "the install folder moved elsewhere on its disk";
    }
    return "?";
}

void PrintTo(Change change, std::ostream* out)
{
    *out << Describe(change);
}

class ChangesAfterTheCrash : public CrashRun::Fixture, public ::testing::WithParamInterface<Change> {
protected:
    void SetUp() override
    {
        if (OnADisk(GetParam())) {
            m_disk = std::make_unique<Tarvolin::Test::DiskImage>(Tarvolin::Test::DiskImage::Type::ext4, m_folder.Folder());
            const std::string why = m_disk->Unavailable();
            if (!why.empty())
                GTEST_SKIP() << why;
            ASSERT_EQ(m_disk->Make(), "");
            m_destination = m_disk->MountPoint() + "/Games/Sample Quest";
            fs::create_directories(m_disk->MountPoint() + "/Games");
        }
        CrashRun::Fixture::SetUp();
    }

    struct KillPoint {
        const char* where;
        Call call;
        bool gameFileCommitted; // the game's file is renamed into place before it
    };

    // Before the first rename, in the middle of the renames of the working
    // files, after the last of them, and before the journal's removal.
    std::vector<KillPoint> KillPoints(const std::vector<Call>& calls, std::string* gameFile)
    {
        std::vector<size_t> renames; // a working file to its final name
        size_t first = calls.size(), journal = calls.size();
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& call = calls[i];
            const bool inProduct = call.what.compare(0, Destination().size(), Destination()) == 0;
            if (call.kind == "rename" && inProduct && first == calls.size())
                first = i;
            if (call.kind == "rename" && inProduct && call.what.find(".temp -> ") != std::string::npos)
                renames.push_back(i);
            if (call.kind == "unlink" && CrashRun::EndsWith(call.what, ".journal") && journal == calls.size())
                journal = i;
        }
        EXPECT_GE(renames.size(), 4u);
        EXPECT_LT(journal, calls.size());
        if (renames.size() < 4 || journal == calls.size() || renames.back() + 1 >= calls.size())
            return {};
        // The game's file: the first data file the commit renames into place.
        size_t committed = calls.size();
        for (size_t i : renames) {
            const std::string& what = calls[i].what;
            const std::string final = what.substr(what.find(" -> ") + 4);
            const std::string name = fs::path(final).lexically_relative(Destination()).string();
            if (name != "Uninstall.xml" && name != k_installLog && name != k_shortcut) {
                *gameFile = name;
                committed = i;
                break;
            }
        }
        const size_t middle = renames[renames.size() / 2];
        const size_t after = renames.back() + 1;
        return {{"before the first rename", calls[first], committed < first},
                {"in the middle of the renames", calls[middle], committed < middle},
                {"after the last rename", calls[after], committed < after},
                {"during the clean-up", calls[journal], committed < journal}};
    }

    std::string Away() const { return Destination() + " (away)"; }
    std::string MovedTo() const { return Destination() + " (moved)"; }

    // Makes the change; the files it wrote, by sha256, in `changed`.
    void Make(Change change, const std::string& gameFile, std::map<std::string, std::string>* changed)
    {
        const std::string game = Destination() + "/" + gameFile;
        std::string content;
        switch (change) {
        case Change::k_unreachable:
            // A disk not mounted: its mount point stays, empty.
            fs::rename(Destination(), Away());
            fs::create_directory(Destination());
            return;
        case Change::k_temporaryDeleted:
            for (const auto& [path, sum] : SampleTree::Snapshot(Destination()))
                if (CrashRun::EndsWith(path, ".temp") && m_old.count(path) == 0)
                    Tarvolin::Test::RemoveTree(Destination() + "/" + path);
            return;
        case Change::k_rewrittenLonger:
        case Change::k_rewrittenSameLength:
            // In place: the same file, other bytes.
            ASSERT_TRUE(Tarvolin::Test::ReadFile(game, &content)) << game;
            if (change == Change::k_rewrittenLonger)
                content += "saved by the game\n";
            else
                for (char& byte : content)
                    byte = static_cast<char>(byte ^ 0x5a);
            {
                std::ofstream out(game, std::ios::binary | std::ios::trunc);
                out << content;
                ASSERT_TRUE(out.good()) << game;
            }
            (*changed)[gameFile] = "f:" + SampleTree::Sha256(game);
            return;
        case Change::k_nameRetaken:
            ASSERT_TRUE(Tarvolin::Test::WriteFile(game + ".game", "the game's own file\n"));
            fs::rename(game + ".game", game);
            (*changed)[gameFile] = "f:" + SampleTree::Sha256(game);
            return;
        case Change::k_stateFull: return; // the next start's shim
        case Change::k_diskUnmounted: ASSERT_EQ(m_disk->Unmount(), ""); return;
        case Change::k_folderDeleted: Tarvolin::Test::RemoveTree(Destination()); return;
        case Change::k_folderMoved: fs::rename(Destination(), MovedTo()); return;
        }
    }

    // Undoes what can be undone of the change before the third start.
    void Undo(Change change)
    {
        if (change == Change::k_unreachable) {
            fs::remove(Destination());
            fs::rename(Away(), Destination());
        }
        if (change == Change::k_diskUnmounted) {
            ASSERT_EQ(m_disk->Mount(true), "");
        }
    }

    std::unique_ptr<Tarvolin::Test::DiskImage> m_disk;
};

TEST_P(ChangesAfterTheCrash, NeverALossNeverASilentMixTheMessageTrue)
{
    const Change change = GetParam();
    std::string gameFile;
    const std::vector<KillPoint> points = KillPoints(CommitCalls(), &gameFile);
    ASSERT_EQ(points.size(), 4u);
    ASSERT_FALSE(gameFile.empty());
    std::printf("| change | killed | after the next start | it said | after a third start | it said |\n");
    for (const KillPoint& point : points) {
        const std::string label = std::string(Describe(change)) + ", killed " + point.where + " (before " +
                                  Name(point.call) + ")";
        const bool rewrite = change == Change::k_rewrittenLonger || change == Change::k_rewrittenSameLength;
        if (rewrite && !point.gameFileCommitted) {
            // Nothing is committed yet: what lies at the name is the older
            // install's file, which the install replaces.
            std::printf("| %s | %s | nothing committed yet | | | |\n", Describe(change), point.where);
            continue;
        }
        if (!KillInstall(point.call, label))
            continue;
        std::map<std::string, std::string> changed;
        Make(change, gameFile, &changed);
        if (HasFatalFailure())
            return;
        std::vector<std::string> shim;
        if (change == Change::k_stateFull)
            shim = {"TARVOLIN_FAULT_PATHS=" + StateFolder(), "TARVOLIN_FAULT_FAIL=write:1+:ENOSPC"};
        const std::string next = StartAgain(shim, false);
        std::string nextOutcome;
        if (FolderGone(change)) {
            // Nothing is left to set right: said once, naming the folder,
            // and the journal goes.
            EXPECT_TRUE(Journals().empty()) << label << ": the journal stays\nIt said: "
                                            << Short(CrashRun::WhatItSaid(next));
            EXPECT_NE(next.find(Destination() + "/ is no longer on its disk (it was deleted or moved)"),
                      std::string::npos)
                << label << "\nIt said: " << Short(CrashRun::WhatItSaid(next));
            for (const char* untrue : {"has been completed", "has been undone", "not connected", "could not be set right"})
                EXPECT_EQ(next.find(untrue), std::string::npos) << label << ": " << Short(CrashRun::WhatItSaid(next));
            nextOutcome = Journals().empty() ? "journal gone" : "journal kept";
        } else if (change == Change::k_unreachable || change == Change::k_diskUnmounted) {
            // Nothing can be decided: the journal stays, the person is told,
            // and the folder that is away is not touched.
            const bool kept = !Journals().empty();
            EXPECT_TRUE(kept) << label << ": the journal went while the folder was away\nIt said: "
                              << Short(CrashRun::WhatItSaid(next));
            EXPECT_TRUE(CrashRun::WarnsAbout(next, Destination()))
                << label << ": no warning that names the folder\nIt said: " << Short(CrashRun::WhatItSaid(next));
            EXPECT_EQ(next.find("has been completed"), std::string::npos) << label << ": " << Short(CrashRun::WhatItSaid(next));
            EXPECT_EQ(next.find("has been undone"), std::string::npos) << label << ": " << Short(CrashRun::WhatItSaid(next));
            if (change == Change::k_diskUnmounted) {
                EXPECT_NE(next.find("the disk or the network share that holds it is not connected"), std::string::npos)
                    << label << ": " << Short(CrashRun::WhatItSaid(next));
            }
            nextOutcome = kept ? "journal kept" : "journal gone";
        } else {
            const State state = Look(changed);
            const std::string problems = Problems(next, state, true);
            EXPECT_TRUE(problems.empty()) << label << ", the next start: " << Short(problems)
                                          << "\nIt said: " << Short(CrashRun::WhatItSaid(next));
            nextOutcome = state.Verdict() + (state.lost.empty() ? "" : ", lost") + (problems.empty() ? "" : " (wrong)");
        }
        Undo(change);
        if (HasFatalFailure())
            return;
        const std::string third = StartAgain({}, false);
        if (FolderGone(change)) {
            // Nothing more is said, and nothing is left.
            EXPECT_EQ(CrashRun::WhatItSaid(third), "") << label;
            EXPECT_TRUE(Journals().empty()) << label;
            std::printf("| %s | %s | %s | %s | %s | %s |\n", Describe(change), point.where, nextOutcome.c_str(),
                        Short(CrashRun::WhatItSaid(next)).c_str(), Journals().empty() ? "journal gone" : "journal kept",
                        Short(CrashRun::WhatItSaid(third)).c_str());
            std::fflush(stdout);
            Tarvolin::Test::RemoveTree(MovedTo());
            continue;
        }
        const State state = Look(changed);
        // A change that cannot be undone may keep the journal, with a
        // warning at every start.
        const bool settles =
            change == Change::k_unreachable || change == Change::k_stateFull || change == Change::k_diskUnmounted;
        const std::string problems = Problems(third, state, !settles);
        EXPECT_TRUE(problems.empty()) << label << ", a third start: " << Short(problems)
                                      << "\nIt said: " << Short(CrashRun::WhatItSaid(third));
        std::printf("| %s | %s | %s | %s | %s | %s |\n", Describe(change), point.where, nextOutcome.c_str(),
                    Short(CrashRun::WhatItSaid(next)).c_str(),
                    (state.Verdict() + (state.lost.empty() ? "" : ", lost") + (problems.empty() ? "" : " (wrong)")).c_str(),
                    Short(CrashRun::WhatItSaid(third)).c_str());
        std::fflush(stdout);
        Tarvolin::Test::RemoveTree(Away());
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangesAfterTheCrash,
                         ::testing::Values(Change::k_unreachable, Change::k_temporaryDeleted, Change::k_rewrittenLonger,
                                           Change::k_rewrittenSameLength, Change::k_nameRetaken, Change::k_stateFull,
                                           Change::k_diskUnmounted, Change::k_folderDeleted, Change::k_folderMoved),
                         [](const ::testing::TestParamInfo<Change>& info) {
                             switch (info.param) {
                             case Change::k_unreachable: return std::string("FolderUnreachableThenBack");
                             case Change::k_temporaryDeleted: return std::string("TemporaryFilesDeletedByHand");
                             case Change::k_rewrittenLonger: return std::string("CommittedFileRewrittenLonger");
                             case Change::k_rewrittenSameLength: return std::string("CommittedFileRewrittenSameLength");
                             case Change::k_nameRetaken: return std::string("FinalNameRetaken");
                             case Change::k_stateFull: return std::string("StateFolderFull");
                             case Change::k_diskUnmounted: return std::string("DiskUnmountedThenBackAsAnotherDevice");
                             case Change::k_folderDeleted: return std::string("FolderDeletedItsDiskThere");
                             case Change::k_folderMoved: return std::string("FolderMovedOnItsDisk");
                             }
                             return std::string("Unknown");
                         });

} // namespace

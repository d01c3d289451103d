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
//   - the state folder not writable at the next start: the journal's open
//     for writing refused (EACCES, EROFS), and the state folder bound
//     read-only onto itself in a mount namespace of the start's own; then
//     writable again.
// and, with the install folder on a disk of the test's own (an ext4 image,
// TestSupport/DiskImage.h):
//   - the disk unmounted (its mount point left empty, on the file system
//     above), then back under another device number: the start between
//     keeps the journal and says the disk is not connected;
//   - the install folder deleted, or moved elsewhere on its disk, the disk
//     mounted all along: the next start says so once, naming the folder, and
//     settles the journal (nothing is left to set right); a third start says
//     nothing;
// Then the next start (the person declines the licence), and a third start
// once the change that can be undone is undone. Each start never loses
// anything (every content of the older install, the new one and the game
// is somewhere), never leaves a silent mix (wholly old or wholly new, the
// game's file as the game left it, or the journal kept with a warning that
// names the product's paths), and never says what is not true. Once the
// folder and the room are back, the third start ends wholly old or wholly
// new with no journal. One line per case of the table of outcomes.
//
// And a second install into the folder while a journal there could not be
// set right: it settles the journal first by the start-up's rule, or
// refuses with the start-up's message, and a successful install leaves no
// earlier journal and none of its working or parked objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Console/Tests/CrashRunFixture.h"
#include "TestSupport/DiskImage.h"
#include "Installer/Source/Console/Tests/MountNamespace.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;
using CrashRun::Call;
using CrashRun::k_installLog;
using CrashRun::k_shortcut;
using CrashRun::ProgramResult;
using CrashRun::State;
using CrashRun::Tail;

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
    k_folderMoved,
    k_journalOpenDenied,
    k_journalOpenReadOnly,
    k_stateReadOnlyMount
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
    case Change::k_journalOpenDenied: return "the journal's open for writing refused (EACCES), then allowed";
    case Change::k_journalOpenReadOnly: return "the journal's open for writing refused (EROFS), then allowed";
    case Change::k_stateReadOnlyMount: return "the state folder mounted read-only, then writable";
    }
    return "?";
}

void PrintTo(Change change, std::ostream* out)
{
    *out << Describe(change);
}

// The kill points of the commit, and the changes made after a kill.
class ChangesAfterACrash : public CrashRun::Fixture {
protected:
    // The fixture's set-up, with the install folder on a disk of the
    // test's own for the changes made to one.
    void SetUpFor(Change change)
    {
        if (OnADisk(change)) {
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
        size_t first = 0;
        const std::vector<size_t> renames = ProductRenames(calls, &first); // a working file to its final name
        size_t journal = calls.size();
        for (size_t i = 0; i < calls.size() && journal == calls.size(); ++i)
            if (calls[i].kind == "unlink" && CrashRun::EndsWith(calls[i].what, ".journal"))
                journal = i;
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
        case Change::k_stateFull:
        case Change::k_journalOpenDenied:
        case Change::k_journalOpenReadOnly:
        case Change::k_stateReadOnlyMount: return; // the next start's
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
    // A start after the crash (the person declines the licence) with the
    // state folder bound read-only onto itself in a mount namespace of its
    // own; its output. False when the mount cannot be made.
    bool StartWithStateReadOnly(std::string* output) const
    {
        const ProgramResult run = ConsoleTest::RunInMountNamespace(
            CrashRun::InstallerCommand(Folders(), s_sample.Tomes(), {}, false, {}),
            {{ConsoleTest::Mount::k_readOnly, StateFolder(), 0}}, "disagree\n");
        *output = run.output;
        if (run.exitCode == 120)
            return false;
        EXPECT_EQ(run.exitCode, 1) << Tail(run.output);
        return true;
    }
};

class ChangesAfterTheCrash : public ChangesAfterACrash, public ::testing::WithParamInterface<Change> {
protected:
    void SetUp() override { SetUpFor(GetParam()); }
};

TEST_P(ChangesAfterTheCrash, NeverALossNeverASilentMixTheMessageTrue)
{
    const Change change = GetParam();
    if (change == Change::k_stateReadOnlyMount && geteuid() != 0)
        GTEST_SKIP() << "a read-only bind mount in a mount namespace needs root";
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
        if (change == Change::k_journalOpenDenied || change == Change::k_journalOpenReadOnly)
            shim = {"TARVOLIN_FAULT_PATHS_OPEN=" + StateFolder() + "/Tarvolin",
                    std::string("TARVOLIN_FAULT_FAIL=open:1+:") +
                        (change == Change::k_journalOpenDenied ? "EACCES" : "EROFS")};
        const std::vector<std::string> journals = Journals();
        std::string next;
        if (change != Change::k_stateReadOnlyMount)
            next = StartAgain(shim, false);
        else if (!StartWithStateReadOnly(&next))
            GTEST_SKIP() << "the state folder could not be bound read-only: " << Tail(next);
        if (change == Change::k_journalOpenDenied || change == Change::k_journalOpenReadOnly ||
            change == Change::k_stateReadOnlyMount) {
            // Only a held lock means a live run: the journal that cannot be
            // taken is named, with the reason.
            EXPECT_EQ(Journals(), journals) << label;
            for (const std::string& journal : journals) {
                if (!CrashRun::EndsWith(journal, ".journal"))
                    continue;
                EXPECT_NE(next.find(StateFolder() + "/Tarvolin/" + journal), std::string::npos)
                    << label << ": the journal is not named\nIt said: " << Short(CrashRun::WhatItSaid(next));
            }
            EXPECT_NE(next.find(change == Change::k_journalOpenDenied ? "Permission denied" : "Read-only file system"),
                      std::string::npos)
                << label << ": the reason is not told\nIt said: " << Short(CrashRun::WhatItSaid(next));
        }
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
        const bool settles = change == Change::k_unreachable || change == Change::k_stateFull ||
                             change == Change::k_diskUnmounted || change == Change::k_journalOpenDenied ||
                             change == Change::k_journalOpenReadOnly || change == Change::k_stateReadOnlyMount;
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
                                           Change::k_diskUnmounted, Change::k_folderDeleted, Change::k_folderMoved,
                                           Change::k_journalOpenDenied, Change::k_journalOpenReadOnly,
                                           Change::k_stateReadOnlyMount),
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
                             case Change::k_journalOpenDenied: return std::string("JournalOpenDenied");
                             case Change::k_journalOpenReadOnly: return std::string("JournalOpenReadOnly");
                             case Change::k_stateReadOnlyMount: return std::string("StateFolderMountedReadOnly");
                             }
                             return std::string("Unknown");
                         });

} // namespace

namespace {

// A second install into the folder while a journal of it could not be set
// right. The start-up's rule gives two kinds: neither direction (a final
// name taken by another file after a kill in the middle of the renames),
// and a direction taken with something it could not remove (a parked old
// file whose every removal fails, after a kill in the clean-up). Either
// way the install settles the journal first by the same rule and, while it
// is left, refuses with what the start-up says of it, before it makes or
// writes anything in the folder. Once the cause is gone, the next install
// settles it first and installs: exit 0, no earlier journal, none of its
// working or parked objects, and a later start says nothing.
class SecondInstall : public ChangesAfterACrash {
protected:
    // The product's folder, every file by sha256, and the journals.
    std::string Everything() const
    {
        std::string text;
        for (const auto& [path, sum] : SampleTree::Snapshot(Destination()))
            text += path + " " + sum + "\n";
        for (const std::string& journal : JournalFiles())
            text += "journal " + journal + "\n";
        return text;
    }
    std::vector<std::string> JournalFiles() const
    {
        std::vector<std::string> journals;
        for (const std::string& name : Journals())
            if (CrashRun::EndsWith(name, ".journal"))
                journals.push_back(name);
        return journals;
    }

    // The install refused over the journal, with the start-up's message
    // (`said`) as its error. With `left` empty nothing of the folder
    // changed; else the start-up settled what it could, and the leftovers
    // are those named.
    void ExpectRefused(const std::string& said, const std::vector<std::string>& faults, const std::string& left = {})
    {
        const std::vector<std::string> journals = JournalFiles();
        ASSERT_EQ(journals.size(), 1u);
        const std::string before = Everything();
        const std::string log = SampleTree::Sha256(Destination() + "/" + k_installLog);
        const ProgramResult second = Install(faults);
        EXPECT_EQ(second.exitCode, 1) << Tail(second.output);
        EXPECT_NE(second.output.find("Error: The install into " + Destination() + "/ that was cut short " + said),
                  std::string::npos)
            << Tail(second.output);
        EXPECT_NE(second.output.find("The installation did not complete."), std::string::npos) << Tail(second.output);
        if (left.empty()) {
            EXPECT_EQ(Everything(), before) << "the refused install changed the folder";
        } else {
            EXPECT_EQ(Look().leftovers, left);
            EXPECT_EQ(SampleTree::Sha256(Destination() + "/" + k_installLog), log) << "the refused install wrote its log";
        }
        EXPECT_EQ(JournalFiles(), journals);
    }

    // The next install, once the cause is gone: the journal settled first,
    // then the install, with nothing left over; a later start is silent.
    void ExpectSettledAndInstalled()
    {
        const ProgramResult third = Install({});
        EXPECT_EQ(third.exitCode, 0) << Tail(third.output);
        const State state = Look();
        EXPECT_TRUE(state.Clean()) << state.Describe();
        std::string detail;
        EXPECT_EQ(Outcome(&detail), "new") << detail;
        const ProgramResult later = NextStart(false);
        EXPECT_EQ(CrashRun::WhatItSaid(later.output), "") << later.output;
    }
};

TEST_F(SecondInstall, OverAJournalWithNeitherDirectionRefusesThenSettlesFirst)
{
    std::string gameFile;
    const std::vector<KillPoint> points = KillPoints(CommitCalls(), &gameFile);
    ASSERT_EQ(points.size(), 4u);
    const KillPoint& middle = points[1];
    ASSERT_TRUE(middle.gameFileCommitted);
    ASSERT_TRUE(KillInstall(middle.call, "killed in the middle of the renames"));
    std::map<std::string, std::string> changed;
    Make(Change::k_nameRetaken, gameFile, &changed);
    ASSERT_FALSE(HasFatalFailure());
    ExpectRefused("could not be set right: " + Destination() + "/" + gameFile +
                      " holds something the install did not put there",
                  {});
    if (HasFatalFailure())
        return;
    // What the message advises: the file that is not the install's moved
    // away.
    fs::rename(Destination() + "/" + gameFile, m_folder.Path("moved away"));
    ExpectSettledAndInstalled();
}

TEST_F(SecondInstall, OverAJournalWithLeftoversRefusesThenSettlesFirst)
{
    // Killed before the first parked old file is removed.
    const std::vector<Call> calls = CommitCalls();
    const auto removal = std::find_if(calls.begin(), calls.end(), [&](const Call& call) {
        return call.kind == "unlink" && call.what.compare(0, Destination().size(), Destination()) == 0 &&
               CrashRun::EndsWith(call.what, ".Trash");
    });
    ASSERT_NE(removal, calls.end());
    ASSERT_TRUE(KillInstall(*removal, "killed before the first removal of a parked file"));
    // A parked old file of the commit that cannot be removed.
    std::string parked;
    for (const auto& [path, sum] : SampleTree::Snapshot(Destination()))
        if (CrashRun::EndsWith(path, ".Trash") && m_old.count(path) == 0 && parked.empty())
            parked = path;
    ASSERT_FALSE(parked.empty()) << "the kill left no parked file";
    const std::string path = Destination() + "/" + parked;
    ExpectRefused("has been completed, but " + path + " could not be removed",
                  {"TARVOLIN_FAULT_PATHS_UNLINK=" + path, "TARVOLIN_FAULT_FAIL=unlink:1+:EIO"}, " " + parked);
    if (HasFatalFailure())
        return;
    ExpectSettledAndInstalled();
}

} // namespace

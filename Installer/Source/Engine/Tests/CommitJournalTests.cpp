// The commit journal: its text (every field survives a round trip, anything
// that is not a whole journal is refused), the file in the state folder (a
// private file, locked by its owner, never removed under another's name),
// and the start-up's recovery (live journals left alone, the remains of a
// version cut short removed, and nothing touched that is not the very
// object the journal recorded).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Engine/CommitJournal.h"
#include "Installer/Source/Engine/Tests/ConflictTestSupport.h"
#include "System/Checksum.h"
#include "TestSupport/TestSupport.h"

using namespace ConflictTest;

namespace {

using CommitJournal::Plan;

// A body sealed with its last line, as Format seals it.
std::string Seal(const std::string& body)
{
    const size_t lines = static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
    char end[64];
    std::snprintf(end, sizeof end, "end %zu %08x\n", lines,
                  Tarvolin::Checksum::CRC32(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<uint32_t>(body.size()), 0));
    return body + end;
}

Plan Sample()
{
    Plan plan;
    plan.phase = CommitJournal::Phase::commit;
    plan.since = 1700000000000000000u;
    plan.folder = "\\games\\Sample Quest 100%\\";
    plan.volume.device = 2049;
    plan.volume.name = "mount:fuse.ext4 /images/disk 1.img";
    plan.volume.mount = 81;
    plan.volume.atFolder = false;
    plan.created.push_back({"\\games\\q\\Data.temp", CommitJournal::k_folder, {2049, 131, 0, 0, true, false, {}}});
    plan.created.push_back({"\\games\\q\\Data.temp\\line\nbreak.temp", CommitJournal::k_file, {}});
    CommitJournal::Step step;
    step.working = "\\games\\q\\Read Me.temp";
    step.final = "\\games\\q\\Read Me";
    step.trash = "\\games\\q\\Read Me.0badf00d.Trash";
    step.fresh = {2049, 133, 0, 1700000000123456789u, true, true, "0123456789abcdef0123456789abcdef01234567"};
    step.oldKind = CommitJournal::k_folder;
    step.old = {2049, 90, 0, 0, true, false, {}};
    step.optional = true;
    step.kept = true;
    step.placeholder = true;
    plan.steps.push_back(step);
    CommitJournal::Step folder;
    folder.working = "\\games\\q\\Data.temp";
    folder.final = "\\games\\q\\Data";
    folder.kind = CommitJournal::k_folder;
    folder.fresh = {2049, 131, 0, 0, true, false, {}};
    folder.skipped = true;
    plan.steps.push_back(folder);
    plan.removals.push_back({"\\games\\q\\Read Me.0badf00d.Trash", CommitJournal::k_folder, {2049, 90, 0, 0, true, false, {}}, {0, 1}});
    plan.removals.push_back({"\\games\\q\\caf\xc3\xa9.txt", CommitJournal::k_file, {7, 8, 9, 12, true, true, {}}, {}});
    return plan;
}

TEST(CommitJournalText, EveryFieldSurvivesAndAnythingElseIsRefused)
{
    const std::string text = CommitJournal::Format(Sample());
    Plan read;
    ASSERT_TRUE(CommitJournal::Parse(text, &read));
    EXPECT_EQ(CommitJournal::Format(read), text);
    ASSERT_EQ(read.steps.size(), 2u);
    EXPECT_EQ(read.created[1].path, "\\games\\q\\Data.temp\\line\nbreak.temp");
    EXPECT_FALSE(read.created[1].id.known);
    EXPECT_TRUE(read.steps[0].optional && read.steps[0].kept && !read.steps[0].skipped);
    EXPECT_TRUE(read.steps[0].placeholder);
    EXPECT_TRUE(read.steps[1].skipped && !read.steps[1].placeholder);
    EXPECT_EQ(read.steps[0].oldKind, CommitJournal::k_folder);
    EXPECT_EQ(read.steps[0].fresh.size, 0u);
    EXPECT_TRUE(read.steps[0].fresh.sized);
    EXPECT_FALSE(read.steps[0].old.sized);
    EXPECT_EQ(read.steps[0].fresh.born, 1700000000123456789u);
    EXPECT_EQ(read.removals[0].owners, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(read.removals[1].path, "\\games\\q\\caf\xc3\xa9.txt");
    EXPECT_EQ(read.folder, "\\games\\Sample Quest 100%\\");
    EXPECT_EQ(read.since, 1700000000000000000u);
    EXPECT_EQ(read.volume.device, 2049u);
    EXPECT_EQ(read.volume.name, "mount:fuse.ext4 /images/disk 1.img");
    EXPECT_EQ(read.volume.mount, 81u);
    EXPECT_FALSE(read.volume.atFolder);
    EXPECT_EQ(read.steps[0].fresh.content, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(read.steps[0].old.content, "");
    EXPECT_NE(text.find("\ncontent 0 n 0 0123456789abcdef0123456789abcdef01234567\n"), std::string::npos) << text;

    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"empty", ""},
        {"cut short", text.substr(0, text.size() / 2)},
        {"without its last line", text.substr(0, text.rfind("end "))},
        {"a byte changed", replaced("Data.temp", "Data.tmpx")},
        {"a line more", replaced("phase commit\n", "phase commit\nphase commit\n")},
        {"another format", replaced("TarvolinCommitJournal 2", "TarvolinCommitJournal 3")},
        {"a file system's name twice",
         [&] {
             const std::string twice = replaced("phase commit\n", "phase commit\nvolume 1 - uuid:00\n");
             return Seal(twice.substr(0, twice.rfind("end ")));
         }()},
        {"a content line for a step not there",
         [&] {
             const std::string other = replaced("content 0 n", "content 2 n");
             return Seal(other.substr(0, other.rfind("end ")));
         }()},
        {"a content that is no SHA-1",
         [&] {
             const std::string other = replaced("0123456789abcdef0123456789abcdef01234567", "0123");
             return Seal(other.substr(0, other.rfind("end ")));
         }()},
        {"a point of no return in a format that knows none",
         Seal(replaced("TarvolinCommitJournal 2\nphase commit\n", "TarvolinCommitJournal 1\nphase forward\n")
                  .substr(0, text.rfind("end ")))},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Plan plan;
        EXPECT_FALSE(CommitJournal::Parse(c.text, &plan));
    }
}

// A journal an older build wrote (version 1, without the time the working
// objects began to be made) is read as it was.
TEST(CommitJournalText, AJournalOfAnOlderBuildStillParses)
{
    Plan sample = Sample();
    sample.since = 0;
    std::string text = CommitJournal::Format(sample);
    text.replace(0, std::string("TarvolinCommitJournal 2").size(), "TarvolinCommitJournal 1");
    Plan read;
    ASSERT_TRUE(CommitJournal::Parse(Seal(text.substr(0, text.rfind("end "))), &read));
    EXPECT_EQ(read.phase, CommitJournal::Phase::commit);
    EXPECT_EQ(read.steps.size(), 2u);
    EXPECT_EQ(read.since, 0u);

    // Of a build before the install folder's file system was recorded: no
    // name, its objects matched by their device numbers.
    sample = Sample();
    sample.volume = CommitJournal::Volume();
    text = CommitJournal::Format(sample);
    ASSERT_EQ(text.find("volume "), std::string::npos);
    ASSERT_TRUE(CommitJournal::Parse(text, &read));
    EXPECT_TRUE(read.volume.name.empty());
}

// The fuzz targets' seeds are journals, so that they start from inside:
// whole ones for the text, bodies to seal for the others (after the bytes
// that say how the recovery's tree is made).
TEST(CommitJournalText, TheFuzzSeedsAreJournals)
{
    const std::string corpus = std::string(TARVOLIN_SOURCE_DIR) + "/Installer/Source/Engine/Tests/Fuzz/corpus/";
    const struct {
        const char* target;
        size_t skipped;
        bool sealed;
    } targets[] = {{"CommitJournalText", 0, true}, {"CommitJournalSealed", 0, false}, {"CommitJournalRecovery", 4, false}};
    for (const auto& target : targets) {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(corpus + target.target)) {
            const std::string text = Tarvolin::Test::ReadFile(entry.path().string()).substr(target.skipped);
            Plan plan;
            EXPECT_TRUE(CommitJournal::Parse(target.sealed ? text : Seal(text), &plan)) << entry.path();
            ++count;
        }
        EXPECT_GE(count, 3u) << target.target;
    }
}

class CommitJournalFile : public ConflictFixture {
protected:
    void PlayStartsBesideALiveRun();
};

TEST_F(CommitJournalFile, APrivateFileLockedByItsOwnerAndLeftWhenItIsNoLongerItsName)
{
    CommitJournal::File file;
    ASSERT_EQ(file.Write(Sample()), Result());
    const std::string path = file.GetPath();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Journals().size(), 1u);

    // A second open cannot take it while the owner lives; recovery leaves it.
    CommitJournal::File other;
    EXPECT_FALSE(other.Adopt(path));
    EXPECT_TRUE(Recover().empty());
    EXPECT_EQ(Journals().size(), 1u);

    // A new version replaces it whole; the owner keeps its lock.
    Plan next = Sample();
    next.phase = CommitJournal::Phase::undo;
    ASSERT_EQ(file.Write(next), Result());
    EXPECT_EQ(file.GetPath(), path);
    EXPECT_FALSE(other.Adopt(path));
    Plan read;
    file.Close();
    ASSERT_TRUE(other.Adopt(path));
    ASSERT_TRUE(other.Read(&read));
    EXPECT_EQ(read.phase, CommitJournal::Phase::undo);

    // Removed only while its name is still this file.
    other.Close();
    ASSERT_TRUE(other.Adopt(path));
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(path, "someone else's"));
    other.Remove();
    EXPECT_EQ(Tarvolin::Test::ReadFile(path), "someone else's");
}

// A version cut short while it was written goes without a word; a journal
// that cannot be read is reported once and set aside for a person; a file
// of another name is left alone.
TEST_F(CommitJournalFile, TheNextStartRemovesAVersionCutShortAndSetsABrokenJournalAside)
{
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_state.Path("commit-0123456789abcdef.journal.new"), "TarvolinCommit"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_state.Path("commit-00000000000000ff.journal"), "not a journal"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_state.Path("notes.txt"), "mine"));
    const ResultList results = Recover();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].GetSeverity(), Result::WARNING);
    EXPECT_NE(results[0].GetMessage().find("set aside as " + m_state.Path("commit-00000000000000ff.journal.broken")),
              std::string::npos)
        << results[0].GetMessage();
    std::vector<std::string> left = Journals();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"commit-00000000000000ff.journal.broken", "notes.txt"}));
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_state.Path("commit-00000000000000ff.journal.broken")), "not a journal");
    // Said once: the next start has nothing to say.
    EXPECT_TRUE(Recover().empty());
}

// A state folder that cannot be listed is said at the start, with why:
// nothing of the installs cut short could be looked at.
TEST_F(CommitJournalFile, AStateFolderThatCannotBeListedIsReported)
{
    const std::string notAFolder = m_state.Path("not a folder");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(notAFolder, "mine"));
    CommitJournal::SetFolder(notAFolder);
    const ResultList results = Recover();
    CommitJournal::SetFolder(m_state.Folder());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].GetSeverity(), Result::WARNING);
    EXPECT_NE(results[0].GetMessage().find(notAFolder + ", could not be read (Not a directory)"), std::string::npos)
        << results[0].GetMessage();
    EXPECT_EQ(Tarvolin::Test::ReadFile(notAFolder), "mine");
}

// Starts of other runs beside a live one, in the same state folder (a
// second program playing starts as fast as it can): the live run's journal,
// every version of it, is never taken (each is locked before it has a
// name), so every install and every undo of the live run ends as it would
// alone.
TEST_F(CommitJournalFile, StartsBesideALiveRunNeverTakeItsJournal)
{
    PlayStartsBesideALiveRun();
}

void CommitJournalFile::PlayStartsBesideALiveRun()
{
    Manager& manager = ::ConflictManager;
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    const pid_t starts = fork();
    if (starts == 0) {
        close(stop[1]);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        for (int i = 0; i < 1000000; ++i) {
            char byte;
            if (read(stop[0], &byte, 1) == 0)
                break; // the live run is done
            CommitJournal::RecoverInterruptedCommits(manager.RetryingOperations());
        }
        _exit(0);
    }
    ASSERT_GT(starts, 0);
    close(stop[0]);
    Tarvolin::Test::RemoveTree(Disk("Game"));
    MakeFile("Game/a.txt", "old a");
    const auto old = Snapshot(Disk("Game"));
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        manager.Reset();
        ASSERT_EQ(manager.AddFile(1, Key("Game/a.txt"), m_info, m_replace, false), Result());
        ASSERT_EQ(manager.AddFile(1, Key("Game/New/n.txt"), m_info, m_replace, false), Result());
        ResultList errors;
        ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
        WriteWorking(1, "Game/a.txt", "new a");
        WriteWorking(1, "Game/New/n.txt", "new n");
        if (run % 2 == 0) {
            // Cancelled: undone whole.
            manager.UncreateAllObjects(errors);
            EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
            EXPECT_EQ(Snapshot(Disk("Game")), old);
        } else {
            ASSERT_TRUE(manager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
            ASSERT_TRUE(manager.FinishCommit(errors)) << MergeAll(errors).GetMessage();
            EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
            EXPECT_EQ(Snapshot(Disk("Game")), (std::map<std::string, std::string>{
                                                  {"New", "<dir>"}, {"New/n.txt", "new n"}, {"a.txt", "new a"}}));
            Tarvolin::Test::RemoveTree(Disk("Game"));
            MakeFile("Game/a.txt", "old a");
        }
        EXPECT_TRUE(manager.GetJournalPath().empty());
    }
    close(stop[1]);
    int status = 0;
    while (waitpid(starts, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A journal of an install cut short before its commit (staged) whose
// working objects are partly gone and partly replaced by the user's own:
// only the recorded objects go.
TEST_F(CommitJournalFile, OnlyTheRecordedObjectsAreRemoved)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/keep.txt", "old keep");
    ASSERT_EQ(manager.AddFile(1, Key("Game/keep.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/New/a.txt"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/b.txt"), m_info, m_replace, false), Result());
    ResultList errors;
    ASSERT_TRUE(manager.CreateAllObjects(errors));
    WriteWorking(1, "Game/New/a.txt", "new a");
    // The user replaced one working file by a file of the same name.
    ASSERT_EQ(unlink(Disk("Game/b.txt.temp").c_str()), 0);
    MakeFile("Game/b.txt.temp", "the user's b");
    manager.ReleaseJournals(); // the run is cut short here

    const ResultList results = Recover();
    EXPECT_FALSE(ContainsFailure(results)) << MergeAll(results).GetMessage();
    EXPECT_EQ(Snapshot(Disk("Game")),
              (std::map<std::string, std::string>{{"b.txt.temp", "the user's b"}, {"keep.txt", "old keep"}}));
    EXPECT_TRUE(Journals().empty());
}

// A journal of the staging that never reached the disk whole (empty, or cut
// off in the middle; older builds wrote the staging's versions without a
// sync): nothing was committed, so the next start removes the working
// objects it names, only the very ones, and then the journal, without a
// word. Its whole new version beside it (the state folder on a file system
// of its own kept it) is the journal.
TEST_F(CommitJournalFile, AJournalCutOffBeforeItsCommitMeansThatNothingWasCommitted)
{
    Manager& manager = ::ConflictManager;
    const struct {
        const char* name;
        // From the journal's whole text: what the name holds, and the new
        // version beside it ("" for none).
        std::function<std::string(const std::string&)> named;
        std::function<std::string(const std::string&)> version;
        std::vector<std::string> left; // of the working files
        bool told;                     // the next start says what it did
    } rows[] = {
        {"empty", [](const std::string&) { return std::string(); }, [](const std::string&) { return std::string(); },
         {"a.txt.temp", "b.txt.temp", "c.txt.temp"}, false},
        {"cut off in its last line",
         [](const std::string& text) { return text.substr(0, text.rfind("created ") + 12); },
         [](const std::string&) { return std::string(); }, {"c.txt.temp"}, false},
        {"empty, its whole new version beside it", [](const std::string&) { return std::string(); },
         [](const std::string& text) { return text; }, {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        manager.ReleaseJournals();
        manager.Reset();
        Tarvolin::Test::RemoveTree(Disk("Game"));
        MakeFolder("Game");
        for (const char* file : {"Game/a.txt", "Game/b.txt", "Game/c.txt"})
            ASSERT_EQ(manager.AddFile(1, Key(file), m_info, m_replace, false), Result());
        ResultList errors;
        ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
        const std::string journal = manager.GetJournalPath();
        manager.ReleaseJournals(); // the run is cut short here
        const std::string whole = Tarvolin::Test::ReadFile(journal);
        ASSERT_TRUE(Tarvolin::Test::WriteFile(journal, row.named(whole)));
        if (!row.version(whole).empty()) {
            ASSERT_TRUE(Tarvolin::Test::WriteFile(journal + ".new", row.version(whole)));
        }

        const ResultList results = Recover();
        std::vector<std::string> left;
        for (const auto& [path, content] : Snapshot(Disk("Game")))
            left.push_back(path);
        EXPECT_EQ(left, row.left);
        EXPECT_TRUE(Journals().empty());
        EXPECT_EQ(results.size(), row.told ? 1u : 0u) << MergeAll(results).GetMessage();
        EXPECT_FALSE(ContainsFailure(results));
        // And nothing to say for ever after.
        EXPECT_TRUE(Recover().empty());
    }
}

// A writer may put a new file in place of its working file before the
// commit (as a shortcut's link, or a settings file written whole and renamed
// into place): the journal names the new one first, so that a run cut short
// at any instant leaves nothing the next start does not remove.
TEST_F(CommitJournalFile, AWorkingFileItsWriterReplacedGoesWithTheOthers)
{
    Manager& manager = ::ConflictManager;
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "cut short after the rename" : "cut short before the rename");
        manager.ReleaseJournals();
        manager.Reset();
        Tarvolin::Test::RemoveTree(Disk("Game"));
        MakeFolder("Game");
        ASSERT_EQ(manager.AddFile(1, Key("Game/a.txt"), m_info, m_replace, false), Result());
        ResultList errors;
        ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
        MakeFile("Game/a.txt.written", "written anew");
        ASSERT_EQ(manager.RecordReplacement(1, Key("Game/a.txt"), Key("Game/a.txt.written")), Result());
        // Cut short before the rename, the working file is the one the
        // journal named first; after it, the one it named since.
        if (renamed) {
            ASSERT_EQ(rename(Disk("Game/a.txt.written").c_str(), Disk("Game/a.txt.temp").c_str()), 0);
        } else {
            ASSERT_EQ(unlink(Disk("Game/a.txt.written").c_str()), 0);
        }
        manager.ReleaseJournals(); // the run is cut short here
        const ResultList results = Recover();
        EXPECT_FALSE(ContainsFailure(results)) << MergeAll(results).GetMessage();
        EXPECT_FALSE(Exists("Game/a.txt.temp"));
        EXPECT_TRUE(Journals().empty());
    }
}

// A shortcut's working object is its link, made whole by the creation step
// and recorded with its own identity: a run cut short before the commit
// leaves no link after the next start, one cut short after it the link at
// its name, and the commit itself renames it like any file. A link that
// cannot be made is left out: nothing (no empty file) takes its place.
TEST_F(CommitJournalFile, AShortcutIsMadeAsItsLinkAndRecoveredLikeAnyFile)
{
    Manager& manager = ::ConflictManager;
    const std::string target = Disk("Game/readme.txt");
    for (const bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "cut short after the commit" : "cut short before the commit");
        manager.ReleaseJournals();
        manager.Reset();
        Tarvolin::Test::RemoveTree(Disk("Game"));
        MakeFile("Game/readme.txt", "read me");
        MakeLink("Game/Read Me", Disk("Game/older.txt"));
        ASSERT_EQ(manager.AddFile(1, Key("Game/Read Me"), m_info, m_replace, false), Result());
        manager.MakeAsLink(1, Key("Game/Read Me"), target);
        ResultList errors;
        ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
        EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
        EXPECT_EQ(Snapshot(Disk("Game"))["Read Me.temp"], "<link:" + target + ">");
        EXPECT_TRUE(manager.WasFileCreated(1, Key("Game/Read Me")));
        // The journal holds the link's identity, not a file's to replace.
        Plan plan;
        ASSERT_TRUE(CommitJournal::Parse(Tarvolin::Test::ReadFile(manager.GetJournalPath()), &plan));
        CommitJournal::Identity link;
        ASSERT_TRUE(CommitJournal::Probe(Key("Game/Read Me.temp"), &link));
        ASSERT_EQ(plan.created.size(), 1u);
        EXPECT_TRUE(plan.created[0].id.known);
        EXPECT_EQ(plan.created[0].id.inode, link.inode);
        if (committed) {
            ASSERT_TRUE(manager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
            ASSERT_TRUE(CommitJournal::Parse(Tarvolin::Test::ReadFile(manager.GetJournalPath()), &plan));
            ASSERT_EQ(plan.steps.size(), 1u);
            EXPECT_FALSE(plan.steps[0].placeholder);
        }
        manager.ReleaseJournals(); // the run is cut short here
        const ResultList results = Recover();
        EXPECT_FALSE(ContainsFailure(results)) << MergeAll(results).GetMessage();
        EXPECT_EQ(Snapshot(Disk("Game")),
                  (std::map<std::string, std::string>{
                      {"Read Me", "<link:" + (committed ? target : Disk("Game/older.txt")) + ">"},
                      {"readme.txt", "read me"}}));
        EXPECT_TRUE(Journals().empty());
    }

    // No link can be made (no text for it): left out, the older shortcut
    // stays, and no empty file is committed in its place.
    manager.Reset();
    ASSERT_EQ(manager.AddFile(1, Key("Game/Read Me"), m_info, m_replace, false), Result());
    ASSERT_EQ(manager.AddFile(1, Key("Game/New Me"), m_info, m_replace, false), Result());
    manager.MakeAsLink(1, Key("Game/Read Me"), "");
    manager.MakeAsLink(1, Key("Game/New Me"), "");
    ResultList errors;
    ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
    EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    EXPECT_FALSE(manager.WasFileCreated(1, Key("Game/Read Me")));
    EXPECT_TRUE(manager.IsCreatedInPass(1, Key("Game/Read Me")));
    ASSERT_TRUE(manager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
    ASSERT_TRUE(manager.FinishCommit(errors)) << MergeAll(errors).GetMessage();
    EXPECT_EQ(Snapshot(Disk("Game")), (std::map<std::string, std::string>{
                                          {"Read Me", "<link:" + target + ">"}, {"readme.txt", "read me"}}));
    ConflictManager::Changes changes;
    manager.CollectChanges(changes);
    EXPECT_TRUE(changes.filesCreated.empty() && changes.filesReplaced.empty());
}

// A new version of a committed file that its writer makes after the commit
// (the install log's final save) has the commit's name for it: a run cut
// short before it took the file's name leaves nothing after the next start,
// which finds it by that name alone; a file named like it for another
// commit, and one that is no regular file, stay.
TEST_F(CommitJournalFile, ACopyOfACommittedFileCutShortGoesAtTheNextStart)
{
    Manager& manager = ::ConflictManager;
    MakeFile("victim.txt", "someone's");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link at the copy's name" : "the copy");
        manager.ReleaseJournals();
        manager.Reset();
        Tarvolin::Test::RemoveTree(Disk("Game"));
        ASSERT_EQ(manager.AddFile(1, Key("Game/log.html"), m_info, m_replace, false), Result());
        ResultList errors;
        ASSERT_TRUE(manager.CreateAllObjects(errors));
        WriteWorking(1, "Game/log.html", "staged log");
        EXPECT_EQ(manager.CopyNameFor(Disk("Game/log.html")), "") << "before the commit";
        ASSERT_TRUE(manager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
        const std::string copy = manager.CopyNameFor(Disk("Game/log.html"));
        const std::string journal = manager.GetJournalPath();
        const std::string id = journal.substr(journal.size() - 24, 16);
        EXPECT_EQ(copy, Disk("Game/log.html." + id + ".new"));
        if (link)
            MakeLink("Game/log.html." + id + ".new", Disk("victim.txt"));
        else
            ASSERT_TRUE(Tarvolin::Test::WriteFile(copy, "the final log, cut short"));
        MakeFile("Game/log.html.00000000deadbeef.new", "another run's");
        manager.ReleaseJournals(); // the run is cut short here
        const ResultList results = Recover();
        EXPECT_FALSE(ContainsFailure(results)) << MergeAll(results).GetMessage();
        std::map<std::string, std::string> expected = {{"log.html", "staged log"},
                                                       {"log.html.00000000deadbeef.new", "another run's"}};
        if (link)
            expected["log.html." + id + ".new"] = "<link:" + Disk("victim.txt") + ">";
        EXPECT_EQ(Snapshot(Disk("Game")), expected);
        EXPECT_EQ(Tarvolin::Test::ReadFile(Disk("victim.txt")), "someone's");
        EXPECT_TRUE(Journals().empty());
    }

    EXPECT_EQ(CommitJournal::CopyName("/state/commit-0123456789abcdef.journal", "\\g\\a"), "\\g\\a.0123456789abcdef.new");
    for (const char* notJournal : {"", "/state/commit-0123456789abcdeg.journal", "/state/commit-0123.journal",
                                   "/state/commit-0123456789abcdef.journal.new"})
        EXPECT_EQ(CommitJournal::CopyName(notJournal, "\\g\\a"), "") << notJournal;
}

// A journal of an older build, which made a shortcut's link after the
// commit over an empty placeholder the commit put in place, cut short
// between the two: the next start frees each name that still holds the
// commit's empty placeholder, and says so; a link made in time, a person's
// own file put in a placeholder's place (even an empty one) and an empty
// file the product installs stay.
TEST_F(CommitJournalFile, AnOlderBuildsPlaceholderTheLinkNeverReplacedGoesAtTheNextStart)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/Old Shortcut", "the older install's");
    const char* const shortcuts[] = {"Game/Read Me", "Game/Old Shortcut", "Game/Made", "Game/Mine", "Game/New/Exchanged",
                                     "Game/New/Freed"};
    for (const char* shortcut : shortcuts)
        ASSERT_EQ(manager.AddFile(1, Key(shortcut), m_info, m_replace, false), Result()) << shortcut;
    ASSERT_EQ(manager.AddFile(1, Key("Game/empty.cfg"), m_info, m_replace, false), Result());
    ResultList errors;
    ASSERT_TRUE(manager.CreateAllObjects(errors));
    ASSERT_TRUE(manager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
    // The journal as the older build wrote it: the shortcuts' steps marked.
    const std::string journal = manager.GetJournalPath();
    manager.ReleaseJournals(); // the run is cut short here
    Plan plan;
    ASSERT_TRUE(CommitJournal::Parse(Tarvolin::Test::ReadFile(journal), &plan));
    for (CommitJournal::Step& step : plan.steps)
        step.placeholder = step.final != Key("Game/empty.cfg") && step.final != Key("Game/New");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(journal, CommitJournal::Format(plan)));
    // One link was made; a person put a file of their own at another name.
    ASSERT_EQ(unlink(Disk("Game/Made").c_str()), 0);
    MakeLink("Game/Made", Disk("Game/empty.cfg"));
    MakeFile("Game/mine", "");
    ASSERT_EQ(rename(Disk("Game/mine").c_str(), Disk("Game/Mine").c_str()), 0);
    // In a new folder, one link took its placeholder's place in an exchange
    // (the placeholder is under the working link's name now).
    MakeLink("Game/New/Exchanged.0000abcd.link", Disk("Game/empty.cfg"));
    ASSERT_EQ(renameat2(AT_FDCWD, Disk("Game/New/Exchanged.0000abcd.link").c_str(), AT_FDCWD,
                        Disk("Game/New/Exchanged").c_str(), RENAME_EXCHANGE),
              0);

    const ResultList results = Recover();
    EXPECT_FALSE(ContainsFailure(results)) << MergeAll(results).GetMessage();
    EXPECT_EQ(Snapshot(Disk("Game")), (std::map<std::string, std::string>{
                                          {"Made", "<link:" + Disk("Game/empty.cfg") + ">"},
                                          {"Mine", ""},
                                          {"New", "<dir>"},
                                          {"New/Exchanged", "<link:" + Disk("Game/empty.cfg") + ">"},
                                          {"empty.cfg", ""},
                                      }));
    // One message: completed, and which shortcuts were not made.
    ASSERT_EQ(results.size(), 1u) << MergeAll(results).GetMessage();
    EXPECT_EQ(results[0].GetSeverity(), Result::WARNING);
    EXPECT_NE(results[0].GetMessage().find("has been completed. The shortcut "), std::string::npos)
        << results[0].GetMessage();
    for (const char* freed : {"Game/Read Me", "Game/Old Shortcut", "Game/New/Freed"})
        EXPECT_NE(results[0].GetMessage().find(Slash(freed)), std::string::npos) << freed << ": " << results[0].GetMessage();
    EXPECT_EQ(results[0].GetMessage().find("could not be set right"), std::string::npos);
    EXPECT_TRUE(Journals().empty());
}

} // namespace

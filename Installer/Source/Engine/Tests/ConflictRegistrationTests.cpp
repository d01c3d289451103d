// The conflict manager's records: the transition table of every
// registration call, working names, the handling of a folder's contents, the
// queries, paths in normal form, letter case on disk, links, and the
// read-only rule as an unprivileged user sees it.
#include <gtest/gtest.h>

#include <functional>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Tests/ConflictTestSupport.h"

using namespace ConflictTest;

namespace {

using S = Manager::ObjectState;

// Replaces "@" by the path and "#" by the file name.
std::string Fill(const std::string& text, const std::string& path, const std::string& name)
{
    // The text is read once, character by character, and what is put in is not read again, so a
    // "@" or "#" inside the path itself stays as it is. "<File#AlreadyExists>" with the name "x"
    // becomes "<FilexAlreadyExists>"; a text without marks comes back unchanged.
    std::string out;
    for (char c : text) {
        if (c == '@')
            out += path;
        else if (c == '#')
            out += name;
        else
            out += c;
    }
    return out;
}

// Prepare builds the starting state on the disk and through the manager's own calls, so a state is
// reached the way an install would reach it. The tests below register under scratch folders and
// read the outcome back with State, Object and WorkingName.
class ConflictRegistrationTest : public ConflictFixture {
protected:
    // Brings <base>/Game/x into the state in pass 1 (Game exists on disk).
    void Prepare(const std::string& base, uint32_t state)
    {
        // Three steps whose order matters: the disk first, then the registrations, then the check
        // that the wanted state was really reached. The caller chooses a fresh base for each use,
        // so nothing made here meets an earlier call's files.
        const std::string x = base + "/Game/x";
        MakeFolder(base + "/Game");
        // What pass 1 starts from. States 1, 3, 4 and 5 need an old file, 6, 8 and 9 an old
        // folder, and 0, 2 and 7 an empty place. This must be there before the first registration:
        // fileWillBeCreated and fileWillBeReplacedByFile come from the same AddFile below and
        // differ just by what it finds on the disk.
        switch (state) {
        case S::fileWillBeRemoved:
        case S::fileWillBeReplacedByFile:
        case S::fileWillBeReplacedByFolder:
        case S::fileIsHere:
            MakeFile(x, "old");
            break;
        case S::folderWillBeRemoved:
        case S::folderWillBeReplacedByFile:
        case S::folderIsHere:
            MakeFolder(x);
            break;
        default:
            break;
        }
        Manager& manager = ::ConflictManager;
        // The registrations that lead from the disk's state to the wanted one, all in pass 1. They
        // use m_info, so that a later call with m_second can be told from them by the address the
        // entry holds.
        switch (state) {
        case S::fileWillBeRemoved:
            EXPECT_TRUE(manager.DeleteFile(1, Key(x)).IsSuccess());
            break;
        case S::fileWillBeCreated:
        case S::fileWillBeReplacedByFile:
            EXPECT_TRUE(manager.AddFile(1, Key(x), m_info, m_replace, false).IsSuccess());
            break;
        // Two calls are needed: AddFolder on a file that stays is refused (row 5 of the table),
        // but after DeleteFile has moved the entry to fileWillBeRemoved it is accepted and gives
        // state 4.
        case S::fileWillBeReplacedByFolder:
            EXPECT_TRUE(manager.DeleteFile(1, Key(x)).IsSuccess());
            EXPECT_TRUE(manager.AddFolder(1, Key(x), m_info, m_overlay, false).IsSuccess());
            break;
        case S::folderWillBeRemoved:
            EXPECT_TRUE(manager.DeleteFolder(1, Key(x)).IsSuccess());
            break;
        case S::folderWillBeCreated:
            EXPECT_TRUE(manager.AddFolder(1, Key(x), m_info, m_overlay, false).IsSuccess());
            break;
        // The mirror case: AddFile on a folder that stays is refused (row 9), so the folder goes
        // from 9 to 6 by DeleteFolder and from there to 8 by AddFile.
        case S::folderWillBeReplacedByFile:
            EXPECT_TRUE(manager.DeleteFolder(1, Key(x)).IsSuccess());
            EXPECT_TRUE(manager.AddFile(1, Key(x), m_info, m_replace, false).IsSuccess());
            break;
        // nothingIsHere, fileIsHere and folderIsHere are states that no registration has touched.
        // The query alone brings the path into the records without marking it, so that State and
        // Object find an entry afterwards.
        default:
            EXPECT_EQ(manager.GetObjectTypeAfterPass(1, Key(x)), Manager::GetKindAfter(state));
            break;
        }
        // A failed ASSERT leaves this function but not its caller, which therefore has to ask
        // HasFatalFailure before it goes on.
        ASSERT_EQ(State(x, 1), static_cast<int>(state)) << x;
    }

    // For AddFolder on a folder that is already there: overlaying gives plain success, where
    // warning or replacing would add a message and spoil the expectation of row 9.
    ConflictResolution m_overlay{ConflictResolution::k_overlayFolders};
    // A second info object, compared by its address. An entry pointing here took the info of the
    // call under test; one pointing to m_info kept that of Prepare.
    UninstallInfo m_second{UninstallInfo::k_defer};
};

// --- the transition table ---------------------------------------------------------------------

enum Call { k_addFile, k_addFolder, k_deleteFile, k_deleteFolder, k_contents, k_callCount };

// What one call does to one starting state. In the table a refusal or a warning leaves the state
// at the number of its own row and the uninstall info as it was; takesInfo is true just where an
// untouched or removed entry is newly claimed by an Add call.
struct Cell {
    int state;           // the state after the call
    uint32_t severity;   // of the call's result
    const char* message; // "@" the path, "#" its file name; "" for none
    bool takesInfo;      // the entry's uninstall info becomes the caller's
};

// Must keep the order of the enum Call, which is also the order of the table's columns. The names
// appear in the failure trace; a call added to the enum without a name here would leave a null
// pointer at the end.
const char* const k_callNames[k_callCount] = {"AddFile", "AddFolder", "DeleteFile", "DeleteFolder",
                                              "contents under replace"};

constexpr uint32_t OK = Result::SUCCESS;
constexpr uint32_t W = Result::WARNING;
constexpr uint32_t E = Result::ERROR;

// DeleteFolder on a place where a file is or will be (rows 2, 3, 5 and 8). For the entry x, "@"
// becomes its path and "#" becomes "x", so the second part reads "<FilexAlreadyExists>".
const char* const E1 = "<ErrorDeletingFolder@> <File#AlreadyExists> (ConflictManager::DeleteFolder/file)";
// AddFile on a place where a folder is or will be (rows 4, 7 and 9). The test of optional
// registrations uses the same text with another path, hence the marks instead of a fixed name.
const char* const E2 = "<CouldntCreateFile@> <Folder#AlreadyExists> (ConflictManager::AddFile)";
// AddFolder on a file that is on the disk and that nothing has removed (row 5). The text names
// CreateFoldersForPath, the place where the refusal is met, not the call the test makes.
const char* const E3 = "<CouldntCreateFolder@> <File#AlreadyExists> (ConflictManager::CreateFoldersForPath)";
// AddFolder on a file that the same pass writes (rows 2, 3 and 8), as distinct from E3, where the
// file was there before and no registration put it there.
const char* const k_overlapping =
    "<CouldntCreateFolder@> <ContactTechSupport> (ConflictManager::CreateFoldersForPath/overlapping)";
// A warning: nothing is left at the path after the pass (rows 0 and 6), so the wish of the caller
// is already met. Compare k_fileIsFolder, which has the same wording but is an error.
const char* const k_fileMissing = "<RequiredFile@Missing> (ConflictManager::DeleteFile/missing)";
// An error: a folder is or will be at the path (rows 4, 7 and 9). Just the method's suffix tells
// this text from k_fileMissing, so the suffix must stay part of the comparison.
const char* const k_fileIsFolder = "<RequiredFile@Missing> (ConflictManager::DeleteFile/folder)";
// DeleteFile on a file the same pass writes (rows 2, 3 and 8). Within one pass the two have no
// order; in different passes both are accepted, as the test with two passes shows.
const char* const k_fileCreatedDeleted =
    "File \"@\" is being created and deleted in the same pass. <ContactTechSupport> (ConflictManager::DeleteFile)";
// A warning like k_fileMissing, for the states 0 and 1. A file that is already marked for removal
// counts as nothing there, so it draws this text and not E1.
const char* const k_folderMissing =
    "<RequiredFolder@Missing> <ContactTechSupport> (ConflictManager::DeleteFolder/missing)";
// DeleteFolder on a folder the same pass makes (rows 4 and 7).
const char* const k_folderCreatedDeleted = "Folder \"@\" is being created and deleted in the same pass. "
                                           "<ContactTechSupport> (ConflictManager::DeleteFolder)";
// For the last column, where the folder around the entry is deleted and not the entry itself. "@"
// is still the path of the entry that stands in the way (rows 2, 3 and 8).
const char* const k_contentsFile = "File \"@\" is being created and deleted in the same pass. <ContactTechSupport> "
                                   "(ConflictManager::ResolveConflictsAgainstFolderContents)";
// The same for an entry that becomes a folder in the pass (rows 4 and 7).
const char* const k_contentsFolder = "Folder \"@\" is being created and deleted in the same pass. "
                                     "<ContactTechSupport> (ConflictManager::ResolveConflictsAgainstFolderContents)";

// Rows: the state of the entry when the call arrives; columns: the calls.
const Cell k_table[S::k_stateCount][k_callCount] = {
    /* 0 nothingIsHere */
    {{2, OK, "", true}, {7, OK, "", true}, {0, W, k_fileMissing, false}, {0, W, k_folderMissing, false},
     {0, OK, "", false}},
    /* 1 fileWillBeRemoved */
    {{3, OK, "", true}, {4, OK, "", true}, {1, OK, "", false}, {1, W, k_folderMissing, false}, {1, OK, "", false}},
    /* 2 fileWillBeCreated */
    {{2, OK, "", false}, {2, E, k_overlapping, false}, {2, E, k_fileCreatedDeleted, false}, {2, E, E1, false},
     {2, E, k_contentsFile, false}},
    /* 3 fileWillBeReplacedByFile */
    {{3, OK, "", false}, {3, E, k_overlapping, false}, {3, E, k_fileCreatedDeleted, false}, {3, E, E1, false},
     {3, E, k_contentsFile, false}},
    /* 4 fileWillBeReplacedByFolder */
    {{4, E, E2, false}, {4, OK, "", false}, {4, E, k_fileIsFolder, false}, {4, E, k_folderCreatedDeleted, false},
     {4, E, k_contentsFolder, false}},
    /* 5 fileIsHere (the resolution is replace) */
    {{3, OK, "", true}, {5, E, E3, false}, {1, OK, "", false}, {5, E, E1, false}, {1, OK, "", false}},
    /* 6 folderWillBeRemoved */
    {{8, OK, "", true}, {9, OK, "", true}, {6, W, k_fileMissing, false}, {6, OK, "", false}, {6, OK, "", false}},
    /* 7 folderWillBeCreated */
    {{7, E, E2, false}, {7, OK, "", false}, {7, E, k_fileIsFolder, false}, {7, E, k_folderCreatedDeleted, false},
     {7, E, k_contentsFolder, false}},
    /* 8 folderWillBeReplacedByFile */
    {{8, OK, "", false}, {8, E, k_overlapping, false}, {8, E, k_fileCreatedDeleted, false}, {8, E, E1, false},
     {8, E, k_contentsFile, false}},
    /* 9 folderIsHere */
    {{9, E, E2, false}, {9, OK, "", false}, {9, E, k_fileIsFolder, false}, {6, OK, "", false}, {6, OK, "", false}},
};

// The states in which the pass writes something new: 2, 3, 4, 7 and 8. In these the entry has a
// working name of its own, "x.temp" for "x"; in the other five the working name equals the final
// one.
bool IsCreating(int state)
{
    return state == S::fileWillBeCreated || state == S::fileWillBeReplacedByFile ||
           state == S::fileWillBeReplacedByFolder || state == S::folderWillBeCreated ||
           state == S::folderWillBeReplacedByFile;
}

// Runs all fifty pairs of the table. Each starts from a reset manager and its own base folder,
// "s4c1" for state 4 and call 1, so neither records nor files of one pair reach another. For
// "s0c0" Prepare leaves x at nothingIsHere, AddFile moves it to state 2, the info becomes
// &m_second and the working name "x.temp".
TEST_F(ConflictRegistrationTest, EveryCallMovesEveryStateAsTheTableSays)
{
    Manager& manager = ::ConflictManager;
    for (uint32_t from = 0; from < S::k_stateCount; ++from) {
        for (int call = 0; call < k_callCount; ++call) {
            SCOPED_TRACE(testing::Message() << Manager::GetStateName(from) << " / " << k_callNames[call]);
            manager.Reset();
            const std::string base = "s" + std::to_string(from) + "c" + std::to_string(call);
            const std::string x = base + "/Game/x";
            Prepare(base, from);
            // An ASSERT that failed in Prepare has ended just Prepare. Going on would test the
            // call from a wrong state, or read an entry that does not exist.
            if (HasFatalFailure())
                return;
            // Read before the call, because the call may replace it. Where nothing has registered
            // the entry yet, this is whatever the manager gave it, so the expectation below does
            // not have to know that value.
            const UninstallInfo* infoBefore = Object(x)->pass[1].uninstallInfo;
            Result result;
            switch (call) {
            case k_addFile: result = manager.AddFile(1, Key(x), m_second, m_replace, false); break;
            case k_addFolder: result = manager.AddFolder(1, Key(x), m_second, m_overlay, false); break;
            case k_deleteFile: result = manager.DeleteFile(1, Key(x)); break;
            case k_deleteFolder: result = manager.DeleteFolder(1, Key(x)); break;
            // The fifth column acts on the parent: deleting Game has to deal with x as part of its
            // contents. The state, info and working name checked afterwards are still those of x.
            case k_contents: result = manager.DeleteFolder(1, Key(base + "/Game")); break;
            }
            const Cell& cell = k_table[from][call];
            EXPECT_EQ(State(x, 1), cell.state);
            EXPECT_EQ(result.GetSeverity(), cell.severity) << result.GetMessage();
            EXPECT_EQ(result.GetMessage(), Fill(cell.message, Slash(x), "x"));
            // A comparison of addresses: the entry must point to the very object the caller
            // passed, not to an equal one.
            EXPECT_EQ(Object(x)->pass[1].uninstallInfo, cell.takesInfo ? &m_second : infoBefore);
            EXPECT_EQ(WorkingName(x, 1), IsCreating(cell.state) ? "x.temp" : "x");
            if (call == k_contents) {
                // The folder is marked only when none of its contents refused.
                EXPECT_EQ(State(base + "/Game", 1), cell.severity == E ? S::folderIsHere : S::folderWillBeRemoved);
            }
        }
    }
}

// --- objects and working names --------------------------------------------------------------

TEST_F(ConflictRegistrationTest, TwoSpellingsAreOneObjectWithTheFirstSpelling)
{
    // Only Apps is on the disk. The second registration's "apps" can thus take its spelling from
    // there, while for Game and Data.KVR there is nothing to compare with but the first
    // registration.
    MakeFolder("Apps");
    Manager& manager = ::ConflictManager;
    EXPECT_TRUE(manager.AddFile(1, Disk("Apps/Game/Data.KVR"), m_info, m_replace, false).IsSuccess());
    EXPECT_TRUE(manager.AddFile(1, Key("apps\\GAME\\data.kvr"), m_info, m_replace, false).IsSuccess());
    const auto& objects = manager.GetObjects();
    // A third spelling, used by neither registration, still finds the entry: the map's own order
    // ignores letter case. The key it returns shows which spelling was kept.
    const auto found = objects.find(Key("APPS/game/DATA.kvr"));
    ASSERT_NE(found, objects.end());
    // Nothing is on disk as Game yet, so the first registration's spelling stays.
    EXPECT_EQ(found->first, Key("Apps\\Game\\Data.KVR"));
    EXPECT_EQ(found->second.pass[1].state, S::fileWillBeCreated);
    // Counts the entries whose key begins with the folder and a separator; rfind with position 0
    // is a test for a prefix. Had the two spellings become separate objects, this would be 4
    // instead of 2.
    size_t below = 0;
    for (const auto& item : objects)
        below += item.first.rfind(Key("Apps") + "\\", 0) == 0 ? 1 : 0;
    EXPECT_EQ(below, 2u); // Game and Data.KVR
}

TEST_F(ConflictRegistrationTest, MissingAncestorsAreCreatedAndExistingOnesStay)
{
    // Game is the last folder of the path that exists. Data and Maps are never named in a call of
    // their own; the single AddFile has to bring them in.
    MakeFolder("Game");
    EXPECT_TRUE(::ConflictManager.AddFile(1, Key("Game/Data/Maps/a.map"), m_info, m_replace, false).IsSuccess());
    EXPECT_EQ(State("Game", 1), S::folderIsHere);
    EXPECT_EQ(WorkingName("Game", 1), "Game");
    // Pass 0 is what the disk held, pass 1 what the install makes of it. The folders also carry
    // the file's uninstall info, by address, since they exist for its sake.
    for (const char* folder : {"Game/Data", "Game/Data/Maps"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(State(folder, 0), S::nothingIsHere);
        EXPECT_EQ(State(folder, 1), S::folderWillBeCreated);
        EXPECT_EQ(Object(folder)->pass[1].uninstallInfo, &m_info);
    }
    EXPECT_EQ(WorkingName("Game/Data", 1), "Data.temp");
    EXPECT_EQ(WorkingName("Game/Data/Maps", 1), "Maps.temp");
    EXPECT_EQ(WorkingName("Game/Data/Maps/a.map", 1), "a.map.temp");
    std::string working;
    ::ConflictManager.GetWorkingPathInPass(working, 1, Disk("Game/Data/Maps/a.map"));
    // The working path is put together from the working names of all the parts: the new folders
    // contribute "Data.temp" and "Maps.temp", while Game, which stays, keeps its own name. Using
    // the final names of the folders would point to a place that does not exist before the commit.
    EXPECT_EQ(working, Key("Game/Data.temp/Maps.temp/a.map.temp"));
}

TEST_F(ConflictRegistrationTest, AFileAddedInTwoPassesGetsTwoWorkingNames)
{
    Manager& manager = ::ConflictManager;
    MakeFolder("Game");
    EXPECT_TRUE(manager.AddFile(1, Key("Game/a.KVR"), m_info, m_replace, false).IsSuccess());
    EXPECT_TRUE(manager.AddFile(2, Key("Game/a.KVR"), m_info, m_replace, false).IsSuccess());
    // The first pass gets the plain suffix. That name is then taken, so the second pass gets eight
    // hexadecimal digits before it; both files can lie side by side until the commit.
    EXPECT_EQ(WorkingName("Game/a.KVR", 1), "a.KVR.temp");
    EXPECT_TRUE(std::regex_match(WorkingName("Game/a.KVR", 2), std::regex(R"(a\.KVR\.[0-9a-f]{8}\.temp)")))
        << WorkingName("Game/a.KVR", 2);
    EXPECT_EQ(State("Game/a.KVR", 2), S::fileWillBeReplacedByFile);

    // What pass 2 reads is what pass 1 wrote.
    std::string read, written;
    // GetWorkingPath answers where the content that a pass finds is lying, which for pass 2 is the
    // working file of pass 1. GetWorkingPathInPass, used below, answers where the pass itself
    // writes. Mixing them up would make pass 2 read its own empty file.
    manager.GetWorkingPath(read, 2, Key("Game/a.KVR"));
    EXPECT_EQ(read, Key("Game/a.KVR.temp"));
    manager.GetWorkingPath(read, 0, Disk("Game/a.KVR") + "/");
    EXPECT_EQ(read, Disk("Game/a.KVR") + "/"); // pass 0: unchanged, slashes kept
    manager.GetWorkingPathInPass(written, 2, Key("Game/a.KVR"));
    EXPECT_EQ(written, Key("Game/") + WorkingName("Game/a.KVR", 2));

    // Added and deleted in different passes: both accepted.
    EXPECT_TRUE(manager.DeleteFile(3, Key("Game/a.KVR")).IsSuccess());
    EXPECT_EQ(State("Game/a.KVR", 3), S::fileWillBeRemoved);
    // From pass 1 the replacement in pass 2 and the removal in pass 3 lie ahead; from pass 3
    // nothing does.
    EXPECT_TRUE(manager.IsChangedInLaterPass(1, Key("Game/a.KVR")));
    EXPECT_FALSE(manager.IsChangedInLaterPass(3, Key("Game/a.KVR")));
    EXPECT_EQ(manager.GetHighestPass(), 3u);
}

TEST_F(ConflictRegistrationTest, WorkingNamesAvoidEverythingAlreadyThere)
{
    // Both plain names are taken on the disk before anything is registered, one by a file and one
    // by a link whose target does not exist. The link is the harder case: a check that follows
    // links would report that nothing is there.
    Manager& manager = ::ConflictManager;
    MakeFile("Game/leftover.temp", "from an earlier run");
    MakeLink("Game/dangling.temp", Disk("nowhere"));
    EXPECT_TRUE(manager.AddFile(1, Key("Game/leftover"), m_info, m_replace, false).IsSuccess());
    EXPECT_TRUE(manager.AddFile(1, Key("Game/dangling"), m_info, m_replace, false).IsSuccess());
    const std::regex random(R"(\w+\.[0-9a-f]{8}\.temp)");
    EXPECT_TRUE(std::regex_match(WorkingName("Game/leftover", 1), random)) << WorkingName("Game/leftover", 1);
    EXPECT_TRUE(std::regex_match(WorkingName("Game/dangling", 1), random)) << WorkingName("Game/dangling", 1);

    // An object whose final name is another's candidate, registered first...
    EXPECT_TRUE(manager.AddFile(1, Key("Game/b.temp"), m_info, m_replace, false).IsSuccess());
    // b.temp is not on the disk, it is merely registered. The choice of a working name therefore
    // has to look at the records as well as at the folder.
    EXPECT_TRUE(manager.AddFile(1, Key("Game/b"), m_info, m_replace, false).IsSuccess());
    EXPECT_TRUE(std::regex_match(WorkingName("Game/b", 1), random)) << WorkingName("Game/b", 1);
    // ... or registered later: one file would be two objects' at the commit.
    EXPECT_TRUE(manager.AddFile(1, Key("Game/c"), m_info, m_replace, false).IsSuccess());
    EXPECT_EQ(WorkingName("Game/c", 1), "c.temp");
    // The name is spelled in capitals to show that the comparison with the working name "c.temp"
    // ignores letter case. The refused call leaves an entry, but one without a mark.
    const Result taken = manager.AddFile(1, Key("Game/C.TEMP"), m_info, m_replace, false);
    EXPECT_EQ(taken.GetSeverity(), Result::ERROR);
    EXPECT_NE(taken.GetMessage().find("is the working name of"), std::string::npos) << taken.GetMessage();
    EXPECT_EQ(State("Game/c.temp", 1), S::nothingIsHere);
    // The taken name is refused as a folder on the way to "sub" too, not just as the last part of
    // a path.
    const Result folderTaken = manager.AddFolder(1, Key("Game/c.temp/sub"), m_info, m_overlay, false);
    EXPECT_EQ(folderTaken.GetSeverity(), Result::ERROR);
}

TEST_F(ConflictRegistrationTest, PathLengthCountsTheWorkingSuffix)
{
    MakeFolder("Game");
    Manager& manager = ::ConflictManager;
    const std::string base = Key("Game") + "\\";
    // One long name: nothing is made on disk here, so only the length counts.
    const std::string fits = base + std::string(1023 - 5 - base.size(), 'n');
    // The name is filled up so that the path has 1018 characters. With the five of ".temp" that
    // makes 1023, the longest working path accepted.
    ASSERT_EQ(fits.size() + 5, 1023u);
    EXPECT_EQ(manager.AddFile(1, fits, m_info, m_replace, false), Result());
    std::string working;
    manager.GetWorkingPathInPass(working, 1, fits);
    EXPECT_EQ(working.size(), 1023u);
    // One character more gives 1019, and 1024 with the suffix. The final path alone would still be
    // within 1023, so it is the working path that decides.
    const std::string tooLong = fits + "n";
    EXPECT_EQ(manager.AddFile(1, tooLong, m_info, m_replace, false), Result(Result::ERROR, "<PathTooLong>"));
    // The refused path does have an entry, which the lookup relies on, but it stays at
    // nothingIsHere, so the install would do nothing for it.
    EXPECT_EQ(manager.GetObjects().find(tooLong)->second.pass[1].state, S::nothingIsHere);

    const std::string folderFits = base + std::string(1023 - 5 - base.size(), 'f');
    EXPECT_EQ(manager.AddFolder(1, folderFits, m_info, m_replace, false), Result());
    EXPECT_EQ(manager.AddFolder(1, folderFits + "f", m_info, m_replace, false), Result(Result::ERROR, "<PathTooLong>"));
}

TEST_F(ConflictRegistrationTest, RegistrationsOutsideAPassAndRelativePathsAreRefused)
{
    Manager& manager = ::ConflictManager;
    const std::string path = Key("Game/a.txt");
    // The calls are made while this array is being filled; the loop below just compares. All four
    // are refused for pass 0, which stands for the disk before the install, and the text differs
    // by the method's name alone.
    const struct {
        Result result;
        const char* method;
    } passZero[] = {
        {manager.AddFile(0, path, m_info, m_replace, false), "AddFile"},
        {manager.AddFolder(0, path, m_info, m_replace, false), "AddFolder"},
        {manager.DeleteFile(0, path), "DeleteFile"},
        {manager.DeleteFolder(0, path), "DeleteFolder"},
    };
    for (const auto& c : passZero) {
        EXPECT_EQ(c.result, Result(Result::ERROR, std::string("File operations must be wrapped inside a <pass> "
                                                              "block. (ConflictManager::") +
                                                      c.method + ")"));
    }
    // These calls take folders, so "Game/Data/" may end in a separator. It is dropped before the
    // message is made, and backslashes are shown as slashes: the text begins with
    // "<FileGame/DataNotFound>".
    for (const char* relative : {"Game\\a.txt", "a.txt", "Game/Data/"}) {
        SCOPED_TRACE(relative);
        const std::string expected = std::string("<File") + BackslashesToSlashes(StripTrailingSlashes(relative)) +
                                     "NotFound> <ContactTechSupport> (IsAbsolutePath/path is not absolute)";
        EXPECT_EQ(manager.AddFolder(1, relative, m_info, m_replace, false), Result(Result::ERROR, expected));
        EXPECT_EQ(manager.DeleteFolder(1, relative), Result(Result::ERROR, expected));
        bool empty = false;
        EXPECT_EQ(manager.IsFolderEmpty(1, relative, empty), Result(Result::ERROR, expected));
    }
    EXPECT_EQ(manager.AddFile(1, "Game\\a.txt", m_info, m_replace, false),
              Result(Result::ERROR, "<FileGame/a.txtNotFound> <ContactTechSupport> (IsAbsolutePath/path is not absolute)"));
    EXPECT_EQ(manager.DeleteFile(1, "a.txt").GetSeverity(), Result::ERROR);
    // None of the refused calls above, neither those for pass 0 nor those with relative paths, may
    // leave an entry behind.
    EXPECT_TRUE(manager.GetObjects().empty());
}

TEST_F(ConflictRegistrationTest, PathsAreHeldInNormalFormAndDotComponentsAreRefused)
{
    Manager& manager = ::ConflictManager;
    MakeFolder("Game");
    MakeFile("secret.txt", "outside the game folder");
    // The path mixes both kinds of separator and doubles them. Each run of them counts as one, so
    // the entry is the same as for "Game/Data/a.txt".
    EXPECT_TRUE(manager.AddFile(1, Disk("Game") + "//Data\\\\/a.txt", m_info, m_replace, false).IsSuccess());
    EXPECT_EQ(State("Game/Data/a.txt", 1), S::fileWillBeCreated);
    for (const auto& item : manager.GetObjects())
        EXPECT_EQ(item.first.find("\\\\"), std::string::npos) << item.first;

    // Counted before the refusals, to be compared after them: neither a refused call nor a query
    // may add an entry for such a path.
    const size_t known = manager.GetObjects().size();
    // The last path leads back into Game and is refused as well. What counts is that a "." or ".."
    // component is there, not where the path would end; nothing is resolved first. Both separators
    // and a component at the very end are covered.
    const std::vector<std::string> escaping = {
        Key("Game") + "\\..\\secret.txt", Key("Game") + "\\.\\a.txt", Key("Game") + "\\Data\\..",
        Disk("Game") + "/../secret.txt", Key("Game") + "\\..\\Game\\x",
    };
    for (const std::string& path : escaping) {
        SCOPED_TRACE(path);
        // All four registration calls are made before the first result is looked at, so none of
        // them can profit from an entry made by another.
        for (const Result& result : {manager.AddFile(1, path, m_info, m_replace, false),
                                     manager.AddFolder(1, path, m_info, m_replace, false),
                                     manager.DeleteFile(1, path), manager.DeleteFolder(1, path)}) {
            EXPECT_EQ(result.GetSeverity(), Result::ERROR);
            EXPECT_NE(result.GetMessage().find("has a \".\" or \"..\" component"), std::string::npos)
                << result.GetMessage();
        }
        bool empty = true;
        EXPECT_EQ(manager.IsFolderEmpty(1, path, empty).GetSeverity(), Result::ERROR);
        // Queries answer without entering such a path.
        EXPECT_EQ(manager.GetObjectTypeBeforePass(1, path), 0u);
        EXPECT_FALSE(manager.WasFileCreated(1, path));
        EXPECT_FALSE(manager.IsCreatedInPass(1, path));
        std::string working;
        // The path comes back with its separators turned and its end trimmed, but with the dots
        // still in it: there is no entry whose working name could be put in.
        manager.GetWorkingPathInPass(working, 1, path);
        EXPECT_EQ(working, StripTrailingSlashes(SlashesToBackslashes(path)));
    }
    EXPECT_EQ(manager.GetObjects().size(), known);
    // A file name is refused with a trailing separator; a folder's is dropped.
    EXPECT_EQ(manager.AddFile(1, Key("Game/b.txt") + "\\", m_info, m_replace, false).GetSeverity(), Result::ERROR);
    EXPECT_EQ(manager.DeleteFile(1, Key("Game") + "\\").GetSeverity(), Result::ERROR);
    EXPECT_TRUE(manager.AddFolder(1, Key("Game/New") + "\\\\", m_info, m_replace, false).IsSuccess());
    EXPECT_EQ(State("Game/New", 1), S::folderWillBeCreated);
}

TEST_F(ConflictRegistrationTest, DeletingAFolderMarksEverythingInItWithoutAWarning)
{
    MakeFile("Game/a.txt", "a");
    MakeFile("Game/b.txt", "b");
    MakeFile("Game/Sub/c.txt", "c");
    // Compared with an empty Result, so that a success with a text would fail too. One call has to
    // mark the whole tree, the folder Sub and its file included.
    EXPECT_EQ(::ConflictManager.DeleteFolder(1, Key("Game")), Result());
    EXPECT_EQ(State("Game", 1), S::folderWillBeRemoved);
    EXPECT_EQ(State("Game/a.txt", 1), S::fileWillBeRemoved);
    EXPECT_EQ(State("Game/b.txt", 1), S::fileWillBeRemoved);
    EXPECT_EQ(State("Game/Sub", 1), S::folderWillBeRemoved);
    EXPECT_EQ(State("Game/Sub/c.txt", 1), S::fileWillBeRemoved);
    bool empty = false;
    EXPECT_EQ(::ConflictManager.IsFolderEmpty(1, Key("Game"), empty), Result());
    // All files are still on the disk; the answer comes from the states after pass 1. The variable
    // starts as false so that a call that does not set it is noticed.
    EXPECT_TRUE(empty);
    // Deleting it again in the same pass changes nothing.
    EXPECT_EQ(::ConflictManager.DeleteFolder(1, Key("Game")), Result());
    // A file system root is never emptied.
    EXPECT_EQ(::ConflictManager.DeleteFolder(1, "/").GetSeverity(), Result::ERROR);
    EXPECT_EQ(::ConflictManager.AddFolder(1, "/", m_info, m_replace, false).GetSeverity(), Result::ERROR);
}

TEST_F(ConflictRegistrationTest, AnExistingFolderMeetsEachStrategy)
{
    // The text for k_alreadyInstalled is put together from these two values, "%s" being replaced
    // by the product's name. They have to be set before the first registration asks for them.
    InstallerProductData.Set("DisplayProductName", "Quenmarrow");
    InstallerLocalization.Set("%sAlreadyInstalled", "%s is already installed.");
    Manager& manager = ::ConflictManager;
    // An empty message stands for the standard text; one that is given replaces it. Under
    // k_replace the note about erased contents is added to either, but just when the folder holds
    // something: the last case has an empty folder and gets the plain warning.
    const struct {
        uint32_t strategy;
        const char* message;
        bool full;
        Result expected;
        bool erased;
    } cases[] = {
        {ConflictResolution::k_warn, "", true, Result(Result::WARNING, "<Folder@AlreadyExists>"), false},
        {ConflictResolution::k_warn, "Careful", true, Result(Result::WARNING, "Careful"), false},
        {ConflictResolution::k_alreadyInstalled, "", true, Result(Result::ERROR, "Quenmarrow is already installed."), false},
        {ConflictResolution::k_overlayFolders, "", true, Result(), false},
        {ConflictResolution::k_replace, "", true,
         Result(Result::WARNING, "<Folder@AlreadyExists> <FolderContentsWillBeErased>"), true},
        {ConflictResolution::k_replace, "Old maps go.", true, Result(Result::WARNING, "Old maps go. <FolderContentsWillBeErased>"),
         true},
        {ConflictResolution::k_replace, "", false, Result(Result::WARNING, "<Folder@AlreadyExists>"), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        manager.Reset();
        // A new parent folder for every case, since the disk keeps what the earlier cases made
        // while Reset clears just the records.
        const std::string folder = "f" + std::to_string(n++) + "/Maps";
        MakeFolder(folder);
        if (c.full)
            MakeFile(folder + "/old.map", "old");
        ConflictResolution resolution(c.strategy);
        resolution.m_message = c.message;
        const Result result = manager.AddFolder(1, Key(folder), m_info, resolution, false);
        EXPECT_EQ(result, Result(c.expected.GetSeverity(), Fill(c.expected.GetMessage(), Slash(folder), "")));
        // The folder's own state does not change even under k_replace: it stays and its contents
        // are marked. Marking it for removal would leave the pass without the folder it was asked
        // to provide.
        EXPECT_EQ(State(folder, 1), S::folderIsHere);
        if (c.full) {
            // -1 is none of the table's states: without k_replace the old file gets no mark and no
            // entry state at all. The cast keeps both sides of the choice signed.
            EXPECT_EQ(State(folder + "/old.map", 1), c.erased ? static_cast<int>(S::fileWillBeRemoved) : -1);
        }
    }
    // A folder that did not exist meets no conflict whatever the strategy.
    manager.Reset();
    const ConflictResolution installed(ConflictResolution::k_alreadyInstalled);
    EXPECT_EQ(manager.AddFolder(1, Key("new/Maps"), m_info, installed, false), Result());
}

TEST_F(ConflictRegistrationTest, OnlyTheNamedFolderTakesARecursiveUninstall)
{
    // The entries keep the address of the info they are given, not a copy, so these local objects
    // have to live as long as the records are used.
    const UninstallInfo recursive(UninstallInfo::k_recursive);
    MakeFolder("Game");
    EXPECT_TRUE(::ConflictManager.AddFolder(1, Key("Game/Saves/Slot"), recursive, m_replace, false).IsSuccess());
    EXPECT_EQ(Object("Game/Saves/Slot")->pass[1].uninstallInfo, &recursive);
    // Saves is new and Game was there, yet both get the shared normal info. A recursive info is a
    // statement about the folder that was named and must not spread to the folders around it.
    EXPECT_EQ(Object("Game/Saves")->pass[1].uninstallInfo, &UninstallInfo::Normal());
    EXPECT_EQ(Object("Game")->pass[1].uninstallInfo, &UninstallInfo::Normal());
    // A skipped file's folders are skipped with it.
    const UninstallInfo skip(UninstallInfo::k_skip);
    // Unlike the recursive info, k_skip is handed up to the folder made for the file.
    EXPECT_TRUE(::ConflictManager.AddFile(1, Key("Game/Logs/today.log"), skip, m_replace, false).IsSuccess());
    EXPECT_EQ(Object("Game/Logs")->pass[1].uninstallInfo, &skip);
}

TEST_F(ConflictRegistrationTest, OptionalRegistrationsWarnAndTheFlagClearsUpwards)
{
    Manager& manager = ::ConflictManager;
    MakeFolder("Game/Taken");
    // The refusal is the same as that of AddFile, text included; the flag and the OrWarn form
    // together lower it to a warning. The next call shows that AddFile with the same flag still
    // answers with an error.
    const Result refused = manager.AddFileOrWarn(1, Key("Game/Taken"), m_info, m_replace, true);
    EXPECT_EQ(refused.GetSeverity(), Result::WARNING);
    EXPECT_EQ(refused.GetMessage(), Fill(E2, Slash("Game/Taken"), "Taken"));
    EXPECT_EQ(manager.AddFile(1, Key("Game/Taken"), m_info, m_replace, true).GetSeverity(), Result::ERROR);
    // The pair differs in the last argument alone, so it is the flag that decides. Even the
    // refusal for pass 0 becomes a warning.
    EXPECT_EQ(manager.AddFolderOrWarn(0, Key("Game/x"), m_info, m_replace, true).GetSeverity(), Result::WARNING);
    EXPECT_EQ(manager.AddFolderOrWarn(0, Key("Game/x"), m_info, m_replace, false).GetSeverity(), Result::ERROR);

    EXPECT_TRUE(manager.AddFileOrWarn(1, Key("Game/Opt/a"), m_info, m_replace, true).IsSuccess());
    EXPECT_TRUE(Object("Game/Opt")->optional);
    EXPECT_TRUE(Object("Game/Opt/a")->optional);
    // A file that is not optional needs its folder, so the folder stops being optional as soon as
    // one such file is registered in it. The flag is cleared on the way up; the neighbour "a"
    // keeps its own.
    EXPECT_TRUE(manager.AddFileOrWarn(1, Key("Game/Opt/b"), m_info, m_replace, false).IsSuccess());
    EXPECT_TRUE(Object("Game/Opt/a")->optional);
    EXPECT_FALSE(Object("Game/Opt/b")->optional);
    EXPECT_FALSE(Object("Game/Opt")->optional);
    EXPECT_FALSE(Object("Game")->optional);
}

TEST_F(ConflictRegistrationTest, QueriesAnswerKindsAndMarks)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/old.txt", "old");
    EXPECT_EQ(manager.GetObjectTypeBeforePass(1, Key("Game/old.txt")), Manager::k_file);
    EXPECT_EQ(manager.GetObjectTypeAfterPass(1, Key("Game") + "\\"), Manager::k_folder);
    EXPECT_EQ(manager.GetObjectTypeBeforePass(1, Key("Game/none")), Manager::k_nothing);
    EXPECT_TRUE(manager.DeleteFile(1, Key("Game/old.txt")).IsSuccess());
    EXPECT_EQ(manager.GetObjectTypeAfterPass(1, Key("Game/old.txt")), Manager::k_nothing);
    // Pass 1 has removed the file, so pass 2 starts from nothing there and makes it anew. The
    // answers before and after pass 2 show that each pass builds on the one before, not on the
    // disk.
    EXPECT_TRUE(manager.AddFile(2, Key("Game/old.txt"), m_info, m_replace, false).IsSuccess());
    EXPECT_EQ(manager.GetObjectTypeBeforePass(2, Key("Game/old.txt")), Manager::k_nothing);
    EXPECT_EQ(manager.GetObjectTypeAfterPass(2, Key("Game/old.txt")), Manager::k_file);
    EXPECT_TRUE(manager.IsCreatedInPass(2, Key("Game/old.txt")));
    EXPECT_FALSE(manager.IsCreatedInPass(1, Key("Game/old.txt")));
    // Being registered for creation is not the same as being created: IsCreatedInPass already
    // answers true here, but WasFileCreated does so only after CreateAllObjects.
    EXPECT_FALSE(manager.WasFileCreated(2, Key("Game/old.txt")));
    ResultList errors;
    ASSERT_TRUE(manager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
    EXPECT_TRUE(manager.WasFileCreated(2, Key("Game/old.txt")));
    EXPECT_FALSE(manager.WasFileCreated(1, Key("Game/old.txt")));
    // The empty folder after pass 1 in pass 1's view.
    EXPECT_EQ(manager.GetHighestPass(), 2u);
    // Takes the working file of pass 2 away again. The old file must still have its content,
    // because creation works beside it and a removal is not carried out before the commit.
    manager.UncreateAllObjects(errors);
    EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
    EXPECT_EQ(Read("Game/old.txt"), "old");
}

TEST_F(ConflictRegistrationTest, AFolderIsEmptyOnceItsLastFileIsRemovedInThePass)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/only.txt", "x");
    // Starts as the opposite of what is expected, so that an output left unset shows. The same
    // holds for the later calls, which find the answer of the one before.
    bool empty = true;
    EXPECT_EQ(manager.IsFolderEmpty(1, Key("Game"), empty), Result());
    EXPECT_FALSE(empty);
    EXPECT_TRUE(manager.DeleteFile(1, Key("Game/only.txt")).IsSuccess());
    // The file is still on the disk; its state after pass 1 makes the folder empty. Likewise the
    // folder registered for pass 2 below fills it again without having been made.
    EXPECT_EQ(manager.IsFolderEmpty(1, Key("Game"), empty), Result());
    EXPECT_TRUE(empty);
    EXPECT_TRUE(manager.AddFolder(2, Key("Game/New"), m_info, m_replace, false).IsSuccess());
    EXPECT_EQ(manager.IsFolderEmpty(2, Key("Game"), empty), Result());
    EXPECT_FALSE(empty);
    // A folder that does not exist counts as empty and is not an error.
    EXPECT_EQ(manager.IsFolderEmpty(2, Key("Missing"), empty), Result());
    EXPECT_TRUE(empty);
}

TEST_F(ConflictRegistrationTest, FolderWalksEndFifteenLevelsDown)
{
    // The loop adds d1 to d14, so the deepest folder lies fourteen levels below Top. That is the
    // last depth a walk accepts; the second half of the test adds d15.
    std::string deep = "Top";
    for (int i = 1; i < 15; ++i)
        deep += "/d" + std::to_string(i);
    MakeFile(deep + "/leaf.txt", "leaf"); // 14 levels below Top
    EXPECT_EQ(::ConflictManager.DeleteFolder(1, Key("Top")), Result());
    EXPECT_EQ(State(deep + "/leaf.txt", 1), S::fileWillBeRemoved);

    ::ConflictManager.Reset();
    MakeFolder(deep + "/d15");
    const Result tooDeep = ::ConflictManager.DeleteFolder(1, Key("Top"));
    EXPECT_EQ(tooDeep, Result(Result::ERROR, "<ErrorDeletingFolder" + Slash(deep + "/d15") +
                                                 "> <ContactTechSupport> (ConflictManager::FindObjectsRecursive/too deep)"));
    // The walk fails before anything is marked. Neither Top nor the leaf, which was within reach,
    // may be left half marked for removal.
    EXPECT_EQ(State("Top", 1), S::folderIsHere);
    EXPECT_EQ(State(deep + "/leaf.txt", 1), S::fileIsHere);
}

// --- letter case and links on disk ------------------------------------------------------------

TEST_F(ConflictRegistrationTest, ANameInAnotherCaseActsOnTheSpellingOnDisk)
{
    Manager& manager = ::ConflictManager;
    MakeFile("Game/Data/Readme.TXT", "old");
    // Every part of the path is spelled differently from the disk. The entry takes the disk's
    // spelling for all of them, and the working name is built from it: "Readme.TXT.temp", not
    // "readme.txt.temp".
    EXPECT_TRUE(manager.AddFile(1, Key("game/DATA/readme.txt"), m_info, m_replace, false).IsSuccess());
    const auto found = manager.GetObjects().find(Key("game/data/readme.txt"));
    ASSERT_NE(found, manager.GetObjects().end());
    EXPECT_EQ(found->first, Key("Game/Data/Readme.TXT"));
    EXPECT_EQ(found->second.pass[1].state, S::fileWillBeReplacedByFile);
    EXPECT_EQ(found->second.pass[1].workingName, "Readme.TXT.temp");
    std::string working;
    manager.GetWorkingPathInPass(working, 1, Key("GAME/data/README.txt"));
    EXPECT_EQ(working, Key("Game/Data/Readme.TXT.temp"));
}

TEST_F(ConflictRegistrationTest, NamesThatDifferOnlyInCaseAreRefusedBeforeAnythingIsMarked)
{
    Manager& manager = ::ConflictManager;
    // Two files on a file system that tells case apart, but one and the same key in the manager's
    // map. This is what the walk over the contents has to notice.
    MakeFile("Game/Maps/a.map", "lower");
    MakeFile("Game/Maps/A.MAP", "upper");
    MakeFile("Game/keep.txt", "keep");
    // Deleting the folder and replacing its contents both walk the tree, so both must refuse. The
    // reset keeps the second from starting with entries of the first.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        manager.Reset();
        const Result result = call == 0 ? manager.DeleteFolder(1, Key("Game"))
                                        : manager.AddFolder(1, Key("Game"), m_info, m_replace, false);
        EXPECT_EQ(result.GetSeverity(), Result::ERROR);
        EXPECT_NE(result.GetMessage().find("names that differ only in letter case"), std::string::npos)
            << result.GetMessage();
        EXPECT_EQ(State("Game", 1), S::folderIsHere);
        // keep.txt has no twin, but it lies in the same tree. Marking it would mean that a refused
        // call had taken effect in part; whether it has an entry at all is left open here.
        EXPECT_NE(State("Game/keep.txt", 1), S::fileWillBeRemoved);
    }
    // A name that matches both without being either cannot be told apart.
    manager.Reset();
    // "a.Map" equals neither file exactly and both without regard to case. Choosing one would act
    // on a file that was perhaps not meant, so the call is refused.
    const Result ambiguous = manager.AddFile(1, Key("Game/Maps/a.Map"), m_info, m_replace, false);
    EXPECT_EQ(ambiguous.GetSeverity(), Result::ERROR);
    EXPECT_NE(ambiguous.GetMessage().find("only in letter case"), std::string::npos) << ambiguous.GetMessage();
    EXPECT_EQ(manager.DeleteFile(1, Key("Game/Maps/A.map")).GetSeverity(), Result::ERROR);
    // In a run that did not meet the ambiguous name, an exact spelling is an
    // object of its own.
    manager.Reset();
    EXPECT_TRUE(manager.AddFile(1, Key("Game/Maps/a.map"), m_info, m_replace, false).IsSuccess());
    EXPECT_EQ(State("Game/Maps/a.map", 1), S::fileWillBeReplacedByFile);
}

TEST_F(ConflictRegistrationTest, LinksAreObjectsOfTheirOwnAndNeverWalked)
{
    Manager& manager = ::ConflictManager;
    MakeFile("outside/keep.txt", "keep");
    MakeFile("Game/Sub/f.txt", "f");
    // Two links, one to a folder that exists and one to nothing. The deletion has to treat the
    // links themselves as contents and leave their targets alone.
    MakeLink("Game/Sub/out", Disk("outside"));
    MakeLink("Game/Sub/dangling", Disk("nowhere"));
    EXPECT_EQ(manager.DeleteFolder(1, Key("Game/Sub")), Result());
    EXPECT_TRUE(Object("Game/Sub/out")->link);
    // A link to a folder takes the folder states and one without a target the file states. The
    // flag `link` is what tells the first from a real folder.
    EXPECT_EQ(State("Game/Sub/out", 1), S::folderWillBeRemoved);
    EXPECT_EQ(State("Game/Sub/dangling", 1), S::fileWillBeRemoved);
    EXPECT_EQ(State("Game/Sub/f.txt", 1), S::fileWillBeRemoved);
    EXPECT_EQ(Object("Game/Sub/out/keep.txt"), nullptr); // never walked into

    // Outside an install folder a link to a folder can be written below.
    manager.Reset();
    MakeLink("Game/Linked", Disk("outside"));
    EXPECT_TRUE(manager.AddFile(1, Key("Game/Linked/new.txt"), m_info, m_replace, false).IsSuccess());
    EXPECT_EQ(State("Game/Linked", 1), S::folderIsHere);
    EXPECT_EQ(State("Game/Linked/new.txt", 1), S::fileWillBeCreated);
    // Replacing a link's folder contents leaves what is behind the link.
    EXPECT_TRUE(manager.AddFolder(1, Key("Game/Linked/Deeper"), m_info, m_replace, false).IsSuccess());
    const Result replaced = manager.AddFolder(2, Key("Game/Linked"), m_info, m_replace, false);
    // Linked holds the entry Deeper from pass 1, yet the warning lacks the note about erased
    // contents, which a real folder with contents would get: behind the link nothing is marked.
    EXPECT_EQ(replaced, Result(Result::WARNING, "<Folder" + Slash("Game/Linked") + "AlreadyExists>"));
    EXPECT_NE(State("Game/Linked/Deeper", 2), S::folderWillBeRemoved);
}

TEST_F(ConflictRegistrationTest, NothingIsRegisteredThroughALinkInsideTheInstallFolder)
{
    Manager& manager = ::ConflictManager;
    MakeFile("outside/keep.txt", "keep");
    MakeFile("Game/Sub/f.txt", "f");
    MakeLink("Game/Data", Disk("outside"));
    // A relative target: from Game/Sub it leads two levels up and to the same outside folder as
    // Data. The refusal must show it as it is stored in the link, not resolved.
    MakeLink("Game/Sub/Deep", "../../outside");
    // The install folder itself may be a link (the user chose it).
    MakeLink("Chosen", Disk("Game"));
    // Builds the whole refusal. The link is named by the path through the install folder the user
    // chose, "Chosen/Data", and not by the place that folder really has.
    const auto refusal = [&](const std::string& link, const std::string& target, const char* method) {
        return Result(Result::ERROR, "\"" + Slash(link) + "\" in the install folder is a symbolic link (to \"" +
                                         target + "\"): nothing is installed through it. Remove the link or "
                                         "choose another folder. (" + method + ")");
    };
    // The cases hold functions, not results, because the install path is set after this array is
    // made and each call has to run on freshly reset records. The second case spells "data" in
    // small letters and still expects "Data", the spelling on the disk.
    const struct {
        const char* name;
        std::function<Result()> call;
        Result expected;
    } cases[] = {
        {"a file below the link",
         [&] { return manager.AddFile(1, Key("Chosen/Data/new.txt"), m_info, m_replace, false); },
         refusal("Chosen/Data", Disk("outside"), "ConflictManager::AddFile")},
        {"a file in a folder below the link",
         [&] { return manager.AddFile(1, Key("Chosen/data/Maps/new.map"), m_info, m_replace, false); },
         refusal("Chosen/Data", Disk("outside"), "ConflictManager::AddFile")},
        {"a folder below a deeper link",
         [&] { return manager.AddFolder(1, Key("Chosen/Sub/Deep/More"), m_info, m_replace, false); },
         refusal("Chosen/Sub/Deep", "../../outside", "ConflictManager::AddFolder")},
        {"a deletion behind the link",
         [&] { return manager.DeleteFile(1, Key("Chosen/Data/keep.txt")); },
         refusal("Chosen/Data", Disk("outside"), "ConflictManager::DeleteFile")},
        {"a folder deletion behind the link",
         [&] { return manager.DeleteFolder(1, Key("Chosen/Data/Any")); },
         refusal("Chosen/Data", Disk("outside"), "ConflictManager::DeleteFolder")},
        // The link itself is an object like any other.
        {"the link as a folder", [&] { return manager.AddFolder(1, Key("Chosen/Data"), m_info, m_replace, false); },
         Result(Result::WARNING, "<Folder" + Slash("Chosen/Data") + "AlreadyExists>")},
        {"a file beside it", [&] { return manager.AddFile(1, Key("Chosen/Sub/g.txt"), m_info, m_replace, false); },
         Result()},
    };
    ::InstallerState.AssignString(InstallerState::k_installPath, Key("Chosen") + "\\");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.Reset();
        EXPECT_EQ(c.call(), c.expected);
    }
    EXPECT_EQ(Object("Chosen/Data/new.txt"), nullptr);
    ::InstallerState.Reset();
}

// --- diagnostics and programming errors ---------------------------------------------------------

TEST_F(ConflictRegistrationTest, TheListingShowsEveryObjectInEveryPass)
{
    MakeFile("Game/old.txt", "old");
    const UninstallInfo skip(UninstallInfo::k_skip);
    ASSERT_TRUE(::ConflictManager.AddFileOrWarn(1, Key("Game/new.txt"), skip, m_replace, true).IsSuccess());
    ASSERT_TRUE(::ConflictManager.DeleteFile(2, Key("Game/old.txt")).IsSuccess());
    // Has to start before the listing is written to stderr. GetCapturedStderr ends the capture and
    // hands over everything written since.
    testing::internal::CaptureStderr();
    ::ConflictManager.DumpObjects();
    const std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump.rfind("\n\nConflict Manager known objects:\n", 0), 0u) << dump;
    EXPECT_NE(dump.find("\n  ==== PASS 0 ====\n"), std::string::npos);
    EXPECT_NE(dump.find("\n  ==== PASS 2 ====\n"), std::string::npos);
    char line[2048];
    // The path is padded to 120 characters, so the line is built with the same format instead of
    // being written out. It covers an object with both marks and a working path of its own.
    std::snprintf(line, sizeof line, "%-120s : .. fileWillBeCreated  optional skipUninstall (working path = %s)\n",
                  Key("Game/new.txt").c_str(), Key("Game/new.txt.temp").c_str());
    EXPECT_NE(dump.find(line), std::string::npos) << dump;
    // The removed file has no skip mark, which leaves two spaces after "optional", and its working
    // path is its own path, since nothing is written for it.
    std::snprintf(line, sizeof line, "%-120s : .. fileWillBeRemoved  optional  (working path = %s)\n",
                  Key("Game/old.txt").c_str(), Key("Game/old.txt").c_str());
    EXPECT_NE(dump.find(line), std::string::npos) << dump;
}

TEST_F(ConflictRegistrationTest, RegistrationsEndWhenTheObjectsAreCreated)
{
    ResultList errors;
    // Nothing is registered, and the creation succeeds all the same; the call itself is what
    // closes the registrations.
    EXPECT_TRUE(::ConflictManager.CreateAllObjects(errors));
    // EXPECT_DEATH runs the call in a child process and looks for the text in what that process
    // writes to stderr. The manager of this process is not touched, so the second check starts
    // from the same state.
    EXPECT_DEATH(::ConflictManager.AddFile(1, Key("a"), m_info, m_replace, false), "m_installInProgress");
    EXPECT_DEATH(::ConflictManager.DeleteFolder(1, Key("a")), "m_installInProgress");
    ::ConflictManager.Reset();
    EXPECT_FALSE(::ConflictManager.IsInstallInProgress());
    EXPECT_TRUE(::ConflictManager.AddFile(1, Key("a"), m_info, m_replace, false).IsSuccess());
}

// --- the read-only rule, as an unprivileged user ------------------------------------------------

TEST_F(ConflictRegistrationTest, FilesAnUnprivilegedUserCannotWriteAreReadOnly)
{
    // Root is needed twice: to give the files an owner the child is not, and to change to another
    // user at all.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to uid 65534";
    InstallerProductData.Set("DisplayProductName", "Quenmarrow");
    MakeFile("Game/locked.txt", "root's");
    MakeFile("Game/open.txt", "anyone's");
    MakeFolder("Game/Folder");
    // The modes are set outright, so that the umask has no say. Others may enter both folders and
    // read the files, but may write to open.txt alone; the refusals below are therefore about the
    // file and not about the way to it.
    ASSERT_EQ(chmod(Disk().c_str(), 0755), 0);
    ASSERT_EQ(chmod(Disk("Game").c_str(), 0755), 0);
    ASSERT_EQ(chmod(Disk("Game/locked.txt").c_str(), 0644), 0);
    ASSERT_EQ(chmod(Disk("Game/open.txt").c_str(), 0666), 0);

    // The change of user cannot be undone, so it happens in a child. The parent stays root and can
    // remove the tree afterwards.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Test expectations made in the child would not reach the parent. Failures are counted and
        // given back as the exit status; there are ten checks at most, well below the 100 that
        // reports a failed change of user.
        int failures = 0;
        // The order matters: after setuid the process may no longer change its groups.
        // Supplementary groups go first, since one left over from root could still grant access.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        Manager& manager = ::ConflictManager;
        const std::string locked = Key("Game/locked.txt");
        // The read-only refusal comes before the warning of k_warn, but after the answer of
        // k_alreadyInstalled. No text is set for that one in this test, so its key is expected in
        // angle brackets with the product's name filled in.
        const struct {
            uint32_t strategy;
            std::string path;
            Result expected;
        } cases[] = {
            {ConflictResolution::k_replace, locked, Result(Result::ERROR, "<File" + Slash("Game/locked.txt") + "IsReadOnly>")},
            {ConflictResolution::k_warn, locked, Result(Result::ERROR, "<File" + Slash("Game/locked.txt") + "IsReadOnly>")},
            {ConflictResolution::k_alreadyInstalled, locked, Result(Result::ERROR, "<QuenmarrowAlreadyInstalled>")},
            {ConflictResolution::k_replace, Key("Game/open.txt"), Result()},
            {ConflictResolution::k_warn, Key("Game/open.txt"),
             Result(Result::WARNING, "<File" + Slash("Game/open.txt") + "WillBeOverwritten>")},
        };
        for (const auto& c : cases) {
            manager.Reset();
            const Result got = manager.AddFile(1, c.path, m_info, ConflictResolution(c.strategy), false);
            if (!(got == c.expected)) {
                std::fprintf(stderr, "AddFile %s (%u): got %u \"%s\"\n", c.path.c_str(), c.strategy,
                             got.GetSeverity(), got.GetText());
                ++failures;
            }
        }
        manager.Reset();
        const Result deleted = manager.DeleteFile(1, locked);
        if (!(deleted == Result(Result::ERROR, "<File" + Slash("Game/locked.txt") +
                                                   "IsReadOnly> (ConflictManager::DeleteFile)")))
            ++failures, std::fprintf(stderr, "DeleteFile: \"%s\"\n", deleted.GetText());
        // The refused deletion still leaves an entry, which carries the finding. The lookup is
        // used without a check and relies on that.
        if (!manager.GetObjects().find(locked)->second.readOnly)
            ++failures;
        // Just locked.txt was named in this run, so Folder may have no entry; if it has one, a
        // folder must not count as read-only.
        if (manager.GetObjects().find(Key("Game/Folder")) != manager.GetObjects().end() &&
            manager.GetObjects().find(Key("Game/Folder"))->second.readOnly)
            ++failures;
        // The same trial for the files a tree deletion meets in a listing.
        manager.Reset();
        // The result is not looked at. What matters is that the walk enters both files and tries
        // each for writing, as a call naming them would.
        manager.DeleteFolder(1, Key("Game"));
        const auto* listedLocked = &manager.GetObjects().find(locked)->second;
        const auto* listedOpen = &manager.GetObjects().find(Key("Game/open.txt"))->second;
        if (!listedLocked->readOnly || listedOpen->readOnly)
            ++failures, std::fprintf(stderr, "listed: locked %d, open %d\n", listedLocked->readOnly, listedOpen->readOnly);
        // Optional: the refusal is a warning and the file is still replaced.
        manager.Reset();
        // Two things together: the severity drops to a warning, and the entry moves on to
        // fileWillBeReplacedByFile instead of staying at fileIsHere as a refusal would leave it.
        const Result optional = manager.AddFileOrWarn(1, locked, m_info, m_replace, true);
        if (optional.GetSeverity() != Result::WARNING ||
            manager.GetObjects().find(locked)->second.pass[1].state != S::fileWillBeReplacedByFile)
            ++failures, std::fprintf(stderr, "optional: \"%s\"\n", optional.GetText());
        // Leaves at once, without the exit handlers and the test framework's closing work, which
        // belong to the parent and would otherwise run twice.
        _exit(failures);
    }
    EXPECT_EQ(Tarvolin::Test::WaitForExit(child), 0) << "failures in the unprivileged child (see its output)";
}

} // namespace

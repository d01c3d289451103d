// The preference files as other programs and the installer's commit meet
// them: a save keeps what another program wrote since the file was read,
// makes its rename durable, and never leaves its fresh file behind; staged
// changes reach the cache only with the file that holds them.
#include "Shared/TRegCompat/TRegCompat.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/TRegCompat/Tests/TRegTestSupport.h"
#include "TestSupport/FaultShim.h"

namespace {

using TRegTest::ReadFile;
using TRegTest::WriteFile;

std::string PrefsPath(const char* keyname)
{
    char path[1024];
    EXPECT_TRUE(TRegGetPreferenceFilePath(keyname, 0, path, sizeof(path)));
    return path;
}

std::uint32_t Load(const char* key, const char* value)
{
    std::uint32_t number = 0;
    return TRegLoadValue(key, value, 0, &number) ? number : 0xDEADu;
}

std::vector<std::string> LeftBeside(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        if (entry.path().extension() != ".prefs")
            names.push_back(entry.path().filename().string());
    return names;
}

// Another program changes the file between this process's read and its
// save: its values stay, unless this process changed the same value.
TEST(TRegSharedFileTest, SaveKeepsWhatAnotherProgramWroteSince)
{
    const std::string path = PrefsPath("Shared1");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, "#Current User\\Shared1\\A\n1\n#Current User\\Shared1\\B\n2\n#Current User\\Shared1\\D\n4\n"
                    "#Current User\\Shared1\\E\n5\n");
    ASSERT_EQ(Load("Shared1", "A"), 1u);
    ASSERT_TRUE(TRegSaveValue("Shared1", "A", 0, 10));
    ASSERT_TRUE(TRegDeleteValue("Shared1", "D", 0));
    // The other program: B changed, C added, E removed, A changed too.
    WriteFile(path, "#Current User\\Shared1\\A\n7\n#Current User\\Shared1\\B\n3\n#Current User\\Shared1\\C\n6\n"
                    "#Current User\\Shared1\\D\n4\n");
    ASSERT_TRUE(TRegSaveChanges());
    EXPECT_EQ(ReadFile(path), "#Current User\\Shared1\\A\n10\n#Current User\\Shared1\\B\n3\n"
                              "#Current User\\Shared1\\C\n6\n");
    TRegDeleteKey("Shared1", 0);
    Load("Shared1", "A");
    TRegDeleteKey("Shared1", 0);
    TRegSaveChanges();
}

std::mutex s_eventsLock;
std::vector<std::string> s_events;

int NoteSync(const char* path)
{
    std::lock_guard<std::mutex> guard(s_eventsLock);
    s_events.push_back(std::string("sync ") + path);
    return 0;
}

int NoteRename(bool, const char* from, const char* to)
{
    std::lock_guard<std::mutex> guard(s_eventsLock);
    s_events.push_back(std::string("rename ") + from + " " + to);
    return 0;
}

TEST(TRegSharedFileTest, TheRenameIsSyncedWithItsFolder)
{
    const std::string path = PrefsPath("Durable");
    ASSERT_TRUE(TRegSaveValue("Durable", "V", 0, 1));
    s_events.clear();
    FaultShim::SetSyncPathHook(&NoteSync);
    FaultShim::SetRenameHook(&NoteRename);
    const bool saved = TRegSaveChanges();
    FaultShim::SetSyncPathHook(nullptr);
    FaultShim::SetRenameHook(nullptr);
    ASSERT_TRUE(saved);
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // The fresh file's data, then its rename over the file, then the folder.
    ASSERT_EQ(s_events.size(), 3u) << ::testing::PrintToString(s_events);
    EXPECT_EQ(s_events[0].rfind("sync " + folder + "/.com.tarvolin.Durable.prefs.", 0), 0u) << s_events[0];
    EXPECT_EQ(s_events[1].rfind("rename " + folder + "/.com.tarvolin.Durable.prefs.", 0), 0u) << s_events[1];
    EXPECT_EQ(s_events[1].substr(s_events[1].size() - path.size()), path);
    EXPECT_EQ(s_events[2], "sync " + folder);
    TRegDeleteKey("Durable", 0);
    TRegSaveChanges();
}

// A sync that fails is a save that failed: the values stay cached for a
// later save, and the fresh file never stays beside the file.
const char* s_failSyncOf = nullptr;

int FailSync(const char* path)
{
    const std::string text = path;
    if (std::strcmp(s_failSyncOf, "fresh") == 0 ? text.find(".prefs.") != std::string::npos
                                                 : text.find(".prefs") == std::string::npos)
        return EIO;
    return 0;
}

TEST(TRegSharedFileTest, AFailedSyncIsAFailedSaveAndLeavesNothingBeside)
{
    struct Case {
        const char* fail;
        const char* content; // the file afterwards
    };
    const std::string path = PrefsPath("SyncFails");
    for (const Case& c : {Case{"fresh", "#Current User\\SyncFails\\V\n1\n"},
                          Case{"folder", "#Current User\\SyncFails\\V\n2\n"}}) {
        SCOPED_TRACE(c.fail);
        ASSERT_TRUE(TRegSaveValue("SyncFails", "V", 0, 1));
        ASSERT_TRUE(TRegSaveChanges());
        ASSERT_TRUE(TRegSaveValue("SyncFails", "V", 0, 2));
        s_failSyncOf = c.fail;
        FaultShim::SetSyncPathHook(&FailSync);
        std::vector<std::string> unsaved;
        const bool saved = TRegSaveChanges(&unsaved);
        FaultShim::SetSyncPathHook(nullptr);
        EXPECT_FALSE(saved);
        EXPECT_EQ(unsaved, std::vector<std::string>{path});
        EXPECT_EQ(ReadFile(path), c.content);
        EXPECT_TRUE(LeftBeside(path).empty()) << ::testing::PrintToString(LeftBeside(path));
        EXPECT_EQ(Load("SyncFails", "V"), 2u) << "the value stays for a later save";
        ASSERT_TRUE(TRegSaveChanges());
        EXPECT_EQ(ReadFile(path), "#Current User\\SyncFails\\V\n2\n");
    }
    TRegDeleteKey("SyncFails", 0);
    TRegSaveChanges();
}

// Staged changes: the cache and the file stay as they were until the
// caller says that the rendered content took the file's place; then the
// cache holds what the file holds, and a save leaves the file as it is.
TEST(TRegSharedFileTest, StagedChangesReachTheCacheOnlyWithTheirFile)
{
    const std::string path = PrefsPath("Staged");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string old = "#Current User\\Staged\\A\n1\n#Current User\\Staged\\C\n3\n";
    WriteFile(path, old);
    // A change of this process that is not saved yet goes into the content.
    ASSERT_TRUE(TRegSaveValue("Staged", "U", 0, 9));

    TRegStagedChanges staged;
    ASSERT_TRUE(staged.SaveValue("Staged", "A", 0, 2));
    ASSERT_TRUE(staged.SaveString("Staged", "B", 0, "x"));
    ASSERT_TRUE(staged.DeleteValue("Staged", "C", 0));
    ASSERT_TRUE(staged.SaveValue("Other", "V", 0, 5));
    EXPECT_FALSE(staged.SaveValue("Bad/Name", "V", 0, 1));
    EXPECT_EQ(staged.Files(), (std::vector<std::string>{path, PrefsPath("Other")}));

    std::string contents;
    ASSERT_TRUE(staged.Render(path, &contents));
    const std::string expected = "#Current User\\Staged\\A\n2\n$Current User\\Staged\\B\nx\n#Current User\\Staged\\U\n9\n";
    EXPECT_EQ(contents, expected);
    // Not committed: nothing of the set is seen.
    EXPECT_EQ(Load("Staged", "A"), 1u);
    EXPECT_EQ(Load("Staged", "C"), 3u);
    EXPECT_EQ(ReadFile(path), old);

    // The caller's commit puts the content in place; a change made in the
    // cache meanwhile stays and wins.
    WriteFile(path, contents);
    ASSERT_TRUE(TRegSaveValue("Staged", "A", 0, 4));
    staged.Committed(path);
    EXPECT_EQ(Load("Staged", "A"), 4u);
    char text[16] = "";
    ASSERT_TRUE(TRegLoadString("Staged", "B", 0, text, sizeof text));
    EXPECT_STREQ(text, "x");
    EXPECT_EQ(Load("Staged", "C"), 0xDEADu);
    EXPECT_EQ(Load("Staged", "U"), 9u);
    ASSERT_TRUE(TRegSaveChanges());
    EXPECT_EQ(ReadFile(path), "#Current User\\Staged\\A\n4\n$Current User\\Staged\\B\nx\n#Current User\\Staged\\U\n9\n");

    // A file the caller could not stage: its changes go through the cache.
    EXPECT_FALSE(std::filesystem::exists(PrefsPath("Other")));
    staged.ApplyToCache(PrefsPath("Other"));
    ASSERT_TRUE(TRegSaveChanges());
    EXPECT_EQ(ReadFile(PrefsPath("Other")), "#Current User\\Other\\V\n5\n");

    for (const char* key : {"Staged", "Other"}) {
        Load(key, "A");
        TRegDeleteKey(key, 0);
    }
    TRegSaveChanges();
}

// A committed file with nothing of this process's since its rendering is
// what the cache holds: a save leaves it alone (no copy is made beside it,
// so none can be left by a cut), and its values are read from it.
TEST(TRegSharedFileTest, ASaveLeavesACommittedFileAsItIs)
{
    const std::string path = PrefsPath("Committed");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, "#Current User\\Committed\\A\n1\n");
    ASSERT_EQ(Load("Committed", "A"), 1u);
    TRegStagedChanges staged;
    ASSERT_TRUE(staged.SaveValue("Committed", "A", 0, 2));
    std::string contents;
    ASSERT_TRUE(staged.Render(path, &contents));
    WriteFile(path + ".new", contents);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    staged.Committed(path);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(TRegSaveChanges());
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was written again";
    EXPECT_TRUE(LeftBeside(path).empty()) << ::testing::PrintToString(LeftBeside(path));
    EXPECT_EQ(Load("Committed", "A"), 2u);
    TRegDeleteKey("Committed", 0);
    TRegSaveChanges();
}

} // namespace

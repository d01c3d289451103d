// What an install leaves beside its files (the registry values' preference
// files, the shortcuts' links, the HTML install log) as the engine's own
// install body makes them: whole under working names before the commit,
// renamed or undone with the files, and on the disk before the commit's
// journal goes. The order of the system calls is seen through the fault
// shim's hooks.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallOutputs.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/FileOperations/Tests/StagedOperationTestSupport.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "TestSupport/FaultShim.h"

namespace {

using namespace StagedTest;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::WriteFile;

std::string PrefsPath(const char* key)
{
    char path[1024];
    EXPECT_TRUE(TRegGetPreferenceFilePath(key, 1, path, sizeof path));
    return path;
}

std::string LoadText(const char* key, const char* value)
{
    char text[256];
    return TRegLoadString(key, value, 1, text, sizeof text) ? text : "<missing>";
}

std::string LinkText(const std::string& path)
{
    char text[4096];
    const ssize_t length = readlink(path.c_str(), text, sizeof text);
    return length < 0 ? std::string() : std::string(text, static_cast<size_t>(length));
}

// What the hooks see, in order.
std::mutex s_lock;
std::vector<std::string> s_events;
// Called at the commit's first rename of a working object (before it is
// made); a rename whose source ends in s_failRename fails.
std::function<void()> s_atFirstRename;
std::string s_failRename;
// Syncs of this path ("*": of any) fail once the log's final version took
// its name.
std::string s_failSyncOf;
bool s_logSaved = false;

void Note(const std::string& event)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_events.push_back(event);
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return !end.empty() && text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int OnRename(bool, const char* from, const char* to)
{
    if (s_atFirstRename && EndsWith(from, ".temp")) {
        auto call = std::move(s_atFirstRename);
        s_atFirstRename = nullptr;
        call();
    }
    Note(std::string("rename ") + from + " -> " + to);
    if (EndsWith(from, ".new") && EndsWith(to, ".html"))
        s_logSaved = true;
    return EndsWith(from, s_failRename) ? EIO : 0;
}

int OnSync(const char* path)
{
    Note(std::string("sync ") + path);
    return s_logSaved && (s_failSyncOf == "*" || std::string(path) == s_failSyncOf) ? EIO : 0;
}

int OnUnlink(const char* path)
{
    Note(std::string("unlink ") + path);
    return 0;
}

class StagedOutputTest : public StagedFixture {
protected:
    void SetUp() override
    {
        StagedFixture::SetUp();
        InstallerLocalization.Set("CreatedShortcut%s", "Made %s.");
        InstallerLocalization.Set("InstallSuccessful", "Done.");
        InstallerLocalization.Set("InstalledFile%s", "Installed %s.");
        InstallerLocalization.Set("InstalledFolder%s", "Installed folder %s.");
        InstallerLocalization.Set("ErrorWriting%s", "Error writing %s.");
        InstallerProductData.Set("LogFileName", "Saga Log");
        ::InstallerEngine.ClearCancel();
        s_events.clear();
        s_failRename.clear();
        s_failSyncOf.clear();
        s_logSaved = false;
        FaultShim::SetRenameHook(&OnRename);
        FaultShim::SetSyncPathHook(&OnSync);
        FaultShim::SetUnlinkHook(&OnUnlink);
        // Nothing of an earlier test in the cache.
        TRegSaveChanges();
    }
    void TearDown() override
    {
        FaultShim::SetRenameHook(nullptr);
        FaultShim::SetSyncPathHook(nullptr);
        FaultShim::SetUnlinkHook(nullptr);
        s_atFirstRename = nullptr;
        ::InstallLog.Clear();
        TRegDeleteKey("StagedGame", 1);
        LoadText("StagedGame", "Version");
        TRegDeleteKey("StagedGame", 1);
        TRegSaveChanges();
        StagedFixture::TearDown();
    }

    // The conflict pass and the creation, then the engine's install body; a
    // failed body is undone as the engine's failure path does it.
    bool InstallWithEngine(const std::string& script, ResultList* errors)
    {
        ::InstallLog.Clear();
        ::InstallLog.ForgetTemplates();
        if (!CheckConflicts(script, errors) || ContainsFailure(*errors))
            return false;
        ::InstallLog.Open(InstallLog::GetLogFilePath().c_str());
        if (!::ConflictManager.CreateAllObjects(*errors))
            return false;
        m_journal = ::ConflictManager.GetJournalPath();
        const bool installed = ::InstallerEngine.Install(*errors);
        FaultShim::SetRenameHook(nullptr);
        FaultShim::SetSyncPathHook(nullptr);
        FaultShim::SetUnlinkHook(nullptr);
        if (!installed)
            ::ConflictManager.UncreateAllObjects(*errors);
        return installed;
    }

    size_t IndexOf(const std::string& event) const
    {
        const auto found = std::find(s_events.begin(), s_events.end(), event);
        return found == s_events.end() ? SIZE_MAX : static_cast<size_t>(found - s_events.begin());
    }
    size_t LastIndexOf(const std::string& prefix) const
    {
        for (size_t i = s_events.size(); i-- > 0;)
            if (s_events[i].rfind(prefix, 0) == 0)
                return i;
        return SIZE_MAX;
    }

    std::string m_journal;
};

const char k_registryScript[] = "<create_folder path='New'/>"
                                "<registry_key where='user' key_name='StagedGame' value_name='Version' string='2.0'/>"
                                "<remove_registry_key key='StagedGame' value='Gone' flags='1'/>";

// The values reach the preference file and the memory with the commit, or
// not at all: a commit undone (here: the preference file's own rename
// fails) leaves both as they were.
TEST_F(StagedOutputTest, RegistryValuesChangeWithTheCommitOrNotAtAll)
{
    const std::string prefs = PrefsPath("StagedGame");
    const std::string old = "#Current User\\StagedGame\\Gone\n5\n$Current User\\StagedGame\\Version\n1.0\n";
    const std::string fresh = "$Current User\\StagedGame\\Version\n2.0\n";
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "its rename fails" : "committed");
        std::filesystem::create_directories(std::filesystem::path(prefs).parent_path());
        ASSERT_TRUE(WriteFile(prefs, old));
        Tarvolin::Test::RemoveTree(Disk("install/New"));
        ::ConflictManager.Reset();
        ::InstallerEngine.ClearCancel();
        FaultShim::SetRenameHook(&OnRename);
        std::string staged = "<not seen>";
        s_atFirstRename = [&] { staged = ReadFile(prefs + ".temp"); };
        s_failRename = fail ? ".prefs.temp" : "";
        ResultList errors;
        const bool installed = InstallWithEngine(InPass(k_registryScript), &errors);
        EXPECT_EQ(installed, !fail) << MergeAll(errors).GetMessage();
        // Whole under its working name before the first rename.
        EXPECT_EQ(staged, fresh);
        EXPECT_EQ(ReadFile(prefs), fail ? old : fresh);
        EXPECT_EQ(LoadText("StagedGame", "Version"), fail ? "1.0" : "2.0");
        uint32_t gone = 0;
        EXPECT_EQ(TRegLoadValue("StagedGame", "Gone", 1, &gone), fail);
        EXPECT_EQ(Exists("install/New"), !fail);
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(prefs).parent_path()))
            EXPECT_EQ(entry.path().extension(), ".prefs") << "left behind: " << entry.path();
        // The memory is what the file holds: the shutdown's save changes
        // nothing.
        EXPECT_TRUE(TRegSaveChanges());
        EXPECT_EQ(ReadFile(prefs), fail ? old : fresh);
    }
}

// Before the commit, the log holds everything it would hold then (the list
// of changes included) and the shortcut is its link, both under working
// names; neither the preference file nor the folders made for it are in
// the log's list of changes or in the uninstall data.
TEST_F(StagedOutputTest, TheLogAndTheLinkAreWholeUnderTheirWorkingNamesBeforeTheCommit)
{
    MakeFile("install/readme.txt", "read me");
    const std::string log = Disk("install/Saga Log.html");
    std::string stagedLog = "<not seen>";
    std::string stagedLink = "<not seen>";
    s_atFirstRename = [&] {
        stagedLog = ReadFile(log + ".temp");
        stagedLink = LinkText(Disk("install/Read Me.temp"));
    };
    ResultList errors;
    ASSERT_TRUE(InstallWithEngine("<multipass_install>" +
                                      InPass(std::string(k_registryScript) +
                                             "<create_shortcut origin='user' path='readme.txt' shortcut_name='Read Me'/>"
                                             "<create_uninstall_data path='Uninstall.xml'/>") +
                                      "</multipass_install>",
                                  &errors))
        << MergeAll(errors).GetMessage();
    EXPECT_FALSE(ContainsFailure(errors)) << MergeAll(errors).GetMessage();

    EXPECT_EQ(stagedLink, Disk("install/readme.txt"));
    EXPECT_EQ(LinkText(Disk("install/Read Me")), Disk("install/readme.txt"));
    const std::string install = Disk("install");
    for (const std::string& line : {"Installed folder " + install + "/New.", "Installed " + install + "/Read Me.",
                                    "Made " + install + "/Read Me."})
        EXPECT_NE(stagedLog.find(line + "\r\n"), std::string::npos) << line << "\n" << stagedLog;
    EXPECT_EQ(stagedLog.rfind("<html>", 0), 0u) << stagedLog;
    // The final log adds what came after the commit.
    const std::string final = ReadFile(log);
    EXPECT_NE(final.find("Done.\r\n"), std::string::npos) << final;
    EXPECT_EQ(stagedLog.find("Done.\r\n"), std::string::npos);
    for (const std::string& text : {stagedLog, final, ReadFile(Disk("install/Uninstall.xml"))}) {
        EXPECT_EQ(text.find(".prefs"), std::string::npos) << text;
        EXPECT_EQ(text.find(".config"), std::string::npos) << text;
    }
    EXPECT_NE(ReadFile(Disk("install/Uninstall.xml")).find("Read Me"), std::string::npos);
    EXPECT_EQ(ReadFile(PrefsPath("StagedGame")), "$Current User\\StagedGame\\Version\n2.0\n");
    EXPECT_TRUE(std::filesystem::directory_iterator(Disk("install")) != std::filesystem::directory_iterator());
    for (const auto& entry : std::filesystem::directory_iterator(Disk("install")))
        EXPECT_FALSE(EndsWith(entry.path().string(), ".temp")) << entry.path();
}

// The journal goes last: after the log's final version took its name and
// its folder was flushed, and after every file system renamed on was
// synced. A sync that fails keeps the journal and fails the install.
TEST_F(StagedOutputTest, TheJournalGoesOnlyOnceTheOutputsAreOnTheDisk)
{
    MakeFile("install/readme.txt", "read me");
    const std::string script = "<multipass_install>" +
                               InPass(std::string(k_registryScript) +
                                      "<create_shortcut origin='user' path='readme.txt' shortcut_name='Read Me'/>") +
                               "</multipass_install>";
    const std::string install = Disk("install");
    const std::string log = install + "/Saga Log.html";
    const std::string config = std::filesystem::path(PrefsPath("StagedGame")).parent_path().string();
    ResultList errors;
    ASSERT_TRUE(InstallWithEngine(script, &errors)) << MergeAll(errors).GetMessage();
    ASSERT_FALSE(m_journal.empty());
    EXPECT_FALSE(std::filesystem::exists(m_journal));
    const size_t journalGone = IndexOf("unlink " + m_journal);
    ASSERT_NE(journalGone, SIZE_MAX) << ::testing::PrintToString(s_events);
    const size_t logRenamed = LastIndexOf("rename " + log + ".");
    ASSERT_NE(logRenamed, SIZE_MAX) << ::testing::PrintToString(s_events);
    EXPECT_TRUE(EndsWith(s_events[logRenamed], " -> " + log)) << s_events[logRenamed];
    EXPECT_LT(logRenamed, LastIndexOf("sync " + install));
    struct stat installDisk, configDisk;
    ASSERT_EQ(stat(install.c_str(), &installDisk), 0);
    ASSERT_EQ(stat(config.c_str(), &configDisk), 0);
    for (const std::string& folder : {install, config}) {
        // One sync of a file system covers every folder on it.
        if (folder == config && configDisk.st_dev == installDisk.st_dev)
            continue;
        const size_t synced = LastIndexOf("sync " + folder);
        EXPECT_LT(logRenamed, synced) << folder;
        EXPECT_LT(synced, journalGone) << folder;
    }
    EXPECT_EQ(journalGone, LastIndexOf("unlink ")) << "nothing of the install is removed after its journal";

    // Again, with the disk reporting errors once the log is saved.
    Tarvolin::Test::RemoveTree(Disk("install/New"));
    ::ConflictManager.Reset();
    errors.clear();
    s_events.clear();
    s_failSyncOf = "*";
    s_logSaved = false;
    FaultShim::SetRenameHook(&OnRename);
    FaultShim::SetSyncPathHook(&OnSync);
    FaultShim::SetUnlinkHook(&OnUnlink);
    ::InstallLog.Clear();
    ::InstallerEngine.ClearCancel();
    if (CheckConflicts(script, &errors) && ::ConflictManager.CreateAllObjects(errors)) {
        m_journal = ::ConflictManager.GetJournalPath();
        EXPECT_FALSE(::InstallerEngine.Install(errors));
    }
    FaultShim::SetSyncPathHook(nullptr);
    ASSERT_FALSE(errors.empty());
    // One message says it: the commit's clean-up, which keeps the journal.
    EXPECT_EQ(errors.back(), Result(Result::ERROR, "Error writing " + install +
                                                       "/. The installed files could not all be confirmed on the "
                                                       "disk; the installer checks them when it next starts. "
                                                       "(ConflictManager::FinishCommit/sync)"))
        << MergeAll(errors).GetMessage();
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const Result& error) { return error.GetSeverity() >= Result::ERROR; }),
              1)
        << MergeAll(errors).GetMessage();
    EXPECT_TRUE(std::filesystem::exists(m_journal)) << "kept for the next start";
    FaultShim::SetRenameHook(nullptr);
    FaultShim::SetUnlinkHook(nullptr);
    // The run said the next start checks what it left: a later call of the
    // run keeps the journal for that check.
    ::ConflictManager.UncreateAllObjects(errors);
    EXPECT_TRUE(std::filesystem::exists(m_journal)) << "the promised check has no journal";
}

} // namespace

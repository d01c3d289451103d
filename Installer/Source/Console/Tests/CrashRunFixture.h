// The fixture of the console program's crash tests: the real program cut
// short as a person would meet it, with the sample product with bulk data
// installed over an older install of it whose every file differs, whose
// shortcut points elsewhere and whose settings name an older version, the
// person's own files named like the installer's working and parked files
// planted among them, and the person's folders (home, settings, state,
// temporary) private to the test. A preloaded fault shim (TestSupport/
// PreloadFaultShim.cpp) kills or fails the program at the calls a test
// names; the shim's log of a whole install lists them. After the next start
// (a run the person cancels at its first question, or a non-destructive
// run) every file is compared by sha256 with the older and the new install,
// and so are every value of the settings file and the install log (State,
// Look); what a start said is held against what it left (Problems).
//
// The helpers before the fixture (the packed sample, the installer's
// command, the older install, the settings file, the journal folder, the
// shim's log) serve the power-cut tests as well.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Console/Tests/SampleTreeSupport.h"
#include "Shared/TRegCompat/TRegFormat.h"
#include "TestSupport/TestSupport.h"

namespace CrashRun {

namespace fs = std::filesystem;
using SampleTree::k_installer;
using SampleTree::k_packer;
using SampleTree::k_sample;
using SampleTree::Snapshot;
using SampleTree::Tree;
using Tarvolin::Test::ProgramOptions;
using Tarvolin::Test::ProgramResult;
using Tarvolin::Test::RunProgram;

inline const std::string k_shim = TARVOLIN_FAULT_PRELOAD;
// Every run adds its entry to the install log: the product's tree leaves it
// out, and it is judged on its own.
inline constexpr char k_installLog[] = "Sample Quest Install Log.html";
inline constexpr char k_shortcut[] = "Read Me";
// The line the script's end adds to the install log in the postflighting
// pass, after the commit (as WithoutTimes keeps it).
inline constexpr char k_finishedLine[] = "The installation finished successfully.\r\n";
// The product's settings file in the settings folder (XDG_CONFIG_HOME), its
// Version value, and the version the older install's settings name (the
// script writes "1.1").
inline constexpr char k_preferences[] = "com.tarvolin.Sample Quest.prefs";
inline constexpr char k_versionKey[] = "Current User\\Sample Quest\\Version";
inline constexpr char k_olderVersion[] = "1.0";
// The answer to the warnings question of an install over an earlier one
// ("Install"); without it the end of the input cancels the run.
inline constexpr char k_installAnswer[] = "1\n";
#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer a run takes about four times as long: the sweeps
// take every second call.
inline constexpr size_t k_stride = 2;
#else
inline constexpr size_t k_stride = 1;
#endif
inline constexpr char k_emptySha256[] = "f:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The person's own files in the product's folder, named like the
// installer's working ("temp", "Temporary") and parked ("Trash") files.
inline const std::map<std::string, std::string> k_planted = {
    {"Data/Readme.txt.temp", "my draft of the read-me\n"},
    {"Data/Readme.txt.Trash", "an old read-me I keep\n"},
    {"Data/Maps/Forest.map.0badf00d.Trash", "a map I drew\n"},
    {"Saves/Slot1.sav.Trash", "an old save (there is no Slot1.sav)\n"},
    {"Sound/Theme.wav.Temporary", "a recording\n"},
    {"notes.Temporary", "notes\n"},
    {"Bulk.temp/mine.bin", "a folder of mine\n"},
};
inline const std::vector<std::string> k_plantedFolders = {"Empty.temp", "Art/Sketches.Trash"};

inline bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() > end.size() && text.compare(text.size() - end.size(), std::string::npos, end) == 0;
}

// Working, parked and journal files, the shortcut's link in the making and
// the settings file's copies.
inline bool IsStagingName(const std::string& name)
{
    for (const char* suffix : {".temp", ".Temporary", ".Trash", ".link", ".new", ".tmp"})
        if (EndsWith(name, suffix))
            return true;
    return false;
}

// The tree without the install log.
inline Tree WithoutInstallLog(Tree tree)
{
    tree.erase(k_installLog);
    return tree;
}

// The tree without the install log (judged on its own). A new version of
// it that a save cut short left beside it stays, to count as left over:
// within a commit it has the commit's name for it, which the next start
// removes.
inline Tree Product(Tree tree)
{
    return WithoutInstallLog(std::move(tree));
}

// What the fault shim's log says: one entry per call it counted.
struct Call {
    std::string kind;
    long number = 0;
    std::string what;
};

inline std::vector<Call> ReadCalls(const std::string& log)
{
    std::vector<Call> calls;
    std::istringstream lines(Tarvolin::Test::ReadFile(log));
    std::string line;
    while (std::getline(lines, line)) {
        Call call;
        const size_t first = line.find(' ');
        const size_t second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        call.kind = line.substr(0, first);
        call.number = std::stol(line.substr(first + 1, second - first - 1));
        call.what = line.substr(second + 1);
        calls.push_back(call);
    }
    return calls;
}

inline bool Killed(const ProgramResult& run)
{
    return run.started && WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL;
}

// The lines of a run's output that a plain run does not print: what it told
// the person, on one line.
inline std::string Told(const std::string& output, const std::string& plain)
{
    std::istringstream lines(output);
    std::string line;
    std::string told;
    while (std::getline(lines, line))
        if (!line.empty() && plain.find(line) == std::string::npos)
            told += (told.empty() ? "" : " / ") + line;
    return told.size() > 400 ? told.substr(0, 400) + "..." : told;
}

// --- the settings file ----------------------------------------------------------

// The settings file's records, through the project's own format.
struct Record {
    char type = 0;
    std::string key;
    uint32_t integer = 0;
    std::string bytes;
};

inline std::vector<Record> ReadRecords(const std::string& path)
{
    struct Visitor : Tarvolin::TReg::RecordVisitor {
        std::vector<Record> records;
        bool Header(char type, const char* key, size_t length) override
        {
            records.push_back({type, std::string(key, length), 0, {}});
            return true;
        }
        void Value(char, bool, uint32_t integer, const Tarvolin::StdString& bytes) override
        {
            records.back().integer = integer;
            records.back().bytes.assign(bytes.data(), bytes.size());
        }
    } visitor;
    std::string text;
    if (Tarvolin::Test::ReadFile(path, &text))
        Tarvolin::TReg::ParsePreferences(text.data(), text.size(), visitor);
    return visitor.records;
}

inline bool WriteRecords(const std::string& path, const std::vector<Record>& records)
{
    Tarvolin::StdString text;
    for (const Record& record : records)
        Tarvolin::TReg::WriteRecord(text, record.type, record.key.c_str(), record.integer,
                                    reinterpret_cast<const uint8_t*>(record.bytes.data()), record.bytes.size());
    return Tarvolin::Test::WriteFile(path, std::string_view(text.data(), text.size()));
}

// The Version value of the settings file, "none" without one.
inline std::string VersionIn(const std::string& preferences)
{
    for (const Record& record : ReadRecords(preferences))
        if (record.type == '$' && record.key == k_versionKey)
            return record.bytes;
    return "none";
}

// Every value of the settings file, one line each.
inline std::string SettingsIn(const std::string& preferences)
{
    std::string text;
    for (const Record& record : ReadRecords(preferences))
        text += record.type + record.key + "=" +
                (record.type == '#' ? std::to_string(static_cast<int32_t>(record.integer)) : record.bytes) + "\n";
    return text;
}

// --- the state folder -----------------------------------------------------------

// The files of the state folder's journal folder.
inline std::vector<std::string> JournalsIn(const std::string& stateFolder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(stateFolder + "/Tarvolin", error))
        names.push_back(entry.path().filename().string());
    return names;
}

inline void ClearJournalsIn(const std::string& stateFolder)
{
    Tarvolin::Test::RemoveTree(stateFolder + "/Tarvolin");
}

// --- the program ----------------------------------------------------------------

// The person's folders, private to a test.
struct PersonFolders {
    std::string home;
    std::string config; // XDG_CONFIG_HOME, the settings file's folder
    std::string state;  // XDG_STATE_HOME, the journals' folder
    std::string temporary;
};

// The command of the installer with the person's folders, the sample's data
// in `tomes` and the options; with `preload` the fault shim is preloaded and
// configured by `shim` (TARVOLIN_FAULT_* entries).
inline std::vector<std::string> InstallerCommand(const PersonFolders& folders, const std::string& tomes,
                                                 const std::vector<std::string>& options, bool preload,
                                                 const std::vector<std::string>& shim)
{
    std::vector<std::string> command = {"env",
                                        "HOME=" + folders.home,
                                        "XDG_CONFIG_HOME=" + folders.config,
                                        "XDG_DATA_HOME=" + folders.home + "/.local/share",
                                        "XDG_STATE_HOME=" + folders.state,
                                        "TMPDIR=" + folders.temporary,
                                        "XDG_RUNTIME_DIR=" + folders.temporary};
    if (preload) {
        // A preloaded library comes before the address sanitizer's
        // run-time, which it accepts only when told.
        const char* asan = std::getenv("ASAN_OPTIONS");
        command.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                          "verify_asan_link_order=0");
        command.push_back("LD_PRELOAD=" + k_shim);
        command.insert(command.end(), shim.begin(), shim.end());
    }
    command.push_back(k_installer);
    command.push_back("--tomes=" + tomes);
    command.insert(command.end(), options.begin(), options.end());
    return command;
}

inline ProgramResult RunCommand(const std::vector<std::string>& command, const std::string& input)
{
    ProgramOptions run;
    run.input = input;
    run.withStandardError = true;
    return RunProgram(command, run);
}

// The sample product packed into a private folder, once for a suite.
class PackedSample {
public:
    void Pack(const std::string& prefix, bool bulk)
    {
        m_work = std::make_unique<Tarvolin::Test::TempFolder>(prefix);
        m_tomes = m_work->Path("tomes");
        fs::create_directories(m_tomes);
        std::vector<std::string> command = {k_packer, k_sample, m_tomes};
        if (bulk)
            command.insert(command.end(), {"--bulk-mib", "24"});
        m_ready = !m_work->Folder().empty() && RunProgram(command).exitCode == 0;
    }
    void Release()
    {
        m_work.reset();
        m_tomes.clear();
        m_ready = false;
    }
    bool Ready() const { return m_ready; }
    const std::string& Tomes() const { return m_tomes; }
    // Where the tests make their own folders.
    std::string Folder() const { return m_work != nullptr ? m_work->Folder() : std::string(); }

private:
    std::unique_ptr<Tarvolin::Test::TempFolder> m_work;
    std::string m_tomes;
    bool m_ready = false;
};

// Turns a whole install at `destination` into the older install the tests
// install over: every file of it changed (the install log aside), the
// shortcut pointing elsewhere, the person's files and folders planted, and,
// given the settings file, its Version value the older one.
inline void MakeOlder(const std::string& destination, const std::map<std::string, std::string>& planted,
                      const std::vector<std::string>& plantedFolders, const std::string& preferences)
{
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(destination); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file(error) && !it->is_symlink() && it->path().filename() != k_installLog) {
            ASSERT_TRUE(Tarvolin::Test::WriteFile(it->path().string(),
                                                  Tarvolin::Test::ReadFile(it->path().string()) + "(older)\n"));
        }
    fs::remove(destination + "/" + k_shortcut);
    // (On a file system that holds no link, the older install has no
    // shortcut either.)
    fs::create_symlink(destination + "/Data/Readme-older.txt", destination + "/" + k_shortcut, error);
    for (const auto& [name, content] : planted) {
        fs::create_directories(fs::path(destination + "/" + name).parent_path());
        ASSERT_TRUE(Tarvolin::Test::WriteFile(destination + "/" + name, content));
    }
    for (const std::string& folder : plantedFolders)
        fs::create_directories(destination + "/" + folder);
    if (preferences.empty())
        return;
    std::vector<Record> records = ReadRecords(preferences);
    const auto version =
        std::find_if(records.begin(), records.end(), [](const Record& record) { return record.key == k_versionKey; });
    ASSERT_NE(version, records.end()) << "the install wrote no Version value";
    version->bytes = k_olderVersion;
    ASSERT_TRUE(WriteRecords(preferences, records));
}

// The install log without the times of its entries ("Installing ... on
// <date>"), so that two runs' logs compare.
inline std::string WithoutTimes(const std::string& log)
{
    std::istringstream lines(log);
    std::string line;
    std::string text;
    while (std::getline(lines, line)) {
        const size_t on = line.rfind(" on ");
        if (line.compare(0, 11, "Installing ") == 0 && on != std::string::npos)
            line.erase(on);
        text += line + "\n";
    }
    return text;
}

// Whether a run's output holds a warning that names a path below the folder.
inline bool WarnsAbout(const std::string& output, const std::string& folder)
{
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, 9, "Warning: ") == 0 && line.find(folder) != std::string::npos)
            return true;
    return false;
}

// The end of a run's output, for a message.
inline std::string Tail(const std::string& output)
{
    return output.size() > 1000 ? "..." + output.substr(output.size() - 1000) : output;
}

// The lines a start wrote of the installs it set right (on the standard
// error), on one line.
inline std::string WhatItSaid(const std::string& output)
{
    const std::string prefix = "tarvolin-installer: ";
    std::istringstream lines(output);
    std::string said;
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            said += (said.empty() ? "" : " / ") + line.substr(prefix.size());
    return said;
}

// What the product, its settings and its install log are after a run.
struct State {
    std::string product;  // "old", "new" or "mixed": every file by sha256, the shortcut among them
    std::string settings; // "old", "new" or "neither": every value of the settings file
    std::string log;      // "old", "new", "missing", "empty" or "neither"
    std::string journals; // the files of the journal folder
    std::string leftovers; // working, parked and settings copies the older install did not hold
    std::string lost;     // paths none of whose contents (older, new, the game's) is anywhere
    std::string detail;   // what is old and new, and what differs

    bool Old() const { return product == "old" && settings == "old" && log == "old" && Clean(); }
    bool New() const { return product == "new" && settings == "new" && log == "new" && Clean(); }
    bool Clean() const { return journals.empty() && leftovers.empty(); }
    // "old" or "new" when wholly the one or the other with nothing left
    // over; "journal kept" when the journal is still there; "mixed" else.
    std::string Verdict() const
    {
        return Old() ? "old" : New() ? "new" : !journals.empty() ? "journal kept" : "mixed";
    }
    std::string Describe() const
    {
        std::string text = Verdict() + ": files " + product + ", settings " + settings + ", install log " + log;
        if (!journals.empty())
            text += "; journal:" + journals;
        if (!leftovers.empty())
            text += "; left over:" + leftovers;
        if (!lost.empty())
            text += "; LOST:" + lost;
        return text + "; " + detail;
    }
};

class Fixture : public ::testing::Test {
protected:
    // The packed sample and an older install of it, made once: the older
    // tree is an install whose every file was then changed, with the
    // person's files planted in it.
    static void SetUpTestSuite() { Pack(true); }
    static void Pack(bool bulk) { s_sample.Pack("tarvolin-crash-", bulk); }
    static void TearDownTestSuite() { s_sample.Release(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_sample.Ready()) << "the sample product could not be packed";
        ASSERT_FALSE(m_folder.Folder().empty());
        for (const char* folder : {"home/.config", "state", "tmp", "older", "older-settings"})
            fs::create_directories(m_folder.Path(folder));
        // The older install, at the place the runs install to (the
        // uninstall data names its folder), its settings naming an older
        // version.
        ASSERT_EQ(Run({"--destination=" + Destination()}).exitCode, m_installExit);
        MakeOlder(Destination(), k_planted, k_plantedFolders, Preferences());
        if (HasFatalFailure())
            return;
        ASSERT_EQ(Tarvolin::Test::RunToExit({"cp", "-a", Destination() + "/.", Older()}), 0);
        ASSERT_EQ(Tarvolin::Test::RunToExit({"cp", "-a", Folders().config + "/.", OlderSettings()}), 0);
        m_old = Product(Snapshot(Destination()));
        m_oldSettings = SettingsIn(Preferences());
        m_oldLog = Tarvolin::Test::ReadFile(Destination() + "/" + k_installLog);
        ClearJournals();

        // The whole install over it, with the calls the shim counts (the
        // reference of the sweeps).
        fs::remove(Log());
        const ProgramResult whole = Run({"--destination=" + Destination()}, Counted(), k_installAnswer);
        ASSERT_EQ(whole.exitCode, m_installExit) << whole.output;
        m_wholeCalls = ReadCalls(Log());
        m_new = Product(Snapshot(Destination()));
        m_newSettings = SettingsIn(Preferences());
        m_newLog = WithoutTimes(Tarvolin::Test::ReadFile(Destination() + "/" + k_installLog));
        EXPECT_NE(m_newSettings, m_oldSettings);
        EXPECT_NE(m_newLog, WithoutTimes(m_oldLog));
        // The log the commit puts in place holds everything but what the
        // postflighting pass, after the commit, adds: the end of the
        // script's line that the installation finished. A run cut short
        // after the commit (and before its final save) leaves that one.
        m_recoveredLog = m_newLog;
        const size_t finished = m_recoveredLog.find(k_finishedLine);
        ASSERT_NE(finished, std::string::npos) << m_newLog;
        m_recoveredLog.erase(finished, sizeof k_finishedLine - 1);
        for (const auto& [path, sum] : m_old)
            if (sum != "d" && k_planted.count(path) == 0) {
                EXPECT_NE(m_new[path], sum) << path << " is the same in the older install";
            }
        for (const auto& [name, content] : k_planted)
            ASSERT_EQ(m_new.at(name), m_old.at(name)) << name;
        ASSERT_TRUE(Journals().empty());
        RestoreOlder();
    }

    // The exit of a whole install: 0, or 3 where a derived fixture puts the
    // install folder on a file system that holds no link (the shortcut is
    // named as not made).
    int m_installExit = 0;

    // The install folder: in the test's folder, unless a derived fixture
    // puts it elsewhere (on a disk image of its own) before SetUp.
    std::string Destination() const { return m_destination.empty() ? m_folder.Path("dest") : m_destination; }
    std::string Older() const { return m_folder.Path("older"); }
    std::string StateFolder() const { return m_folder.Path("state"); }
    std::string OlderSettings() const { return m_folder.Path("older-settings"); }
    std::string Log() const { return m_folder.Path("calls.log"); }
    std::string Preferences() const { return Folders().config + "/" + k_preferences; }

    void RestoreOlder() const
    {
        Tarvolin::Test::RemoveTree(Destination());
        fs::create_directories(Destination());
        ASSERT_EQ(Tarvolin::Test::RunToExit({"cp", "-a", Older() + "/.", Destination()}), 0);
    }
    // The older install with its settings, and no journal.
    void RestoreAll() const
    {
        RestoreOlder();
        Tarvolin::Test::RemoveTree(Folders().config);
        fs::create_directories(Folders().config);
        ASSERT_EQ(Tarvolin::Test::RunToExit({"cp", "-a", OlderSettings() + "/.", Folders().config}), 0);
        ClearJournals();
    }

    // What the product, its settings and its install log are, every file
    // by sha256; `changed` holds the files a change after the crash wrote
    // (the game's own): their sums stand in for both versions.
    State Look(const std::map<std::string, std::string>& changed = {}) const
    {
        State state;
        const Tree all = WithoutInstallLog(Snapshot(Destination()));
        Tree older = m_old;
        Tree newer = m_new;
        for (const auto& [path, sum] : changed)
            older[path] = newer[path] = sum;
        // What is there of the product, and what is left over.
        Tree tree;
        for (const auto& [path, sum] : all) {
            if (IsStagingName(path) && m_old.count(path) == 0)
                state.leftovers += " " + path + (sum == k_emptySha256 ? " (empty)" : "");
            else
                tree[path] = sum;
        }
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(Folders().config, error))
            if (entry.path().filename() != k_preferences)
                state.leftovers += " settings folder: " + entry.path().filename().string();
        for (const std::string& journal : Journals())
            state.journals += " " + journal;
        state.product = tree == older ? "old" : tree == newer ? "new" : "mixed";
        // Every content the older or the new install holds, or the game
        // wrote, is somewhere: at its name, or parked or working.
        std::set<std::string> sums;
        for (const auto& [path, sum] : all)
            sums.insert(sum);
        for (const auto& [path, sum] : m_old) {
            if (sum.compare(0, 2, "f:") != 0 || k_planted.count(path) != 0)
                continue;
            const auto game = changed.find(path);
            const auto there = all.find(path);
            const auto fresh = m_new.find(path);
            const bool kept = game != changed.end() ? sums.count(game->second) != 0
                                                    : sums.count(sum) != 0 || (there != all.end() && fresh != m_new.end() &&
                                                                              there->second == fresh->second);
            if (!kept)
                state.lost += " " + path;
        }
        size_t olds = 0, news = 0;
        std::string others;
        for (const auto& [path, sum] : tree) {
            const auto o = older.find(path);
            const auto n = newer.find(path);
            const bool isOld = o != older.end() && o->second == sum;
            const bool isNew = n != newer.end() && n->second == sum;
            if (isOld && isNew)
                continue;
            if (isOld || isNew)
                (isOld ? olds : news) += 1;
            else
                others += " " + path + (sum == k_emptySha256 ? " (empty)" : " (neither)");
        }
        for (const auto& [path, sum] : newer)
            if (tree.count(path) == 0)
                others += " " + path + " (missing)";
        const auto shortcut = tree.find(k_shortcut);
        state.detail = std::to_string(olds) + " old, " + std::to_string(news) + " new; shortcut " +
                       (shortcut == tree.end()                          ? "missing"
                        : shortcut->second == m_new.at(k_shortcut) ? "new"
                        : shortcut->second == m_old.at(k_shortcut) ? "old"
                                                                   : "neither") +
                       "; Version " + VersionIn(Preferences()) + (others.empty() ? "" : ";" + others);
        const std::string settings = SettingsIn(Preferences());
        state.settings = settings == m_oldSettings ? "old" : settings == m_newSettings ? "new" : "neither";
        std::string log;
        if (!Tarvolin::Test::ReadFile(Destination() + "/" + k_installLog, &log))
            state.log = "missing";
        else
            state.log = log == m_oldLog                                                     ? "old"
                        : WithoutTimes(log) == m_newLog || WithoutTimes(log) == m_recoveredLog ? "new"
                        : log.empty()                                                       ? "empty"
                                                                                            : "neither";
        return state;
    }

    // What is wrong with what a start left and told the person ("" when
    // nothing): the product not wholly old or new (with `kept`, a journal
    // kept with a warning may stand for it), anything lost, and what it said
    // untrue: never "completed" over anything but the new install, never
    // "undone" over anything but the older one, never both "completed" and
    // "could not be set right", and a warning naming the product's paths
    // while a journal is kept.
    std::string Problems(const std::string& output, const State& state, bool kept = false) const
    {
        std::string problems;
        const auto add = [&](const std::string& problem) { problems += (problems.empty() ? "" : "; ") + problem; };
        if (!state.Old() && !state.New() && !(kept && !state.journals.empty()))
            add("not wholly old or new: " + state.Describe());
        if (!state.lost.empty())
            add("lost:" + state.lost);
        const bool completed = output.find("has been completed") != std::string::npos;
        const bool undone = output.find("has been undone") != std::string::npos;
        if (completed && output.find("could not be set right") != std::string::npos)
            add("it said both \"has been completed\" and \"could not be set right\"");
        if (completed && !state.New())
            add("\"has been completed\" over " + state.Verdict());
        if (undone && !state.Old())
            add("\"has been undone\" over " + state.Verdict());
        if (!state.journals.empty() && !WarnsAbout(output, Destination()))
            add("a journal kept without a warning that names the product's paths");
        return problems;
    }

    std::vector<std::string> Journals() const { return JournalsIn(StateFolder()); }
    void ClearJournals() const { ClearJournalsIn(StateFolder()); }

    // The section a run added on top of the older install log: the log is
    // the older one, its header, one section and then every older entry and
    // the footer as they were. "" with what differs in `why` otherwise.
    std::string AddedSection(const std::string& log, std::string* why) const
    {
        const size_t head = m_oldLog.find("<h2>");
        if (head == std::string::npos) {
            *why = "the older log has no entry";
            return std::string();
        }
        const size_t kept = m_oldLog.size() - head;
        if (log.compare(0, head, m_oldLog, 0, head) != 0)
            *why = "the log's header is not the older one's";
        else if (log.size() <= m_oldLog.size())
            *why = log == m_oldLog ? "no section was added" : "the log is shorter than the older one";
        else if (log.compare(log.size() - kept, kept, m_oldLog, head, kept) != 0)
            *why = "the older entries are not kept whole after the new section";
        else
            return log.substr(head, log.size() - m_oldLog.size());
        return std::string();
    }

    // The lines of an install log's section that claim a change made: an
    // object made, installed or deleted, or the install finished.
    static std::vector<std::string> Claims(const std::string& section)
    {
        std::vector<std::string> claims;
        std::istringstream lines(section);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            for (const char* claim : {"Made the ", "Installed the ", "Deleted the ", "The installation finished"})
                if (line.compare(0, std::strlen(claim), claim) == 0)
                    claims.push_back(line);
        }
        return claims;
    }

    // The first line of a run's output that shows an error ("Error: ...").
    static std::string FirstErrorLine(const std::string& output)
    {
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            if (line.compare(0, 7, "Error: ") == 0)
                return line;
        return std::string();
    }

    PersonFolders Folders() const
    {
        return {m_folder.Path("home"), m_folder.Path("home/.config"), StateFolder(), m_folder.Path("tmp")};
    }

    // The program with the person's folders private to the test; with
    // faults, the shim is preloaded and configured by them.
    ProgramResult Run(const std::vector<std::string>& options, const std::vector<std::string>& faults = {},
                      const std::string& input = {}) const
    {
        std::vector<std::string> shim = {"TARVOLIN_FAULT_LOG=" + Log()};
        shim.insert(shim.end(), faults.begin(), faults.end());
        return RunCommand(InstallerCommand(Folders(), s_sample.Tomes(), options, !faults.empty(), shim), input);
    }

    ProgramResult Install(const std::vector<std::string>& faults) const
    {
        fs::remove(Log());
        return Run({"--destination=" + Destination()}, faults, k_installAnswer);
    }

    // --- kills before the calls of the commit and of the recovery --------------

    // The calls the shim counts: every kind below the product's, the state
    // and the settings folders, but the writes only of the journals and the
    // settings file (not the product's data).
    std::vector<std::string> Counted() const
    {
        return {"TARVOLIN_FAULT_PATHS=" + Paths(),
                "TARVOLIN_FAULT_PATHS_WRITE=" + StateFolder() + "/Tarvolin:" + Folders().config};
    }
    std::vector<std::string> KillBefore(const Call& call) const
    {
        std::vector<std::string> shim = Counted();
        shim.push_back("TARVOLIN_FAULT_KILL=" + call.kind + ":" + std::to_string(call.number));
        return shim;
    }

    // Of calls, the renames in the product: the index of the first (calls'
    // size where there is none), and the indexes of those that take a
    // working file to its final name, in order.
    std::vector<size_t> ProductRenames(const std::vector<Call>& calls, size_t* first) const
    {
        std::vector<size_t> renames;
        *first = calls.size();
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& call = calls[i];
            if (call.kind != "rename" || call.what.compare(0, Destination().size(), Destination()) != 0)
                continue;
            if (*first == calls.size())
                *first = i;
            if (call.what.find(".temp -> ") != std::string::npos)
                renames.push_back(i);
        }
        return renames;
    }

    // A whole install's calls from the commit's first, the sync of the
    // product's file system before the first rename, to its last (those of
    // the whole install the set-up made).
    std::vector<Call> CommitCalls() const
    {
        const std::vector<Call>& calls = m_wholeCalls;
        size_t first = 0;
        while (first < calls.size() && !(calls[first].kind == "sync" && calls[first].what == Destination()))
            ++first;
        return std::vector<Call>(calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end());
    }

    // The calls of a start's recovery: from the first on the product's
    // folder, a journal or the settings file to the last of them.
    std::vector<Call> RecoveryCalls(const std::vector<Call>& calls) const
    {
        const auto touches = [&](const Call& call) {
            return call.what.compare(0, Destination().size(), Destination()) == 0 ||
                   call.what.find("/Tarvolin/commit-") != std::string::npos ||
                   call.what.compare(0, Folders().config.size() + 1, Folders().config + "/") == 0;
        };
        size_t first = 0;
        while (first < calls.size() && !touches(calls[first]))
            ++first;
        size_t end = calls.size();
        while (end > first && !touches(calls[end - 1]))
            --end;
        return std::vector<Call>(calls.begin() + static_cast<std::ptrdiff_t>(first),
                                 calls.begin() + static_cast<std::ptrdiff_t>(end));
    }

    // The call the shim's log says it killed the run before, or "".
    std::string KilledCall() const
    {
        for (const Call& call : ReadCalls(Log()))
            if (CrashRun::EndsWith(call.what, " KILLED"))
                return call.kind + " " + std::to_string(call.number) + " " +
                       Short(call.what.substr(0, call.what.size() - 7));
        return std::string();
    }

    // A call's text with the random parts of its names (eight or more
    // hexadecimal digits: a journal's id, a parked or a copy's name) masked.
    static std::string Masked(const std::string& text)
    {
        std::string masked;
        for (size_t i = 0; i < text.size();) {
            size_t end = i;
            while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])))
                ++end;
            if (end - i >= 8) {
                masked += '#';
                i = end;
            } else {
                masked += text[i++];
            }
        }
        return masked;
    }

    // A path or a call's text with the test's folder left out.
    std::string Short(std::string text) const
    {
        const std::string folder = m_folder.Folder() + "/";
        for (size_t at; (at = text.find(folder)) != std::string::npos;)
            text.erase(at, folder.size());
        return text;
    }
    std::string Name(const Call& call) const
    {
        return call.kind + " " + std::to_string(call.number) + " (" + Short(call.what) + ")";
    }

    // What a kill left (the product, the settings, the journals and the
    // temporary folder) kept beside it as hard links: the very files (the
    // journal's identities of them hold), under other names, so that a run
    // may be played on that state again and again without killing an
    // install each time (nothing of the installer writes into a file it did
    // not make: a recovery only renames and removes). A kept folder is
    // another folder, though: the sample installs no folder of its own.
    void KeepCrash() const
    {
        Tarvolin::Test::RemoveTree(m_folder.Path("crash"));
        fs::create_directories(m_folder.Path("crash"));
        for (const auto& [live, kept] : CrashFolders())
            ASSERT_EQ(Tarvolin::Test::RunToExit({"cp", "-al", live, kept}), 0) << live;
    }
    void RestoreCrash() const
    {
        for (const auto& [live, kept] : CrashFolders()) {
            Tarvolin::Test::RemoveTree(live);
            ASSERT_EQ(Tarvolin::Test::RunToExit({"cp", "-al", kept, live}), 0) << live;
        }
    }
    std::vector<std::pair<std::string, std::string>> CrashFolders() const
    {
        const PersonFolders folders = Folders();
        return {{Destination(), m_folder.Path("crash/dest")},
                {folders.config, m_folder.Path("crash/config")},
                {folders.state, m_folder.Path("crash/state")},
                {folders.temporary, m_folder.Path("crash/tmp")}};
    }

    // The install killed before the call; whether the kill came there.
    bool KillInstall(const Call& call, const std::string& label)
    {
        RestoreAll();
        const ProgramResult run = Install(KillBefore(call));
        EXPECT_TRUE(Killed(run)) << label << ": the install was not killed (exit " << run.exitCode << ")\n"
                                 << Tail(run.output);
        return Killed(run);
    }

    // A start after the crash: the person declines the licence. Its output.
    std::string StartAgain(const std::vector<std::string>& shim, bool killed)
    {
        fs::remove(Log());
        const ProgramResult run = Run({}, shim, "disagree\n");
        if (killed)
            EXPECT_TRUE(Killed(run)) << "the start was not killed before " << shim.back() << " (exit " << run.exitCode
                                     << ")\n" << Tail(run.output);
        else
            EXPECT_EQ(run.exitCode, 1) << Tail(run.output);
        return run.output;
    }

    // The two next starts: the person declines the licence (the first
    // question), or a non-destructive run.
    ProgramResult NextStart(bool nondestructive) const
    {
        const ProgramResult run = nondestructive
                                      ? Run({"--destination=" + Destination(), "--nondestructive=1"})
                                      : Run({}, {}, "disagree\n");
        EXPECT_EQ(run.exitCode, 1) << run.output;
        return run;
    }

    // What a run may have left of the shortcut, which is made after the
    // commit: made, or not made (a run that says so removes the commit's
    // empty placeholder, and so does the next start after a kill before the
    // link took its place). Never an empty file.
    enum class Shortcut { Made, NotMade };

    // "old" or "new" when the product is wholly the one or the other, with
    // nothing else in its folder and no journal left (unless allowed); what
    // differs otherwise.
    std::string Outcome(std::string* detail = nullptr, bool journalAllowed = false,
                        Shortcut shortcutState = Shortcut::Made) const
    {
        Tree tree = Product(Snapshot(Destination()));
        for (const auto& [path, sum] : tree)
            if (IsStagingName(path) && m_old.count(path) == 0) {
                if (detail != nullptr)
                    *detail += "left over: " + path + "\n";
            }
        if (!journalAllowed && !Journals().empty()) {
            if (detail != nullptr)
                *detail += "a journal is left\n";
            return "journal";
        }
        if (tree == m_old)
            return "old";
        const auto shortcut = tree.find(k_shortcut);
        if (shortcut != tree.end() && shortcut->second == k_emptySha256) {
            if (detail != nullptr)
                *detail += std::string(k_shortcut) + ": an empty file\n";
            return "mixed";
        }
        if (shortcutState == Shortcut::NotMade && shortcut == tree.end()) {
            // A run that said its shortcut was not made: the rest is new.
            Tree expected = m_new;
            expected.erase(k_shortcut);
            if (tree == expected)
                return "new";
        }
        if (tree == m_new)
            return "new";
        if (detail != nullptr) {
            for (const auto& [path, sum] : tree) {
                const auto o = m_old.find(path);
                const auto n = m_new.find(path);
                *detail += path + ": " + (o != m_old.end() && o->second == sum ? "old" : "") +
                           (n != m_new.end() && n->second == sum ? "new" : "") +
                           ((o == m_old.end() || o->second != sum) && (n == m_new.end() || n->second != sum)
                                ? "neither"
                                : "") +
                           "\n";
            }
            for (const auto& [path, sum] : m_new)
                if (tree.count(path) == 0)
                    *detail += path + ": missing\n";
        }
        return "mixed";
    }

    // The calls a whole install makes on the product's folder, the journals
    // and the person's settings, in order.
    std::vector<Call> ReferenceCalls()
    {
        RestoreOlder();
        const ProgramResult run = Install({"TARVOLIN_FAULT_PATHS=" + Paths()});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(Outcome(), "new");
        RestoreOlder();
        return ReadCalls(Log());
    }
    std::string Paths() const { return Destination() + ":" + StateFolder() + ":" + Folders().config; }

    // One run with a fault, then the next start; the outcome is checked and
    // answered ("old" or "new"), with the exit status of the faulty run.
    std::string RunWithFault(const std::vector<std::string>& faults, bool nondestructive, int* exitCode,
                             std::string* output = nullptr)
    {
        RestoreOlder();
        const ProgramResult run = Install(faults);
        *exitCode = Killed(run) ? -9 : run.exitCode;
        if (output != nullptr)
            *output = run.output;
        if (run.exitCode == 0) {
            // Told as success: the product is new, at once (a journal kept
            // because the last sync failed goes at the next start).
            std::string detail;
            EXPECT_EQ(Outcome(&detail, true), "new") << detail << run.output;
        } else if (run.exitCode == 3) {
            // Told as installed but not wholly as the script asked (a
            // shortcut not made, the install log not written, the registry
            // values not saved): the product is new, the shortcut aside,
            // and the run says what it could not do.
            EXPECT_NE(run.output.find("Not everything the installation should do could be done"), std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("was installed into: "), std::string::npos) << run.output;
            std::string detail;
            EXPECT_EQ(Outcome(&detail, true, Shortcut::NotMade), "new") << detail << run.output;
        } else if (!Killed(run)) {
            // Told as failure: the failure is shown.
            EXPECT_NE(run.output.find("Installation Failed"), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("The installation did not complete."), std::string::npos) << run.output;
        }
        const ProgramResult next = NextStart(nondestructive);
        // One message tells what the next start did: never that the install
        // was completed and that it could not be set right.
        EXPECT_FALSE(next.output.find("has been completed") != std::string::npos &&
                     next.output.find("could not be set right") != std::string::npos)
            << next.output;
        std::string detail;
        const Shortcut shortcutState = Killed(run) || run.exitCode == 3 ? Shortcut::NotMade : Shortcut::Made;
        const std::string outcome = Outcome(&detail, false, shortcutState);
        EXPECT_TRUE(outcome == "old" || outcome == "new") << outcome << "\n" << detail << next.output;
        if (Killed(run) && outcome == "new" && Product(Snapshot(Destination())).count(k_shortcut) == 0) {
            // The placeholder the kill left went, and the next start said so.
            EXPECT_NE(next.output.find(std::string("The shortcut ") + Destination() + "/" + k_shortcut + " was not made"),
                      std::string::npos)
                << next.output;
        }
        if (run.exitCode == 0 || run.exitCode == 3) {
            EXPECT_EQ(outcome, "new");
        }
        ClearJournals();
        return outcome;
    }

    static inline PackedSample s_sample;
    Tarvolin::Test::TempFolder m_folder{"tarvolin-crash-run-", s_sample.Folder()};
    std::string m_destination;
    Tree m_old;
    Tree m_new;
    std::string m_oldSettings;
    std::string m_newSettings;
    std::string m_oldLog;
    std::string m_newLog; // without the times of its entries
    std::string m_recoveredLog; // the same without the postflighting pass's line
    std::vector<Call> m_wholeCalls; // the calls of the set-up's whole install
};

} // namespace CrashRun

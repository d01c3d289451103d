#include "System/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "System/File/Path.h"
#include "System/String.h"
#include "System/Time.h"
#include "System/Using.h"
#include "TestSupport/TestSupport.h"

namespace {

namespace Log = Tarvolin::Log;

using Tarvolin::Test::ReadFile;

// A fresh private folder, with a '/' at the end; "" when it cannot be made.
std::string MakeTempFolder()
{
    const std::string folder = Tarvolin::Test::MakeTestFolder("tarvolin-log-");
    return folder.empty() ? folder : folder + "/";
}

// A temporary folder removed when the holder goes.
struct TempFolder {
    std::string path = MakeTempFolder();
    ~TempFolder() { Tarvolin::Test::RemoveTree(path); }
};

std::string HostName()
{
    char host[256] = "";
    ::gethostname(host, sizeof(host));
    return host;
}

// Channel 0's folder when nobody set another: the user's state folder.
std::string StateFolder()
{
    char folder[1024] = "";
    Tarvolin::File::GetStateFolderPath(folder, sizeof(folder));
    return folder;
}

std::string FilePath(std::int32_t channel, const char* name, bool create = false,
                     std::uint32_t size = 1024)
{
    std::vector<char> out(size);
    EXPECT_TRUE(Log::MakeFilePath(channel, name, out.data(), size, create));
    return out.data();
}

std::string DateMacro(bool withTime)
{
    Tarvolin::Time::Calendar start;
    Tarvolin::Time::ToCalendar(Log::Internal::GetStartTime(), start);
    char text[32];
    if (withTime)
        std::snprintf(text, sizeof(text), "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month,
                      start.day, start.hour, start.minute, start.second);
    else
        std::snprintf(text, sizeof(text), "%02d%02d%02d", start.year % 100, start.month, start.day);
    return text;
}

// Runs the body in a fresh process (a re-run of this test program), where
// the log has not been used yet. The body answers an empty text on success.
template <class Body>
void InFreshProcess(Body body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string failure = body();
            if (!failure.empty()) {
                std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Every test gets its own folder as channel 0's folder, which every channel
// without a folder of its own follows.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = MakeTempFolder();
        ASSERT_FALSE(m_folder.empty());
        Log::SetOption(0, Log::kOptionFolder, m_folder.c_str());
    }
    void TearDown() override
    {
        Log::Flush(0);
        Log::SetOption(0, Log::kOptionFolder, StateFolder().c_str());
        Tarvolin::Test::RemoveTree(m_folder);
    }

    std::string m_folder;
};

TEST(LogFreshProcessTest, HeadersAndTimePrefix)
{
    InFreshProcess([]() -> std::string {
        TempFolder temp;
        const std::string& folder = temp.path;
        Log::SetOption(0, Log::kOptionFolder, folder.c_str());
        const std::string path = folder + "Logs/Downloader.log";
        Log::Write(0, "Logs/Downloader.log", "hello %d\n", 5);
        Log::Flush(0);
        const std::string rule = "#-----------------------------------------------------------\n";
        const std::string time = "\\d\\d:\\d\\d:\\d\\d\\.\\d{4} ";
        std::regex start("\n" + rule + "# System started at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{4}\n" +
                         "# system: " + HostName() + "\n" + rule + time + "hello 5\n");
        std::string text = ReadFile(path);
        if (!std::regex_match(text, start))
            return "first open: " + text;
        // Appending to an existing file writes no header.
        Log::Write(0, "Logs/Downloader.log", "again\n");
        Log::Flush(0);
        text = ReadFile(path);
        if (!std::regex_match(text, std::regex("[^]*" + time + "hello 5\n" + time + "again\n")))
            return "append: " + text;
        // A file that is new to a slot that already wrote its start header
        // gets the date header.
        std::filesystem::remove(path);
        Log::Write(0, "Logs/Downloader.log", "fresh\n");
        Log::Flush(0);
        text = ReadFile(path);
        std::regex date("\n" + rule + "# \\d{4}-\\d\\d-\\d\\d\n# system: " + HostName() + "\n" + rule + time +
                        "fresh\n");
        if (!std::regex_match(text, date))
            return "new file: " + text;
        return "";
    });
}

TEST(LogFreshProcessTest, FirstCallOnChannelNineMakesChannelsZeroToNine)
{
    InFreshProcess([]() -> std::string {
        std::string path = FilePath(9, "nine.log");
        if (Log::Internal::GetChannelCount() != 10)
            return "channel count " + std::to_string(Log::Internal::GetChannelCount());
        // Channel 9 has no folder of its own: it follows channel 0's, the
        // user's state folder.
        if (path != StateFolder() + "nine.log")
            return "path " + path;
        if (!Log::Internal::IsSweepThreadRunning())
            return "no sweep thread";
        return "";
    });
}

TEST(LogFreshProcessTest, LogsGoToTheUsersStateFolder)
{
    // $XDG_STATE_HOME when it is absolute, else ~/.local/state, not beside
    // the executable; the system's folder there is private.
    for (const bool withVariable : {true, false}) {
        InFreshProcess([withVariable]() -> std::string {
            TempFolder temp;
            const std::string state = withVariable ? temp.path + "state" : temp.path + "home/.local/state";
            if (withVariable) {
                setenv("XDG_STATE_HOME", state.c_str(), 1);
            } else {
                setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored
                setenv("HOME", (temp.path + "home").c_str(), 1);
            }
            Log::Write(0, "Logs/Downloader.log", "line\n");
            Log::Flush(0);
            const std::string log = state + "/Tarvolin/Logs/Downloader.log";
            if (ReadFile(log).find("line\n") == std::string::npos)
                return "nothing in " + log;
            struct stat info {};
            if (stat((state + "/Tarvolin").c_str(), &info) != 0 || (info.st_mode & 0077) != 0)
                return "the folder is not private";
            return "";
        });
    }
}

TEST(LogFreshProcessTest, NothingHappensAfterShutdown)
{
    InFreshProcess([]() -> std::string {
        TempFolder temp;
        const std::string& folder = temp.path;
        Log::SetOption(0, Log::kOptionFolder, folder.c_str());
        Log::SetOption(0, Log::kOptionNoTimePrefix, 1);
        Log::Write(0, "end.log", "before\n");
        Log::Shutdown();
        if (Log::Internal::IsSweepThreadRunning())
            return "sweep thread still running";
        // The open file was closed (and so written) by the shutdown.
        std::string text = ReadFile(folder + "end.log");
        if (text.size() < 7 || text.substr(text.size() - 7) != "before\n")
            return "before shutdown: " + text;
        Log::SetOption(0, Log::kOptionFolder, "/nonexistent/");
        Log::Write(0, "end.log", "after\n");
        Log::Write(5, "other.log", "after\n");
        Log::Flush(0);
        if (ReadFile(folder + "end.log") != text || std::filesystem::exists(folder + "other.log"))
            return "written after shutdown";
        if (Log::Internal::CountOpenFiles() != 0)
            return "open files after shutdown";
        Log::Shutdown();
        return "";
    });
}

// A module's shutdown runs with the module registry locked and may write to
// the log. The log's first call, made on another thread at that moment, must
// not wait for the registry while the writer waits for the log's start.
TEST(LogFreshProcessTest, FirstCallWhileAModuleShutsDownOnAnotherThread)
{
    InFreshProcess([]() -> std::string {
        ::alarm(10);  // a deadlock ends the process
        TempFolder temp;
        static std::string path;
        static std::atomic<int> stage{0};
        path = temp.path + "shutdown.log";
        std::thread module([] {
            Tarvolin::Using::ScopedUse use("LogTest::Module", [] {
                stage.store(1);
                // Time for the other thread to enter the log's first call.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                Log::Write(0, path.c_str(), "from a shutdown\n");
            });
        });
        while (stage.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Log::SetOption(0, Log::kOptionNoTimePrefix, 1);
        module.join();
        Log::Flush(0);
        if (ReadFile(path).find("from a shutdown\n") == std::string::npos)
            return "not written: " + ReadFile(path);
        return "";
    });
}

TEST_F(LogTest, FilePaths)
{
    struct Case {
        const char* channelFolder;  // channel 11's folder (null: none)
        const char* name;
        std::string expected;
    };
    const std::string base = m_folder;
    const std::vector<Case> cases = {
        {nullptr, "a.log", base + "a.log"},
        {nullptr, "Logs/%Y_x.log", base + "Logs/" + DateMacro(false) + "_x.log"},
        {nullptr, "Logs\\b.log", base + "Logs/b.log"},
        {"sub/", "a.log", base + "sub/a.log"},            // relative: under channel 0's
        {"sub\\", "a.log", base + "sub/a.log"},
        {"/abs/", "d/a.log", "/abs/d/a.log"},             // absolute: on its own
        {"sub/", "/var/x/y.log", "/var/x/y.log"},         // absolute name: no folder
        {nullptr, "%T.log", base + DateMacro(true) + ".log"},
        {nullptr, "100%%.log", base + "100%.log"},
        {nullptr, "a%qb.log", base + "ab.log"},           // unknown macros vanish
        {nullptr, "end%", base + "end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log::SetOption(11, Log::kOptionFolder, c.channelFolder);
        EXPECT_EQ(FilePath(11, c.name), c.expected);
    }
    Log::SetOption(11, Log::kOptionFolder, nullptr);
    // Channel 0 always uses its own folder.
    EXPECT_EQ(FilePath(0, "Logs/%Y.log"), base + "Logs/" + DateMacro(false) + ".log");

    // Appending the name stops when fewer than 20 bytes remain.
    Log::SetOption(11, Log::kOptionFolder, "/f/");
    EXPECT_EQ(FilePath(11, "abcdefghijklmnopqrstuvwxyz", false, 30), "/f/abcdefgh");
    Log::SetOption(11, Log::kOptionFolder, nullptr);

    // A relative channel 0 folder is used as it stands.
    Log::SetOption(0, Log::kOptionFolder, "rel/");
    EXPECT_EQ(FilePath(11, "a.log"), "rel/a.log");
    Log::SetOption(0, Log::kOptionFolder, m_folder.c_str());

    // Asked to, the folder is made, parents included.
    EXPECT_EQ(FilePath(11, "Deep/Er/x.log", true), base + "Deep/Er/x.log");
    EXPECT_TRUE(std::filesystem::is_directory(base + "Deep/Er"));
    EXPECT_FALSE(std::filesystem::exists(base + "Deep/Er/x.log"));
}

TEST_F(LogTest, SwitchesAndTimePrefix)
{
    struct Case {
        bool mainOff, off, mainNoTime, noTime;
        bool written, prefixed;
    };
    const Case cases[] = {
        {false, false, false, false, true, true},
        {false, false, false, true, true, false},
        {false, false, true, false, true, false},  // channel 0's flag removes it everywhere
        {false, true, false, false, false, false},
        {true, false, false, false, false, false}, // channel 0 off silences every channel
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        std::string name = "switch" + std::to_string(index++) + ".log";
        Log::SetOption(0, Log::kOptionSwitchedOff, c.mainOff);
        Log::SetOption(12, Log::kOptionSwitchedOff, c.off);
        Log::SetOption(0, Log::kOptionNoTimePrefix, c.mainNoTime);
        Log::SetOption(12, Log::kOptionNoTimePrefix, c.noTime);
        Log::Write(12, name.c_str(), "line\n");
        Log::Flush(12);
        Log::SetOption(0, Log::kOptionSwitchedOff, 0);
        Log::SetOption(0, Log::kOptionNoTimePrefix, 0);
        std::string text = ReadFile(m_folder + name);
        EXPECT_EQ(std::filesystem::exists(m_folder + name), c.written);
        if (!c.written)
            continue;
        bool prefixed = std::regex_search(text, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{4} line\n$"));
        EXPECT_EQ(prefixed, c.prefixed) << text;
        EXPECT_TRUE(text.size() >= 5 && text.substr(text.size() - 5) == "line\n") << text;
    }
    Log::SetOption(12, Log::kOptionSwitchedOff, 0);
    Log::SetOption(12, Log::kOptionNoTimePrefix, 0);

    // The profiling channel starts switched off. Like channels 1 and 2 it
    // starts as a copy of channel 0, folder included.
    Log::SetOption(3, Log::kOptionFolder, m_folder.c_str());
    Log::Write(3, "Logs/Profiling_File_Local.log", "nothing\n");
    Log::Flush(3);
    EXPECT_FALSE(std::filesystem::exists(m_folder + "Logs/Profiling_File_Local.log"));
    Log::SetOption(3, Log::kOptionSwitchedOff, 0);
    Log::Write(3, "Logs/Profiling_File_Local.log", "something\n");
    Log::Flush(3);
    EXPECT_TRUE(std::filesystem::exists(m_folder + "Logs/Profiling_File_Local.log"));
    Log::SetOption(3, Log::kOptionSwitchedOff, 1);
    Log::SetOption(3, Log::kOptionFolder, StateFolder().c_str());
}

char* TestHeader(std::int32_t)
{
    return Tarvolin::String::Duplicate("HDR\n");
}

TEST_F(LogTest, OpenModeAndHeaderFunctions)
{
    Log::SetOption(14, Log::kOptionOpenMode, "w");
    Log::SetOption(14, Log::kOptionStartHeader, &TestHeader);
    Log::SetOption(14, Log::kOptionNewFileHeader, &TestHeader);
    Log::SetOption(14, Log::kOptionNoTimePrefix, 1);
    Log::Write(14, "mode.log", "first %s\n", "line");
    Log::Flush(14);
    EXPECT_EQ(ReadFile(m_folder + "mode.log"), "HDR\nfirst line\n");
    // "w" empties the file at every open, and so it is always new.
    Log::Write(14, "mode.log", "second\n");
    Log::Flush(14);
    EXPECT_EQ(ReadFile(m_folder + "mode.log"), "HDR\nsecond\n");
    // Texts longer than any fixed buffer are written whole.
    std::string big(5000, 'x');
    Log::Write(14, "mode.log", "%s\n", big.c_str());
    Log::Flush(14);
    EXPECT_EQ(ReadFile(m_folder + "mode.log"), "HDR\n" + big + "\n");
    Log::SetOption(14, Log::kOptionOpenMode, nullptr);
    Log::SetOption(14, Log::kOptionStartHeader, nullptr);
    Log::SetOption(14, Log::kOptionNewFileHeader, nullptr);
    Log::SetOption(14, Log::kOptionNoTimePrefix, 0);
}

// At most 16 files are open; a new name takes the closed slot written
// longest ago, and only when every slot is open does it close one.
TEST_F(LogTest, SlotsAreReusedLeastRecentlyWrittenFirst)
{
    Log::SetOption(5, Log::kOptionLongestOpenTime, 600000u);
    Log::SetOption(5, Log::kOptionLongestIdleTime, 600000u);
    Log::SetOption(6, Log::kOptionLongestOpenTime, 600000u);
    Log::SetOption(6, Log::kOptionLongestIdleTime, 1u);
    Log::Flush(0);
    auto write = [](std::int32_t channel, const std::string& name) {
        Log::Write(channel, name.c_str(), "%s\n", name.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    for (int i = 0; i < 16; ++i)
        write(i < 4 ? 6 : 5, "f" + std::to_string(i));
    EXPECT_EQ(Log::Internal::CountOpenFiles(), 16u);

    // The idle channel-6 files close at a sweep.
    Log::Internal::Sweep(false);
    EXPECT_EQ(Log::Internal::CountOpenFiles(), 12u);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(Log::Internal::IsFileOpen(("f" + std::to_string(i)).c_str()));

    // New names fill the closed slots, oldest first, closing nothing.
    write(5, "x0");
    EXPECT_EQ(Log::Internal::CountOpenFiles(), 13u);
    EXPECT_TRUE(Log::Internal::IsFileOpen("f4"));
    for (int i = 1; i < 4; ++i)
        write(5, "x" + std::to_string(i));
    EXPECT_EQ(Log::Internal::CountOpenFiles(), 16u);

    // A 17th open file closes the one written longest ago.
    write(5, "x4");
    EXPECT_EQ(Log::Internal::CountOpenFiles(), 16u);
    EXPECT_FALSE(Log::Internal::IsFileOpen("f4"));
    EXPECT_TRUE(Log::Internal::IsFileOpen("f5"));
    EXPECT_TRUE(Log::Internal::IsFileOpen("x4"));
    EXPECT_NE(ReadFile(m_folder + "f4").find("f4\n"), std::string::npos);

    // Writing to a known name uses its slot again, open or not.
    write(5, "f5");
    EXPECT_EQ(Log::Internal::CountOpenFiles(), 16u);
    EXPECT_TRUE(Log::Internal::IsFileOpen("x0"));
    Log::Flush(0);
    EXPECT_EQ(Log::Internal::CountOpenFiles(), 0u);
    std::string f5 = ReadFile(m_folder + "f5");
    const std::regex f5Line(" f5\n");
    std::ptrdiff_t lines =
        std::distance(std::sregex_iterator(f5.begin(), f5.end(), f5Line), std::sregex_iterator());
    EXPECT_EQ(lines, 2) << f5;
    Log::SetOption(5, Log::kOptionLongestOpenTime, 0);
    Log::SetOption(5, Log::kOptionLongestIdleTime, 0);
    Log::SetOption(6, Log::kOptionLongestOpenTime, 0);
    Log::SetOption(6, Log::kOptionLongestIdleTime, 0);
}

// Lines reach the file while it stays open (seen before the sweep closes
// it, not written at the close), and the sweep thread closes the file once it
// has been idle too long. The idle limit leaves a loaded machine seconds to
// look at the file.
TEST_F(LogTest, LinesArePromptAndIdleFilesAreClosedByTheSweep)
{
    Log::SetOption(7, Log::kOptionLongestOpenTime, 600000u);
    Log::SetOption(7, Log::kOptionLongestIdleTime, 3000u);
    Log::Write(7, "prompt.log", "prompt line\n");
    const std::string path = m_folder + "prompt.log";
    auto start = std::chrono::steady_clock::now();
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        seen = ReadFile(path).find("prompt line\n") != std::string::npos;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(Log::Internal::IsFileOpen("prompt.log"));

    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        closed = !Log::Internal::IsFileOpen("prompt.log");
        if (!closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(Log::Internal::IsSweepThreadRunning());
    Log::SetOption(7, Log::kOptionLongestOpenTime, 0);
    Log::SetOption(7, Log::kOptionLongestIdleTime, 0);
}

TEST_F(LogTest, ConcurrentWritersKeepTheirLinesWhole)
{
    constexpr int k_threads = 4;
    constexpr int k_lines = 200;
    Log::SetOption(13, Log::kOptionNoTimePrefix, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < k_lines; ++i)
                Log::Write(13, "shared.log", "thread %d line %d of many words\n", t, i);
        });
    for (std::thread& thread : threads)
        thread.join();
    Log::Flush(13);
    std::istringstream text(ReadFile(m_folder + "shared.log"));
    std::string line;
    std::set<std::string> lines;
    int count = 0;
    std::regex form("thread \\d line \\d+ of many words");
    while (std::getline(text, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        EXPECT_TRUE(std::regex_match(line, form)) << line;
        lines.insert(line);
        ++count;
    }
    EXPECT_EQ(count, k_threads * k_lines);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(k_threads * k_lines));
    Log::SetOption(13, Log::kOptionNoTimePrefix, 0);
}

} // namespace

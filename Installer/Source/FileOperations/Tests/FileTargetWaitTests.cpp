// The file target's preflight wait: a real program started from a fake
// application bundle (a copy of sleep) holds it while it runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Repack/RepackTargets/FileTarget.h"
#include "Installer/Source/FileOperations/Tests/RepackTargetTestSupport.h"
#include "System/SystemInfo.h"

namespace {

using RepackTargetTest::TargetFixture;
using Clock = std::chrono::steady_clock;

// A clock that moves only when the wait pauses, `s_scale` times as fast;
// s_cancelAt (when not 0) cancels the engine once it is reached.
struct PretendWaitClock {
    static inline std::atomic<uint32_t> s_now{0};
    static inline uint32_t s_scale = 1;
    static inline uint32_t s_cancelAt = 0;
    static uint32_t Now() { return s_now.load(); }
    static bool Sleep(uint32_t ms)
    {
        s_now += ms * s_scale;
        if (s_cancelAt != 0 && s_now.load() >= s_cancelAt)
            ::InstallerEngine.Cancel();
        return true;
    }
};

class FileTargetWaitTest : public TargetFixture {
protected:
    void SetUp() override
    {
        TargetFixture::SetUp();
        InstallerLocalization.Clear();
        MakeFile("Game.app/Contents/Resources/data.bin", "old data");
        std::filesystem::create_directories(Disk("Game.app/Contents/MacOS"));
        m_program = Disk("Game.app/Contents/MacOS/Game");
        ASSERT_TRUE(Tarvolin::Test::CopyFile("/bin/sleep", m_program, 0700));
        m_target = FileTarget::Create(ConflictResolution(ConflictResolution::k_replace), &m_info);
        ASSERT_EQ(m_target->ConflictCheck(k_existing), Result());
        ASSERT_EQ(m_target->ConflictCheck(k_new), Result());
        ASSERT_TRUE(CreateObjects());
    }
    void TearDown() override
    {
        Stop();
        if (m_target != nullptr)
            m_target->ReleaseTarget();
        FileTarget::SetWaitClock({nullptr, nullptr});
        TargetFixture::TearDown();
    }

    // Starts the bundle's program for that many seconds and waits until it
    // counts as running.
    void Start(const char* seconds)
    {
        m_pid = Tarvolin::Test::StartProgram({m_program, seconds});
        ASSERT_GT(m_pid, 0);
        for (int i = 0; i < 3000 && !Tarvolin::Process::IsPathInRunningApplication(Disk("Game.app").c_str()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(Tarvolin::Process::IsPathInRunningApplication(Disk("Game.app").c_str()));
    }
    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Tarvolin::Test::WaitForExit(m_pid);
        }
        m_pid = -1;
    }
    // Whether the program ended (it is reaped here when it did).
    bool Ended()
    {
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        return m_pid <= 0;
    }

    static constexpr const char* k_existing = "Game.app\\Contents\\Resources\\data.bin";
    static constexpr const char* k_new = "Game.app\\Contents\\Resources\\new.bin";
    std::string m_program;
    FileTarget* m_target = nullptr;
    pid_t m_pid = -1;
};

TEST_F(FileTargetWaitTest, ARunningProgramHoldsPreflightUntilItExits)
{
    // Long enough that the preflight below surely begins while it runs.
    Start("3");
    // A file that was not there before the install is never waited for.
    EXPECT_EQ(m_target->Preflight(k_new), Result());
    EXPECT_TRUE(m_app.progressTexts.empty());
    EXPECT_FALSE(Ended());

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(m_target->Preflight(k_existing), Result());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The program ended during the wait (it is a zombie, reaped here).
    EXPECT_GE(waited, 500);
    Tarvolin::Test::WaitForExit(m_pid);
    m_pid = -1;
    ASSERT_GE(m_app.progressTexts.size(), 3u);
    EXPECT_EQ(m_app.progressTexts[0], "<WaitingForFileClose>||1");
    EXPECT_EQ(m_app.progressTexts[1], "||1");
    EXPECT_EQ(m_app.progressTexts.back(), "<PreparingToInstall>||1");
    EXPECT_EQ(m_app.progressTexts.size() % 2, 1u);

    // Nothing runs there any more: no wait.
    m_app.progressTexts.clear();
    EXPECT_EQ(m_target->Preflight(k_existing), Result());
    EXPECT_TRUE(m_app.progressTexts.empty());
}

TEST_F(FileTargetWaitTest, ACancelEndsTheWait)
{
    Start("30");
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ::InstallerEngine.Cancel();
    });
    const Clock::time_point start = Clock::now();
    const Result waited = m_target->Preflight(k_existing);
    canceller.join();
    EXPECT_EQ(waited, Result(Result::CANCEL, "<FilesMustBeClosed>"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(Ended()); // the program was never touched
    EXPECT_NE(m_app.progressTexts.back(), "<PreparingToInstall>||1");
}

TEST_F(FileTargetWaitTest, UnattendedRunsWaitTenMinutesAtMost)
{
    Start("60");
    FileTarget::SetWaitClock({&PretendWaitClock::Now, &PretendWaitClock::Sleep});
    PretendWaitClock::s_scale = 60; // each half second of the blink counts 30 seconds
    struct Case {
        const char* label;
        bool errorsOption;
        bool hidden;
    };
    for (const Case c : {Case{"errors option", true, false}, Case{"hidden processing", false, true}}) {
        SCOPED_TRACE(c.label);
        m_app.options.clear();
        if (c.errorsOption)
            m_app.options[k_optionErrors] = Disk("errors.log");
        ASSERT_EQ(::InstallerEngine.ConnectCommChannel(c.hidden, 4000, false), true);
        ASSERT_EQ(::InstallerEngine.IsCommConnected(), c.hidden);
        PretendWaitClock::s_now = 1000;
        PretendWaitClock::s_cancelAt = 0;
        EXPECT_EQ(m_target->Preflight(k_existing), Result(Result::CANCEL, "<FilesMustBeClosed>"));
        EXPECT_GE(PretendWaitClock::s_now.load(), 1000 + FileTarget::k_unattendedWaitLimit);
        EXPECT_LT(PretendWaitClock::s_now.load(), 1000 + FileTarget::k_unattendedWaitLimit + 60000);
        EXPECT_FALSE(::InstallerEngine.IsCanceled());
        ::InstallerEngine.DisconnectCommChannel();
    }
    // Someone can close the program in an attended run: no limit, only the
    // user's cancel (here after half an hour) ends the wait.
    m_app.options.clear();
    PretendWaitClock::s_now = 0;
    PretendWaitClock::s_cancelAt = 30 * 60 * 1000;
    EXPECT_EQ(m_target->Preflight(k_existing), Result(Result::CANCEL, "<FilesMustBeClosed>"));
    EXPECT_GE(PretendWaitClock::s_now.load(), 30u * 60 * 1000);
    EXPECT_FALSE(Ended());
}

} // namespace

// Interrupt signals: what the handler records and what it leaves alone, and
// what they do to an install through the engine and the real conflict
// manager: before the commit they cancel it, once the commit has begun it
// and the script's last pass finish.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerInterrupts.h"
#include "Installer/Source/Engine/Tests/ConflictTestSupport.h"
#include "Installer/Source/Engine/Tests/EngineTestSupport.h"

namespace {

bool Readable(int descriptor)
{
    pollfd wait{descriptor, POLLIN, 0};
    return poll(&wait, 1, 0) == 1;
}

TEST(InterruptSignals, TheFirstSignalIsKeptNoneEndsTheProgramAndTheOldHandlersComeBack)
{
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &before), 0);
    for (const int first : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(InterruptSignals::Name(first));
        {
            InterruptSignals interrupts;
            InterruptSignals::Forget();
            EXPECT_EQ(InterruptSignals::Pending(), 0);
            EXPECT_FALSE(Readable(InterruptSignals::Descriptor()));
            ASSERT_EQ(raise(first), 0);
            // Later ones change nothing.
            ASSERT_EQ(raise(first == SIGTERM ? SIGHUP : SIGTERM), 0);
            EXPECT_EQ(InterruptSignals::Pending(), first);
            EXPECT_TRUE(Readable(InterruptSignals::Descriptor()));
            InterruptSignals::Drain();
            EXPECT_FALSE(Readable(InterruptSignals::Descriptor()));
            EXPECT_EQ(InterruptSignals::Pending(), first);

            // A write to a pipe nobody reads fails; it does not end the
            // program.
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            close(ends[0]);
            const char byte = 0;
            errno = 0;
            EXPECT_EQ(write(ends[1], &byte, 1), -1);
            EXPECT_EQ(errno, EPIPE);
            close(ends[1]);
            InterruptSignals::Forget();
        }
        EXPECT_EQ(InterruptSignals::Descriptor(), -1);
    }
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// --- through the engine -----------------------------------------------------------------------

// An install of three files over older ones: the real conflict manager and
// the engine's install body, with scripted operations that note the passes
// they ran.
class InterruptedInstall : public ConflictTest::ConflictFixture {
protected:
    void SetUp() override
    {
        ConflictFixture::SetUp();
        m_previousApplication = SetInstallerApplication(&m_application);
        ::InstallerEngine.GetOperationList().Clear();
        ::InstallerEngine.ClearCancel();
        InterruptSignals::Forget();
        s_action = Action::k_none;
        s_acted = false;
    }
    void TearDown() override
    {
        FaultShim::SetRenameHook(nullptr);
        InterruptSignals::Forget();
        ::InstallerEngine.GetOperationList().Clear();
        ::InstallerEngine.ClearCancel();
        ::InstallerState.Reset();
        SetInstallerApplication(m_previousApplication);
        ConflictFixture::TearDown();
    }

    // What a test does at its moment: raise SIGTERM, or press the stop
    // button (Cancel).
    enum class Action { k_none, k_signal, k_stop };
    static void Act()
    {
        if (s_acted)
            return;
        s_acted = true;
        if (s_action == Action::k_signal)
            raise(SIGTERM);
        else if (s_action == Action::k_stop)
            ::InstallerEngine.Cancel();
    }
    // At the commit's first rename of a working file into its final name.
    static int ActAtCommit(bool, const char* from, const char* to)
    {
        if (std::strstr(from, ".temp") != nullptr && std::strstr(to, ".temp") == nullptr)
            Act();
        return 0;
    }

    // Prepares the run: the older files, the registrations, the working
    // files written, one operation that acts in the pass asked for.
    void Prepare(EngineTest::Pass actIn)
    {
        for (const char* name : {"a", "b", "c"})
            MakeFile(std::string("Game/") + name + ".dat", std::string("old ") + name);
        ::InstallerState.AssignString(InstallerState::k_installPath, Key("Game") + "\\");
        for (const char* name : {"a", "b", "c"})
            ASSERT_EQ(::ConflictManager.AddFile(1, Key(std::string("Game/") + name + ".dat"), UninstallInfo::Normal(),
                                                ConflictResolution::Replace(), false),
                      Result());
        ResultList errors;
        ASSERT_TRUE(::ConflictManager.CreateAllObjects(errors));
        for (const char* name : {"a", "b", "c"})
            WriteWorking(1, std::string("Game/") + name + ".dat", std::string("new ") + name);
        auto* operation = new EngineTest::ScriptedOperation("op", &m_calls);
        operation->Do([actIn](EngineTest::Pass pass) {
            if (pass == actIn)
                Act();
        });
        ::InstallerEngine.GetOperationList().Add(operation);
    }

    std::map<std::string, std::string> Files() const
    {
        std::map<std::string, std::string> files;
        for (const char* name : {"a", "b", "c"})
            files[name] = Read(std::string("Game/") + name + ".dat");
        return files;
    }

    static inline Action s_action = Action::k_none;
    static inline bool s_acted = false;
    EngineTest::RecordingApplication m_application;
    InstallerApplication* m_previousApplication = nullptr;
    std::vector<std::string> m_calls;
};

const std::map<std::string, std::string> k_old = {{"a", "old a"}, {"b", "old b"}, {"c", "old c"}};
const std::map<std::string, std::string> k_new = {{"a", "new a"}, {"b", "new b"}, {"c", "new c"}};

TEST_F(InterruptedInstall, ASignalBeforeTheCommitCancelsItAndLeavesTheOlderFiles)
{
    InterruptSignals interrupts;
    s_action = Action::k_signal;
    Prepare(EngineTest::k_execute);
    ResultList errors;
    EXPECT_FALSE(::InstallerEngine.Install(errors));
    EXPECT_TRUE(::InstallerEngine.IsCanceled());
    EXPECT_FALSE(::InstallerEngine.IsCommitting());
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().GetSeverity(), Result::CANCEL);
    EXPECT_EQ(std::count(m_calls.begin(), m_calls.end(), "op.Postflight"), 0);
    // The failure path's undo removes what was prepared.
    errors.clear();
    ::ConflictManager.UncreateAllObjects(errors);
    EXPECT_EQ(Files(), k_old);
    EXPECT_EQ(ConflictTest::Snapshot(Disk("Game")).size(), 3u);
}

TEST_F(InterruptedInstall, OnceTheCommitHasBegunASignalOrAStopLetsItAndTheLastPassFinish)
{
    InterruptSignals interrupts;
    for (const Action action : {Action::k_signal, Action::k_stop}) {
        for (const EngineTest::Pass moment : {EngineTest::k_postflight, EngineTest::k_passCount}) {
            SCOPED_TRACE(std::string(action == Action::k_signal ? "SIGTERM" : "stop") +
                         (moment == EngineTest::k_postflight ? " in the last pass" : " at the commit's first rename"));
            ::ConflictManager.Reset();
            ::InstallerEngine.GetOperationList().Clear();
            ::InstallerEngine.ClearCancel();
            InterruptSignals::Forget();
            Tarvolin::Test::RemoveTree(Disk("Game"));
            m_calls.clear();
            s_action = action;
            s_acted = false;
            Prepare(moment);
            if (moment == EngineTest::k_passCount)
                FaultShim::SetRenameHook(&ActAtCommit);
            ResultList errors;
            EXPECT_TRUE(::InstallerEngine.Install(errors)) << MergeAll(errors).GetMessage();
            FaultShim::SetRenameHook(nullptr);
            EXPECT_TRUE(s_acted);
            EXPECT_EQ(Files(), k_new);
            EXPECT_EQ(ConflictTest::Snapshot(Disk("Game")).size(), 3u); // nothing parked or staged is left
            EXPECT_EQ(std::count(m_calls.begin(), m_calls.end(), "op.Postflight"), 1);
            EXPECT_FALSE(::InstallerEngine.IsCanceled());
            EXPECT_TRUE(::InstallerEngine.WasStopAskedLate());
        }
    }
}

} // namespace

// The engine object: its flags, cancel, clear, the comm channel to a
// parent process; and the application interface: the message sheet in
// hidden processing and the built-in answers of an unfilled application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Installer/Source/Engine/Tests/EngineTestSupport.h"

using namespace EngineTest;

namespace {

class EngineObject : public EngineFixture {};

TEST_F(EngineObject, TheCommChannelConnectsOnlyWhenEnabledAndAccepted)
{
    // Not enabled: true, and no client is made.
    EXPECT_TRUE(::InstallerEngine.ConnectCommChannel(false, 4000, false));
    EXPECT_EQ(m_application.clientsMade, 0);
    EXPECT_FALSE(::InstallerEngine.IsCommConnected());
    EXPECT_EQ(::InstallerEngine.GetCommClient(), nullptr);

    // An application without a client.
    m_application.haveClient = false;
    EXPECT_FALSE(::InstallerEngine.ConnectCommChannel(true, 4001, false));
    EXPECT_FALSE(::InstallerEngine.IsCommConnected());

    // The parent refuses: false, the client is kept, nothing is sent.
    m_application.haveClient = true;
    m_application.parentAccepts = false;
    EXPECT_FALSE(::InstallerEngine.ConnectCommChannel(true, 4002, true));
    std::shared_ptr<ParentLog> refused = m_application.parent;
    EXPECT_EQ(m_application.lastPort, 4002);
    EXPECT_FALSE(::InstallerEngine.IsCommConnected());
    EXPECT_NE(::InstallerEngine.GetCommClient(), nullptr);
    ::InstallerEngine.ReportProgress(500000, 1000000);
    ::InstallerEngine.ReportMessage("text");
    EXPECT_TRUE(refused->progress.empty());
    EXPECT_TRUE(refused->texts.empty());
    EXPECT_FALSE(refused->deleted);

    // Accepted: id 1001, the engine as owner; a new connect replaces (and
    // deletes) the kept client.
    m_application.parentAccepts = true;
    EXPECT_TRUE(::InstallerEngine.ConnectCommChannel(true, 4003, false));
    EXPECT_TRUE(refused->deleted);
    std::shared_ptr<ParentLog> parent = m_application.parent;
    EXPECT_EQ(parent->clientId, 1001u);
    EXPECT_EQ(parent->owner, &::InstallerEngine);
    EXPECT_TRUE(::InstallerEngine.IsCommConnected());
    ::InstallerEngine.ReportProgress(120000, 1000000);
    ::InstallerEngine.ReportMessage("Copying files");
    EXPECT_EQ(parent->progress, (std::vector<std::pair<uint32_t, uint32_t>>{{120000, 1000000}}));
    ASSERT_EQ(parent->texts.size(), 1u);
    EXPECT_EQ(parent->texts[0], std::make_tuple(std::string("Copying files"), 0u, 0u));

    ::InstallerEngine.DisconnectCommChannel();
    EXPECT_TRUE(parent->deleted);
    EXPECT_FALSE(::InstallerEngine.IsCommConnected());
    ::InstallerEngine.ReportProgress(1, 2);
    EXPECT_EQ(parent->progress.size(), 1u);
}

TEST_F(EngineObject, AnEngineDeletesItsClientAndOperationsWhenItEnds)
{
    int releases = 0;
    std::shared_ptr<ParentLog> parent;
    {
        class InstallerEngine engine;
        ASSERT_TRUE(engine.ConnectCommChannel(true, 5000, false));
        parent = m_application.parent;
        engine.GetOperationList().Add(new ScriptedOperation("x", nullptr));
        EXPECT_EQ(engine.GetOperationList().GetCount(), 1u);
        ASSERT_EQ(::InstallerState.SetRepackTarget(new CountingTarget(&releases)), Result());
    }
    EXPECT_TRUE(parent->deleted);
    // The engine's end does not touch the shared state.
    EXPECT_EQ(releases, 0);
}

TEST_F(EngineObject, FlagsCancelAndClear)
{
    EXPECT_FALSE(::InstallerEngine.IsCanceled());
    ::InstallerEngine.Cancel();
    EXPECT_TRUE(::InstallerEngine.IsCanceled());
    EXPECT_EQ(m_application.disableStop.load(), 1);
    ::InstallerEngine.ClearCancel();
    EXPECT_FALSE(::InstallerEngine.IsCanceled());

    EXPECT_FALSE(::InstallerEngine.GetInstallThreadBusy());
    EXPECT_TRUE(::InstallerEngine.BeginInstallThreadBusy());
    EXPECT_FALSE(::InstallerEngine.BeginInstallThreadBusy()); // one install thread at a time
    EXPECT_TRUE(::InstallerEngine.GetInstallThreadBusy());
    EXPECT_TRUE(::InstallerEngine.EndInstallThreadBusy());
    EXPECT_FALSE(::InstallerEngine.EndInstallThreadBusy());

    ::InstallerEngine.SetSuccess(true);
    EXPECT_TRUE(::InstallerEngine.GetSuccess());
    ::InstallerEngine.SetNotesPage("/tmp/Notes.html");
    EXPECT_EQ(::InstallerEngine.GetNotesPage(), "/tmp/Notes.html");
    ::InstallerEngine.SetNotesPage("");

    // The parent's requests.
    ::InstallerEngine.ToggleInstallerWindow();
    EXPECT_EQ(m_application.toggles.load(), 1);
    ::InstallerEngine.QuitInstaller();
    EXPECT_TRUE(::InstallerEngine.IsCanceled());
    EXPECT_EQ(m_application.terminations.load(), 1);

    // Clear empties the list and resets the state.
    Tarvolin::Test::TempFolder folder;
    const ArchiveHandle archive = OpenArchiveAt(WriteLabelledArchive(folder, "Open"), 1);
    ::InstallerState.AddReusedArchive(archive);
    ::InstallerState.AssignString(InstallerState::k_installPath, "C:\\Game\\");
    ::InstallerEngine.GetOperationList().Add(new ScriptedOperation("x", nullptr));
    ::InstallerEngine.Clear();
    EXPECT_EQ(::InstallerEngine.GetOperationList().GetCount(), 0u);
    EXPECT_FALSE(IsOpen(archive));
    EXPECT_EQ(::InstallerState.GetString(InstallerState::k_installPath), "");
}

// The unpack thread writes its state while others read it.
TEST_F(EngineObject, TheUnpackStateIsReadAcrossThreads)
{
    EXPECT_EQ(::InstallerEngine.GetUnpackState(), 0u);
    std::thread unpack([] {
        ::InstallerEngine.SetUnpackState(InstallerEngine::k_unpacking);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::InstallerEngine.SetUnpackState(InstallerEngine::k_unpackDone);
    });
    uint32_t previous = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::InstallerEngine.GetUnpackState() != InstallerEngine::k_unpackDone &&
           std::chrono::steady_clock::now() < deadline) {
        const uint32_t now = ::InstallerEngine.GetUnpackState();
        EXPECT_GE(now, previous); // never goes back
        previous = now;
    }
    unpack.join();
    EXPECT_EQ(::InstallerEngine.GetUnpackState(), 2u);
}

// --- the message sheet --------------------------------------------------------------------

TEST_F(EngineObject, MessageSheetsAnswerTheirButtonOrGoToTheParentWhenHidden)
{
    InstallerLocalization.Set("RepairButton", "Repair");
    const ResultList results = {Result(Result::WARNING, "first"), Result(),
                                Result(Result::ERROR, "second")};

    // Shown: the application's answer, kept to the buttons there are.
    m_application.answer = 2;
    EXPECT_EQ(ShowMessageDialog(results, "Title", "OK", "Cancel", 1), 2);
    EXPECT_EQ(ShowMessageDialog(results, "Title", "OK", nullptr, 1), 1);
    EXPECT_EQ(m_application.sheets, 2);
    EXPECT_EQ(m_application.lastSheetTitle, "Title");
    EXPECT_EQ(m_application.lastSheetResults, results);
    // The built-in sheet answers the default button.
    m_application.answer = 0;
    EXPECT_EQ(ShowMessageDialog(results, "Title", "OK", "Cancel", 2), 2);
    EXPECT_EQ(ShowMessageDialog(results, "Title", "OK", "Cancel"), 1);
    EXPECT_EQ(ShowMessageDialog(results, "Title", "OK", nullptr, 2), 1);

    // Hidden processing: no sheet; the texts go to the parent and the
    // default button is the answer.
    ASSERT_TRUE(::InstallerEngine.ConnectCommChannel(true, 4100, false));
    const int sheetsBefore = m_application.sheets;
    m_application.answer = 2;
    EXPECT_EQ(ShowMessageDialog(results, "Install failed", "OK", "Repair", 1), 1);
    EXPECT_EQ(ShowMessageDialog(results, "Warnings", "Install", "Cancel", 2), 2);
    ::InstallerEngine.Cancel();
    EXPECT_EQ(ShowMessageDialog({Result(Result::CANCEL, "")}, "Stopped", "OK", nullptr, 1), 1);
    EXPECT_EQ(m_application.sheets, sheetsBefore);
    const std::vector<std::tuple<std::string, uint32_t, uint32_t>> expected = {
        {"Install failed||first\nsecond\n", 1, 1},
        {"Warnings||first\nsecond\n", 1, 0},
        {"Stopped||", 3, 0},
    };
    EXPECT_EQ(m_application.parent->texts, expected);
}

// --- an application that fills nothing ------------------------------------------------------

int32_t NoteThread(void* argument)
{
    auto* seen = static_cast<std::atomic<std::thread::id>*>(argument);
    seen->store(std::this_thread::get_id());
    return 0;
}

std::string s_pathFolder;
bool s_pathCalled = false;
bool s_pathCancelled = false;
int32_t s_rtfButton = 0;

TEST(ApplicationInterface, AnUnfilledApplicationGivesTheDefaultAnswers)
{
    InstallerApplication* previous = SetInstallerApplication(nullptr);

    EXPECT_EQ(RequestCDDialog("DISC1", "check.txt", "Disc 1"), "");
    EXPECT_EQ(ShowMessageDialog({Result(Result::ERROR, "x")}, "t", "OK", "Cancel", 2), 2);
    InstallerShowRtfSheet("/tmp/EULA.html", "Agreement", "Agree", "Disagree",
                          [](int32_t button) { s_rtfButton = button; }, true);
    EXPECT_EQ(s_rtfButton, 2);

    InstallerPathSheetRequest request;
    request.defaultFolder = "/home/user/Games";
    request.append = "My Game";
    const InstallerPathSheetCallback note = [](const char* folder, const char* append) {
        s_pathCalled = true;
        s_pathCancelled = folder == nullptr;
        s_pathFolder = folder != nullptr ? std::string(folder) + "|" + append : "";
    };
    InstallerShowPathSheet(request, note);
    EXPECT_TRUE(s_pathCalled);
    EXPECT_EQ(s_pathFolder, "\\home\\user\\Games\\|My Game");
    request.defaultFolder.clear();
    InstallerShowPathSheet(request, note);
    EXPECT_TRUE(s_pathCancelled);

    EXPECT_EQ(InstallerGetOption(k_optionErrors), "");
    EXPECT_FALSE(InstallerHasOption(k_optionNondestructive));

    // Main-thread calls run at once here; threads are real.
    std::atomic<std::thread::id> seen{};
    RunOnMainThread(&NoteThread, &seen, false);
    EXPECT_EQ(seen.load(), std::this_thread::get_id());
    seen = std::thread::id();
    ASSERT_TRUE(BeginThread(&NoteThread, &seen));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.load() == std::thread::id() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(seen.load(), std::thread::id());
    EXPECT_NE(seen.load(), std::this_thread::get_id());
    EXPECT_FALSE(BeginThread(nullptr, nullptr));

    // The progress sheet and the window hooks do nothing.
    PostProgressSheetShow("");
    PostProgressSheetUpdateBar(0.5f, 0.0f, "");
    PostProgressSheetSetMessage("m", "", 0);
    PostProgressSheetWaitForOK();
    PostProgressSheetHide();
    InstallerShowToggle();
    EXPECT_EQ(InstallerPlaySound("Audio\\InstallFailed.wav", 1), Result());
    EXPECT_EQ(&GetInstallerApplication(), &GetInstallerApplication());
    SetInstallerApplication(previous);
}

// The built-in resume and pause of the download take the steps installed
// for them (start-up's, once it recorded a session), in the application
// that overrides neither too; an application's own steps replace them.
std::string s_downloadSteps;

class DownloadOverride : public InstallerApplication {
public:
    void ResumeDownload() override { s_downloadSteps += "own-resume "; }
};

TEST(ApplicationInterface, TheBuiltInDownloadStepsAreTheInstalledOnes)
{
    InstallerApplication* previous = SetInstallerApplication(nullptr);
    s_downloadSteps.clear();

    // None installed: nothing happens.
    SetInstallerDownloadSteps(nullptr, nullptr);
    InstallerResumeDownload();
    InstallerPauseDownload();
    EXPECT_EQ(s_downloadSteps, "");

    SetInstallerDownloadSteps([] { s_downloadSteps += "resume "; }, [] { s_downloadSteps += "pause "; });
    InstallerResumeDownload();
    InstallerPauseDownload();
    EXPECT_EQ(s_downloadSteps, "resume pause ");

    // An application that keeps the built-in steps reaches the installed
    // ones; one that overrides a step runs its own instead.
    InstallerApplication plain;
    SetInstallerApplication(&plain);
    s_downloadSteps.clear();
    InstallerPauseDownload();
    InstallerResumeDownload();
    EXPECT_EQ(s_downloadSteps, "pause resume ");
    DownloadOverride own;
    SetInstallerApplication(&own);
    s_downloadSteps.clear();
    InstallerResumeDownload();
    InstallerPauseDownload();
    EXPECT_EQ(s_downloadSteps, "own-resume pause ");

    SetInstallerDownloadSteps(nullptr, nullptr);
    SetInstallerApplication(previous);
}

} // namespace

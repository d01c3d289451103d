// The progress sheet's logic and its bridges through the headless front
// end, and hidden mode against the fake parent process of the comm channel
// (Python): nothing on the terminal, message texts with their kind and
// repair flag, the progress values the parent receives, the window hidden
// at once and the final finished message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Application/HeadlessFrontEnd.h"
#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerOptions.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Shared/CommChannel/Tests/FakeParentSupport.h"

namespace {

using CommTest::FakeParent;

class ProgressSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetInstallerOptions();
        ::InstallerEngine.ClearCancel();
        ::InstallerLocalization.Set("PreparingToInstall", "Preparing to install...");
        ::InstallerLocalization.Set("RepairButton", "&Repair");
        ::InstallerProductData.Set("DisplayProductName", "Sample");
        ::InstallerProductData.Set("ProductLocaleCode", "de DE");
    }
    void TearDown() override
    {
        ::InstallerEngine.DisconnectCommChannel();
        ::InstallerLocalization.Clear();
        ::InstallerProductData.Clear();
        ::InstallerEngine.ClearCancel();
        ::InstallerState.Reset();
    }

    // Runs body on a worker while the main thread runs the queue.
    void OnWorker(InstallerApp& app, const std::function<void()>& body)
    {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            body();
            done = true;
            app.Queue().Wake();
        });
        app.Queue().RunUntil([&] { return done.load(); }, true, 10);
        worker.join();
        app.Queue().RunPending(true);
    }

    static std::vector<std::string> Matching(const std::vector<std::string>& events, const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& event : events)
            if (event.rfind(prefix, 0) == 0)
                found.push_back(event);
        return found;
    }
};

TEST_F(ProgressSheetTest, TheBarNeverMovesBackAndTheSheetFollowsItsSteps)
{
    HeadlessFrontEnd frontEnd;
    InstallerApp app(&frontEnd);
    std::atomic<bool> okReturned{false};
    OnWorker(app, [&] {
        PostProgressSheetShow("");
        // Show waits: the sheet is up when it returns.
        EXPECT_TRUE(app.IsProgressSheetShown());
        for (const float value : {0.0f, -1.0f, 0.25f, 0.5f, 0.4f, 0.5f, 0.75f})
            PostProgressSheetUpdateBar(value, 0.9f, "ignored");
        PostProgressSheetSetMessage("Copying files", "second text", 1);
        PostProgressSheetDisableStop();
    });
    EXPECT_EQ(Matching(frontEnd.Events(), "bar "),
              (std::vector<std::string>{"bar 0.000", "bar 0.250", "bar 0.500", "bar 0.750"}));
    EXPECT_FLOAT_EQ(app.GetProgressBarValue(), 0.75f);
    EXPECT_EQ(frontEnd.Message(), "Copying files");
    EXPECT_EQ(Matching(frontEnd.Events(), "progress"), std::vector<std::string>{"progress main_backgnd.png"});
    EXPECT_EQ(Matching(frontEnd.Events(), "button"), (std::vector<std::string>{"button stop on", "button stop off"}));

    // Stop cancels the engine; OK without a waiting worker does nothing;
    // the worker's wait for OK ends when it is pressed.
    app.ClickProgressSheetStop();
    EXPECT_TRUE(::InstallerEngine.IsCanceled());
    app.ClickProgressSheetOK();
    std::thread presser([&] {
        while (!okReturned.load()) {
            app.Queue().Post(
                [&] {
                    if (app.IsWaitingForOK())
                        app.ClickProgressSheetOK();
                },
                false);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    OnWorker(app, [&] {
        PostProgressSheetWaitForOK();
        okReturned = true;
        PostProgressSheetHide();
        EXPECT_FALSE(app.IsProgressSheetShown());
    });
    presser.join();
    EXPECT_EQ(Matching(frontEnd.Events(), "button ok"), std::vector<std::string>{"button ok on"});
    EXPECT_EQ(Matching(frontEnd.Events(), "progress-hidden").size(), 1u);

    // A second install with a notes page uses the notes sheet, then the
    // plain one again; the bar starts at 0 each time.
    ::InstallerState.AssignString(InstallerState::k_installPath, "\\Games\\Sample Quest\\");
    OnWorker(app, [&] {
        PostProgressSheetShow("/tmp/notes dir/Notes.html");
        PostProgressSheetUpdateBar(0.1f, 0.0f, "");
        PostProgressSheetShow("");
    });
    const std::vector<std::string> sheets = Matching(frontEnd.Events(), "progress ");
    ASSERT_EQ(sheets.size(), 3u);
    EXPECT_EQ(sheets[1], "progress main_backgnd_patchnote.png");
    EXPECT_EQ(sheets[2], "progress main_backgnd.png");
    EXPECT_FLOAT_EQ(app.GetProgressBarValue(), 0.0f);
    // The notes page's address: the path escaped, and the product data's
    // locale code escaped after "?". Each sheet knows where the install
    // goes, and the application still does once the engine's completion
    // has reset its state.
    const std::vector<ProgressSheetContents> shown = frontEnd.ProgressSheets();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1].notesAddress, "file:///tmp/notes%20dir/Notes.html?de%20DE");
    EXPECT_EQ(shown[1].installFolder, "/Games/Sample Quest");
    EXPECT_EQ(shown[1].productName, "Sample");
    ::InstallerState.Reset();
    EXPECT_EQ(app.InstalledFolder(), "/Games/Sample Quest");
}

TEST(NotesPageAddress, ThePathAndTheLocaleCodeCannotEndOrBreakTheAddress)
{
    const struct {
        const char* path;
        const char* locale;
        const char* address;
    } cases[] = {
        {"/tmp/Notes.html", "enUS", "file:///tmp/Notes.html?enUS"},
        {"\\tmp\\a b\\Notes.html", "", "file:///tmp/a%20b/Notes.html?"},
        {"/tmp/what?#/Notes.html", "enUS", "file:///tmp/what%3f%23/Notes.html?enUS"},
        {"/tmp/<x>/Notes.html", "<ProductLocaleCode>", "file:///tmp/%3cx%3e/Notes.html?%3cProductLocaleCode%3e"},
        {"/tmp/Notes.html", "a&b=c#d", "file:///tmp/Notes.html?a%26b%3dc%23d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstallerApp::NotesPageAddress(c.path, c.locale), c.address) << c.path << " " << c.locale;
}

TEST_F(ProgressSheetTest, ClosingTheProgressWindowPressesStopOutsideHiddenMode)
{
    HeadlessFrontEnd frontEnd;
    InstallerApp app(&frontEnd);
    OnWorker(app, [] { PostProgressSheetShow(""); });
    app.WindowWillClose(InstallerWindow::k_progressSheet);
    EXPECT_TRUE(::InstallerEngine.IsCanceled());
    EXPECT_TRUE(frontEnd.IsProgressWindowVisible());
    // showToggle hides the visible window, then shows it and activates.
    app.ShowToggleNow();
    EXPECT_FALSE(frontEnd.IsProgressWindowVisible());
    app.ShowToggleNow();
    EXPECT_TRUE(frontEnd.IsProgressWindowVisible());
    EXPECT_EQ(frontEnd.Events().back(), "activate");
    // The streaming layer's progress moves nothing.
    InstallerStreamingProgress(0, 100, 200, 5000);
    app.Queue().RunPending(true);
    EXPECT_FLOAT_EQ(app.GetProgressBarValue(), 0.0f);
    EXPECT_TRUE(InstallerPlaySound("Audio\\InstallFailed.wav", 0).IsSuccess());
}

TEST_F(ProgressSheetTest, HiddenModeReportsToTheParentAndShowsNothing)
{
    FakeParent parent;
    // The hello, then everything the installer sends; its finished message
    // is answered.
    ASSERT_TRUE(parent.Start(R"([{"op": "handshake"},
        {"op": "reply", "expect": 32769, "type": 28673, "param1": 0},
        {"op": "read", "count": 6},
        {"op": "reply", "expect": 32770, "type": 28673, "param1": 0}])"));
    const std::string port = std::to_string(parent.Port());
    const char* argv[] = {"installer", "--hiddenProcessing", "1", "--hiddenPort", port.c_str()};
    InstallerReadOptions(5, argv);

    const Tarvolin::Test::TempFolder errFolder("tarvolin-hidden-");
    const std::string errPath = errFolder.Path("stderr.txt");
    std::fflush(stderr);
    std::fflush(stdout);
    const int savedErr = dup(2);
    const int savedOut = dup(1);
    const int file = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    dup2(file, 1);
    close(file);
    {
        HeadlessFrontEnd frontEnd;
        InstallerApp app(&frontEnd);
        ASSERT_TRUE(::InstallerEngine.ConnectCommChannel(true, InstallerHiddenPort(), false));
        OnWorker(app, [&] {
            PostProgressSheetShow("");
            EXPECT_EQ(ShowMessageDialog({Result(Result::ERROR, "Disk full"), Result(Result::MESSAGE, "")},
                                        "Problem", "OK", "&Repair", 2),
                      2);
            for (const float value : {0.125f, 0.126f, 0.5f, 0.4f})
                PostProgressSheetUpdateBar(value, 0.0f, "");
            PostProgressSheetSetMessage("Copying", "", 0);
            ::InstallerEngine.Cancel();
            EXPECT_EQ(ShowMessageDialog({Result(Result::CANCEL, "Stopped")}, "Stop", "OK", nullptr), 1);
            PostProgressSheetWaitForOK();
        });
        // Nothing was shown: the sheet came up and was hidden at once.
        for (const std::string& event : frontEnd.Events())
            EXPECT_TRUE(event.rfind("error", 0) != 0 && event.rfind("disc", 0) != 0) << event;
        EXPECT_FALSE(frontEnd.IsProgressWindowVisible());
        // Closing the hidden window only hides it.
        ::InstallerEngine.ClearCancel();
        frontEnd.SetProgressWindowVisible(true);
        app.WindowWillClose(InstallerWindow::k_progressSheet);
        EXPECT_FALSE(::InstallerEngine.IsCanceled());
        EXPECT_FALSE(frontEnd.IsProgressWindowVisible());
        ::InstallerEngine.DisconnectCommChannel();
    }
    std::fflush(stderr);
    std::fflush(stdout);
    dup2(savedErr, 2);
    dup2(savedOut, 1);
    close(savedErr);
    close(savedOut);
    ASSERT_TRUE(parent.WaitForExit(10000)) << parent.Log();

    EXPECT_EQ(Tarvolin::Test::ReadFile(errPath), "");
    std::vector<std::string> messages;
    for (const std::string& line : parent.LogLines())
        if (line.rfind("message type=0x800", 0) == 0)
            messages.push_back(line.substr(0, line.find(" id=")) + line.substr(line.find(" p1=")));
    auto hex = [](const std::string& text) {
        return Tarvolin::Test::Hex(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1);
    };
    const std::string problem = "Problem||Disk full\n";
    const std::string stop = "Stop||Stopped\n";
    const std::vector<std::string> expected = {
        "message type=0x8001 flags=1 p1=1001 p2=" + std::to_string(getpid()) + " size=0 payload=",
        "message type=0x8004 flags=0 p1=1 p2=1 size=" + std::to_string(problem.size() + 1) + " payload=" + hex(problem),
        "message type=0x8003 flags=0 p1=120000 p2=1000000 size=0 payload=",
        "message type=0x8003 flags=0 p1=130000 p2=1000000 size=0 payload=",
        "message type=0x8003 flags=0 p1=500000 p2=1000000 size=0 payload=",
        "message type=0x8004 flags=0 p1=0 p2=0 size=8 payload=" + hex("Copying"),
        "message type=0x8004 flags=0 p1=3 p2=0 size=" + std::to_string(stop.size() + 1) + " payload=" + hex(stop),
        "message type=0x8002 flags=1 p1=1 p2=0 size=0 payload=",
    };
    // Message texts go out from the worker at once, the bar and the
    // progress text from the main thread once it runs the posted updates:
    // each keeps its own order.
    auto ofType = [](const std::vector<std::string>& lines, const std::string& type) {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            const bool progressText = line.find("type=0x8004 flags=0 p1=0 ") != std::string::npos;
            if (type == "progress" ? (progressText || line.find("type=0x8003") != std::string::npos)
                                   : (!progressText && line.find("type=" + type) != std::string::npos))
                found.push_back(line);
        }
        return found;
    };
    for (const char* type : {"0x8001", "0x8002", "progress", "0x8004"})
        EXPECT_EQ(ofType(messages, type), ofType(expected, type)) << type << "\n" << parent.Log();
    EXPECT_EQ(messages.size(), expected.size());
    EXPECT_EQ(messages.back(), expected.back());
}

} // namespace

// The DirectX operation: the minimum version read as "%x,%x" (against the C
// library's own sscanf), the validating pass's search from a table of
// situations (streaming, the folder beside the installer's data, a mounted
// disc, a disc asked for, the question answered either way, the errors
// log), the restart conditions, the stored message in the execute pass and
// the install log, and the dialogs running on the main thread, at once when
// the main thread itself asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/FileOperations/InstallDirectX.h"
#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/Engine/MessageDisplay.h"
#include "Installer/Source/FileOperations/Tests/WindowsFeatureTestSupport.h"

namespace {

using namespace WindowsFeatureTest;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;
namespace fs = std::filesystem;

// --- the minimum version ---------------------------------------------------------------------

TEST(InstallDirectXVersion, ReadsTwoHexadecimalNumbersAsSscanfDoes)
{
    struct Case {
        const char* text;
        uint32_t first, second; // from 7, 7
        int count;
        bool libraryAgrees; // sscanf gives the same (no number beyond 32 bits)
    };
    const Case cases[] = {
        {"9,0", 9, 0, 2, true},
        {"a", 10, 7, 1, true},
        {"0,5", 0, 5, 2, true},
        {"9,c", 9, 12, 2, true},
        {"0x1A, 0X2f", 26, 47, 2, true},
        {"  +b,-1", 11, 0xFFFFFFFFu, 2, true},
        {"9 ,1", 9, 7, 1, true},
        {"9,zz", 9, 7, 1, true},
        {"9;1", 9, 7, 1, true},
        {"ffffffff,1", 0xFFFFFFFFu, 1, 2, true},
        {"", 7, 7, 0, true},
        {"zz,3", 7, 7, 0, true},
        {",3", 7, 7, 0, true},
        {"0x,5", 0, 5, 2, true},
        {"0xg,5", 0, 7, 1, true},
        {"-0x5,1", 0xFFFFFFFBu, 1, 2, true},
        {"1,\n2", 1, 2, 2, true},
        {"123456789abcdef,1", 0xFFFFFFFFu, 1, 2, false},
        {"1,fffffffffffffffffffffffff", 1, 0xFFFFFFFFu, 2, false},
        {"-123456789abcdef", 0xFFFFFFFFu, 7, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t first = 7, second = 7;
        EXPECT_EQ(InstallDirectX::ReadVersionPair(c.text, &first, &second), c.count);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        if (c.libraryAgrees) {
            unsigned int a = 7, b = 7;
            const int read = std::sscanf(c.text, "%x,%x", &a, &b);
            EXPECT_EQ(read < 0 ? 0 : read, c.count);
            EXPECT_EQ(a, first);
            EXPECT_EQ(b, second);
        }
    }
}

// --- the validating pass ------------------------------------------------------------------------

class DirectXValidation : public WindowsFeatureFixture {
protected:
    void SetUp() override
    {
        WindowsFeatureFixture::SetUp();
        fs::create_directories(m_folder.Path("tomes"));
        InstallerSetTomesFolder(m_folder.Path("tomes"));
        // A mount table of the test's own: one optical disc.
        fs::create_directories(m_folder.Path("discs/DX9"));
        WriteFile(m_folder.Path("discs/DX9/dx.txt"), "x");
        WriteFile(m_folder.Path("mounts-one"), "36 25 11:0 / " + m_folder.Path("discs/DX9") +
                                                   " ro,relatime shared:1 - iso9660 /dev/sr0 ro\n");
        WriteFile(m_folder.Path("mounts-none"), "");
        InstallerSetMountTablePath(m_folder.Path("mounts-none"));
    }
    void TearDown() override
    {
        InstallerSetMountTablePath("");
        WindowsFeatureFixture::TearDown();
    }

    // Parses one element into the fixture's list and hands out the operation.
    InstallDirectX* Make(const std::string& attributes, Result* result)
    {
        m_list.Clear();
        *result = ParseScript("<then><install_directx " + attributes + "/></then>", &m_list);
        return m_list.GetCount() == 1 ? dynamic_cast<InstallDirectX*>(m_list[0]) : nullptr;
    }

    FileOperationList m_list;
    TempFolder m_folder{"tarvolin-directx-"};
};

const char* const k_withDisc =
    "minimum_version='9,0' version_string='9.0c' using_cd_title='DX9' cd_file='dx.txt'"
    " cd_name='Game Disc 1'";

TEST_F(DirectXValidation, FindsTheFolderOrAsksAndDecidesAsTheSituationCalls)
{
    const Result stored(Result::MESSAGE, "DirectX was not installed. No DirectX folder.");
    const std::vector<std::string> asked = {"DX9|dx.txt|Game Disc 1"};
    struct Case {
        const char* name;
        std::string attributes;
        bool streaming;
        bool folderInTomes;
        bool discMounted;
        std::string discAnswer; // "" cancels the disc request
        int32_t sheetAnswer;    // 0: the default button
        bool errorsLog;
        // expected
        Result result;
        Result executed;
        int sheets;
        std::vector<std::string> discRequests;
        size_t installs;
    };
    const Case cases[] = {
        {"no minimum version", "version_string='9.0c'", false, true, false, "", 0, false,
         Result(Result::ERROR, "No minimum version specified. Call us. (InstallDirectX::Validate)"), Result(),
         0, {}, 0},
        {"a first number of 0 whatever follows", "minimum_version='0,9'", false, true, false, "", 0, false,
         Result(Result::ERROR, "No minimum version specified. Call us. (InstallDirectX::Validate)"), Result(),
         0, {}, 0},
        {"streaming on looks at nothing", k_withDisc, true, false, false, "", 0, false, Result(), Result(), 0,
         {}, 0},
        {"the folder beside the installer's data", k_withDisc, false, true, true, "", 0, false, Result(),
         Result(), 0, {}, 1},
        {"the disc is in a drive", k_withDisc, false, false, true, "", 0, false, Result(), Result(), 0, {}, 1},
        {"the disc is asked for and given", k_withDisc, false, false, false, "/media/DX9", 0, false, Result(),
         Result(), 0, asked, 1},
        {"the disc is refused, going on is accepted", k_withDisc, false, false, false, "", 1, false, Result(),
         stored, 1, asked, 0},
        {"the disc is refused, going on is refused", k_withDisc, false, false, false, "", 2, false,
         Result(Result::CANCEL), Result(), 1, asked, 0},
        {"a disc file without a name looks for no disc", "minimum_version='9' cd_file='dx.txt'", false, false,
         true, "/media/DX9", 0, false, Result(), stored, 1, {}, 0},
        {"a disc name without a file looks for no disc", "minimum_version='9' cd_name='Disc'", false, false,
         true, "/media/DX9", 0, false, Result(), stored, 1, {}, 0},
        // Nobody is there to insert a disc: the request is not put to
        // the application, its default (cancel) is logged.
        {"with the errors log the default is taken and logged", k_withDisc, false, false, false, "", 2, true,
         Result(), stored, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetStreamingInitialized(c.streaming);
        if (c.folderInTomes)
            fs::create_directories(m_folder.Path("tomes/DirectX"));
        else
            fs::remove_all(m_folder.Path("tomes/DirectX"));
        InstallerSetMountTablePath(m_folder.Path(c.discMounted ? "mounts-one" : "mounts-none"));
        PlatformApplication application;
        SetInstallerApplication(&application);
        application.discAnswer = c.discAnswer;
        application.sheetAnswer = c.sheetAnswer;
        const std::string log = m_folder.Path("errors.log");
        fs::remove(log);
        application.errorsLog = c.errorsLog ? log : "";

        Result parsed;
        InstallDirectX* operation = Make(c.attributes, &parsed);
        ASSERT_NE(operation, nullptr);
        EXPECT_EQ(parsed, Result());
        EXPECT_EQ(operation->Validate(), c.result);
        EXPECT_EQ(operation->Execute(), c.executed);
        EXPECT_EQ(application.sheets, c.sheets);
        EXPECT_EQ(application.discRequests, c.discRequests);
        ASSERT_EQ(application.directXCalls.size(), c.installs);
        if (c.installs != 0) {
            EXPECT_EQ(application.directXCalls[0], (DirectXCall{9, 0, "9.0c"}));
        }
        if (c.sheets != 0) {
            EXPECT_EQ(application.sheetTitle, "Warning");
            EXPECT_EQ(application.sheetButtons, "Install|Cancel");
            EXPECT_EQ(application.sheetResults, ResultList{Result(Result::WARNING, "No DirectX folder.")});
        }
        const std::string logged = ReadFile(log);
        if (c.errorsLog) {
            EXPECT_NE(logged.find("WARNING: No DirectX folder.\r\nCLICKED: Install\r\n"), std::string::npos)
                << logged;
            EXPECT_NE(logged.find("CLICKED: Cancel\r\n"), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged, "");
        }
        SetInstallerApplication(&m_application);
        EXPECT_FALSE(::Conditions.IsSet("PromptForRestart"));
    }
}

TEST_F(DirectXValidation, ARestartThePlatformStepAsksForSetsBothConditions)
{
    fs::create_directories(m_folder.Path("tomes/DirectX"));
    Result parsed;
    InstallDirectX* operation = Make("minimum_version='9,c' version_string='9.0c'", &parsed);
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(operation->Validate(), Result());
    EXPECT_FALSE(::Conditions.IsSet("PromptForRestart"));
    EXPECT_FALSE(::Conditions.IsSet("RestartRequired"));

    m_application.askForRestart = true;
    m_application.directXAnswer = Result(Result::WARNING, "partly installed");
    EXPECT_EQ(operation->Validate(), Result(Result::WARNING, "partly installed"));
    EXPECT_TRUE(::Conditions.IsSet("PromptForRestart"));
    EXPECT_TRUE(::Conditions.IsSet("RestartRequired"));
    EXPECT_EQ(m_application.directXCalls.back(), (DirectXCall{9, 12, "9.0c"}));
}

// Through the pass loop: going on leaves the message in the install log at
// the execute pass; refusing stops the validating pass with a CANCEL that
// has no text.
TEST_F(DirectXValidation, ThePassesReportWhatValidationDecided)
{
    m_application.sheetAnswer = 1;
    FileOperationList list;
    ASSERT_EQ(ParseScript(std::string("<then><install_directx ") + k_withDisc + "/></then>", &list), Result());
    ResultList errors;
    ASSERT_TRUE(RunAllPasses(list, errors));
    EXPECT_TRUE(errors.empty()); // a MESSAGE is no error
    EXPECT_NE(::InstallLog.GetBody().find("DirectX was not installed. No DirectX folder."), std::string::npos)
        << ::InstallLog.GetBody();

    m_application.sheetAnswer = 2;
    ::InstallLog.Clear();
    FileOperationList refused;
    ASSERT_EQ(ParseScript(std::string("<then><install_directx ") + k_withDisc + "/></then>", &refused), Result());
    errors.clear();
    EXPECT_FALSE(refused.Validate(errors));
    EXPECT_EQ(errors, ResultList{Result(Result::CANCEL)});
    // A lone CANCEL without text is shown to nobody.
    EXPECT_EQ(ShowMessage(errors, "Stopped", "OK", nullptr, 1), 1);
    EXPECT_EQ(m_application.sheets, 2);
}

// --- the main thread -------------------------------------------------------------------------------

// An application with a main loop of its own: RunOnMainThread hands the
// function to the loop thread (and waits, at most a few seconds, when asked
// to); the dialogs note the thread they ran on.
class LoopApplication : public PlatformApplication {
public:
    LoopApplication() : m_loop([this] { Loop(); }) {}
    ~LoopApplication() override
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_loop.join();
    }

    bool IsMainThread() override { return std::this_thread::get_id() == m_loop.get_id(); }

    void RunOnMainThread(InstallerThreadFunction function, void* argument, bool wait) override
    {
        auto done = std::make_shared<bool>(false);
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_tasks.push_back([this, done, function, argument] {
                function(argument);
                std::lock_guard<std::mutex> inner(m_lock);
                *done = true;
                m_wake.notify_all();
            });
        }
        m_wake.notify_all();
        if (!wait)
            return;
        std::unique_lock<std::mutex> hold(m_lock);
        if (!m_wake.wait_for(hold, std::chrono::seconds(20), [&] { return *done; }))
            timedOut = true; // waiting for itself
    }

    // Runs the function on the loop thread and waits for it (at most a few
    // seconds); false when it did not finish.
    bool RunOnLoop(const std::function<void()>& function)
    {
        auto done = std::make_shared<bool>(false);
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_tasks.push_back([this, done, function] {
                function();
                std::lock_guard<std::mutex> inner(m_lock);
                *done = true;
                m_wake.notify_all();
            });
        }
        m_wake.notify_all();
        std::unique_lock<std::mutex> hold(m_lock);
        return m_wake.wait_for(hold, std::chrono::seconds(20), [&] { return *done; });
    }

    int32_t ShowMessageDialog(const ResultList& results, const std::string& title, const char* firstButton,
                              const char* secondButton, int32_t defaultButton) override
    {
        dialogThreads.push_back(std::this_thread::get_id());
        return PlatformApplication::ShowMessageDialog(results, title, firstButton, secondButton, defaultButton);
    }
    std::string RequestCDDialog(const std::string& volumeTitle, const std::string& checkFile,
                                const std::string& name) override
    {
        dialogThreads.push_back(std::this_thread::get_id());
        return PlatformApplication::RequestCDDialog(volumeTitle, checkFile, name);
    }

    std::thread::id LoopThread() const { return m_loop.get_id(); }

    std::vector<std::thread::id> dialogThreads;
    bool timedOut = false;

private:
    void Loop()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_wake.wait(hold, [&] { return m_stop || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            hold.unlock();
            task();
            hold.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stop = false;
    std::thread m_loop;
};

TEST_F(DirectXValidation, DialogsRunOnTheMainThreadAndAtOnceWhenItAsks)
{
    LoopApplication loop;
    loop.sheetAnswer = 1;
    SetInstallerApplication(&loop);

    // The validating pass on the main thread: the disc request and the
    // question run there at once instead of waiting for the loop.
    Result parsed;
    InstallDirectX* operation = Make(k_withDisc, &parsed);
    ASSERT_NE(operation, nullptr);
    Result validated(Result::ERROR, "not run");
    ASSERT_TRUE(loop.RunOnLoop([&] { validated = operation->Validate(); }));
    EXPECT_EQ(validated, Result());
    EXPECT_FALSE(loop.timedOut);
    EXPECT_EQ(loop.dialogThreads, (std::vector<std::thread::id>{loop.LoopThread(), loop.LoopThread()}));
    EXPECT_EQ(operation->Execute().GetSeverity(), Result::MESSAGE);

    // From another thread the dialogs are handed to the main thread, and the
    // caller gets their answers.
    loop.dialogThreads.clear();
    loop.discAnswer = "/media/DX9";
    EXPECT_EQ(RequestCDDialog("DX9", "dx.txt", "Disc"), "/media/DX9");
    loop.sheetAnswer = 2;
    EXPECT_EQ(ShowMessageDialog({Result(Result::WARNING, "w")}, "t", "A", "B", 1), 2);
    EXPECT_EQ(loop.dialogThreads, (std::vector<std::thread::id>{loop.LoopThread(), loop.LoopThread()}));

    // A waiting main-thread call from the main thread runs at once.
    std::thread::id ranOn;
    bool returnedAfter = false;
    ASSERT_TRUE(loop.RunOnLoop([&] {
        RunOnMainThread(
            [](void* argument) -> int32_t {
                *static_cast<std::thread::id*>(argument) = std::this_thread::get_id();
                return 0;
            },
            &ranOn, true);
        returnedAfter = ranOn == std::this_thread::get_id();
    }));
    EXPECT_TRUE(returnedAfter);
    EXPECT_FALSE(loop.timedOut);
    SetInstallerApplication(&m_application);
}

} // namespace

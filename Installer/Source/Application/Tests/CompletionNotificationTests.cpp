// The completion notification on a private session bus that each test
// starts (dbus-daemon with its own configuration in a private folder): a
// stand-in notification service (Python, dbus-python) owns the name and
// records the call, dbus-monitor records it on the bus; texts with quotes
// and non-ASCII letters arrive intact; without an owner nothing is posted
// and nothing fails; an installer in front posts nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Installer/Source/Application/CompletionNotification.h"
#include "Installer/Source/Application/HeadlessFrontEnd.h"
#include "Installer/Source/Application/InstallerApp.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rereads the whole file every 20 ms until the text appears, so a half-written line is just tried
// again. With a time-out of zero the file is not read at all and the answer is false.
bool WaitForFile(const std::string& path, const std::string& text, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (Tarvolin::Test::ReadFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A session bus of the test's own, on a socket in its private folder.
class PrivateBus {
public:
    // Writes the configuration, starts the daemon on it, then waits for the socket. True means
    // that the socket exists and clients can be given Address().
    bool Start()
    {
        const std::string socket = m_folder.Path("bus");
        const std::string config = m_folder.Path("session.conf");
        const std::string text =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" +
            socket +
            "</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        if (!Tarvolin::Test::WriteFile(config, text))
            return false;
        // With --nofork the daemon stays the very process that m_daemon started, instead of
        // detaching from it.
        if (!m_daemon.Start({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config},
                            m_folder.Path("daemon.txt")))
            return false;
        // The daemon makes the socket some time after its start; a client that came earlier would
        // find nothing to connect to.
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end && !std::filesystem::exists(socket))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_address = "unix:path=" + socket;
        // The loop ends on success and on the deadline alike, so the socket is looked for once
        // more.
        return std::filesystem::exists(socket);
    }
    const std::string& Address() const { return m_address; }
    std::string Path(const std::string& name) const { return m_folder.Path(name); }

private:
    // Declared before the daemon and therefore destroyed after it: the folder outlives the process
    // whose socket and log lie in it.
    Tarvolin::Test::TempFolder m_folder{"tarvolin-bus-"};
    Tarvolin::Test::BackgroundProgram m_daemon;
    std::string m_address;
};

class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Tarvolin::Test::HaveProgram("dbus-daemon") || !Tarvolin::Test::HaveProgram("dbus-monitor") ||
            access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "needs dbus-daemon, dbus-monitor and the system's python3 with dbus-python";
        ASSERT_TRUE(m_bus.Start());
        // The text is copied because the pointer from getenv may not survive the setenv below. The
        // flag keeps an unset variable apart from an empty one.
        const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        m_hadAddress = previous != nullptr;
        if (m_hadAddress)
            m_previousAddress = previous;
        // StartService passes no address to its script, so this must be set before the service
        // starts; the monitor gets its address as an argument.
        setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.Address().c_str(), 1);
    }
    void TearDown() override
    {
        // Both clients stop while the bus still runs. Stop is also called for a program that the
        // test never started, such as the service in the test without an owner.
        m_service.Stop();
        m_monitor.Stop();
        if (m_hadAddress)
            setenv("DBUS_SESSION_BUS_ADDRESS", m_previousAddress.c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    void StartService()
    {
        const std::string script = std::string(TARVOLIN_SOURCE_DIR) + "/Installer/Source/Application/Tests/NotificationService.py";
        ASSERT_TRUE(m_service.Start({"/usr/bin/python3", script, "--record", m_bus.Path("calls.jsonl"), "--ready",
                                     m_bus.Path("ready"), "--seconds", "30"},
                                    m_bus.Path("service.txt")));
        // A notification sent before the service is ready could find no owner and be lost. On
        // failure the service's own output is shown.
        ASSERT_TRUE(WaitForFile(m_bus.Path("ready"), "ready", 10000)) << Tarvolin::Test::ReadFile(m_bus.Path("service.txt"));
    }
    void StartMonitor()
    {
        ASSERT_TRUE(m_monitor.Start({"dbus-monitor", "--address", m_bus.Address(),
                                     "interface='org.freedesktop.Notifications',member='Notify'"},
                                    m_bus.Path("monitor.txt")));
        // dbus-monitor says who it is first on the bus.
        ASSERT_TRUE(WaitForFile(m_bus.Path("monitor.txt"), "NameAcquired", 10000) ||
                    WaitForFile(m_bus.Path("monitor.txt"), "signal", 1000));
    }

    // Declared first, so the bus is destroyed after the two programs that are connected to it.
    PrivateBus m_bus;
    Tarvolin::Test::BackgroundProgram m_service;
    Tarvolin::Test::BackgroundProgram m_monitor;
    bool m_hadAddress = false;
    std::string m_previousAddress;
};

TEST_F(NotificationTest, TheNotifyCallCarriesTheTextsIntact)
{
    StartService();
    StartMonitor();
    // Quotes, a backslash, braces and multi-byte letters would each show a wrong step of quoting,
    // formatting or encoding on the way.
    const std::string title = "The \"Sample\" Édition – ünïcode 'quoted' \\ {braces}";
    const std::string message = "Installation réussie; \"done\" & <ok>";
    Tarvolin::Test::TempFolder bundle("tarvolin-bundle-");
    std::filesystem::create_directories(bundle.Path("Contents/Resources"));
    // Only the path of the icon is compared, so three bytes of text will do for a picture.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(bundle.Path("Contents/Resources/Icon.png"), "png"));

    HeadlessFrontEnd frontEnd;
    InstallerApp app(&frontEnd);
    PostCompletionNotification(title, message, bundle.Folder());
    // Work left in the application's queue is run before the front end's events are checked below.
    app.Queue().RunPending(true);
    ASSERT_TRUE(WaitForFile(m_bus.Path("calls.jsonl"), "summary", 10000));
    const std::string record = Tarvolin::Test::ReadFile(m_bus.Path("calls.jsonl"));
    // Makes the JSON form of a text as the record holds it: a"b becomes "a\"b". Only quotes and
    // backslashes are escaped, so the record must hold non-ASCII letters as they are, and the
    // texts may have no control characters.
    auto quoted = [](const std::string& text) {
        std::string json = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\')
                json += '\\';
            json += c;
        }
        return json + "\"";
    };
    EXPECT_NE(record.find("\"summary\": " + quoted(title)), std::string::npos) << record;
    EXPECT_NE(record.find("\"body\": " + quoted(message)), std::string::npos) << record;
    EXPECT_NE(record.find("\"app_icon\": " + quoted(bundle.Path("Contents/Resources/Icon.png"))), std::string::npos)
        << record;
    EXPECT_EQ(frontEnd.Events(), std::vector<std::string>{"attention"});
    // The bus saw the call with the same strings.
    ASSERT_TRUE(WaitForFile(m_bus.Path("monitor.txt"), "member=Notify", 10000));
    // The body follows the summary in a Notify call, so once the message is in the log the title
    // is there too.
    ASSERT_TRUE(WaitForFile(m_bus.Path("monitor.txt"), message, 10000));
    const std::string monitored = Tarvolin::Test::ReadFile(m_bus.Path("monitor.txt"));
    // dbus-monitor prints strings without escaping them, so the raw title is searched for, not its
    // quoted form.
    EXPECT_NE(monitored.find("string \"" + title + "\""), std::string::npos) << monitored;

    // Without the icon file there is no icon.
    EXPECT_TRUE(PostDesktopNotification("t", "m", ""));
    // The closing quote matters: the first record's summary is longer and cannot match.
    ASSERT_TRUE(WaitForFile(m_bus.Path("calls.jsonl"), "\"summary\": \"t\"", 10000));
    // The icon and the summary are searched for as one piece, so the empty icon must belong to
    // this second call.
    EXPECT_NE(Tarvolin::Test::ReadFile(m_bus.Path("calls.jsonl")).find("\"app_icon\": \"\", \"summary\": \"t\""),
              std::string::npos);
}

TEST_F(NotificationTest, WithoutAnOwnerNothingIsPostedAndNothingFails)
{
    StartMonitor();
    const auto start = Clock::now();
    EXPECT_FALSE(PostDesktopNotification("Title", "Message", "", 60000));
    // Answered at once, not left to the exchange's time-out (long here, so
    // that waiting it out would show).
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    // No InstallerApp exists in this test, so the call must also manage without one. It returns
    // nothing, hence the look at the monitor's log.
    PostCompletionNotification("Title", "Message", "/nonexistent");
    // A call that must not come cannot be waited for; this gives a wrong one time to reach the
    // log.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_bus.Path("monitor.txt")).find("member=Notify"), std::string::npos);
    // No session bus at all: nothing either.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + m_bus.Path("nobus")).c_str(), 1);
    EXPECT_FALSE(PostDesktopNotification("Title", "Message", ""));
}

// Differs from the first test's front end only in its answer to IsActive, and there the
// notification is posted.
class ActiveFrontEnd : public HeadlessFrontEnd {
public:
    bool IsActive() override { return true; }
};

TEST_F(NotificationTest, AnInstallerInFrontPostsNothing)
{
    // With an owner on the bus, an empty record shows that the installer chose not to post, not
    // that nobody was listening.
    StartService();
    ActiveFrontEnd frontEnd;
    InstallerApp app(&frontEnd);
    PostCompletionNotification("Title", "Message", "/nonexistent");
    app.Queue().RunPending(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_bus.Path("calls.jsonl")), "");
    // The request for attention is left out as well, not just the call on the bus.
    EXPECT_TRUE(frontEnd.Events().empty());
}

} // namespace

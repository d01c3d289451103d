// Local peers over real DNS-SD: two network namespaces made by the test and
// joined by a veth pair (multicast never leaves them), each with its own
// dbus-daemon and avahi-daemon (private configurations, a private mount
// namespace for the daemon's run folder and for a hosts file that names the
// two hosts). One engine holds the finished files and seeds; the other,
// with its tracker switched off, finds it over DNS-SD, queues it first and
// downloads everything from it. avahi-browse lists both "_tqdn._tcp"
// services; the report's local-discovery and local-peer fields are 1 and 2.
//
// The test program runs itself once in each namespace for the two sides;
// where namespaces, veth or the daemons are not available the test skips.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Downloader/Source/Glue/Conn-test/Conn.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/LocalPeerDiscovery.h"
#include "Downloader/Source/ReportParameter.h"
#include "Downloader/Source/Tests/ConnTestSupport.h"
#include "Downloader/Source/Tests/EngineTestSupport.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using namespace TestHelp;
using Tarvolin::Test::BackgroundProgram;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::RunProgram;
using Tarvolin::Test::WriteFile;

// Set by the outer test on the inner command line. TwoNamespaces skips when the side variable is
// present and Side skips when either variable is missing, so an inner program can't start a
// further pair of namespaces.
constexpr const char* k_sideVariable = "TARVOLIN_LOCAL_PEER_SIDE";      // "a" (seed) or "b"
constexpr const char* k_folderVariable = "TARVOLIN_LOCAL_PEER_FOLDER";
// Both engines use the same port, which is possible because each network namespace has its own
// socket table.
constexpr std::uint16_t k_port = 7881;
// The leech's time for the whole download. The outer test and the seed both add 20000 to it, so
// they are still waiting when the leech gives up and reports.
constexpr int k_limitMs = 30000;

// Looks in the system folders first, since a PATH often lacks the sbin ones, then falls back on
// FindProgram. TwoNamespaces treats an empty result as a program that is not installed.
std::string Program(const std::string& name)
{
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/"})
        if (access((folder + name).c_str(), X_OK) == 0)
            return folder + name;
    return Tarvolin::Test::FindProgram(name);
}

// True only for exit code 0. Each call overwrites the output text, so a chain of calls joined by
// && and sharing one string ends with the text of the command that failed.
bool RunQuiet(const std::vector<std::string>& arguments, std::string* output = nullptr)
{
    const auto run = RunProgram(arguments, {.input = "", .withStandardError = true});
    if (output != nullptr)
        *output = run.output;
    return run.exitCode == 0;
}

// The namespaces and the veth pair, removed again when the holder goes.
class NamespacePair {
public:
    NamespacePair()
    {
        // At most five digits, so an interface name such as "tqa12345" has 8 characters, well
        // inside the 15 that Linux allows. The process id keeps test programs running side by side
        // apart.
        const std::string tag = std::to_string(getpid() % 100000);
        a = "tq37a-" + tag;
        b = "tq37b-" + tag;
        const std::string va = "tqa" + tag, vb = "tqb" + tag;
        m_ip = Program("ip");
        // The chain stops at the first command that fails. The order matters: the namespaces must
        // exist before the links are moved into them, and a link loses its addresses and goes down
        // when moved, so addresses and "up" come afterwards. A new namespace also starts with its
        // loopback interface down.
        ready = RunQuiet({m_ip, "netns", "add", a}, &error) && RunQuiet({m_ip, "netns", "add", b}, &error) &&
                RunQuiet({m_ip, "link", "add", va, "type", "veth", "peer", "name", vb}, &error) &&
                RunQuiet({m_ip, "link", "set", va, "netns", a}, &error) && RunQuiet({m_ip, "link", "set", vb, "netns", b}, &error) &&
                RunQuiet({m_ip, "-n", a, "addr", "add", "10.88.37.1/24", "dev", va}, &error) &&
                RunQuiet({m_ip, "-n", b, "addr", "add", "10.88.37.2/24", "dev", vb}, &error) &&
                RunQuiet({m_ip, "-n", a, "link", "set", va, "up"}, &error) && RunQuiet({m_ip, "-n", b, "link", "set", vb, "up"}, &error) &&
                RunQuiet({m_ip, "-n", a, "link", "set", "lo", "up"}, &error) &&
                RunQuiet({m_ip, "-n", b, "link", "set", "lo", "up"}, &error);
        interfaceA = va;
        interfaceB = vb;
    }
    ~NamespacePair()
    {
        // Deleting a namespace deletes its end of the pair, and the pair.
        RunQuiet({m_ip, "netns", "del", a});
        // Runs after a partly failed setup too; deleting a namespace that was never made just
        // fails, and the result is ignored.
        RunQuiet({m_ip, "netns", "del", b});
    }
    // A copy's destructor would delete the namespaces while the original still uses them.
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    std::string a, b, interfaceA, interfaceB, error;
    // Stays false unless every setup command succeeded; error then tells which step stopped.
    bool ready = false;

private:
    std::string m_ip;
};

// Writes the three files that Side reads from its own folder. They must be complete before either
// inner program starts. The function returns void because the ASSERT macros leave it with a plain
// return.
void WriteSideConfiguration(const std::string& folder, const std::string& host, const std::string& interface)
{
    std::filesystem::create_directories(folder);
    // The socket path must match the one Side waits for and puts into DBUS_SYSTEM_BUS_ADDRESS. A
    // system bus refuses name ownership by default, so the policy has to allow it before
    // avahi-daemon can claim its name.
    ASSERT_TRUE(WriteFile(folder + "/bus.conf",
                          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig>\n  <type>system</type>\n  <listen>unix:path=" +
                              folder +
                              "/bus</listen>\n  <auth>EXTERNAL</auth>\n"
                              "  <policy context=\"default\">\n    <allow user=\"root\"/>\n    <allow own=\"*\"/>\n"
                              "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
                              "  </policy>\n</busconfig>\n"));
    // The host name becomes the "tq37a.local" that the leech's log is searched for at the end.
    // Allowing one interface and IPv4 alone keeps avahi to the veth link.
    ASSERT_TRUE(WriteFile(folder + "/avahi.conf", "[server]\nhost-name=" + host +
                                                      "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + interface +
                                                      "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                                      "[publish]\npublish-hinfo=no\npublish-workstation=no\n"));
    // The addresses must agree with those NamespacePair assigns. Each host is listed with and
    // without the trailing dot, so a lookup in either form finds it.
    ASSERT_TRUE(WriteFile(folder + "/hosts", "127.0.0.1 localhost\n10.88.37.1 tq37a.local tq37a.local.\n"
                                             "10.88.37.2 tq37b.local tq37b.local.\n"));
}

std::string Describe(const LocalPeerDiscovery& discovery)
{
    const auto& c = discovery.GetCounters();
    std::string text = "own " + discovery.GetOwnFullName() + "; adds " + std::to_string(c.browseAdds) + ", removes " +
                       std::to_string(c.browseRemoves) + ", resolves " + std::to_string(c.resolvesStarted) +
                       ", failed starts " + std::to_string(c.resolveStartsFailed) + ", replies " +
                       std::to_string(c.resolveReplies) + ", errors " + std::to_string(c.resolveErrors) +
                       ", poll errors " + std::to_string(c.pollErrors) + ", last " + std::to_string(c.lastError) + "\n";
    for (const auto& [name, entry] : discovery.GetPeers())
        text += name + " started " + std::to_string(entry.resolveStarted) + " failed " +
                std::to_string(entry.resolveFailed) + " host " + entry.hostTarget + "\n";
    return text;
}

// The session loggers' lines under a log folder (shown when a side fails).
std::string PeerLogs(const std::string& folder)
{
    // Joined in directory order, which is unspecified, so callers can search for a line but not
    // rely on the order between files.
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename() == "peer.log")
            text += ReadFile(entry.path().string());
    return text;
}

TEST(LocalPeersOverAvahi, TwoNamespaces)
{
    if (std::getenv(k_sideVariable) != nullptr)
        GTEST_SKIP() << "this is an inner run";
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    for (const char* program : {"ip", "unshare", "avahi-daemon", "dbus-daemon", "avahi-browse", "mktorrent"})
        if (Program(program).empty())
            GTEST_SKIP() << program << " is needed";
    Tarvolin::Test::TempFolder folder("tarvolin-localpeers-");
    ASSERT_FALSE(folder.Folder().empty());
    // Mode 0755 lets a process with another user id enter the folder, where the sockets,
    // configurations and logs lie.
    chmod(folder.Folder().c_str(), 0755);
    // The torrent and the seed's finished files.
    const TestTorrent source(folder.Path("a/dl/content"),
                             {{"a.bin", PatternBytes(300000, 61)}, {"sub/b.bin", PatternBytes(200001, 62)}}, 32768);
    ASSERT_TRUE(source.WriteAll());
    // "-l 15" means pieces of 2^15 = 32768 bytes, the piece length given to source. The 500001
    // bytes make 16 pieces, the last of 8481 bytes, and as neither file is a whole number of
    // pieces, one piece spans both.
    ASSERT_TRUE(RunQuiet({"mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/announce", "-o", folder.Path("t.torrent"),
                     folder.Path("a/dl/content")}));

    NamespacePair pair;
    if (!pair.ready)
        GTEST_SKIP() << "no network namespaces with a veth pair here: " << pair.error;
    WriteSideConfiguration(folder.Path("a"), "tq37a", pair.interfaceA);
    WriteSideConfiguration(folder.Path("b"), "tq37b", pair.interfaceB);
    const std::string self = Tarvolin::Test::SelfExecutable();
    // Builds the command from the outside in: enter the network namespace, take a private mount
    // namespace so that Side's mounts don't spread to the host, set the two variables, then run
    // this same program with only the inner test selected.
    auto side = [&](const std::string& ns, const std::string& name) -> std::vector<std::string> {
        return {Program("ip"), "netns", "exec", ns, Program("unshare"), "--mount", "--propagation", "private",
                "env", std::string(k_sideVariable) + "=" + name, std::string(k_folderVariable) + "=" + folder.Folder(),
                self, "--gtest_filter=LocalPeersInside.Side"};
    };
    // Declared after pair, so both are destroyed before the namespaces are deleted.
    BackgroundProgram seed, leech;
    ASSERT_TRUE(seed.Start(side(pair.a, "a"), folder.Path("a.out")));
    ASSERT_TRUE(leech.Start(side(pair.b, "b"), folder.Path("b.out")));
    // The leech decides when the run is over, within 30000 + 20000 = 50000 ms.
    const bool ended = leech.WaitForExit(k_limitMs + 20000);
    // Written even if the leech failed or timed out, because the seed keeps running until it sees
    // this file or its own time ends.
    WriteFile(folder.Path("done"), "done\n");
    seed.WaitForExit(20000);
    const std::string a = ReadFile(folder.Path("a.out"));
    const std::string b = ReadFile(folder.Path("b.out"));
    ASSERT_TRUE(ended) << b;
    // A skipped inner test is not counted as passed, so without this branch a machine that can't
    // do the mounts would show up as a failure below.
    if (b.find("[  SKIPPED ] 1 test") != std::string::npos)
        GTEST_SKIP() << b;
    EXPECT_NE(b.find("[  PASSED  ] 1 test"), std::string::npos) << "leech:\n" << b << "\nseed:\n" << a;
    EXPECT_NE(a.find("[  PASSED  ] 1 test"), std::string::npos) << "seed:\n" << a;
}

// One side of the transfer. It builds the private daemons in dependency order (mounts, bus,
// avahi), then runs one engine in this process. The seed stays until the "done" file appears; the
// leech downloads, checks the service list and compares the files.
TEST(LocalPeersInside, Side)
{
    const char* sideText = std::getenv(k_sideVariable);
    const char* folderText = std::getenv(k_folderVariable);
    if (sideText == nullptr || folderText == nullptr)
        GTEST_SKIP() << "runs inside a namespace, started by LocalPeersOverAvahi.TwoNamespaces";
    const std::string side = sideText;
    const std::string base = folderText;
    const std::string mine = base + "/" + side;
    // The daemon's run folder and the hosts file, for this namespace only.
    std::filesystem::create_directories("/run/avahi-daemon");
    // Both daemons use this same fixed path at the same time, so each needs its own empty folder
    // here to keep its run files from the other's and from the host's.
    if (::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount the daemon's run folder: " << std::strerror(errno);
    ASSERT_EQ(::mount((mine + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

    // Destroyed in reverse order, so avahi goes before the bus it is connected to.
    BackgroundProgram bus, avahi;
    ASSERT_TRUE(bus.Start({Program("dbus-daemon"), "--config-file=" + mine + "/bus.conf", "--nofork", "--nopidfile"},
                          mine + "/bus.out"));
    // The socket must exist before avahi-daemon starts, since it connects to the bus at startup.
    // The variables set next are inherited by avahi-daemon and avahi-browse and also apply to this
    // process.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(mine + "/bus"); }, 10000)) << ReadFile(mine + "/bus.out");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + mine + "/bus").c_str(), 1);
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    ASSERT_TRUE(avahi.Start({Program("avahi-daemon"), "-f", mine + "/avahi.conf", "--no-drop-root", "--no-chroot",
                             "--no-rlimits", "--no-proc-title"},
                            mine + "/avahi.out"));
    const auto browse = [&] {
        // With "-t" the program ends after listing what is known instead of watching on; "-p"
        // gives lines that can be parsed and "-r" resolves each service.
        return RunProgram({Program("avahi-browse"), "-t", "-p", "-r", k_localPeerServiceType},
                          {.input = "", .withStandardError = true});
    };
    // An empty list is a success as well, so this waits for the daemon to answer, not for a peer.
    ASSERT_TRUE(WaitUntil([&] { return browse().exitCode == 0; }, 15000)) << ReadFile(mine + "/avahi.out");

    ASSERT_TRUE(NetStartup());
    // Listens on all interfaces, as the other side connects through the veth address and not over
    // loopback.
    Internal::SetListenAddress(htonl(INADDR_ANY));
    ConnAddConnectAllowance(1);
    PrivateLogFolder logs(mine + "/logs");
    // Must exist before PeerLogs walks it: the directory iterator throws on a missing folder.
    std::filesystem::create_directories(mine + "/logs");
    DownloaderLogSettings::Get().SetLevel(2);
    TorrentMetainfo meta;
    ASSERT_TRUE(LoadResponse((base + "/t.torrent").c_str(), &meta));

    // Outlives the session, which holds its address, and is read again after the session is gone.
    CReportParameter report;
    {
        StandInDownloadSession session(&report);
        // The seed only answers: the connection is the leech's, made to the
        // peer it found.
        session.connectsQueuedPeers = side != "a";
        // For side "a" this folder already holds the finished files, and for side "b" it starts
        // without them, so the same configuration gives a seed and a leech.
        CSessionConfig config = EngineTestConfig(mine + "/dl", k_port);
        config.m_localDiscoveryOff = 0;
        config.m_trackerTimersOff = 1;   // the tracker switched off
        config.m_addressReport = 0;
        // The seed's uploads are not held to the bandwidth limiter's cap
        // (it learns over minutes).
        if (side == "a")
            config.m_rateLimit = 100000;
        ASSERT_EQ(session.Initialise(config, meta), 0);
        EXPECT_TRUE(session.Logged("Found DNS-SD service and registering a local peer."));
        EXPECT_EQ(report.m_localDiscovery, 1);
        session.StartRun();
        if (side == "a") {
            // Checked straight after the start, with no waiting: the seed must recognise its files
            // as complete.
            EXPECT_TRUE(session.engine.IsCompleted());
            session.WaitFor([&] { return std::filesystem::exists(base + "/done"); }, k_limitMs + 20000);
        } else {
            ASSERT_TRUE(session.WaitFor([&] { return session.engine.IsCompleted(); }, k_limitMs))
                << PeerLogs(mine + "/logs") << browse().output << Describe(*session.engine.GetLocalDiscovery());
            // Both services are seen on this side's network.
            std::string listed;
            session.WaitFor(
                [&] {
                    // Each try replaces the text, so the last listing is the one counted and shown
                    // below. The wait's own result is not used.
                    listed = browse().output;
                    std::size_t count = 0;
                    // Lines starting with "=" are resolved services, while "+" lines only announce
                    // them; counting the first kind avoids counting a service twice.
                    for (const std::string& line : SplitLines(listed))
                        if (line.rfind("=;", 0) == 0 && line.find(";TQDN") != std::string::npos)
                            ++count;
                    return count >= 2;
                },
                10000);
            std::size_t count = 0;
            for (const std::string& line : SplitLines(listed))
                if (line.rfind("=;", 0) == 0 && line.find(";TQDN") != std::string::npos)
                    ++count;
            EXPECT_GE(count, 2u) << listed;
            EXPECT_EQ(report.m_localPeerCount, 2u);
        }
        session.Stop();
    }
    EXPECT_EQ(report.m_localDiscovery, 1);
    // Checked after the session has ended, byte for byte against the seed's own files, which lie
    // in the shared base folder.
    if (side == "b") {
        for (const TorrentFile& file : meta.files)
            EXPECT_EQ(ReadFile(mine + "/dl/" + meta.name + "/" + file.path),
                      ReadFile(base + "/a/dl/" + meta.name + "/" + file.path))
                << file.path;
        // Shows that the data really came over the connection and was not found on disk.
        EXPECT_GT(report.m_downloaded, 0u);
        // The seed was found and queued ahead of everything.
        EXPECT_NE(PeerLogs(mine + "/logs").find("DNS-SD AddPeerToQueue tq37a.local"), std::string::npos)
            << PeerLogs(mine + "/logs");
    }
    DownloaderLogSettings::Get().SetLevel(0);
    NetShutdown();
}

} // namespace
} // namespace Tarvolin::Downloader

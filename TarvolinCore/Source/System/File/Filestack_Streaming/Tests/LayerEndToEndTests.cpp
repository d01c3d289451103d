// The streaming layer end to end: nginx on the loopback serves a game tree
// the tests generate, streaming starts on an empty data folder, and every
// file is read through the file stack; a second run reads it again from its
// ".part" storage without a request; an archive made by our writer reads
// member for member through the archive library; two processes share one
// data folder; servers fail over and come back.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileRead.h"
#include "Packages/Kivra/KFileWrite.h"
#include "Packages/Kivra/Tests/ArchiveCreateSupport.h"
#include "System/File/Filestack_Streaming/Tests/LayerTestSupport.h"

using namespace LayerTest;
using Tarvolin::File::FileHandle;
namespace Manifests = Tarvolin::File::Manifests;

namespace {

// Files of many sizes, folder entries, one digest-interleaved file (a
// single piece) and one split in pieces, files with flags 1, 2 and 4, and
// one that already lies complete on disk.
std::vector<GameFile> TreeFiles()
{
    return {
        {"Data/One.bin", 1, 0, 0, 0, false, 11},
        {"Data/Small.txt", 100, 0, 0, 0, false, 12},
        {"Data/AlmostBlock.bin", B - 1, 0, 0, 0, false, 13},
        {"Data/Block.bin", B, 0, 0, 0, false, 14},
        {"Data/BlockAndOne.bin", B + 1, 0, 0, 0, false, 15},
        {"Data/Medium.bin", 3 * B + 7, 0, 0, 0, false, 16},
        {"Data/Large.bin", 70 * B + 123, 0, 0, 0, false, 17},
        {"Data/Interleaved.bin", 300001, 0, 16384, 1048576, false, 18},
        {"Data/Split.bin", 20 * B + 55, 0, 4096, 65536, false, 19},
        {"Music/Sequential.ogg", 12 * B + 9, 1, 0, 0, false, 20},
        {"Movies/FromStart.bik", 9 * B + 1, 2, 0, 0, false, 21},
        {"Data/NoStorage.bin", 5 * B, 4, 0, 0, false, 22},
        {"Readme.txt", 2 * B + 3, 0, 0, 0, true, 23},
        {"Maps", 0},
        {"Maps/Empty", 0},
    };
}

// sha256sum's digest of each file, by the name relative to `root`.
std::map<std::string, std::string> Digests(const std::string& root, const std::vector<std::string>& names)
{
    std::vector<std::string> arguments = {"sha256sum"};
    for (const std::string& name : names)
        arguments.push_back(root + "/" + name);
    const auto run = Tarvolin::Test::RunProgram(arguments);
    std::map<std::string, std::string> digests;
    std::istringstream lines(run.output);
    std::string digest, path;
    while (lines >> digest >> path)
        digests[path.substr(root.size() + 1)] = digest;
    return digests;
}

size_t CountRequests(const std::string& log)
{
    return size_t(std::count(log.begin(), log.end(), '\n'));
}

class LayerEndToEnd : public LayerFixture {};

// Every file read at random through the file stack equals its source
// (sha256sum over both trees); ".part" files appear for the streamed ones
// only; a second run reads everything again from them without a request;
// flag-4 handles cannot be read.
TEST_F(LayerEndToEnd, ServesAGameTreeAndKeepsItForTheNextRun)
{
    GameTree tree;
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(tree.WwwRoot())) << nginx.Output();
    ASSERT_TRUE(tree.Write(TreeFiles(), {{"nginx", nginx.Url("/")}}));
    ASSERT_TRUE(Start(tree));
    EXPECT_TRUE(IsStreamingInitialized());
    EXPECT_EQ(Tarvolin::File::Exists(tree.Data("Maps").c_str()), Tarvolin::File::folder);
    EXPECT_TRUE(std::filesystem::is_directory(tree.Data("Maps/Empty")));

    std::vector<std::string> readable;
    for (const GameFile& file : tree.Files())
        if (file.size > 0 && (file.flags & 4) == 0)
            readable.push_back(file.name);

    const std::string readBack = tree.Root() + "/read";
    auto readAll = [&](uint64_t seed) {
        for (const std::string& name : readable) {
            bool ok = false;
            const std::string bytes = ReadRandomly(tree.Data(name), seed++, &ok);
            EXPECT_TRUE(ok) << name;
            EXPECT_TRUE(GameTree::WriteTo(readBack + "/" + name, bytes));
        }
        EXPECT_EQ(Digests(readBack, readable), Digests(tree.Root() + "/source", readable));
    };
    readAll(100);

    for (const GameFile& file : tree.Files()) {
        if (file.size == 0)
            continue;
        const bool stored = !file.onDisk && (file.flags & 4) == 0;
        EXPECT_EQ(std::filesystem::exists(tree.Data(file.name + ".part")), stored) << file.name;
        EXPECT_EQ(IsStreamedFile(tree.Data(file.name).c_str()), stored) << file.name;
    }
    // The complete copy was served from disk: never asked of the server.
    EXPECT_TRUE(nginx.Settle()) << nginx.AccessLogNow();
    const std::string firstLog = nginx.AccessLogNow();
    EXPECT_EQ(firstLog.find("Readme.txt"), std::string::npos) << firstLog;
    EXPECT_NE(firstLog.find(" 206 \"bytes="), std::string::npos) << firstLog;
    EXPECT_NE(firstLog.find("/game/Data/Split.bin.3 206"), std::string::npos) << firstLog;
    EXPECT_NE(firstLog.find("/game/Data/Interleaved.bin.0 206"), std::string::npos) << firstLog;

    // Flag 4: a handle, but nothing to read or write through it.
    FileHandle handle = nullptr;
    ASSERT_TRUE(Tarvolin::File::Open(tree.Data("Data/NoStorage.bin").c_str(), 0x1001, &handle));
    char buffer[100];
    uint32_t count = sizeof buffer;
    EXPECT_FALSE(Tarvolin::File::ReadAt(handle, buffer, 0, &count));
    EXPECT_FALSE(IsStreamedFileHandle(handle));
    EXPECT_EQ(Tarvolin::File::PeekFileInfo(handle)->size, 5 * B);
    EXPECT_TRUE(Tarvolin::File::Close(handle));

    // An independent reader finds every block of a ".part" good.
    const StorageTest::PartReport report =
        StorageTest::ReadPart(tree.Data("Data/Large.bin.part"), tree.Source("Data/Large.bin"));
    EXPECT_TRUE(report.ran) << report.output;
    EXPECT_EQ(report.good.size(), 71u) << report.output;
    EXPECT_TRUE(report.bad.empty()) << report.output;

    // The second run parses the ".part" files again and needs no request.
    StopStreamingCompletely();
    ASSERT_TRUE(Start(tree));
    std::filesystem::remove_all(readBack);
    readAll(200);
    EXPECT_TRUE(nginx.Settle()) << nginx.AccessLogNow();
    EXPECT_EQ(CountRequests(nginx.AccessLogNow()), CountRequests(firstLog));
}

// An archive made by our archive writer, served streamed, reads member for
// member as written through KFileOpenArchive and KFileReadFile; once the
// server is gone a member not yet fetched fails, and the read error names
// the archive's ".part".
TEST_F(LayerEndToEnd, AnArchiveReadsMemberForMember)
{
    GameTree tree;
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(tree.WwwRoot())) << nginx.Output();

    // The archive: plain and compressed members of many blocks each.
    const std::string archivePath = tree.Root() + "/Game.kvr";
    std::map<std::string, std::string> members;
    for (int i = 0; i < 8; ++i)
        members["Folder\\Member" + std::to_string(i) + ".dat"] = StorageTest::SourceBytes(size_t(3 * B + i * 9001), 40 + i);
    members["Text\\Readme.txt"] = std::string(200000, 'a') + "the end";
    {
        ArchiveHandle archive = ArchiveWriteTest::CreateArchiveFile(archivePath);
        ASSERT_NE(archive, 0u);
        int i = 0;
        for (const auto& [name, bytes] : members) {
            Tarvolin::IOUnit* unit = nullptr;
            const uint32_t flags = (i++ % 2) == 0 ? KFILE_CREATE_COMPRESSED : 0;
            ASSERT_TRUE(KFileCreateFile(archive, name.c_str(), uint32_t(bytes.size()), flags, &unit)) << name;
            ASSERT_TRUE(Tarvolin::KFileWriteFile(unit, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 uint32_t(bytes.size())));
            ASSERT_TRUE(KFileCloseFile(unit));
        }
        ASSERT_TRUE(KFileCloseArchive(archive));
    }
    const std::string archiveBytes = Tarvolin::Test::ReadFile(archivePath);
    ASSERT_GT(archiveBytes.size(), 10 * B);
    ASSERT_TRUE(GameTree::WriteTo(tree.Www("Game.kvr"), archiveBytes));
    ASSERT_TRUE(GameTree::WriteTo(tree.Www("Other.kvr"), archiveBytes));
    std::ostringstream extra;
    for (const char* name : {"Game.kvr", "Other.kvr"})
        extra << "file=" << name << "\nsize=" << archiveBytes.size() << "\nname=" << name << "\npath=game\n";
    ASSERT_TRUE(tree.Write({}, {{"nginx", nginx.Url("/")}}, extra.str()));
    ASSERT_TRUE(Start(tree));

    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(tree.Data("Game.kvr").c_str(), 0, 0, &archive));
    for (const auto& [name, bytes] : members) {
        Tarvolin::IOUnit* file = nullptr;
        ASSERT_EQ(KFileOpenFile(archive, name.c_str(), 0, &file), 1u) << name;
        std::string read(bytes.size(), '\0');
        uint32_t count = 0;
        EXPECT_TRUE(KFileReadFile(file, reinterpret_cast<uint8_t*>(read.data()), uint32_t(read.size()), &count));
        EXPECT_EQ(count, bytes.size()) << name;
        EXPECT_TRUE(read == bytes) << name;
        KFileCloseFile(file);
    }
    EXPECT_TRUE(IsStreamedFile(tree.Data("Game.kvr").c_str()));
    EXPECT_TRUE(KFileCloseArchive(archive));

    // The other copy: open (its header and tables arrive), then the server
    // goes and a member that was never fetched cannot be read.
    ASSERT_TRUE(KFileOpenArchive(tree.Data("Other.kvr").c_str(), 0, 0, &archive));
    Tarvolin::IOUnit* file = nullptr;
    ASSERT_EQ(KFileOpenFile(archive, "Folder\\Member7.dat", 0, &file), 1u);
    nginx.Stop();
    SetStreamingReadLimitMs(300);
    Tarvolin::ErrorState::SetTexts(nullptr);
    std::string read(members["Folder\\Member7.dat"].size(), '\0');
    uint32_t count = 0;
    EXPECT_FALSE(KFileReadFile(file, reinterpret_cast<uint8_t*>(read.data()), uint32_t(read.size()), &count));
    const std::string partName = tree.Data("Other.kvr.part");
    EXPECT_TRUE(HasText("KFileReadFile - Folder\\Member7.dat - " + partName, 4))
        << ::testing::PrintToString(Texts(4));
    KFileCloseFile(file);
    KFileCloseArchive(archive);
}

// ---- two processes on one data folder ----------------------------------------------------

constexpr const char* kSecondProcessVariable = "TARVOLIN_LAYER_SECOND_PROCESS";

// The second process: streaming on the manifest of the folder named by the
// variable; it reads "Data/A.bin" and "Data/B.bin" whole and writes what it
// found into "second.txt": the ".part" files it holds and whether the
// bytes were right.
TEST(LayerSecondProcess, ReadsBesideTheFirst)
{
    const char* root = getenv(kSecondProcessVariable);
    if (root == nullptr)
        GTEST_SKIP() << "run by LayerEndToEnd.TwoProcessesShareADataFolder";
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::string folder(root);
    std::ostringstream report;
    ASSERT_TRUE(InitializeStreaming((folder + "/data/Installer.mfil").c_str(), nullptr));
    for (const char* name : {"Data/A.bin", "Data/B.bin"}) {
        const std::string path = folder + "/data/" + name;
        FileHandle handle = nullptr;
        ASSERT_TRUE(Tarvolin::File::Open(path.c_str(), 0x1001, &handle));
        bool ok = false;
        const std::string bytes = ReadRandomly(path, 5, &ok);
        report << name << " " << (ok && bytes == Tarvolin::Test::ReadFile(folder + "/source/" + name) ? "good" : "bad")
               << " " << (HoldsDescriptorOn(path + ".1.part") ? "1.part" : "-") << "\n";
        Tarvolin::File::Close(handle);
    }
    StopStreamingCompletely();
    ASSERT_TRUE(GameTree::WriteTo(folder + "/second.txt", report.str()));
}

// The first process holds "A.bin.part": the second one uses ".1.part"
// names, for that file and for every later one, and both read the right
// bytes.
TEST_F(LayerEndToEnd, TwoProcessesShareADataFolder)
{
    GameTree tree;
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(tree.WwwRoot())) << nginx.Output();
    ASSERT_TRUE(tree.Write({{"Data/A.bin", 5 * B + 3, 0, 0, 0, false, 1}, {"Data/B.bin", 2 * B, 0, 0, 0, false, 2}},
                           {{"nginx", nginx.Url("/")}}));
    ASSERT_TRUE(Start(tree));
    FileHandle held = nullptr;
    ASSERT_TRUE(Tarvolin::File::Open(tree.Data("Data/A.bin").c_str(), 0x1001, &held));
    ASSERT_TRUE(std::filesystem::exists(tree.Data("Data/A.bin.part")));

    setenv(kSecondProcessVariable, tree.Root().c_str(), 1);
    const auto run = Tarvolin::Test::RunProgram(
        {Tarvolin::Test::SelfExecutable(), "--gtest_filter=LayerSecondProcess.ReadsBesideTheFirst", "--gtest_brief=1"},
        {.input = {}, .withStandardError = true});
    unsetenv(kSecondProcessVariable);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Tarvolin::Test::ReadFile(tree.Root() + "/second.txt"), "Data/A.bin good 1.part\nData/B.bin good 1.part\n");
    EXPECT_TRUE(std::filesystem::exists(tree.Data("Data/A.bin.1.part")));
    EXPECT_TRUE(std::filesystem::exists(tree.Data("Data/B.bin.1.part")));
    EXPECT_FALSE(std::filesystem::exists(tree.Data("Data/B.bin.part")));

    // This process kept its names, and its bytes are right too.
    bool ok = false;
    EXPECT_EQ(ReadRandomly(tree.Data("Data/A.bin"), 9, &ok), tree.Bytes("Data/A.bin"));
    EXPECT_TRUE(ok);
    EXPECT_EQ(ReadThroughStack(tree.Data("Data/B.bin"), 65536, &ok), tree.Bytes("Data/B.bin"));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(std::filesystem::exists(tree.Data("Data/B.bin.part")));
    EXPECT_EQ(GetPartFileInstance(), 0);
    EXPECT_TRUE(Tarvolin::File::Close(held));
}

// A lock that util-linux flock holds on "A.bin.part" in another process
// has the same effect: ".1.part" for that file and every later one.
TEST_F(LayerEndToEnd, AFlockHeldElsewhereMovesToTheNextInstance)
{
    GameTree tree;
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(tree.WwwRoot())) << nginx.Output();
    ASSERT_TRUE(tree.Write({{"Data/A.bin", 3 * B, 0, 0, 0, false, 1}, {"Data/B.bin", B + 5, 0, 0, 0, false, 2}},
                           {{"nginx", nginx.Url("/")}}));
    std::filesystem::create_directories(tree.Data("Data"));
    Tarvolin::Test::BackgroundProgram flock;
    ASSERT_TRUE(flock.Start({"flock", "--exclusive", tree.Data("Data/A.bin.part"), "sleep", "60"},
                            tree.Root() + "/flock.txt"));
    // Held once a second flock cannot have it.
    auto held = [&] {
        return Tarvolin::Test::RunToExit({"flock", "--nonblock", "--exclusive", tree.Data("Data/A.bin.part"), "true"}) == 1;
    };
    for (int i = 0; i < 3000 && !held(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(held());
    ASSERT_TRUE(Start(tree));
    for (const char* name : {"Data/A.bin", "Data/B.bin"}) {
        bool ok = false;
        EXPECT_EQ(ReadRandomly(tree.Data(name), 3, &ok), tree.Bytes(name)) << name;
        EXPECT_TRUE(ok) << name;
    }
    EXPECT_EQ(GetPartFileInstance(), 1);
    EXPECT_TRUE(std::filesystem::exists(tree.Data("Data/A.bin.1.part")));
    EXPECT_TRUE(std::filesystem::exists(tree.Data("Data/B.bin.1.part")));
    EXPECT_FALSE(std::filesystem::exists(tree.Data("Data/B.bin.part")));
    EXPECT_EQ(std::filesystem::file_size(tree.Data("Data/A.bin.part")), 0u) << "the held file is not touched";
    flock.Stop();
}

// ---- failover ----------------------------------------------------------------------------------

// Python's http.server ignores Range: with candeactivate set it is given up
// after its first failure, every read comes from nginx, and the statistics
// text shows it inactive.
TEST_F(LayerEndToEnd, AServerIgnoringRangesIsGivenUp)
{
    GameTree tree;
    Tarvolin::Test::NginxServer nginx;
    Tarvolin::Test::PythonHttpServer python;
    ASSERT_TRUE(nginx.Start(tree.WwwRoot())) << nginx.Output();
    ASSERT_TRUE(python.Start(tree.WwwRoot())) << python.Output();
    ASSERT_TRUE(tree.Write({{"Data/F.bin", 6 * B + 10, 0, 0, 0, false, 4}, {"Data/G.bin", 3 * B, 0, 0, 0, false, 5}},
                           {{"a-python", python.Url("/"), 1, 1, 1000}, {"b-nginx", nginx.Url("/"), 0, 5, 1}}));
    ASSERT_TRUE(Start(tree));
    Manifests::GetManifestSet().SeedServerChoice(7);
    for (const char* name : {"Data/F.bin", "Data/G.bin"}) {
        bool ok = false;
        EXPECT_EQ(ReadRandomly(tree.Data(name), 1, &ok), tree.Bytes(name)) << name;
        EXPECT_TRUE(ok) << name;
    }
    EXPECT_EQ(Manifests::GetManifestSet().servers.at("a-python").active.load(), 0);
    Tarvolin::StdString stats;
    GetStreamingStatsText(stats);
    const std::string text(stats.c_str());
    EXPECT_EQ(text.rfind("b,", 0), 0u) << text;
    // Chosen once by each thread at most before its first failure came back.
    EXPECT_TRUE(text.find(",a-python,1,0") != std::string::npos || text.find(",a-python,2,0") != std::string::npos)
        << text;
    EXPECT_NE(text.find(",b-nginx,"), std::string::npos) << text;
}

// With a single server that may not be given up, stopped in the middle of
// the run: blocking reads fail within their limit, and succeed again once
// the server is back on its address.
TEST_F(LayerEndToEnd, ReadsFailWhileTheServerIsDownAndRecover)
{
    GameTree tree;
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(tree.WwwRoot())) << nginx.Output();
    ASSERT_TRUE(tree.Write({{"Data/R.bin", 8 * B, 0, 0, 0, false, 6}}, {{"only", nginx.Url("/"), 0, 2, 100}}));
    ASSERT_TRUE(Start(tree));
    const std::string source = tree.Bytes("Data/R.bin");
    FileHandle handle = nullptr;
    ASSERT_TRUE(Tarvolin::File::Open(tree.Data("Data/R.bin").c_str(), 0x1001, &handle));
    std::string block(B, '\0');
    uint32_t count = uint32_t(B);
    ASSERT_TRUE(Tarvolin::File::ReadAt(handle, block.data(), 0, &count));
    EXPECT_EQ(block, source.substr(0, B));

    nginx.Stop();
    SetStreamingReadLimitMs(700);
    const auto start = Clock::now();
    count = uint32_t(B);
    EXPECT_FALSE(Tarvolin::File::ReadAt(handle, block.data(), 3 * B, &count));
    EXPECT_GE(Since(start), 650);
    // The limit with room for a loaded machine, far below the default
    // limit of a minute.
    EXPECT_LT(Since(start), 700 + 10000);

    ASSERT_TRUE(nginx.Restart()) << nginx.Output();
    SetStreamingReadLimitMs(10000);
    count = uint32_t(2 * B);
    std::string two(2 * B, '\0');
    EXPECT_TRUE(Tarvolin::File::ReadAt(handle, two.data(), 3 * B, &count));
    EXPECT_EQ(two, source.substr(3 * B, 2 * B));
    EXPECT_EQ(Manifests::GetManifestSet().servers.at("only").active.load(), 1);
    EXPECT_TRUE(Tarvolin::File::Close(handle));
}

// The newest range-download text of the calling thread.
std::string NewestDownloadText()
{
    const std::vector<std::string> texts = StorageTest::Texts(21);
    return texts.empty() ? std::string() : texts.back();
}

// Two files only a silent server (socat: it takes every connection and
// never answers) may serve, two only nginx may: while both download
// threads are in transfers to the silent one, reads of the nginx files
// succeed within seconds, and the silent files' readers fail at their
// limit saying their transfers timed out.
TEST_F(LayerEndToEnd, ASilentServerCostsOnlyItsOwnReads)
{
    GameTree tree;
    Tarvolin::Test::NginxServer nginx;
    Tarvolin::Test::SocatServer silent;
    const std::string requests = tree.Root() + "/silent-requests.txt";
    ASSERT_TRUE(nginx.Start(tree.WwwRoot())) << nginx.Output();
    ASSERT_TRUE(silent.StartAppendingRecorder(requests)) << silent.Output();
    ASSERT_TRUE(tree.Write({{"Data/Quiet1.bin", 3 * B, 0, 0, 0, false, 31, {"silent"}},
                            {"Data/Quiet2.bin", 3 * B, 0, 0, 0, false, 32, {"silent"}},
                            {"Data/Loud1.bin", 5 * B + 99, 0, 0, 0, false, 33, {"nginx"}},
                            {"Data/Loud2.bin", 40 * B, 0, 0, 0, false, 34, {"nginx"}}},
                           {{"nginx", nginx.Url("/"), 0, 5, 100}, {"silent", silent.Url("/"), 0, 5, 100}}));
    ASSERT_TRUE(Start(tree));
    const uint32_t limit = 8000;
    SetStreamingReadLimitMs(limit);

    struct QuietRead {
        std::thread thread;
        bool ok = true;
        long long took = 0;
        std::string text;
        std::atomic<bool> ended{false};
    } quiet[2];
    for (int i = 0; i < 2; ++i) {
        quiet[i].thread = std::thread([&tree, &read = quiet[i], i] {
            const auto start = Clock::now();
            bool ok = true;
            ReadThroughStack(tree.Data("Data/Quiet" + std::to_string(i + 1) + ".bin"), uint32_t(B), &ok);
            read.ok = ok;
            read.took = Since(start);
            read.text = NewestDownloadText();
            read.ended.store(true);
        });
    }
    // Both threads are in transfers to the silent server.
    const auto countRequests = [&] {
        const std::string text = Tarvolin::Test::ReadFile(requests);
        size_t count = 0;
        for (size_t at = text.find("GET "); at != std::string::npos; at = text.find("GET ", at + 1))
            ++count;
        return count;
    };
    EXPECT_TRUE(Tarvolin::Test::WaitUntil([&] { return countRequests() >= 2; }, 20000)) << countRequests();

    for (const char* name : {"Data/Loud1.bin", "Data/Loud2.bin"}) {
        bool ok = false;
        EXPECT_EQ(ReadThroughStack(tree.Data(name), 65536, &ok), tree.Bytes(name)) << name;
        EXPECT_TRUE(ok) << name << ": " << NewestDownloadText();
    }
    // Both came while the silent server's reads still waited for their
    // limit: they did not wait for the silent one.
    for (const QuietRead& read : quiet)
        EXPECT_FALSE(read.ended.load()) << "the healthy server's reads waited for the silent one";

    for (QuietRead& read : quiet) {
        read.thread.join();
        EXPECT_FALSE(read.ok);
        EXPECT_GE(read.took, limit - 100);
        // Their limit with room for a loaded machine, far below the
        // transfers' own minute.
        EXPECT_LT(read.took, limit + 20000);
        EXPECT_NE(read.text.find("timed out"), std::string::npos) << read.text;
        EXPECT_NE(read.text.find("DownloadURL failed - Timed out - " + silent.Url("/game/Data/Quiet")),
                  std::string::npos)
            << read.text;
    }
    EXPECT_EQ(Manifests::GetManifestSet().servers.at("silent").active.load(), 1);
}

// A read that fails says why in its reader's error state: through a
// server that answers ranges with the whole file, the range was refused
// and the server given up; from a file whose digest does not match, the
// digest check failed.
TEST_F(LayerEndToEnd, AFailedReadSaysWhy)
{
    for (bool python : {true, false}) {
        SCOPED_TRACE(python ? "range refused" : "digest mismatch");
        GameTree tree;
        Tarvolin::Test::PythonHttpServer pythonServer;
        Tarvolin::Test::NginxServer nginx;
        std::string location;
        if (python) {
            ASSERT_TRUE(pythonServer.Start(tree.WwwRoot())) << pythonServer.Output();
            location = pythonServer.Url("/");
        } else {
            ASSERT_TRUE(nginx.Start(tree.WwwRoot())) << nginx.Output();
            location = nginx.Url("/");
        }
        ASSERT_TRUE(tree.Write({{"Data/P.bin", 3 * B, 0, python ? 0 : 16384, python ? 0 : 1048576, false, 41}},
                               {{"server", location, python ? 1 : 0, 1, 100}}));
        if (!python) {
            // The first chunk's digest, one digit changed.
            std::string piece = Tarvolin::Test::ReadFile(tree.Www("Data/P.bin.0"));
            ASSERT_GT(piece.size(), B + 32);
            piece[B] = piece[B] == '0' ? '1' : '0';
            ASSERT_TRUE(Tarvolin::Test::WriteFile(tree.Www("Data/P.bin.0"), piece));
        }
        ASSERT_TRUE(Start(tree));
        // The read waits out its limit; the failed transfer comes well before.
        SetStreamingReadLimitMs(4000);
        Tarvolin::ErrorState::SetTexts(nullptr);
        bool ok = true;
        ReadThroughStack(tree.Data("Data/P.bin"), uint32_t(B), &ok);
        EXPECT_FALSE(ok);
        const std::string text = NewestDownloadText();
        EXPECT_EQ(
            text.rfind("FileStack_Streaming::StreamingReadAt - Read of " + tree.Data("Data/P.bin") + " at 0 failed", 0),
            0u)
            << text;
        const std::string reason = python ? "DownloadURL failed - Range refused by the server (status 200) - "
                                          : "MD5 check failed - ";
        EXPECT_NE(text.find(reason + location + "game/Data/P.bin"), std::string::npos) << text;
        EXPECT_EQ(text.find("server server deactivated") != std::string::npos, python) << text;
        StopStreamingCompletely();
    }
}

// A ".part" whose header flags differ from the manifest's (here the flag
// that stores nothing, which would make the file unreadable for good) is
// rebuilt, and the file comes from the server whole.
TEST_F(LayerEndToEnd, APartWithOtherHeaderFlagsIsRebuiltFromTheServer)
{
    GameTree tree;
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(tree.WwwRoot())) << nginx.Output();
    ASSERT_TRUE(tree.Write({{"Data/H.bin", 4 * B + 5, 0, 0, 0, false, 51}}, {{"nginx", nginx.Url("/"), 0, 5, 100}}));
    std::string output;
    std::filesystem::create_directories(tree.Data("Data"));
    ASSERT_TRUE(StorageTest::WritePart(tree.Data("Data/H.bin.part"),
                                       "{\"source\": \"" + tree.Source("Data/H.bin") +
                                           "\", \"fileversion\": \"v51\", \"flags\": 4, \"stored\": [0, 2]}",
                                       &output))
        << output;
    ASSERT_TRUE(Start(tree));
    bool ok = false;
    EXPECT_EQ(ReadThroughStack(tree.Data("Data/H.bin"), 10000, &ok), tree.Bytes("Data/H.bin"));
    EXPECT_TRUE(ok) << NewestDownloadText();
    // Every block came from the server: nothing of the old file was kept.
    EXPECT_TRUE(nginx.Settle(5)) << nginx.AccessLogNow();
    EXPECT_EQ(CountRequests(nginx.AccessLogNow()), 5u) << nginx.AccessLogNow();
}

} // namespace

// Starting and stopping streaming: the manifest by path or by URL, the data
// path, the failure texts and a clean state after a failed start, the
// shutdown while a transfer waits on a silent server; the rule that a
// downloaded manifest cannot make the layer read local files; the server's
// retry count held to its range; the streamed-file queries and the tree
// deletion that keeps streamed files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "System/File/Filestack_Streaming/Tests/LayerTestSupport.h"

using namespace LayerTest;
using Tarvolin::File::FileHandle;
namespace File = Tarvolin::File;
namespace Manifests = Tarvolin::File::Manifests;

namespace {

std::string DeadServer()
{
    // Held for the whole run, so that no other program can take the port.
    static const Tarvolin::Test::RefusingPort s_dead;
    return s_dead.Url();
}

int CountStreamingLayers()
{
    int count = 0;
    for (File::FileStackLayer* layer = File::GetFileStackTop(); layer != nullptr; layer = layer->next)
        count += layer->identity == &FileStack_Streaming::Table() ? 1 : 0;
    return count;
}

std::string WorkingFolder()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

class LayerStartup : public LayerFixture {};

// A start pushes the layer once; a second start while it runs answers true
// and changes nothing; a stop and a new start take the same layer up
// again, and that start makes the folders of its size-0 entries as the
// first one would (the layer on the stack does not yet answer for them).
// The caller's working folder is never changed.
TEST_F(LayerStartup, StartsOnceAndAgainAfterAStop)
{
    const std::string cwd = WorkingFolder();
    GameTree tree;
    ASSERT_TRUE(tree.Write({{"Data/A.bin", B, 0, 0, 0, false, 1}}, {{"dead", DeadServer()}}));
    GameTree other;
    ASSERT_TRUE(other.Write({{"Data/Other.bin", B, 0, 0, 0, false, 2}, {"Maps", 0}, {"Maps/Empty", 0}},
                            {{"dead", DeadServer()}}));
    EXPECT_FALSE(IsStreamingInitialized());
    ShutdownStreaming();  // never started: nothing happens
    ASSERT_TRUE(Start(tree));
    EXPECT_TRUE(IsStreamingInitialized());
    EXPECT_EQ(CountStreamingLayers(), 1);
    EXPECT_EQ(WorkingFolder(), cwd);
    EXPECT_TRUE(Start(other));
    EXPECT_EQ(File::Exists(other.Data("Data/Other.bin").c_str()), File::missing);
    EXPECT_EQ(File::Exists(tree.Data("Data/A.bin").c_str()), File::file);
    EXPECT_EQ(CountStreamingLayers(), 1);

    ShutdownStreaming();
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_EQ(File::Exists(tree.Data("Data/A.bin").c_str()), File::missing);
    EXPECT_TRUE(IsStreamingStorageReady()) << "the storage stays until the full stop";
    ASSERT_TRUE(Start(other)) << ::testing::PrintToString(Texts());
    EXPECT_EQ(File::Exists(other.Data("Data/Other.bin").c_str()), File::file);
    EXPECT_TRUE(std::filesystem::is_directory(other.Data("Maps/Empty")));
    EXPECT_EQ(File::Exists(other.Data("Maps").c_str()), File::folder);
    EXPECT_EQ(CountStreamingLayers(), 1);
    EXPECT_EQ(WorkingFolder(), cwd);
}

// The data path: a folder becomes the streaming folder (a relative
// manifest name is read there, its names resolve there); a path that is
// not a folder is recorded and start-up goes on in the manifest's folder.
TEST_F(LayerStartup, TheDataPathHoldsTheStreamedFiles)
{
    GameTree tree;
    ASSERT_TRUE(tree.Write({{"Data/A.bin", B, 0, 0, 0, false, 1}}, {{"dead", DeadServer()}}));
    ASSERT_TRUE(InitializeStreaming("Installer.mfil", tree.DataFolder().c_str()));
    EXPECT_EQ(File::Exists(tree.Data("Data/A.bin").c_str()), File::file);
    EXPECT_FALSE(HasText("InitializeStreaming"));
    StopStreamingCompletely();

    ASSERT_TRUE(GameTree::WriteTo(tree.Root() + "/a-file", "x"));
    ASSERT_TRUE(InitializeStreaming(tree.ManifestPath().c_str(), (tree.Root() + "/a-file").c_str()));
    EXPECT_TRUE(HasText("InitializeStreaming - Invalid data path specified"));
    EXPECT_EQ(File::Exists(tree.Data("Data/A.bin").c_str()), File::file);
}

// A manifest named by an "http://" URL in any case is downloaded; its names
// resolve against the data path.
TEST_F(LayerStartup, AManifestCanComeFromAServer)
{
    GameTree tree;
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(tree.WwwRoot())) << nginx.Output();
    ASSERT_TRUE(tree.Write({{"Data/U.bin", 2 * B + 5, 0, 0, 0, false, 3}}, {{"nginx", nginx.Url("/")}}));
    ASSERT_TRUE(GameTree::WriteTo(tree.WwwRoot() + "/Installer.mfil", Tarvolin::Test::ReadFile(tree.ManifestPath())));
    std::string url = nginx.Url("/Installer.mfil");
    url.replace(0, 7, "HTTP://");
    ASSERT_TRUE(InitializeStreaming(url.c_str(), tree.DataFolder().c_str()));
    bool ok = false;
    EXPECT_EQ(ReadRandomly(tree.Data("Data/U.bin"), 1, &ok), tree.Bytes("Data/U.bin"));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(Manifests::GetManifestSet().downloaded);
}

// Each failure records its text and leaves nothing behind: a manifest that
// fails half-way keeps none of its items for the next start, and a later
// start succeeds cleanly.
TEST_F(LayerStartup, AFailedStartLeavesNothingBehind)
{
    GameTree tree;
    ASSERT_TRUE(GameTree::WriteTo(tree.ManifestPath(), "version=2\nfile=Data/Early.bin\nsize=100\nfile=/etc/passwd\n"));
    EXPECT_FALSE(Start(tree));
    EXPECT_TRUE(HasText("InitializeStreaming - Could not load manifest")) << ::testing::PrintToString(Texts());
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_FALSE(IsStreamingStorageReady());
    EXPECT_FALSE(HaveStreamingQueues());
    EXPECT_FALSE(HasManifestNameKeyCache());
    EXPECT_TRUE(Manifests::GetManifestSet().files.empty());

    EXPECT_FALSE(InitializeStreaming((tree.Root() + "/absent.mfil").c_str(), nullptr));
    EXPECT_FALSE(InitializeStreaming((tree.Root() + "/nowhere/Installer.mfil").c_str(), nullptr));
    EXPECT_TRUE(HasText("InitializeStreaming - Failed to change working directory"));

    Tarvolin::ErrorState::SetTexts(nullptr);
    ASSERT_TRUE(tree.Write({{"Data/Late.bin", B, 0, 0, 0, false, 1}}, {{"dead", DeadServer()}}));
    ASSERT_TRUE(Start(tree));
    EXPECT_TRUE(Texts().empty()) << ::testing::PrintToString(Texts());
    EXPECT_EQ(File::Exists(tree.Data("Data/Early.bin").c_str()), File::missing);
    EXPECT_EQ(File::Exists(tree.Data("Data/Late.bin").c_str()), File::file);
}

// ShutdownStreaming ends at once while a transfer waits on a server that
// took the request and never answers; the waiting reader fails at once too
// (well within the transfer's own ten seconds, with room for a loaded
// machine).
TEST_F(LayerStartup, ShutdownEndsAtOnceDuringATransfer)
{
    GameTree tree;
    Tarvolin::Test::SocatServer socat;
    const std::string requests = tree.Root() + "/requests.txt";
    ASSERT_TRUE(socat.StartRecorder(requests)) << socat.Output();
    ASSERT_TRUE(tree.Write({{"Data/S.bin", 4 * B, 0, 0, 0, false, 1}}, {{"silent", socat.Url("/"), 0, 1, 100}}));
    ASSERT_TRUE(Start(tree));
    FileHandle handle = nullptr;
    ASSERT_TRUE(File::Open(tree.Data("Data/S.bin").c_str(), 0x1001, &handle));
    std::atomic<int> result{-1};
    std::atomic<Clock::rep> ended{0};
    std::thread reader([&] {
        std::string bytes(B, '\0');
        uint32_t count = uint32_t(B);
        result = File::ReadAt(handle, bytes.data(), 0, &count) ? 1 : 0;
        ended = Clock::now().time_since_epoch().count();
    });
    for (int i = 0; i < 2000 && Tarvolin::Test::ReadFile(requests).find("\r\n\r\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(Tarvolin::Test::ReadFile(requests).find("Range: bytes=0-"), std::string::npos);
    const auto stopping = Clock::now();
    ShutdownStreaming();
    EXPECT_LT(Since(stopping), 5000);
    reader.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(Clock::time_point(Clock::duration(ended.load())) - stopping, std::chrono::milliseconds(5000));
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_TRUE(File::Close(handle));
    // The abandoned transfer ends once the server is gone.
    socat.Stop();
    for (int i = 0; i < 1500 && GetStreamingTransferThreadCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(GetStreamingTransferThreadCount(), 0);
}

// A manifest that came over the network cannot send the transport to local
// files: its "file://" servers and "source=file://" lines are never chosen
// (recorded once), so the local mirror is not read; the same server named
// by a manifest on disk serves from the mirror.
TEST_F(LayerStartup, ADownloadedManifestCannotReadLocalFiles)
{
    GameTree tree;
    Tarvolin::Test::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(tree.WwwRoot())) << nginx.Output();
    const std::string mirror = tree.Root() + "/mirror/";
    ASSERT_TRUE(tree.Write({{"Data/L.bin", 2 * B, 0, 0, 0, false, 7}}, {{"local", "file://" + mirror}}));
    ASSERT_TRUE(GameTree::WriteTo(mirror + "game/Data/L.bin", tree.Bytes("Data/L.bin")));
    ASSERT_TRUE(GameTree::WriteTo(tree.WwwRoot() + "/top.mfil", Tarvolin::Test::ReadFile(tree.ManifestPath())));
    ASSERT_TRUE(GameTree::WriteTo(tree.WwwRoot() + "/version1.mfil",
                                  "version=1\nsource=file://" + mirror + "game/Data/\nL1.bin;" +
                                      std::to_string(2 * B) + ";v;0\n"));
    ASSERT_TRUE(GameTree::WriteTo(mirror + "game/Data/L1.bin", tree.Bytes("Data/L.bin")));
    SetStreamingReadLimitMs(300);

    for (const char* manifest : {"/top.mfil", "/version1.mfil"}) {
        SCOPED_TRACE(manifest);
        Tarvolin::ErrorState::SetTexts(nullptr);
        ASSERT_TRUE(InitializeStreaming(nginx.Url(manifest).c_str(), tree.DataFolder().c_str()));
        EXPECT_TRUE(HasText("ResolveManifest - Local server location ignored in a downloaded manifest"))
            << ::testing::PrintToString(Texts());
        const std::string name = std::string(manifest) == "/top.mfil" ? "Data/L.bin" : "L1.bin";
        EXPECT_EQ(File::Exists(tree.Data(name).c_str()), File::file);
        bool ok = true;
        ReadThroughStack(tree.Data(name), 65536, &ok);
        EXPECT_FALSE(ok);
        StopStreamingCompletely();
    }

    // From disk the mirror serves (under the usual limit: a loaded machine
    // may take a while).
    SetStreamingReadLimitMs(kDefaultStreamingReadLimitMs);
    ASSERT_TRUE(Start(tree));
    EXPECT_FALSE(Manifests::GetManifestSet().downloaded);
    bool ok = false;
    EXPECT_EQ(ReadThroughStack(tree.Data("Data/L.bin"), 65536, &ok), tree.Bytes("Data/L.bin"));
    EXPECT_TRUE(ok);
}

// A server's maxretry is held to 1..10, whatever the manifest says.
TEST(LayerServers, MaxRetryIsHeldToItsRange)
{
    Manifests::DeleteManifestSet();
    const struct {
        const char* location;
        int32_t maxretry;
        int32_t attempts;
    } cases[] = {
        {"http://zero.test/", 0, 1},         {"http://negative.test/", -3, 1},
        {"http://huge.test/", 1000000, 10},  {"http://max.test/", 2147483647, 10},
        {"http://seven.test/", 7, 7},        {"http://one.test/", 1, 1},
        {"http://ten.test/", 10, 10},        {"http://eleven.test/", 11, 10},
    };
    for (const auto& c : cases) {
        Manifests::ServerItem server;
        server.location = c.location;
        server.maxretry = c.maxretry;
        AddManifestServer(c.location, server);
    }
    Manifests::FileItem item;
    AddManifestFile("/k", item);
    for (const auto& c : cases)
        EXPECT_EQ(GetServerMaxRetry((std::string(c.location) + "x").c_str(), "/k"), c.attempts) << c.location;
    Manifests::DeleteManifestSet();
}

// ---- queries ------------------------------------------------------------------------------------

// A file is streamed once it was opened through storage in this run; its
// ".part" name replaces the path in read-error texts (cut to the buffer),
// also after later opens moved to another instance; other paths stay.
TEST_F(LayerStartup, StreamedFilesAndTheirPartNames)
{
    GameTree tree;
    ASSERT_TRUE(tree.Write({{"Data/P.bin", B, 0, 0, 0, false, 1},
                            {"Data/Q.bin", B, 0, 0, 0, false, 2},
                            {"Data/Disk.bin", B, 0, 0, 0, true, 3}},
                           {{"dead", DeadServer()}}));
    const std::string p = tree.Data("Data/P.bin");
    EXPECT_FALSE(IsStreamedFile(p.c_str()));
    ASSERT_TRUE(Start(tree));
    EXPECT_FALSE(IsStreamedFile(p.c_str()));
    EXPECT_FALSE(IsStreamedFile(nullptr));
    char buffer[1024];
    Tarvolin::String::Copy(buffer, p.c_str(), sizeof buffer);
    GetStreamedFilePartName(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), p) << "never opened";

    FileHandle handle = nullptr;
    ASSERT_TRUE(File::Open(p.c_str(), 0x1001, &handle));
    EXPECT_TRUE(IsStreamedFile(p.c_str()));
    std::string spelled = tree.Data("DATA/p.bin");
    EXPECT_TRUE(IsStreamedFile(spelled.c_str()));
    Tarvolin::String::Copy(buffer, spelled.c_str(), sizeof buffer);
    GetStreamedFilePartName(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), p + ".part") << "the name on disk";
    RaisePartFileInstance();
    Tarvolin::String::Copy(buffer, p.c_str(), sizeof buffer);
    GetStreamedFilePartName(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), p + ".part") << "the name it has open";
    Tarvolin::String::Copy(buffer, p.c_str(), sizeof buffer);
    GetStreamedFilePartName(buffer, uint32_t(p.size() + 3));
    EXPECT_EQ(std::string(buffer), (p + ".part").substr(0, p.size() + 2));

    FileHandle q = nullptr;
    ASSERT_TRUE(File::Open(tree.Data("Data/Q.bin").c_str(), 0x1001, &q));
    Tarvolin::String::Copy(buffer, tree.Data("Data/Q.bin").c_str(), sizeof buffer);
    GetStreamedFilePartName(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), tree.Data("Data/Q.bin") + ".1.part");

    FileHandle disk = nullptr;
    ASSERT_TRUE(File::Open(tree.Data("Data/Disk.bin").c_str(), 0x1001, &disk));
    EXPECT_FALSE(IsStreamedFile(tree.Data("Data/Disk.bin").c_str()));
    EXPECT_FALSE(IsStreamedFileHandle(disk));
    EXPECT_FALSE(std::filesystem::exists(tree.Data("Data/Disk.bin.part")));
    EXPECT_FALSE(IsStreamedFileHandle(nullptr));
    EXPECT_TRUE(File::Close(disk));
    EXPECT_TRUE(File::Close(q));
    EXPECT_TRUE(File::Close(handle));

    ShutdownStreaming();
    EXPECT_FALSE(IsStreamedFile(p.c_str()));
}

std::vector<std::string> TreeBelow(const std::string& root)
{
    std::vector<std::string> entries;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::string relative = std::filesystem::relative(it->path(), root).string();
        if (it->is_directory() && !it->is_symlink())
            relative += '/';
        entries.push_back(relative);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The tree deletion keeps what was opened through storage and deletes the
// rest, ".part" files included: the kept file keeps its folder and the
// result is false; a listed file that is not on disk and was never opened
// cannot be deleted, so the result is false while every real file is gone;
// a link is deleted as an entry, never followed; a folder that is itself a
// link, or no folder, is refused.
TEST_F(LayerStartup, DeletingATreeKeepsStreamedFiles)
{
    GameTree tree;
    ASSERT_TRUE(tree.Write({{"One/Streamed.bin", 2 * B, 0, 0, 0, false, 1},
                            {"Two/Listed.bin", B, 0, 0, 0, false, 2}},
                           {{"dead", DeadServer()}}));
    const std::string outside = tree.Root() + "/outside";
    ASSERT_TRUE(GameTree::WriteTo(outside + "/keep.txt", "outside"));
    // Not the whole file: it is streamed, not served from disk.
    ASSERT_TRUE(GameTree::WriteTo(tree.Data("One/Streamed.bin"), "a first piece"));
    ASSERT_TRUE(GameTree::WriteTo(tree.Data("One/plain.txt"), "plain"));
    ASSERT_TRUE(GameTree::WriteTo(tree.Data("Two/a.txt"), "a"));
    ASSERT_TRUE(GameTree::WriteTo(tree.Data("Two/Sub/deep.txt"), "deep"));
    ASSERT_TRUE(GameTree::WriteTo(tree.Data("Three/Sub/c.txt"), "c"));
    std::filesystem::create_directory_symlink(outside, tree.Data("Three/Sub/folderlink"));
    std::filesystem::create_symlink(outside + "/keep.txt", tree.Data("Three/filelink"));
    std::filesystem::create_directory_symlink(outside, tree.Root() + "/outside-link");
    ASSERT_TRUE(Start(tree));
    FileHandle handle = nullptr;
    ASSERT_TRUE(File::Open(tree.Data("One/Streamed.bin").c_str(), 0x1001, &handle));
    ASSERT_TRUE(IsStreamedFileHandle(handle));
    ASSERT_TRUE(std::filesystem::exists(tree.Data("One/Streamed.bin.part")));

    EXPECT_FALSE(DeleteFolderTreeKeepingStreamedFiles(tree.Data("One").c_str()));
    EXPECT_EQ(TreeBelow(tree.Data("One")), std::vector<std::string>{"Streamed.bin"});

    EXPECT_FALSE(DeleteFolderTreeKeepingStreamedFiles(tree.Data("Two").c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(tree.Data("Two")));
    EXPECT_EQ(TreeBelow(tree.Data("Two")), std::vector<std::string>{});

    EXPECT_TRUE(DeleteFolderTreeKeepingStreamedFiles(tree.Data("Three").c_str()));
    EXPECT_FALSE(std::filesystem::exists(tree.Data("Three")));
    EXPECT_EQ(TreeBelow(outside), std::vector<std::string>{"keep.txt"});

    EXPECT_FALSE(DeleteFolderTreeKeepingStreamedFiles(tree.Data("Nothing").c_str()));
    EXPECT_FALSE(DeleteFolderTreeKeepingStreamedFiles(tree.Data("One/Streamed.bin").c_str()));
    EXPECT_FALSE(DeleteFolderTreeKeepingStreamedFiles((tree.Root() + "/outside-link").c_str()));
    EXPECT_FALSE(DeleteFolderTreeKeepingStreamedFiles(nullptr));
    EXPECT_EQ(Tarvolin::Test::ReadFile(outside + "/keep.txt"), "outside");
    EXPECT_TRUE(File::Close(handle));
}

} // namespace

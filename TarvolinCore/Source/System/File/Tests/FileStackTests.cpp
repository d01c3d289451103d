// The file stack: bootstrap, pushing, passing on, identities, shutdown, and
// the front ends' rules for their results.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FileTestSupport.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/FileStack.h"
#include "System/File/PosixLayer.h"

using namespace Tarvolin::File;
using FileTest::Recorder;

namespace {

// A layer that answers Exists for the one path "magic:" itself and passes
// everything else on; the other slots are left empty for PushFileStack.
int g_shutdownsSeen = 0;

// Answers by filling request->info and returning true without passing the request on, so no lower
// layer sees "magic:". For other paths the lower layers' result is returned unchanged.
bool MagicExists(FileStackLayer* layer, FileStackRequest* request)
{
    // The null test has to come first: building a std::string from a null pointer is undefined. A
    // null path goes on to the next layer.
    if (request->path != nullptr && std::string(request->path) == "magic:") {
        request->info->kind = folder;
        return true;
    }
    return PassToNextLayer(layer, request);
}

// Passes the request on after counting; otherwise the layers below would not get the Shutdown
// request. The count lives as long as the process, so a test clears it before relying on it.
bool CountShutdown(FileStackLayer* layer, FileStackRequest* request)
{
    ++g_shutdownsSeen;
    return PassToNextLayer(layer, request);
}

FileStackLayer MakeMagicTable()
{
    FileStackLayer table{};
    table.slots[FileStackSlotIndex(FileStackOp::Exists)] = MagicExists;
    table.slots[FileStackSlotIndex(FileStackOp::Shutdown)] = CountShutdown;
    return table;
}

// Needs to outlive the pushed layers' use of it: the tests recognise those layers by this object's
// address, through layer->identity and FindFileStackLayer.
const FileStackLayer g_magicTable = MakeMagicTable();

// Death-test bodies report through their exit code: 0 when every check held,
// otherwise the number of the first check that failed.
#define CHECK_OR_EXIT(n, condition) \
    do {                            \
        if (!(condition))           \
            _exit(n);               \
    } while (0)

TEST(FileStackBootstrap, FirstRequestInstallsPosixOverNull)
{
    // A fresh process image, in which nothing has used the stack yet.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style runs the test binary again for the child. A plain fork would inherit a
    // stack set up by an earlier test, and the bootstrap table could no longer be observed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The top is fetched once before the first request and once after it, so the two can be
    // compared. Exit code 5, for example, means that the layer below the POSIX one is absent or is
    // not the null layer.
    EXPECT_EXIT(
        {
            FileStackLayer* bootstrap = GetFileStackTop();
            CHECK_OR_EXIT(1, bootstrap != nullptr);
            CHECK_OR_EXIT(2, bootstrap->identity != &g_PosixLayerTable);
            CHECK_OR_EXIT(3, Exists("/") == folder);
            FileStackLayer* top = GetFileStackTop();
            CHECK_OR_EXIT(4, top != bootstrap && top->identity == &g_PosixLayerTable);
            CHECK_OR_EXIT(5, top->next != nullptr && top->next->identity == &g_NullLayerTable);
            CHECK_OR_EXIT(6, top->next->next == nullptr);
            // The bootstrap table is not part of the stack afterwards.
            for (FileStackLayer* l = top; l != nullptr; l = l->next)
                CHECK_OR_EXIT(7, l != bootstrap);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The flag holds for the whole process, so it is put back for later tests. EXPECT_EXIT does
    // not return on failure, so this line is reached either way.
    GTEST_FLAG_SET(death_test_style, style);
}

// Eight threads make the first request together. Each must get a real answer, and the stack must
// end as one POSIX layer over one null layer, with no second pair from a thread that lost the
// race.
TEST(FileStackBootstrap, SimultaneousFirstRequestsInstallOneStack)
{
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> go{false};
            std::atomic<int> answered{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&] {
                    // Holding the threads here until all are created makes their first requests
                    // overlap; otherwise the first thread might finish the setup before the last
                    // one starts.
                    while (!go.load())
                        std::this_thread::yield();
                    if (Exists("/") == folder)
                        ++answered;
                });
            go = true;
            for (auto& t : threads)
                t.join();
            CHECK_OR_EXIT(1, answered == 8);
            FileStackLayer* top = GetFileStackTop();
            CHECK_OR_EXIT(2, top->identity == &g_PosixLayerTable);
            CHECK_OR_EXIT(3, top->next->identity == &g_NullLayerTable && top->next->next == nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// The pushed table sets two slots only. Open must equal the POSIX layer's slot, and the Exists
// checks follow both ways through the new layer: "magic:" is answered there, while "/" and a
// missing path are answered below it.
TEST(FileStack, PushFillsEmptySlotsAndPassesOn)
{
    // A fresh process image: layers pushed by earlier tests of this process
    // (the recorder) must not sit between the POSIX layer and the new one.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            EnsureDefaultFileStack();
            FileStackLayer* posix = GetFileStackTop();
            FileStackLayer* layer = PushFileStack(&g_magicTable);
            CHECK_OR_EXIT(1, layer == GetFileStackTop() && layer->next == posix);
            CHECK_OR_EXIT(2, layer->identity == &g_magicTable);
            const uint32_t open = FileStackSlotIndex(FileStackOp::Open);
            CHECK_OR_EXIT(3, layer->slots[open] == posix->slots[open]);
            for (uint32_t i = 0; i < kFileStackSlotCount; ++i)
                CHECK_OR_EXIT(4, layer->slots[i] != nullptr);
            CHECK_OR_EXIT(5, Exists("magic:") == folder);      // answered above
            CHECK_OR_EXIT(6, Exists("/") == folder);           // passed on
            CHECK_OR_EXIT(7, Exists("/no/such/thing") == missing);
            // Two pushes of one table: two layers, the upper found first.
            FileStackLayer* second = PushFileStack(&g_magicTable);
            CHECK_OR_EXIT(8, FindFileStackLayer(&g_magicTable) == second);
            CHECK_OR_EXIT(9, second->next == layer);
            CHECK_OR_EXIT(10, FindFileStackLayer(&g_PosixLayerTable) == posix);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(FileStack, ShutdownPassesDownFreesAndLeavesEveryFrontEndFalse)
{
    // Runs in a child because the stack cannot be had back after a shutdown: check 10 expects a
    // later push to give null. The counter is cleared just before the shutdown, so a count of 1
    // means that the one pushed layer was asked once.
    EXPECT_EXIT(
        {
            EnsureDefaultFileStack();
            PushFileStack(&g_magicTable);
            g_shutdownsSeen = 0;
            ShutdownFileStack();
            CHECK_OR_EXIT(1, g_shutdownsSeen == 1);
            CHECK_OR_EXIT(2, GetFileStackTop() == nullptr);
            CHECK_OR_EXIT(3, Exists("/") == missing);
            CHECK_OR_EXIT(4, PeekFileInfo(nullptr) == &kUnknownFileInfo);
            CHECK_OR_EXIT(5, kUnknownFileInfo.size == ~uint64_t(0) && kUnknownFileInfo.name == nullptr);
            FileHandle handle = nullptr;
            CHECK_OR_EXIT(6, !Open("/dev/null", kOpenRead | kOpenMustExist, &handle));
            char buffer[16] = "x";
            CHECK_OR_EXIT(7, !GetWorkingDirectory(buffer, sizeof buffer) && buffer[0] == '\0');
            CHECK_OR_EXIT(8, GetFreeSpace("/") == 0 && GetRootLength("/Volumes/A/b") == 0);
            CHECK_OR_EXIT(9, !CreateDirectory("/tmp", true) && !IsDirectory("/"));
            CHECK_OR_EXIT(10, PushFileStack(&g_magicTable) == nullptr);
            CHECK_OR_EXIT(11, FindFileStackLayer(&g_PosixLayerTable) == nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FileStack, NullLayerAnswersOnlyShutdown)
{
    EnsureDefaultFileStack();
    FileStackLayer* nullLayer = FindFileStackLayer(&g_NullLayerTable);
    // Fatal, because the pointer is dereferenced on the next line.
    ASSERT_NE(nullLayer, nullptr);
    EXPECT_EQ(nullLayer->next, nullptr);
    // Slot numbers go from 8 to 120 in steps of 4, which makes 29 requests. Only the one equal to
    // Shutdown may return true, and passing on from the last layer is false for each of them.
    for (uint32_t op = 8; op <= 120; op += 4) {
        FileStackRequest request;
        request.op = op;
        request.path = "/";
        request.info = &request.infoBuffer;
        EXPECT_EQ(CallLayer(nullLayer, &request), op == FileStackOp::Shutdown) << op;
        EXPECT_FALSE(PassToNextLayer(nullLayer, &request)) << op;
    }
    // Numbers outside the table name no slot.
    for (uint32_t op : {0u, 4u, 10u, 124u, 0xFFFFFFFFu}) {
        // 0 and 4 lie below the first number, 124 above the last, and 10 lies inside the range but
        // between two slots.
        FileStackRequest request;
        request.op = op;
        EXPECT_FALSE(SendToTop(&request)) << op;
    }
}

TEST(FileStack, NullPathExistsReachesNoLayer)
{
    Recorder::Start();
    EXPECT_EQ(Exists(nullptr), missing);
    EXPECT_FALSE(IsFile(nullptr));
    // Switched off before the log is read, so that requests of later tests are not added. The
    // recorder fills every slot, so an empty log means that the front end answered by itself.
    Recorder::Recording() = false;
    EXPECT_TRUE(Recorder::Log().empty());
}

class InnerOperations : public FileTest::ScratchTest {};

TEST_F(InnerOperations, NestedRequestsGoToTheTop)
{
    Tarvolin::Test::WriteFile(Path("f"), "x");
    Recorder::Start();
    EXPECT_FALSE(IsInUse(Path("f").c_str()));
    EXPECT_TRUE(CreateDirectory(Path("a/b").c_str(), true));
    Recorder::Recording() = false;
    // IsInUse asks Exists, Open and Close through the top, and so does
    // CreateDirectoryEx for each prefix.
    const std::vector<uint32_t> ops = Recorder::Ops();
    // Only the start of the log is fixed. What CreateDirectoryEx asks afterwards depends on how
    // many prefixes the scratch path has, so the rest is checked by a count alone.
    const std::vector<uint32_t> expected = {
        FileStackOp::IsInUse, FileStackOp::Exists, FileStackOp::Open, FileStackOp::Close,
        FileStackOp::CreateDirectoryEx};
    // Fatal, because std::equal below reads expected.size() elements from ops without knowing
    // where ops ends.
    ASSERT_GE(ops.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), ops.begin()));
    // One Exists comes from IsInUse, and at least two more from the prefixes ending in a and a/b.
    EXPECT_GE(std::count(ops.begin(), ops.end(), FileStackOp::Exists), 3);
}

// Failed reads must set the count to 0, while failed writes must leave the caller's 5 in place.
// The count is therefore set again after each read but not between the two writes.
TEST(FrontEnds, FailedTransfersReportCountsAsTheyShould)
{
    // A record whose descriptor is not open: every transfer fails.
    struct {
        PosixFileRecord record{};
        char name[4] = "bad";
    } bad;
    bad.record.fd = -1;
    bad.record.name = bad.name;
    // The POSIX layer's handles are pointers to its records, so a record on the stack can stand
    // for an open file. It is not passed to Close.
    const FileHandle handle = reinterpret_cast<FileHandle>(&bad.record);
    char buffer[8] = {};
    uint32_t count = 5;
    EXPECT_FALSE(Read(handle, buffer, &count));
    EXPECT_EQ(count, 0u);
    count = 5;
    EXPECT_FALSE(ReadAt(handle, buffer, 0, &count));
    EXPECT_EQ(count, 0u);
    count = 5;
    EXPECT_FALSE(Write(handle, buffer, &count));
    EXPECT_EQ(count, 5u);
    EXPECT_FALSE(WriteAt(handle, buffer, 0, &count));
    EXPECT_EQ(count, 5u);
    // Both come from the last call, WriteAt, which reports under the same "Posix Write" text as
    // Write. EBADF is 9 on Linux, which gives code 109; the name is taken from the record.
    EXPECT_EQ(Tarvolin::ErrorState::GetCode(), 100u + EBADF);
    EXPECT_EQ(FileTest::LastText(), "Posix Write - bad");
    // Addressed to a layer: false leaves the count alone.
    EXPECT_FALSE(ReadAtOnLayer(FindFileStackLayer(&g_PosixLayerTable), handle, buffer, 0, &count));
    // The plain ReadAt above turned the same failure into a count of 0; the call addressed to a
    // layer does not.
    EXPECT_EQ(count, 5u);
    EXPECT_FALSE(ReadAtOnLayer(nullptr, handle, buffer, 0, &count));
    EXPECT_FALSE(WriteAtOnLayer(nullptr, handle, buffer, 0, &count));
    FileInfo info{};
    EXPECT_FALSE(GetFileInfoOnLayer(nullptr, "/", &info));
    EXPECT_TRUE(GetFileInfoOnLayer(FindFileStackLayer(&g_PosixLayerTable), "/", &info));
    EXPECT_EQ(info.kind, folder);
}

TEST_F(InnerOperations, ThreadsUseTheFrontEndsAtOnce)
{
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The elements are read after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string path = Path("t" + std::to_string(t));
            // Length and letter differ by thread, so mixed-up data shows: thread 3 writes 4099
            // times 'd'.
            const std::string content(4096 + t, static_cast<char>('a' + t));
            for (int round = 0; round < 20; ++round) {
                FileHandle handle = nullptr;
                if (!Open(path.c_str(), 0x403, &handle)) {
                    ++failures[t];
                    continue;
                }
                std::string back(content.size(), '\0');
                uint32_t count = static_cast<uint32_t>(back.size());
                // The write comes first, then the read back, then the size kept with the open
                // handle, which must match what was written. The chain stops at the first failure.
                if (!WriteBufferAt(handle, content.data(), 0, static_cast<uint32_t>(content.size())) ||
                    !ReadAt(handle, back.data(), 0, &count) || back != content ||
                    PeekFileInfo(handle)->size != content.size())
                    ++failures[t];
                // Each thread's error state is its own.
                FileHandle none = nullptr;
                // Fails on purpose. The code and text read next must belong to this thread's own
                // path, even while the other threads fail on theirs.
                Open((path + "-missing").c_str(), 0x1001, &none);
                if (Tarvolin::ErrorState::GetCode() != 4u || FileTest::LastText() != "Posix Open - " + path + "-missing")
                    ++failures[t];
                Close(handle);
            }
        });
    for (auto& t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(FrontEnds, PeekFileInfoNeverAnswersNull)
{
    EXPECT_EQ(PeekFileInfo(nullptr), &kUnknownFileInfo);
    FileInfo info{};
    EXPECT_FALSE(GetFileInfoByHandle(nullptr, &info));
}

// Listing order of a folder as the layer delivers it.
struct Seen {
    std::vector<std::pair<std::string, bool>> entries;
    std::vector<std::string> folders;
    int stopAfter = -1;
    static bool Collect(const EnumerationEntry* entry)
    {
        auto* seen = static_cast<Seen*>(entry->userData);
        seen->entries.emplace_back(entry->name, entry->isFolder);
        seen->folders.emplace_back(entry->folder);
        // The entry is stored before the limit is tested, so stopAfter 1 keeps one entry and
        // returns false at once. A negative limit never stops the listing.
        return seen->stopAfter < 0 || static_cast<int>(seen->entries.size()) < seen->stopAfter;
    }
};

TEST_F(InnerOperations, DirectoriesLastDeliversFilesFirstInListingOrder)
{
    for (const char* name : {"d1", "d2"})
        mkdir(Path(name).c_str(), 0700);
    for (const char* name : {"f1", "f2"})
        Tarvolin::Test::WriteFile(Path(name), "");
    Seen plain;
    // The file system decides the listing order, so the expected order is built from a plain
    // listing, files first and then folders, instead of being written out by name.
    ASSERT_TRUE(Enumerate(dir.c_str(), &plain, Seen::Collect, false));
    std::vector<std::pair<std::string, bool>> expected;
    for (const auto& e : plain.entries)
        if (!e.second)
            expected.push_back(e);
    for (const auto& e : plain.entries)
        if (e.second)
            expected.push_back(e);

    // The folder field is the path as the caller spelt it.
    std::string spelt = dir;
    // Only the last separator changes, for example /tmp/x becomes /tmp\x. The folder must still be
    // found, and be reported in this spelling.
    spelt[spelt.rfind('/')] = '\\';
    Seen last;
    ASSERT_TRUE(EnumerateDirectoriesLast(spelt.c_str(), &last, Seen::Collect, false));
    EXPECT_EQ(last.entries, expected);
    for (const std::string& folder : last.folders)
        EXPECT_EQ(folder, spelt);

    // A callback that stops, during the listing or afterwards, ends with false.
    for (int stop : {1, 3}) {
        Seen stopped;
        // With two files and two folders, 1 stops at the first file, and 3 stops at the first
        // folder, which is delivered after both files.
        stopped.stopAfter = stop;
        EXPECT_FALSE(EnumerateDirectoriesLast(dir.c_str(), &stopped, Seen::Collect, false)) << stop;
        EXPECT_EQ(stopped.entries.size(), static_cast<size_t>(stop));
    }
    Seen none;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(EnumerateDirectoriesLast(Path("missing").c_str(), &none, Seen::Collect, false));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(none.entries.empty());
}

TEST_F(InnerOperations, CreateOpensAndClosesAtOnce)
{
    EXPECT_TRUE(Create(Path("new").c_str(), 0xC03));
    EXPECT_TRUE(IsFile(Path("new").c_str()));
    // The same call fails now that the file exists, so the first one did create it.
    EXPECT_FALSE(Create(Path("new").c_str(), 0xC03));
    FileHandle handle = nullptr;
    EXPECT_FALSE(Open(Path("new").c_str(), 0x1001, nullptr));
    EXPECT_TRUE(Open(Path("new").c_str(), 0x1001, &handle));
    EXPECT_TRUE(Close(handle));
}

} // namespace

// What the install engine and its converters ask of a running streaming
// layer, asked the way they will: prefetches of an open streamed file and
// the state of its ranges, the background switch and throttle, the request
// counts through the core's contact point, the whole-file fetch; all over
// nginx.
#include <gtest/gtest.h>

#include <thread>

#include "System/File/Filestack_Streaming/Tests/LayerTestSupport.h"

using namespace LayerTest;
using Tarvolin::File::FileHandle;
namespace File = Tarvolin::File;

namespace {

class LayerEngineCalls : public LayerFixture {
protected:
    void SetUp() override
    {
        LayerFixture::SetUp();
        ASSERT_TRUE(m_nginx.Start(m_tree.WwwRoot())) << m_nginx.Output();
        ASSERT_TRUE(m_tree.Write({{"Data/Prefetched.bin", 40 * B + 77, 0, 0, 0, false, 1},
                                  {"Data/Whole.bin", 25 * B + 3, 2, 0, 0, false, 2},
                                  {"Data/Plain.bin", 3 * B, 0, 0, 0, false, 3}},
                                 {{"nginx", m_nginx.Url("/")}}, "parameter=bgpreloadsleep\nvalue=0\n"));
        ASSERT_TRUE(Start(m_tree));
        SetStreamingBackgroundThrottle(5000, 1000);
    }

    void TearDown() override
    {
        EnableStreamingBackgroundDownload(true, true);
        SetStreamingBackgroundThrottle(0, 0);
        LayerFixture::TearDown();
    }

    // Waits until the range's state is `wanted` (at most 10 s).
    int32_t WaitForState(const std::string& path, uint64_t size, const char* name, int32_t wanted)
    {
        int32_t state = -2;
        for (int i = 0; i < 2000; ++i) {
            state = GetStreamingFileState(path.c_str(), 0, uint32_t(size), name);
            if (state == wanted)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return state;
    }

    GameTree m_tree;
    Tarvolin::Test::NginxServer m_nginx;
};

// A prefetch queues the missing blocks at a background priority; the range
// is coming (2) until it is all there (1), and a 1 is remembered by name.
// With background download off nothing is taken from the background queues
// and their requests are dropped; on again, prefetches are served.
TEST_F(LayerEngineCalls, PrefetchesAndFileStates)
{
    const std::string path = m_tree.Data("Data/Prefetched.bin");
    const uint64_t size = 40 * B + 77;
    FileHandle handle = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), 0x1001, &handle));
    EXPECT_EQ(GetStreamingFileState(path.c_str(), 0, uint32_t(size), "Prefetched"), 0);
    EXPECT_EQ(GetStreamingFileState(m_tree.Data("Nothing.bin").c_str(), 0, 10, "Nothing"), -1);

    EnableStreamingBackgroundDownload(false, true);
    ASSERT_TRUE(QueueStreamingPrefetch(handle, 0, uint32_t(size), 3, "Prefetched"));
    EXPECT_EQ(GetStreamingRequestCount(3u), 41u) << "one request a block, through the core's contact point";
    EXPECT_EQ(GetStreamingRequestCount(int32_t(3)), 41);
    EXPECT_EQ(GetStreamingFileState(path.c_str(), 0, uint32_t(size), "Prefetched"), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(GetStreamingRequestCount(3u), 41u) << "background download is off";
    EnableStreamingBackgroundDownload(false, false);
    EXPECT_EQ(GetStreamingRequestCount(3u), 0u) << "turning it off drops what waits";
    EXPECT_EQ(GetStreamingFileState(path.c_str(), 0, uint32_t(size), "Prefetched"), 0);

    EnableStreamingBackgroundDownload(true, true);
    ASSERT_TRUE(QueueStreamingPrefetch(handle, 0, uint32_t(size), 4, "Prefetched"));
    EXPECT_EQ(WaitForState(path, size, "Prefetched", 1), 1);
    // Remembered by name: answered without looking at the file.
    EXPECT_EQ(GetStreamingFileState(nullptr, 0, 0, "Prefetched"), 1);
    EXPECT_TRUE(QueueStreamingPrefetch(handle, 0, uint32_t(size), 3, "Prefetched"));
    EXPECT_TRUE(ClearStreamingFileStates());
    EXPECT_EQ(GetStreamingFileState(nullptr, 0, 0, "Prefetched"), -1);

    // Everything arrived: read without the network.
    m_nginx.Stop();
    std::string bytes(size, '\0');
    uint32_t count = uint32_t(size);
    EXPECT_TRUE(File::ReadAt(handle, bytes.data(), 0, &count, 2));
    EXPECT_TRUE(bytes == m_tree.Bytes("Data/Prefetched.bin"));
    EXPECT_FALSE(QueueStreamingPrefetch(nullptr, 0, 10, 3, "x"));
    EXPECT_TRUE(File::Close(handle));
}

// The whole-file fetch of a flag-2 file reads it through the stack into
// its ".part"; afterwards it reads without the network. A file without
// flag 2 is not fetched that way.
TEST_F(LayerEngineCalls, WholeFileFetch)
{
    const std::string path = m_tree.Data("Data/Whole.bin");
    EXPECT_TRUE(StreamingDownloadWholeFile(path.c_str()));
    EXPECT_FALSE(StreamingDownloadWholeFile(m_tree.Data("Data/Plain.bin").c_str()));
    EXPECT_FALSE(StreamingDownloadWholeFile(nullptr));
    EXPECT_TRUE(IsStreamedFile(path.c_str()));
    m_nginx.Stop();
    FileHandle handle = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), 0x1001, &handle));
    StreamedFile* file = GetHandleStreamedFile(handle);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(IsStreamedFileComplete(file));
    std::string bytes(25 * B + 3, '\0');
    uint32_t count = uint32_t(bytes.size());
    EXPECT_TRUE(File::ReadAt(handle, bytes.data(), 0, &count));
    EXPECT_TRUE(bytes == m_tree.Bytes("Data/Whole.bin"));
    EXPECT_TRUE(File::Close(handle));
}

} // namespace

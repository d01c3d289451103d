// The preread cache: 2048 slots of 64 KiB reserved without being touched,
// one "Preread Cache Thread" however often it is created, and a destroy
// that stops the thread and gives everything back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "System/File/Filestack_Streaming/PrereadCache.h"

namespace {

// Threads of this process named as the preread thread (the system keeps
// 15 characters of a name).
int CountThreads()
{
    int count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == std::string("Preread Cache Thread").substr(0, 15) ? 1 : 0;
    }
    return count;
}

// Resident bytes of this process.
uint64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

bool WaitForThreads(int wanted)
{
    for (int i = 0; i < 5000; ++i) {
        if (CountThreads() == wanted)
            return true;
        usleep(2000);
    }
    return false;
}

TEST(PrereadCache, ReservesItsSlotsAndRunsOneThread)
{
    PrereadCache::Destroy();  // without a cache: nothing happens
    EXPECT_FALSE(PrereadCache::IsRunning());
    const int threads = 0;
    EXPECT_EQ(CountThreads(), 0);
    const uint64_t before = ResidentBytes();
    ASSERT_TRUE(PrereadCache::Create(65536, 134217728));
    EXPECT_LT(ResidentBytes() - std::min(ResidentBytes(), before), uint64_t(16) << 20)
        << "the slots cost address space, not memory";
    EXPECT_EQ(PrereadCache::SlotCount(), 2048u);
    EXPECT_EQ(PrereadCache::BlockSize(), 65536u);
    EXPECT_TRUE(PrereadCache::IsRunning());
    EXPECT_TRUE(WaitForThreads(threads + 1));

    // The same geometry again: true, still one thread; another: refused.
    EXPECT_TRUE(PrereadCache::Create(65536, 134217728));
    EXPECT_FALSE(PrereadCache::Create(32768, 134217728));
    EXPECT_FALSE(PrereadCache::Create(65536, 65536));
    EXPECT_FALSE(PrereadCache::Create(0, 65536));
    EXPECT_TRUE(WaitForThreads(threads + 1));

    // The slots are one block of memory, each usable.
    uint8_t* first = static_cast<uint8_t*>(PrereadCache::SlotMemory(0));
    uint8_t* last = static_cast<uint8_t*>(PrereadCache::SlotMemory(2047));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(last - first, ptrdiff_t(2047) * 65536);
    EXPECT_EQ(PrereadCache::SlotMemory(2048), nullptr);
    std::memset(last, 0x5a, 65536);
    EXPECT_EQ(last[65535], 0x5a);

    PrereadCache::Destroy();
    EXPECT_FALSE(PrereadCache::IsRunning());
    EXPECT_EQ(PrereadCache::SlotCount(), 0u);
    EXPECT_TRUE(WaitForThreads(threads));
    PrereadCache::Destroy();

    // A new cache after a destroy may take another geometry.
    ASSERT_TRUE(PrereadCache::Create(4096, 1 << 20));
    EXPECT_EQ(PrereadCache::SlotCount(), 256u);
    EXPECT_TRUE(WaitForThreads(threads + 1));
    PrereadCache::Destroy();
    EXPECT_TRUE(WaitForThreads(threads));
}

} // namespace

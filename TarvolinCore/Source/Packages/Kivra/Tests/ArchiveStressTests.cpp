// Many threads opening, using and closing archives at once; run under the
// address sanitizer, a use after free or a lost release shows here.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"

using namespace Tarvolin;
using namespace Tarvolin::Kivra;
using namespace ArchiveTest;

namespace {

// Two tests drive one small archive from eight threads. In the first, each thread opens and closes
// its own handles on the same path; in the second, all share one handle that two of them try to
// close. Threads report through atomic counters, which are checked after the joins, when no
// archive may remain open.
constexpr int k_threads = 8;

class ArchiveStressTest : public ArchiveFolderTest {
protected:
    void SetUp() override
    {
        // The base class makes the folder that Fixture writes into, so it has to run first.
        ArchiveFolderTest::SetUp();
        m_path = Fixture("stress.kvr",
            R"([{"archive":{"compress":true,"files":[{"name":"a","data":"1"},{"name":"b","data":"22"},{"name":"c","data":"333"}]}}])");
    }
    std::string m_path;
};

TEST_F(ArchiveStressTest, OpenUseCloseFromManyThreads)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // The loop changes t while threads run, so each takes a copy; the captured references stay
        // valid because the joins come before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                ArchiveHandle handle = 0;
                if (!KFileOpenArchive(m_path.c_str(), t % 3, 0, &handle)) {
                    ++failures;
                    continue;
                }
                ArchiveHandle view = 0;
                // Runs for i = 0, 4, ... 148, so 38 of 150 passes; otherwise view stays 0 and its
                // close is skipped.
                if (i % 4 == 0 && !KFileOpenArchiveView(handle, "x", 1, &view))
                    ++failures;
                if (KArchive* record = GetArchivePtr(handle, true)) {
                    if (FindBlock(record, "b") < 0)
                        ++failures;
                    ReleaseArchiveUse(record);
                } else {
                    ++failures;
                }
                // Other threads open and close archives during this walk, so its length and names
                // vary and no result is counted.
                for (ArchiveHandle h = KFileGetNextArchive(0); h != 0; h = KFileGetNextArchive(h)) {
                    char name[260];
                    KFileGetArchiveName(h, name, sizeof name);
                }
                KFileFindOpenArchive(m_path.c_str());
                // The archive goes before its view, whose own close must still succeed.
                if (!KFileCloseArchive(handle))
                    ++failures;
                if (view != 0 && !KFileCloseArchive(view))
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(KFileGetNextArchive(0), 0u);
}

// One archive shared by every thread while one of them closes it: uses
// taken before the close keep it alive, uses asked for after the last
// release are refused, and nothing is freed twice.
TEST_F(ArchiveStressTest, SharedHandleRacingItsClose)
{
    for (int round = 0; round < 20; ++round) {
        ArchiveHandle handle = 0;
        ASSERT_TRUE(KFileOpenArchive(m_path.c_str(), 0, 0, &handle));
        std::atomic<int> closes{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; ++t) {
            threads.emplace_back([&, t] {
                // Holds every thread until all are created, so their loops overlap.
                while (!go.load()) {
                }
                for (int i = 0; i < 200; ++i) {
                    // Round 0 closes at pass 50 here and pass 60 in thread 1; round 19 at 69 and
                    // 79. Both leave many of the 200 passes to run against a closed handle.
                    if (t == 0 && i == 50 + round) {
                        if (KFileCloseArchive(handle))
                            ++closes;
                    }
                    if (t == 1 && i == 60 + round) {
                        if (KFileCloseArchive(handle))
                            ++closes;
                    }
                    // Null is expected once the handle is closed, so it is not a failure.
                    if (KArchive* record = GetArchivePtr(handle, true)) {
                        FindBlock(record, "a");
                        ReleaseArchiveUse(record);
                    }
                }
            });
        }
        go.store(true);
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(closes.load(), 1) << "exactly one close of a handle succeeds";
        EXPECT_EQ(GetArchivePtr(handle, false), nullptr);
        EXPECT_EQ(KFileGetNextArchive(0), 0u);
    }
}

} // namespace

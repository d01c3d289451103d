// Auto-reset events on named semaphores.

#include "System/Event.h"

#include <algorithm>
#include <cstdio>
#include "System/Thread.h"
#include "System/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <semaphore.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Tarvolin;

namespace {

// Names in /dev/shm that begin with prefix.
std::vector<std::string> SharedMemoryNames(const std::string& prefix)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name).rfind(prefix, 0) == 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

class EventTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(event.semaphore, nullptr); }
    void TearDown() override { Event::Destroy(&event); }
    REvent event;
};

TEST_F(EventTest, AtMostOneSignalIsPending)
{
    EXPECT_TRUE(Event::Set(&event));
    EXPECT_TRUE(Event::Set(&event));
    EXPECT_TRUE(Event::Wait(&event));  // returns at once
    // The second signal was folded into the first: a further wait blocks.
    EXPECT_FALSE(Event::TimedWait(30, &event));
}

TEST_F(EventTest, ZeroTimeoutIsOneTry)
{
    std::uint32_t start = Time::GetMilliseconds();
    EXPECT_FALSE(Event::TimedWait(0, &event));
    // No wait at all, with room for a loaded machine's scheduling.
    EXPECT_LT(Time::GetMilliseconds() - start, 2000u);
    Event::Set(&event);
    EXPECT_TRUE(Event::TimedWait(0, &event));
    EXPECT_FALSE(Event::TimedWait(0, &event));  // consumed
}

TEST_F(EventTest, TimedWaitTimesOutOnTheMillisecondClock)
{
    const std::uint32_t start = Time::GetMilliseconds();
    EXPECT_FALSE(Event::TimedWait(50, &event));
    EXPECT_GE(Time::GetMilliseconds() - start, 50u);
}

TEST_F(EventTest, TimedWaitAndWaitReturnWhenAnotherThreadSets)
{
    for (bool timed : {true, false}) {
        std::atomic<bool> setting{false};
        std::thread setter([&] {
            Thread::Sleep(20);
            setting.store(true);
            Event::Set(&event);
        });
        // The timed wait answers true only for the set (its time-out is far
        // off); both return after it, not before.
        if (timed)
            EXPECT_TRUE(Event::TimedWait(60000, &event));
        else
            EXPECT_TRUE(Event::Wait(&event));
        EXPECT_TRUE(setting.load());
        setter.join();
        EXPECT_FALSE(Event::TimedWait(0, &event));
    }
}

TEST(Event, PingPongBetweenThreadsLosesNoSignal)
{
    REvent ping;
    REvent pong;
    constexpr int kRounds = 500;
    std::atomic<int> answered{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!Event::Wait(&ping))
                return;
            answered.fetch_add(1);
            Event::Set(&pong);
        }
    });
    int completed = 0;
    for (int i = 0; i < kRounds; ++i) {
        Event::Set(&ping);
        if (!Event::TimedWait(10000, &pong))
            break;
        ++completed;
    }
    other.join();
    EXPECT_EQ(completed, kRounds);
    EXPECT_EQ(answered.load(), kRounds);
    EXPECT_EQ(Event::Destroy(&ping), 0);
    EXPECT_EQ(Event::Destroy(&pong), 0);
}

TEST(Event, NamesAreGoneFromSharedMemoryWhileEventsLive)
{
    struct Case {
        const char* format;   // null: Create with the default format
        const char* prefix;   // what its /dev/shm entry would begin with
    };
    const Case cases[] = {
        {nullptr, "sem.com.tarvolin.event-"},
        {"com.tarvolin.test-event-%08x", "sem.com.tarvolin.test-event-"},
    };
    for (const Case& c : cases) {
        constexpr int kEvents = 8;
        auto events = std::make_unique<REvent[]>(kEvents);
        for (int i = 0; i < kEvents; ++i) {
            REvent& e = events[i];
            Event::Destroy(&e);
            ASSERT_TRUE(c.format == nullptr ? Event::Create(&e) : Event::CreateWithFormat(&e, c.format));
            EXPECT_TRUE(e.named) << "named semaphores should work here";
        }
        // Other test processes make events of their own at the same time,
        // so look for the names of exactly these events.
        const std::vector<std::string> present = SharedMemoryNames(c.prefix);
        for (int i = 0; i < kEvents; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%s%08x", c.prefix, events[i].id);
            EXPECT_EQ(std::count(present.begin(), present.end(), std::string(name)), 0) << name;
        }
        for (int i = 0; i < kEvents; ++i) {
            REvent& e = events[i];
            Event::Set(&e);
            EXPECT_TRUE(Event::TimedWait(0, &e));
            EXPECT_EQ(Event::Destroy(&e), 0);
        }
    }
}

TEST(Event, DestroyReportsWhetherThereWasASemaphore)
{
    REvent event;
    EXPECT_EQ(Event::Destroy(&event), 0);
    EXPECT_EQ(event.semaphore, nullptr);
    EXPECT_EQ(Event::Destroy(&event), -1);
    // An event without a semaphore fails every operation instead of
    // crashing.
    EXPECT_FALSE(Event::Set(&event));
    EXPECT_FALSE(Event::Wait(&event));
    EXPECT_FALSE(Event::TimedWait(0, &event));
    EXPECT_FALSE(Event::TimedWait(5, &event));
}

TEST(Event, TakenNamesAndUnusableFormatsStillGiveAWorkingEvent)
{
    // A name that is taken for good: every retry finds it taken.
    const std::string taken = "tarvolin-test-taken-" + std::to_string(getpid());
    sem_t* holder = sem_open(taken.c_str(), O_CREAT | O_EXCL, 0600, 0u);
    ASSERT_NE(holder, SEM_FAILED);

    struct Case {
        std::string format;
        bool named;
    };
    const Case cases[] = {
        {taken, false},                          // always taken
        {"bad/name-%08x", false},                // no valid name at all
        {"tarvolin-test-retry-%08x", true},     // fine
    };
    for (const Case& c : cases) {
        REvent event;
        Event::Destroy(&event);
        EXPECT_TRUE(Event::CreateWithFormat(&event, c.format.c_str())) << c.format;
        EXPECT_EQ(event.named, c.named) << c.format;
        EXPECT_TRUE(Event::Set(&event));
        EXPECT_TRUE(Event::TimedWait(0, &event));
        EXPECT_FALSE(Event::TimedWait(0, &event));
        EXPECT_EQ(Event::Destroy(&event), 0);
    }
    // The other owner's semaphore was left alone.
    EXPECT_EQ(SharedMemoryNames("sem." + taken).size(), 1u);
    sem_close(holder);
    sem_unlink(taken.c_str());
}

} // namespace

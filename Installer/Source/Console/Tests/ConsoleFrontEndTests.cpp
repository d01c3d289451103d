// The console's main loop and the text helpers of its sheets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Console/ConsoleFrontEnd.h"
#include "Installer/Source/Console/ConsoleMainLoop.h"
#include "TestSupport/TestSupport.h"

namespace {

TEST(ConsoleMainLoop, RunsPostsInOrderOnItsThreadAndEndsOnlyWhenEverythingIsDone)
{
    ConsoleMainLoop loop;
    const std::thread::id main = std::this_thread::get_id();
    std::vector<int> order;
    std::atomic<bool> wrongThread{false};
    struct Work {
        ConsoleMainLoop* loop;
        std::vector<int>* order;
        std::atomic<bool>* wrongThread;
        std::thread::id main;
    } work{&loop, &order, &wrongThread, main};
    // A worker posts, waits for one of its posts, and asks the loop to end
    // before the last post ran: the loop still runs it.
    ASSERT_TRUE(loop.StartWorker(
        [](void* argument) -> int32_t {
            Work& w = *static_cast<Work*>(argument);
            for (int i = 0; i < 50; ++i) {
                w.loop->Post([&w, i] {
                    if (std::this_thread::get_id() != w.main)
                        w.wrongThread->store(true);
                    w.order->push_back(i);
                },
                             i == 25);
            }
            w.loop->RequestQuit();
            w.loop->Post([&w] { w.order->push_back(99); }, false);
            return 0;
        },
        &work));
    loop.Run([] { return false; }, nullptr);
    EXPECT_EQ(loop.GetRunningWorkers(), 0);
    EXPECT_FALSE(wrongThread.load());
    ASSERT_EQ(order.size(), 51u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    EXPECT_EQ(order.back(), 99);

    // A waiting post on the main thread runs at once.
    bool ran = false;
    loop.Post([&ran] { ran = true; }, true);
    EXPECT_TRUE(ran);
}

TEST(ConsoleMainLoop, TheLoopWaitsForTheBusyFlagAndHandsOnTheInterruptKey)
{
    ConsoleMainLoop loop;
    std::atomic<bool> busy{true};
    int interrupts = 0;
    loop.Post([] { raise(SIGINT); }, false);
    loop.RequestQuit();
    std::thread release([&busy] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        busy.store(false);
    });
    loop.Run([&busy] { return busy.load(); }, [&interrupts] { ++interrupts; });
    release.join();
    EXPECT_FALSE(busy.load());
    EXPECT_EQ(interrupts, 1);
}

TEST(ConsoleText, TheLicenceLosesItsTagsAndKeepsItsParagraphs)
{
    const struct {
        const char* html;
        const char* text;
    } rows[] = {
        {"<html><body><h1>Terms</h1><p>You &amp; us.</p><p>No &lt;warranty&gt;.</p></body></html>",
         "Terms\n\nYou & us.\n\nNo <warranty>.\n"},
        {"plain\r\n\r\n\r\n\r\ntext", "plain\n\ntext\n"},
        {"<p>a<br>b</p>", "a\nb\n"},
        {"&unknown; &quot;q&quot;", "&unknown; \"q\"\n"},
        {"<p unclosed", ""},
        {"", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ConsoleFrontEnd::HtmlToText(row.html), row.text) << row.html;
}

TEST(ConsoleText, ATypedFolderBecomesAnAbsoluteOne)
{
    Tarvolin::Test::TempFolder home("tarvolin-console-home-");
    Tarvolin::Test::ScopedEnvironment environment;
    environment.Set("HOME", home.Folder());
    char working[4096];
    ASSERT_NE(getcwd(working, sizeof working), nullptr);
    EXPECT_EQ(ConsoleFrontEnd::FolderOfAnswer(""), "");
    EXPECT_EQ(ConsoleFrontEnd::FolderOfAnswer("/games/saga/"), "/games/saga");
    EXPECT_EQ(ConsoleFrontEnd::FolderOfAnswer("~"), home.Folder());
    EXPECT_EQ(ConsoleFrontEnd::FolderOfAnswer("~/Games"), home.Folder() + "/Games");
    EXPECT_EQ(ConsoleFrontEnd::FolderOfAnswer("Games"), std::string(working) + "/Games");
    EXPECT_EQ(ConsoleFrontEnd::FolderOfAnswer("/"), "/");
}

} // namespace

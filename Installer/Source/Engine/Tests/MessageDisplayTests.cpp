// Message display: the sheet through the application interface, the lone
// empty cancel that is never shown, the error log blocks of the "errors"
// option, and one message at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/MessageDisplay.h"
#include "Installer/Source/Engine/Tests/EngineTestSupport.h"

using namespace EngineTest;
using Tarvolin::Test::TempFolder;

namespace {

// Answers the "errors" option with the path the test sets, and notes how
// many sheets are up at once.
class MessageApplication : public InstallerApplication {
public:
    // Setting errorLog is what moves a test from sheets to the log: with a path there, the tests
    // expect the sheets count to stay 0.
    std::string GetOption(uint32_t n) override { return n == k_optionErrors ? errorLog : std::string(); }
    int32_t ShowMessageDialog(const ResultList& results, const std::string& title, const char* first,
                              const char* second, int32_t defaultButton) override
    {
        const int up = ++m_up;
        int seen = most.load();
        // Raises the high-water mark without a lock. A failed exchange reloads seen, so the test
        // runs again: with up at 2 and another thread having just stored 3, seen becomes 3 and the
        // loop ends without lowering it.
        while (up > seen && !most.compare_exchange_weak(seen, up)) {
        }
        // Keeps the sheet up for a while, so that a second call let through at the same time would
        // raise m_up to 2 and be noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMilliseconds));
        ++sheets;
        // These fields are plain, not atomic: with several threads they rely on the display
        // letting one call in at a time.
        lastResults = results;
        lastTitle = title;
        // A null pointer cannot be made into a std::string, and the marker keeps "no second
        // button" apart from an empty label.
        lastSecond = second != nullptr ? second : "<none>";
        lastDefault = defaultButton;
        (void)first;
        --m_up;
        return answer;
    }

    std::string errorLog;
    // Differs from the default button 1 that the sheet tests pass, so a returned 2 must have come
    // from the sheet.
    int32_t answer = 2;
    int holdMilliseconds = 0;
    std::atomic<int> sheets{0};
    std::atomic<int> most{0};
    ResultList lastResults;
    std::string lastTitle;
    std::string lastSecond;
    int32_t lastDefault = 0;

private:
    std::atomic<int> m_up{0};
};

class MessageDisplayTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        m_before = SetInstallerApplication(&m_messages);
    }
    void TearDown() override
    {
        // The application is a member of the fixture, so the earlier one has to be back before the
        // fixture is destroyed.
        SetInstallerApplication(m_before);
        EngineFixture::TearDown();
    }

    // The log's blocks: each is its lines without the CR LF; the time in
    // the header line is checked to be ctime's and replaced by "<time>".
    std::vector<std::vector<std::string>> Blocks(const std::string& path)
    {
        const std::string text = Tarvolin::Test::ReadFile(path);
        std::vector<std::string> lines;
        size_t start = 0;
        // Splits at each CR LF: "\r\nA\r\n" gives an empty line and "A" and leaves start at 5, the
        // size of the text. A tail without its CR LF would leave start short of the size.
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(text.substr(start, end - start));
        EXPECT_EQ(start, text.size()) << "every line ends in CR LF";
        // The day is two characters, the first a space or a digit, because ctime pads days below
        // 10 with a space.
        const std::regex header("====  Message Log [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d "
                                "\\d\\d:\\d\\d:\\d\\d \\d{4}  ====");
        std::vector<std::vector<std::string>> blocks;
        for (std::string& line : lines) {
            // The empty line opens a block and is not kept in it, so a block's index 0 is its
            // header.
            if (line.empty()) {
                blocks.emplace_back();
                continue;
            }
            if (line.rfind("====  Message Log ", 0) == 0) {
                // A malformed time fails here but is still replaced, so the comparison of whole
                // blocks does not report it again.
                EXPECT_TRUE(std::regex_match(line, header)) << line;
                line = "==== <time> ====";
            }
            if (blocks.empty())
                ADD_FAILURE() << "a block must start with an empty line: " << line;
            else
                blocks.back().push_back(line);
        }
        return blocks;
    }

    MessageApplication m_messages;
    InstallerApplication* m_before = nullptr;
    TempFolder m_folder;
};

TEST_F(MessageDisplayTest, TheErrorsOptionAppendsOneBlockPerCall)
{
    m_messages.errorLog = m_folder.Path("errors.log");
    // The texts cover the awkward cases: an empty one, one with its own colon, a "%s" that must
    // come out literally, and a severity without a name. Labels are padded on the left to seven
    // characters.
    const ResultList results{Result(Result::WARNING, "x"),        Result(Result::ERROR, "disk full"),
                             Result(Result::SUCCESS, ""),         Result(Result::MESSAGE, "Created a: b"),
                             Result(Result::CANCEL, "stopped %s"), Result(7u, "odd")};
    const std::vector<std::string> expected{"==== <time> ====", "WARNING: x",
                                            "  ERROR: disk full", "SUCCESS: ",
                                            "MESSAGE: Created a: b", " CANCEL: stopped %s",
                                            "UNKNOWN: odd"};

    // With a log nobody is asked: the default button is the answer, and the CLICKED line carries
    // its label.
    EXPECT_EQ(ShowMessage(results, "Title", "Install", "Cancel", 1), 1);
    EXPECT_EQ(ShowMessage(results, "Title", "Install", "Cancel", 2), 2);
    auto first = expected;
    first.push_back("CLICKED: Install");
    auto second = expected;
    second.push_back("CLICKED: Cancel");
    EXPECT_EQ(Blocks(m_messages.errorLog), (std::vector<std::vector<std::string>>{first, second}));
    EXPECT_EQ(m_messages.sheets.load(), 0);

    // A default of 2 without a second button is button 1, in the log too;
    // a lone empty cancel is logged like any other list.
    EXPECT_EQ(ShowSingleMessage(Result(Result::CANCEL), "T", "OK", nullptr, 2), 1);
    const auto blocks = Blocks(m_messages.errorLog);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2], (std::vector<std::string>{"==== <time> ====", " CANCEL: ", "CLICKED: OK"}));
    EXPECT_EQ(m_messages.sheets.load(), 0);
}

TEST_F(MessageDisplayTest, AnErrorLogThatCannotBeMadeIsSkipped)
{
    m_messages.errorLog = m_folder.Path("no/such/folder/errors.log");
    // The answer is still the default button, and no sheet stands in for the log.
    EXPECT_EQ(ShowSingleMessage(Result(Result::ERROR, "e"), "T", "Retry", "Cancel", 2), 2);
    EXPECT_EQ(ShowSingleMessage(Result(Result::ERROR, "e"), "T", "Retry", "Cancel", 1), 1);
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path("no")));
    EXPECT_EQ(m_messages.sheets.load(), 0);
}

TEST_F(MessageDisplayTest, ALoneEmptyCancelIsNeverShown)
{
    // A message is left out only when four things hold: one result, severity CANCEL, no text, no
    // second button. Each later row breaks one of them.
    const struct {
        ResultList results;
        const char* second;
        bool shown;
    } cases[] = {
        {{Result(Result::CANCEL)}, nullptr, false},
        {{Result(Result::CANCEL)}, "Cancel", true},
        {{Result(Result::CANCEL, "why")}, nullptr, true},
        {{Result(Result::CANCEL), Result(Result::CANCEL)}, nullptr, true},
        {{Result(Result::ERROR)}, nullptr, true},
        {{}, nullptr, true},
    };
    for (const auto& c : cases) {
        const int before = m_messages.sheets.load();
        const int32_t answer = ShowMessage(c.results, "Title", "OK", c.second, 1);
        EXPECT_EQ(m_messages.sheets.load() - before, c.shown ? 1 : 0) << c.results.size();
        // The sheet answers 2; with one button that is button 1.
        EXPECT_EQ(answer, c.shown && c.second != nullptr ? 2 : 1);
    }
    EXPECT_EQ(ShowSingleMessage(Result(Result::WARNING, "w"), "The title", "OK", "Skip", 1), 2);
    EXPECT_EQ(m_messages.lastResults, (ResultList{Result(Result::WARNING, "w")}));
    EXPECT_EQ(m_messages.lastTitle, "The title");
    EXPECT_EQ(m_messages.lastSecond, "Skip");
    EXPECT_EQ(m_messages.lastDefault, 1);
}

TEST_F(MessageDisplayTest, MessagesFromSeveralThreadsComeOneAtATime)
{
    // Set before the threads start, since they read it without a lock.
    m_messages.holdMilliseconds = 20;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([]() { ShowSingleMessage(Result(Result::ERROR, "e"), "T", "OK", nullptr, 1); });
    for (std::thread& thread : threads)
        thread.join();
    // Four sheets show that waiting calls are held back, not dropped; a mark of 1 shows that no
    // two overlapped.
    EXPECT_EQ(m_messages.sheets.load(), 4);
    EXPECT_EQ(m_messages.most.load(), 1);

    // The error log's blocks do not interleave either.
    m_messages.errorLog = m_folder.Path("errors.log");
    threads.clear();
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i]() {
            ResultList results;
            for (int j = 0; j < 50; ++j)
                results.emplace_back(Result::MESSAGE, "thread " + std::to_string(i));
            ShowMessage(results, "T", "OK", nullptr, 1);
        });
    for (std::thread& thread : threads)
        thread.join();
    const auto blocks = Blocks(m_messages.errorLog);
    ASSERT_EQ(blocks.size(), 8u);
    for (const auto& block : blocks) {
        // The header, 50 messages and the CLICKED line make 52. Messages sit at 1 to 50 and must
        // all name one thread; the order of the blocks is left open.
        ASSERT_EQ(block.size(), 52u);
        for (size_t j = 2; j < 51; ++j)
            EXPECT_EQ(block[j], block[1]);
    }
}

} // namespace

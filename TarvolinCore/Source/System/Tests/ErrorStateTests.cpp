// Per-thread error state: codes, the chain of text records, the cap on the
// composed text, texts switched off, and the diagnostic print routines.

#include "System/ErrorState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "System/Memory.h"

namespace {

using Tarvolin::ErrorState;
using TextRecord = Tarvolin::ErrorState::TextRecord;

// Runs body on a fresh thread, whose error state starts empty.
template <class Body>
void OnNewThread(Body body)
{
    // The join makes all checks inside body finish before the calling test goes on, so body may
    // refer to the test's locals.
    std::thread thread(body);
    thread.join();
}

// Follows next from the head, so the records come out newest first; a null head gives an empty
// vector.
std::vector<TextRecord*> Chain(TextRecord* head)
{
    std::vector<TextRecord*> records;
    for (; head != nullptr; head = head->next)
        records.push_back(head);
    return records;
}

// The line a record adds to the composed text: Line(1, 108, "x") is "[1] err=108 text=x" and a
// line break.
std::string Line(int depth, int code, const std::string& text)
{
    return "[" + std::to_string(depth) + "] err=" + std::to_string(code) + " text=" + text + "\n";
}

TEST(ErrorStateCode, StartsAtZeroAndKeepsTheLastFailure)
{
    OnNewThread([] {
        EXPECT_EQ(ErrorState::GetCode(), 0u);
        EXPECT_EQ(ErrorState::GetTexts(), nullptr);
        ErrorState::SetCode(ErrorState::k_cannotOpen);
        // Successful operations store nothing: the code stays.
        ErrorState::AddText(0, "unrelated", ErrorState::k_categoryCore);
        EXPECT_EQ(ErrorState::GetCode(), 4u);
        // The sum is 128, so system error numbers are stored 100 above their own value, apart from
        // small codes such as the 4 above.
        ErrorState::SetCode(ErrorState::k_systemErrorBase + 28);
        EXPECT_EQ(ErrorState::GetCode(), 128u);
    });
}

TEST(ErrorStateCode, EachThreadHasItsOwn)
{
    // The two flags hold the first thread at a point where its error state is filled, while
    // another thread looks at its own.
    std::atomic<bool> ready{false};
    std::atomic<bool> checked{false};
    std::thread other([&] {
        ErrorState::SetCode(7);
        ErrorState::AddText(7, "other thread", ErrorState::k_categoryArchive);
        ready = true;
        // Stays alive until the fresh thread has looked; ending earlier would take this thread's
        // state away and the test would prove nothing.
        while (!checked)
            std::this_thread::yield();
        EXPECT_EQ(ErrorState::GetCode(), 7u);
        ASSERT_NE(ErrorState::GetTexts(), nullptr);
        EXPECT_STREQ(ErrorState::GetTexts()->text, "other thread");
    });
    // Without this wait the fresh thread could run before there was any state that might show
    // through.
    while (!ready)
        std::this_thread::yield();
    OnNewThread([] {
        EXPECT_EQ(ErrorState::GetCode(), 0u);
        EXPECT_EQ(ErrorState::GetTexts(), nullptr);
    });
    // Must come before the join, because the other thread spins until it sees this flag.
    checked = true;
    other.join();
}

TEST(ErrorStateTexts, FirstRecord)
{
    OnNewThread([] {
        ErrorState::AddText(4, "Posix Open - /tmp/x", ErrorState::k_categoryCore);
        TextRecord* head = ErrorState::GetTexts();
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(head->next, nullptr);
        EXPECT_EQ(head->depth, 0);
        EXPECT_EQ(head->code, 4u);
        EXPECT_EQ(head->category, 1u);
        EXPECT_STREQ(head->text, "Posix Open - /tmp/x");
        EXPECT_EQ(std::string(head->composed), "[0] err=4 text=Posix Open - /tmp/x\n");
    });
}

// The head record keeps its address when a text is added: it takes on the new contents, and the
// earlier contents move to a record behind it. A caller that holds the head pointer therefore sees
// the newest failure through it.
TEST(ErrorStateTexts, NewerRecordTakesTheHeadsPlace)
{
    OnNewThread([] {
        ErrorState::AddText(2, "first", ErrorState::k_categoryCore);
        TextRecord* head = ErrorState::GetTexts();
        // Copied now, because the next AddText changes what head->composed holds.
        const std::string firstComposed = head->composed;

        // The "%s" has to come back unchanged: the text is stored as it is and not used as a
        // format.
        ErrorState::AddText(108, "second %s", ErrorState::k_categoryArchive);
        EXPECT_EQ(ErrorState::GetTexts(), head);
        EXPECT_EQ(head->depth, 1);
        EXPECT_STREQ(head->text, "second %s");
        EXPECT_EQ(head->code, 108u);
        EXPECT_EQ(head->category, 4u);
        // The composed text is the record's own line followed by the whole composed text from
        // before it, newest first.
        EXPECT_EQ(std::string(head->composed), Line(1, 108, "second %s") + firstComposed);

        ASSERT_NE(head->next, nullptr);
        EXPECT_EQ(head->next->next, nullptr);
        EXPECT_EQ(head->next->depth, 0);
        EXPECT_STREQ(head->next->text, "first");
        EXPECT_EQ(head->next->code, 2u);
        EXPECT_EQ(std::string(head->next->composed), firstComposed);
    });
}

TEST(ErrorStateTexts, NullTextIsEmptyAndCodeIsPrintedSigned)
{
    OnNewThread([] {
        // The code is unsigned in the record but printed as a signed number, so 0xFFFFFFFF appears
        // as -1.
        ErrorState::AddText(0xFFFFFFFFu, nullptr, 21);
        TextRecord* head = ErrorState::GetTexts();
        ASSERT_NE(head, nullptr);
        EXPECT_STREQ(head->text, "");
        EXPECT_EQ(std::string(head->composed), "[0] err=-1 text=\n");
    });
}

TEST(ErrorStateTexts, ChainKeepsSixteenRecords)
{
    OnNewThread([] {
        // Seventeen texts are one more than the chain holds. They get depths 0 to 16; depth 0
        // drops off the end, which leaves "failure 1" at depth 1 as the oldest record.
        for (int i = 0; i < 17; ++i)
            ErrorState::AddText(i, ("failure " + std::to_string(i)).c_str(), ErrorState::k_categoryCore);
        const std::vector<TextRecord*> records = Chain(ErrorState::GetTexts());
        ASSERT_EQ(records.size(), 16u);
        EXPECT_EQ(records.front()->depth, 16);
        EXPECT_EQ(records.back()->depth, 1);
        EXPECT_STREQ(records.back()->text, "failure 1");
        // The newest composed text still carries the dropped record's line.
        std::string expected;
        for (int i = 16; i >= 0; --i)
            expected += Line(i, i, "failure " + std::to_string(i));
        EXPECT_EQ(std::string(records.front()->composed), expected);
    });
}

// A line at depth 1999 is 122 bytes long: 100 of text and 22 around it. The last check measures
// free room with the 116-byte line of depth 0 plus 8, because four-digit depths and codes add up
// to six digits. Less than 124 bytes may be left over, so hardly more than one line's worth of
// room goes unused.
TEST(ErrorStateTexts, ComposedTextStaysBounded)
{
    OnNewThread([] {
        const std::string text(100, 'x');
        for (int i = 0; i < 2000; ++i)
            ErrorState::AddText(i, text.c_str(), ErrorState::k_categoryCore);
        TextRecord* head = ErrorState::GetTexts();
        EXPECT_EQ(head->depth, 1999);
        EXPECT_EQ(Chain(head).size(), 16u);
        for (TextRecord* record : Chain(head)) {
            const std::string composed = record->composed;
            ASSERT_LE(composed.size(), ErrorState::k_maximumComposedLength);
            // Whole lines only, newest first, consecutive depths.
            ASSERT_EQ(composed.back(), '\n');
            // Rebuilds the lines from the record's own depth downwards until they are as long as
            // the composed text. If that text ended in a cut line, the rebuilt one would come out
            // longer and the comparison would fail. Depth serves as the code too, since the loop
            // above added code i at depth i.
            std::string expected;
            for (int depth = record->depth; expected.size() < composed.size(); --depth)
                expected += Line(depth, depth, text);
            EXPECT_EQ(composed, expected);
            // As many lines as fit.
            EXPECT_GT(composed.size() + Line(0, 0, text).size() + 8, ErrorState::k_maximumComposedLength);
        }
    });
}

TEST(ErrorStateTexts, OverlongTextKeepsItsOwnLineWhole)
{
    OnNewThread([] {
        ErrorState::AddText(1, "older", ErrorState::k_categoryCore);
        // The text alone is over the limit, so its line cannot fit however much is dropped. The
        // line is kept whole all the same, and the older line is what goes.
        const std::string huge(ErrorState::k_maximumComposedLength + 500, 'h');
        ErrorState::AddText(2, huge.c_str(), ErrorState::k_categoryCore);
        EXPECT_EQ(std::string(ErrorState::GetTexts()->composed), Line(1, 2, huge));
        EXPECT_EQ(std::string(ErrorState::GetTexts()->text), huge);
        // The next one is short again and carries no cut line.
        ErrorState::AddText(3, "after", ErrorState::k_categoryCore);
        // The huge line does not fit behind the new one and is left out, along with whatever came
        // before it. The depth still counts on, so this record is number 2 although its text holds
        // one line.
        EXPECT_EQ(std::string(ErrorState::GetTexts()->composed), Line(2, 3, "after"));
    });
}

TEST(ErrorStateTexts, SwitchedOffAddsNothing)
{
    OnNewThread([] {
        ErrorState::AddText(4, "kept", ErrorState::k_categoryCore);
        TextRecord* head = ErrorState::GetTexts();
        ErrorState::EnableTexts(false);
        EXPECT_FALSE(ErrorState::TextsEnabled());
        ErrorState::AddText(5, "dropped", ErrorState::k_categoryCore);
        // Switched back on before the chain is read, so the checks show that the text was
        // discarded and not held back for later. The depth of 0 shows that the dropped call was
        // not counted either.
        ErrorState::EnableTexts(true);
        EXPECT_EQ(ErrorState::GetTexts(), head);
        EXPECT_EQ(head->next, nullptr);
        EXPECT_STREQ(head->text, "kept");
        EXPECT_EQ(head->depth, 0);
    });
}

TEST(ErrorStateTexts, SetTextsReplacesAndFreesTheOldChain)
{
    OnNewThread([] {
        ErrorState::AddText(1, "a", 1);
        ErrorState::AddText(2, "b", 1);
        TextRecord* head = ErrorState::GetTexts();
        // The same chain is kept as it is (a freed chain would show under
        // the address sanitizer on the next read).
        ErrorState::SetTexts(head);
        // Reads through the second record, so a chain that was wrongly freed and kept would be
        // touched beyond its head.
        EXPECT_STREQ(ErrorState::GetTexts()->next->text, "a");
        // A new empty chain frees the old one; adding starts from depth 0.
        ErrorState::SetTexts(nullptr);
        EXPECT_EQ(ErrorState::GetTexts(), nullptr);
        ErrorState::AddText(3, "c", 1);
        EXPECT_EQ(ErrorState::GetTexts()->depth, 0);
        // A chain built by hand from the core allocator is taken over.
        auto* record = static_cast<TextRecord*>(Tarvolin::Memory::Allocate(sizeof(TextRecord), 1));
        // Numbering goes on from the record that was set: depth 5 here makes the next text depth
        // 6, with its line placed in front of "line".
        record->depth = 5;
        record->composed = static_cast<char*>(Tarvolin::Memory::Allocate(8, 1));
        std::strcpy(record->composed, "line\n");
        record->text = static_cast<char*>(Tarvolin::Memory::Allocate(1, 1));
        // From here the record belongs to the thread's error state, so the test does not free it.
        ErrorState::SetTexts(record);
        ErrorState::AddText(6, "next", 1);
        EXPECT_EQ(ErrorState::GetTexts(), record);
        EXPECT_EQ(std::string(record->composed), Line(6, 6, "next") + "line\n");
    });
}

TEST(ErrorStateTexts, CollectByCategory)
{
    OnNewThread([] {
        // The categories are interleaved, so collecting one of them has to skip records in the
        // middle of the chain and still keep the order newest first.
        const struct {
            std::uint32_t code;
            const char* text;
            std::uint32_t category;
        } added[] = {
            {2, "open", 1}, {108, "http one", 21}, {7, "read", 1}, {108, "http two", 21}, {5, "archive", 4},
        };
        for (const auto& a : added)
            ErrorState::AddText(a.code, a.text, a.category);

        const struct {
            std::uint32_t category;
            std::vector<std::string> texts;  // newest first
        } cases[] = {
            {21, {"http two", "http one"}},
            {1, {"read", "open"}},
            {4, {"archive"}},
        };
        for (const auto& c : cases) {
            std::vector<TextRecord*> found;
            EXPECT_TRUE(ErrorState::CollectByCategory(ErrorState::GetTexts(), c.category, found));
            std::vector<std::string> texts;
            // The vector holds pointers to the chain's own records, so they are read here while
            // the chain is still in place.
            for (TextRecord* record : found) {
                EXPECT_EQ(record->category, c.category);
                texts.emplace_back(record->text);
            }
            EXPECT_EQ(texts, c.texts) << "category " << c.category;
        }

        // Appends to what the vector holds; no match leaves it unchanged.
        Tarvolin::StdVector<TextRecord*> kept{nullptr};
        // No record has category 20. The result tells whether this call found something, not
        // whether the vector holds anything: it is false although kept already has one element.
        EXPECT_FALSE(ErrorState::CollectByCategory(ErrorState::GetTexts(), 20, kept));
        EXPECT_EQ(kept.size(), 1u);
        EXPECT_TRUE(ErrorState::CollectByCategory(ErrorState::GetTexts(), 4, kept));
        EXPECT_EQ(kept.size(), 2u);
        EXPECT_FALSE(ErrorState::CollectByCategory(nullptr, 4, kept));
    });
}

TEST(ErrorStateTexts, ThreadsFailingTogetherKeepTheirOwnChains)
{
    // Each thread's chain is freed with its thread (the leak checker sees a
    // chain that stays behind).
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Each thread adds 200 texts, far beyond the 16 a chain keeps, so records are also being
    // dropped while the other threads do the same.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &good] {
            const std::string mine = "thread " + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                ErrorState::SetCode(t);
                ErrorState::AddText(t, mine.c_str(), t);
            }
            bool ok = ErrorState::GetCode() == static_cast<std::uint32_t>(t);
            // Checks the records still in the chain, so one foreign text or category is enough to
            // fail the thread.
            for (TextRecord* record : Chain(ErrorState::GetTexts()))
                ok = ok && mine == record->text && record->category == static_cast<std::uint32_t>(t);
            if (ok)
                ++good;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(good, 8);
}

// The writer is a plain function without a context argument, so the text is collected in a global.
// Capture appends, which is why the string is cleared before each comparison.
std::string g_written;
void Capture(const char* text) { g_written += text; }

TEST(DebugPrint, FormatsAndPassesToTheWriter)
{
    g_written.clear();
    Tarvolin::Debug::Printf(&Capture, "failed to open %s\n", "/nowhere");
    EXPECT_EQ(g_written, "failed to open /nowhere\n");

    g_written.clear();
    // "%I64d" is read as "%lld": 1 << 40 is 1099511627776, which needs more than 32 bits. The -3
    // after it shows that the following argument is still read from the right place.
    Tarvolin::Debug::Printf(&Capture, "%I64d/%d", static_cast<long long>(1) << 40, -3);
    EXPECT_EQ(g_written, "1099511627776/-3");

    // Cut to the 4096-byte buffer.
    g_written.clear();
    const std::string big(5000, 'z');
    // 4095 characters and the NUL fill the buffer, and the remaining 905 are lost.
    Tarvolin::Debug::Printf(&Capture, "%s", big.c_str());
    EXPECT_EQ(g_written, std::string(4095, 'z'));

    Tarvolin::Debug::Printf(nullptr, "nobody %d", 1);  // no writer: nothing happens
}

TEST(DebugPrint, OutputWritesToStandardError)
{
    ::testing::internal::CaptureStderr();
    Tarvolin::Debug::Output("to stderr");
    // A null text writes nothing, and Output adds no line break of its own, so the texts before
    // and after this call run together in the expected string.
    Tarvolin::Debug::Output(nullptr);
    Tarvolin::Debug::Printf(&Tarvolin::Debug::Output, "Deadlocked in NewConn (waiting for %d locks)", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "to stderrDeadlocked in NewConn (waiting for 2 locks)");
}

} // namespace

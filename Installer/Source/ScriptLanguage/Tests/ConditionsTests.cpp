// The condition set, the condition attributes of "if", the nesting stack and
// the dataset filter.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/SystemInfo.h"

namespace {

// --- numbers ----------------------------------------------------------------

TEST(ParseLeadingInteger, ReadsLeadingDigitsWithinRange)
{
    // Leading blanks and one sign directly before the digits are accepted, and whatever follows
    // the digits is ignored, so "  42MB" gives 42. In "- 5" the blank parts the sign from the
    // digit, which gives 0. Values outside the int32_t range stop at the nearer limit instead of
    // wrapping.
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"abc", 0},
        {"512", 512},
        {"  42MB", 42},
        {"-5", -5},
        {"+7", 7},
        {"1?", 1},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
        {"- 5", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseLeadingInteger(c.text), c.expected) << (c.text ? c.text : "(null)");
}

// --- the set --------------------------------------------------------------------

TEST(Conditions, PersistentAndTemporaryParts)
{
    // The word "class" is needed because a global object is also called Conditions, and its name
    // hides the type.
    class Conditions conditions;
    conditions.Set("Alpha", true);
    conditions.SetTemporary("Beta", true);
    EXPECT_TRUE(conditions.IsSet("Alpha"));
    EXPECT_TRUE(conditions.IsSet("Beta"));
    EXPECT_FALSE(conditions.IsSet("alpha")) << "names are case-sensitive";
    EXPECT_FALSE(conditions.IsSet("Gamma"));
    EXPECT_FALSE(conditions.IsSet(nullptr));

    // Setting twice and removing what is absent change nothing.
    conditions.Set("Alpha", true);
    conditions.Set("Gamma", false);
    // Removing from the temporary part must not reach the persistent "Alpha".
    conditions.SetTemporary("Alpha", false);
    EXPECT_TRUE(conditions.IsSet("Alpha"));

    conditions.ClearTemporary();
    EXPECT_FALSE(conditions.IsSet("Beta"));
    EXPECT_TRUE(conditions.IsSet("Alpha"));

    // A name in both parts stays set until removed from both.
    conditions.SetTemporary("Alpha", true);
    conditions.Set("Alpha", false);
    EXPECT_TRUE(conditions.IsSet("Alpha"));
    conditions.ClearTemporary();
    EXPECT_FALSE(conditions.IsSet("Alpha"));
}

TEST(Conditions, SafeWhileOneThreadWritesAndOthersRead)
{
    // The writer never touches "Stable", so a reader that finds it unset has seen the set in a
    // half-changed state.
    class Conditions conditions;
    conditions.Set("Stable", true);
    std::atomic<bool> stop{false};
    std::atomic<bool> lostStable{false};

    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (!conditions.IsSet("Stable"))
                    lostStable = true;
                (void)conditions.IsSet("ReplacementInstallerAvailable");
            }
        });
    }
    std::thread writer([&] {
        // The writer cycles through 97 names and clears the temporary part on every 50th pass, so
        // the set keeps growing and emptying while the readers search it.
        for (int i = 0; i < 20000; ++i) {
            const std::string name = "Flag" + std::to_string(i % 97);
            conditions.Set("ReplacementInstallerAvailable", (i & 1) != 0);
            conditions.SetTemporary(name.c_str(), true);
            if (i % 50 == 0)
                conditions.ClearTemporary();
        }
    });
    // The writer is joined before stop is set, so the readers stay busy for the whole run of
    // writes. They loop until stop is true, so setting it has to come before joining them.
    writer.join();
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_FALSE(lostStable.load());
}

// --- memory and processor figures ------------------------------------------------

TEST(Conditions, CpuSpeedRoundsUpByTwentyMegahertz)
{
    // 20 MHz is added before the division: 1995000000 + 20000000 gives 2015 whole megahertz, and 0
    // gives 20. The sum must not wrap near the top of the range, so the largest input gives
    // UINT64_MAX / 1000000.
    EXPECT_EQ(Conditions::GetCpuMegahertz(1995000000ull), 2015u);
    EXPECT_EQ(Conditions::GetCpuMegahertz(0), 20u);
    EXPECT_EQ(Conditions::GetCpuMegahertz(UINT64_MAX), UINT64_MAX / 1000000);
}

TEST(Conditions, EnoughRamAndCpuFromFigures)
{
    constexpr uint64_t MiB = 1ull << 20;
    // The CPU limit is compared after the 20 MHz allowance: 1980000000 Hz counts as 2000 MHz and
    // passes, 1979999999 Hz counts as 1999 and fails. A requirement of -1 acts as the unsigned
    // value 4294967295. Memory of 1 << 52 bytes is 4294967296 MiB, one more than that, so it
    // passes, which would fail if the figure were cut to 32 bits. A figure of 0 means unknown and
    // passes whatever is required.
    const struct {
        const char* name;
        uint64_t memory;
        uint64_t hz;
        int32_t requiredMB;
        int32_t requiredMHz;
        bool enoughRAM;
        bool enoughCPU;
    } cases[] = {
        {"no requirements", 256 * MiB, 1000000000ull, 0, 0, true, true},
        {"exactly enough", 512 * MiB, 1980000000ull, 512, 2000, true, true},
        {"one short", 512 * MiB - 1, 1979999999ull, 512, 2000, false, false},
        {"1.995 GHz counts as 2015 MHz", 1 * MiB, 1995000000ull, 0, 2015, true, true},
        {"1.995 GHz is not 2016 MHz", 1 * MiB, 1995000000ull, 0, 2016, true, false},
        {"negative requirement is very large", 4096 * MiB, 3000000000ull, -1, -1, false, false},
        {"memory beyond 32 bits of MiB always enough", (1ull << 52), 1000000000ull, -1, 0, true,
         true},
        {"speed beyond 32 bits of MHz always enough", 1 * MiB, (1ull << 32) * 1000000ull, 0, -1,
         true, true},
        {"unknown figures count as enough", 0, 0, 4096, 3000, true, true},
    };
    for (const auto& c : cases) {
        class Conditions conditions;
        conditions.SetSystemFigureConditions(c.memory, c.hz, c.requiredMB, c.requiredMHz);
        EXPECT_EQ(conditions.IsSet("EnoughRAM"), c.enoughRAM) << c.name;
        EXPECT_EQ(conditions.IsSet("EnoughCPU"), c.enoughCPU) << c.name;
    }
}

// Product-data values for one test, restored afterwards.
class ProductDataValues {
public:
    // The product data is one global table, so it is emptied at both ends: a test starts without
    // earlier values and leaves none behind. Values that were there before are dropped, not
    // brought back.
    ProductDataValues() { InstallerProductData.Clear(); }
    ~ProductDataValues() { InstallerProductData.Clear(); }
    void Set(const char* key, const char* value) { InstallerProductData.Set(key, value); }
};

// sysconf returns -1 when it can't tell, so both figures are checked before they are multiplied,
// and the result is then 0. The shift turns bytes into whole MiB, rounding down: 4194304 pages of
// 4096 bytes give 16384.
uint64_t MachineMegabytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0
               ? (static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)) >> 20
               : 0;
}

TEST(Conditions, PlatformConditionsOnThisMachine)
{
    const uint64_t megabytes = MachineMegabytes();
    // Both limits below are built from this figure, so the test stops if it is unknown. It must
    // also stay below INT32_MAX so that one more megabyte still fits a 32-bit requirement.
    ASSERT_GT(megabytes, 0u);
    ASSERT_LT(megabytes, static_cast<uint64_t>(INT32_MAX));
    // One limit is just met and the other is missed by a single megabyte, so the pair pins the
    // comparison to the exact boundary.
    const std::string enough = std::to_string(megabytes);
    const std::string tooMuch = std::to_string(megabytes + 1);

    {
        ProductDataValues values;
        class Conditions conditions;
        conditions.SetPlatformConditions();
        EXPECT_TRUE(conditions.IsSet("MacOS"));
        EXPECT_TRUE(conditions.IsSet("IsAdmin"));
        EXPECT_TRUE(conditions.IsSet("EnoughRAM")) << "no requirement";
        EXPECT_TRUE(conditions.IsSet("EnoughCPU")) << "no requirement";
        EXPECT_FALSE(conditions.IsSet("Win32"));
    }
    {
        // MacOS_SuggestedRAM of 0 falls back to SuggestedRAM.
        ProductDataValues values;
        values.Set("MacOS_SuggestedRAM", "0");
        values.Set("SuggestedRAM", tooMuch.c_str());
        // No real clock reaches this requirement, so EnoughCPU can be set here only when the
        // frequency is unknown.
        values.Set("Intel_SuggestedMHz", "2147483647");
        class Conditions conditions;
        conditions.SetPlatformConditions();
        EXPECT_FALSE(conditions.IsSet("EnoughRAM"));
        // A machine that does not report its clock counts as fast enough.
        EXPECT_EQ(conditions.IsSet("EnoughCPU"), Tarvolin::System::GetCpuFrequency() == 0);
    }
    {
        ProductDataValues values;
        // The two keys would give opposite answers, so the outcome shows which one was used.
        values.Set("MacOS_SuggestedRAM", enough.c_str());
        values.Set("SuggestedRAM", tooMuch.c_str());
        values.Set("Intel_SuggestedMHz", "1");
        class Conditions conditions;
        conditions.SetPlatformConditions();
        EXPECT_TRUE(conditions.IsSet("EnoughRAM")) << "MacOS_SuggestedRAM takes precedence";
        EXPECT_TRUE(conditions.IsSet("EnoughCPU"));
    }
}

// --- "if" and "else" ------------------------------------------------------------------

class TestComparisonParser : public ComparisonParser {
protected:
    uint32_t GetCurrentLineNumber() const override { return 7; }
};

// Sets the named global conditions for one test and removes them afterwards.
class GlobalConditions {
public:
    // The names go into the temporary part of the global set, the one the comparison parser
    // consults. They are kept so that the destructor can remove the same ones.
    explicit GlobalConditions(std::vector<std::string> names) : m_names(std::move(names))
    {
        for (const std::string& name : m_names)
            ::Conditions.SetTemporary(name.c_str(), true);
    }
    // Only the temporary part is changed, so a persistent condition of the same name would stay
    // set.
    ~GlobalConditions()
    {
        for (const std::string& name : m_names)
            ::Conditions.SetTemporary(name.c_str(), false);
    }

private:
    std::vector<std::string> m_names;
};

TEST(ComparisonParser, ConditionAttributesLeftToRight)
{
    // The level starts as false and each attribute is combined with the value so far. For "A and
    // Z, or B" the value goes true, false, true; for "Z or A, and Y" it goes false, true, false. A
    // digit at the end of a name doesn't change its meaning; it allows the same kind of condition
    // twice in one tag, as XML forbids repeated attribute names.
    const struct {
        const char* name;
        std::vector<const char*> attributes;
        bool handled;
    } cases[] = {
        {"no attributes", {}, false},
        {"true_condition set", {"true_condition", "A"}, true},
        {"true_condition unset", {"true_condition", "Z"}, false},
        {"false_condition unset", {"false_condition", "Z"}, true},
        {"and before any or stays false", {"and_true_condition", "A"}, false},
        {"A and not B, B set", {"true_condition", "A", "and_false_condition", "B"}, false},
        {"A and not Z", {"true_condition", "A", "and_false_condition", "Z"}, true},
        {"Z and not B", {"true_condition", "Z", "and_false_condition", "B"}, false},
        {"no precedence: (A and Z) or B", {"true_condition", "A", "and_true_condition", "Z",
                                           "or_true_condition", "B"}, true},
        {"no precedence: (Z or A) and Y", {"or_true_condition", "Z", "or_true_condition3", "A",
                                           "and_true_condition9", "Y"}, false},
        {"numbered or_false", {"or_false_condition7", "Z"}, true},
        {"numbered and_false", {"true_condition", "A", "and_false_condition1", "B"}, false},
        {"numbered and_true", {"true_condition", "A", "and_true_condition5", "B"}, true},
    };
    // "A" and "B" are set for the whole loop, while "Z" and "Y" stay unset.
    GlobalConditions set({"A", "B"});
    for (const auto& c : cases) {
        std::vector<const char*> list = c.attributes;
        list.push_back(nullptr);
        TestComparisonParser parser;
        const Result result = parser.StartIf(list.data());
        // A condition that turns out false is a normal outcome and not an error; only IsSkipping
        // tells the two apart.
        EXPECT_EQ(result.GetSeverity(), Result::SUCCESS) << c.name;
        EXPECT_EQ(parser.IsSkipping(), !c.handled) << c.name;
        // "else" inverts the level for its content and "/else" restores it.
        parser.StartElse(nullptr);
        EXPECT_EQ(parser.IsSkipping(), c.handled) << c.name;
        parser.EndElse(nullptr);
        parser.EndIf(nullptr);
        EXPECT_EQ(parser.GetComparisonStack(), 0u) << c.name;
    }
}

TEST(ComparisonParser, UnknownConditionSkipsAndStaysBalanced)
{
    // The first attribute alone would make the level true. The capital T makes the second name
    // unknown, and that error has to win over the true value.
    const char* attributes[] = {"true_condition", "A", "True_condition", "A", nullptr};
    GlobalConditions set({"A"});
    TestComparisonParser parser;
    const Result result = parser.StartIf(attributes);
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    EXPECT_NE(result.GetMessage().find("Unrecognized attribute \"True_condition\"."),
              std::string::npos)
        << result.GetMessage();
    EXPECT_NE(result.GetMessage().find("line 7"), std::string::npos) << result.GetMessage();
    EXPECT_TRUE(parser.IsSkipping()) << "a condition that cannot be read skips its content";
    // The level is opened in spite of the error, so the matching end has something to close and
    // outer levels are left alone.
    EXPECT_EQ(parser.GetDepth(), 1u);
    parser.EndIf(nullptr);
    EXPECT_FALSE(parser.IsSkipping());
    EXPECT_EQ(parser.GetDepth(), 0u);
}

// An "else" outside any "if" inverts the empty stack: its content is
// skipped, its end restores the stack. Harmless, and scripts may hold it:
// no error, only a line on standard output.
TEST(ComparisonParser, ElseOutsideIfInvertsWithoutAnError)
{
    TestComparisonParser parser;
    ::testing::internal::CaptureStdout();
    const Result result = parser.StartElse(nullptr);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.GetSeverity(), Result::SUCCESS) << result.GetMessage();
    EXPECT_NE(printed.find("outside any <if> tag"), std::string::npos) << printed;
    EXPECT_NE(printed.find("line 7"), std::string::npos) << printed;
    // On an empty stack the lowest bit goes from 0 to 1, which means skipping. The end of the
    // "else" flips it back to 0.
    EXPECT_TRUE(parser.IsSkipping());
    EXPECT_EQ(parser.EndElse(nullptr).GetSeverity(), Result::SUCCESS);
    EXPECT_EQ(parser.GetComparisonStack(), 0u);
}

TEST(ComparisonParser, DeepNesting)
{
    // A false_condition on a name that is never set is true without touching the global set. The
    // empty list gives a false level, which is a 1 bit on the stack.
    const char* yes[] = {"false_condition", "NeverSet", nullptr};
    const char* no[] = {nullptr};

    // True levels past 32 lose nothing: their bits are all 0.
    {
        TestComparisonParser parser;
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(parser.StartIf(yes).GetSeverity(), Result::SUCCESS) << i;
        EXPECT_FALSE(parser.IsSkipping());
        // Only the newest level is inverted, so this still works after more levels than the stack
        // has bits.
        parser.StartElse(nullptr);
        EXPECT_TRUE(parser.IsSkipping());
        parser.EndElse(nullptr);
        for (int i = 0; i < 40; ++i)
            parser.EndIf(nullptr);
        EXPECT_EQ(parser.GetComparisonStack(), 0u);
        EXPECT_EQ(parser.GetDepth(), 0u);
    }
    // A skipping level would be pushed out: ERROR, and the levels stay
    // balanced, skipping until the outer false level closes.
    {
        TestComparisonParser parser;
        ASSERT_EQ(parser.StartIf(no).GetSeverity(), Result::SUCCESS);
        // Each new level shifts the stack left by one. The false level starts as bit 0, and 31
        // true levels move it to bit 31, which gives 0x80000000.
        for (int i = 1; i < 32; ++i)
            ASSERT_EQ(parser.StartIf(yes).GetSeverity(), Result::SUCCESS) << i;
        EXPECT_EQ(parser.GetComparisonStack(), 0x80000000u);
        // One more shift would drop the only 1 bit and the skipped content would start to run. The
        // stack is therefore left as it is, and the levels that don't fit are tracked apart from
        // it.
        for (int extra = 0; extra < 3; ++extra) {
            const Result deeper = parser.StartIf(yes);
            EXPECT_EQ(deeper.GetSeverity(), Result::ERROR);
            EXPECT_NE(deeper.GetMessage().find("nested too deeply"), std::string::npos);
            EXPECT_NE(deeper.GetMessage().find("line 7"), std::string::npos);
        }
        // "else" on a lost level does not touch the kept ones.
        parser.StartElse(nullptr);
        EXPECT_EQ(parser.GetComparisonStack(), 0x80000000u);
        parser.EndElse(nullptr);
        // These three ends belong to the levels that were not stored, so they must not shift the
        // stack.
        for (int i = 0; i < 3; ++i)
            parser.EndIf(nullptr);
        EXPECT_EQ(parser.GetComparisonStack(), 0x80000000u);
        // The 31 stored true levels are closed here, which moves the false level from bit 31 back
        // to bit 0.
        for (int i = 1; i < 32; ++i)
            parser.EndIf(nullptr);
        EXPECT_EQ(parser.GetComparisonStack(), 1u);
        EXPECT_TRUE(parser.IsSkipping());
        parser.EndIf(nullptr);
        EXPECT_FALSE(parser.IsSkipping());
        EXPECT_EQ(parser.GetDepth(), 0u);
    }
}

// --- datasets ---------------------------------------------------------------------

class TestDatasetParser : public DatasetParser {
protected:
    uint32_t GetCurrentLineNumber() const override { return 12; }
};

TEST(DatasetParser, NamedDatasetsAreSkippedHere)
{
    const char* outer[] = {"name", "HighRes", nullptr};
    const char* inner[] = {"name", "Voices", nullptr};
    TestDatasetParser parser;
    EXPECT_FALSE(parser.IsSkipping());
    EXPECT_EQ(parser.StartDataset(outer).GetSeverity(), Result::SUCCESS);
    EXPECT_TRUE(parser.IsSkipping());
    EXPECT_EQ(parser.StartDataset(inner).GetSeverity(), Result::SUCCESS);
    EXPECT_EQ(parser.GetNames(), (std::vector<std::string>{"HighRes", "Voices"}));
    // The end tag carries no name, so it removes the innermost dataset. Content stays skipped as
    // long as one is open.
    parser.EndDataset(nullptr);
    EXPECT_EQ(parser.GetNames(), (std::vector<std::string>{"HighRes"}));
    EXPECT_TRUE(parser.IsSkipping());
    parser.EndDataset(nullptr);
    EXPECT_FALSE(parser.IsSkipping());
    EXPECT_TRUE(parser.GetNames().empty());
}

TEST(DatasetParser, MalformedDatasetsStayBalanced)
{
    // In the last case a valid name is read before the unknown attribute fails, so the end has to
    // cope with a failed start whether or not a name was given.
    const struct {
        const char* name;
        std::vector<const char*> attributes;
        const char* message;
    } cases[] = {
        {"no name", {}, "A dataset tag is missing its name."},
        {"unknown attribute", {"Name", "X"}, "Unrecognized attribute \"Name\"."},
        {"name and unknown attribute", {"name", "X", "size", "1"},
         "Unrecognized attribute \"size\"."},
    };
    // A valid dataset is open around each malformed one, so there is a name that a wrongly matched
    // end would remove. It also keeps IsSkipping true by itself, which is why a malformed dataset
    // is tried alone after the loop.
    const char* outer[] = {"name", "Outer", nullptr};
    for (const auto& c : cases) {
        std::vector<const char*> list = c.attributes;
        list.push_back(nullptr);
        TestDatasetParser parser;
        parser.StartDataset(outer);
        const Result result = parser.StartDataset(list.data());
        EXPECT_EQ(result.GetSeverity(), Result::ERROR) << c.name;
        EXPECT_NE(result.GetMessage().find(c.message), std::string::npos) << result.GetMessage();
        EXPECT_NE(result.GetMessage().find("line 12"), std::string::npos) << result.GetMessage();
        EXPECT_TRUE(parser.IsSkipping()) << c.name;
        parser.EndDataset(nullptr);
        EXPECT_EQ(parser.GetNames(), (std::vector<std::string>{"Outer"}))
            << c.name << ": the end removes only what its start added";
        parser.EndDataset(nullptr);
        EXPECT_FALSE(parser.IsSkipping()) << c.name;
        EXPECT_EQ(parser.GetDepth(), 0u);
    }

    // A nameless dataset on its own skips its content too, and its end
    // finds nothing else to remove.
    TestDatasetParser parser;
    const char* none[] = {nullptr};
    EXPECT_EQ(parser.StartDataset(none).GetSeverity(), Result::ERROR);
    EXPECT_TRUE(parser.IsSkipping());
    parser.EndDataset(nullptr);
    EXPECT_FALSE(parser.IsSkipping());
}

TEST(DatasetParser, DeepNestingStaysLinear)
{
    // A script of about a megabyte can nest tens of thousands of datasets;
    // each start and end must not walk every open level (that took over a
    // minute for this depth). The bound is generous for sanitizer builds on
    // a loaded machine, where the linear walk takes a fraction of a second.
    constexpr int k_depth = 50000;
    const char* named[] = {"name", "Level", nullptr};
    const char* none[] = {nullptr};
    TestDatasetParser parser;
    // The steady clock can't jump when the system time is changed, which could otherwise spoil the
    // measured time.
    const auto start = std::chrono::steady_clock::now();
    // One nameless dataset sits in the middle, at 25000. It adds to the depth but not to the
    // names, so 49999 names are expected, and the ends must pass it without removing a neighbour's
    // name.
    for (int i = 0; i < k_depth; ++i)
        parser.StartDataset(i == k_depth / 2 ? none : named);
    EXPECT_TRUE(parser.IsSkipping());
    EXPECT_EQ(parser.GetNames().size(), static_cast<size_t>(k_depth - 1));
    for (int i = 0; i < k_depth; ++i)
        parser.EndDataset(nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(parser.IsSkipping());
    EXPECT_EQ(parser.GetDepth(), 0u);
    EXPECT_TRUE(parser.GetNames().empty());
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

} // namespace

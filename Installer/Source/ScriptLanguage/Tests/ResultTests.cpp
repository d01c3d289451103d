// Results, their merge rule and the builders of message texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

namespace {

TEST(Result, ConstructorsGiveTheDocumentedSeverities)
{
    struct Case {
        Result result;
        uint32_t severity;
        const char* message;
    };
    const std::vector<Case> cases = {
        {Result(), Result::SUCCESS, ""},
        {Result(0), Result::SUCCESS, ""},
        {Result(Result::WARNING), Result::WARNING, ""},
        {Result(Result::MESSAGE, std::string("m")), Result::MESSAGE, "m"},
        {Result(Result::CANCEL, "c"), Result::CANCEL, "c"},
        // A fixed text alone is an error, never a success.
        {Result("Archive stack is unbalanced. (InstallerState::PopArchive)"), Result::ERROR,
         "Archive stack is unbalanced. (InstallerState::PopArchive)"},
        {Result(static_cast<const char*>(nullptr)), Result::ERROR, ""},
        {MakeCancelResult("stop"), Result::CANCEL, "stop"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].result.GetSeverity(), cases[i].severity);
        EXPECT_EQ(cases[i].result.GetMessage(), cases[i].message);
    }
    Result original(Result::WARNING, "w");
    Result copy(original);
    Result assigned;
    assigned = original;
    EXPECT_EQ(copy, original);
    EXPECT_EQ(assigned, original);
}

TEST(Result, MergeKeepsTheWorseAndAtEqualSeverityTheLater)
{
    struct Case {
        std::vector<Result> sequence;
        Result expected;
    };
    const std::vector<Case> cases = {
        {{}, Result()},
        {{Result(Result::WARNING, "a"), Result(Result::WARNING, "b")}, Result(Result::WARNING, "b")},
        {{Result(), Result(Result::WARNING, "a"), Result(Result::WARNING, "b")}, Result(Result::WARNING, "b")},
        {{Result(Result::ERROR, "x"), Result(Result::WARNING, "w")}, Result(Result::ERROR, "x")},
        {{Result(Result::ERROR, "x"), Result(Result::ERROR, "y")}, Result(Result::ERROR, "y")},
        {{Result(Result::CANCEL, "c"), Result(Result::ERROR, "e")}, Result(Result::CANCEL, "c")},
        // A later plain success with an empty text does not wipe a message.
        {{Result(Result::MESSAGE, "m"), Result()}, Result(Result::MESSAGE, "m")},
        {{Result(), Result()}, Result()},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Result kept;
        for (const Result& r : cases[i].sequence)
            kept.Merge(r);
        EXPECT_EQ(kept, cases[i].expected);
        EXPECT_EQ(MergeAll(cases[i].sequence), cases[i].expected);
    }
}

TEST(Result, FailureStartsAtErrorAndNamesArePaddedToSeven)
{
    const struct {
        uint32_t severity;
        bool failure;
        const char* name;
    } cases[] = {
        {Result::SUCCESS, false, "SUCCESS"}, {Result::MESSAGE, false, "MESSAGE"},
        {Result::WARNING, false, "WARNING"}, {Result::ERROR, true, "  ERROR"},
        {Result::CANCEL, true, " CANCEL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.severity);
        EXPECT_EQ(Result(c.severity).IsFailure(), c.failure);
        EXPECT_EQ(Result(c.severity).IsOK(), !c.failure);
        EXPECT_STREQ(Result::GetSeverityName(c.severity), c.name);
        EXPECT_EQ(std::string(Result::GetSeverityName(c.severity)).size(), 7u);
    }
    EXPECT_STREQ(Result::GetSeverityName(5), "UNKNOWN");

    ResultList list = {Result(Result::MESSAGE, "m"), Result(Result::WARNING, "w")};
    EXPECT_FALSE(ContainsFailure(list));
    list.push_back(MakeCancelResult("c"));
    EXPECT_TRUE(ContainsFailure(list));
}

// The localisation table is program-wide: every test here starts and ends
// with it empty.
class FormatLocalizedTest : public ::testing::Test {
protected:
    void SetUp() override { InstallerLocalization.Clear(); }
    void TearDown() override { InstallerLocalization.Clear(); }
};

TEST_F(FormatLocalizedTest, KeysAreReplacedBeforeTheArgumentsGoIn)
{
    InstallerLocalization.SetPermanent("Installing%sTo%sOn%s", "Installing %s to %s on %s");
    InstallerLocalization.SetPermanent("ContactTechSupport", "Please call us.");
    EXPECT_EQ(FormatLocalized("{Installing%sTo%sOn%s} {ContactTechSupport}", "{ContactTechSupport}",
                              "/opt/x", "Monday"),
              "Installing {ContactTechSupport} to /opt/x on Monday Please call us.");
    // A missing key shows as <key>, whose own conversions then take the
    // arguments.
    EXPECT_EQ(FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)", "/a b"),
              "<CouldntOpenFile/a b> Please call us. (InstallerFile::Open)");
    // FormatText never replaces keys.
    EXPECT_EQ(FormatText("{ContactTechSupport} %d", 7), "{ContactTechSupport} 7");
}

TEST_F(FormatLocalizedTest, LongTextsAreCutTo1023Bytes)
{
    const std::string longName(3000, 'n');
    const std::string text = FormatLocalized("{File%sNotFound}", longName.c_str());
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text.substr(0, 5), "<File");
    InstallerLocalization.SetPermanent("Long", std::string(2000, 'L').c_str());
    EXPECT_EQ(FormatLocalized("{Long}").size(), 1023u); // unformatted texts are cut too
    EXPECT_EQ(FormatText("%s", longName.c_str()).size(), 1023u);
}

// A localised text is a printf format when each of its conversions takes
// one of the caller's arguments, of the caller's kind: it may use fewer of
// them, in order or by position. Anything else is shown as it is and reads
// no argument.
TEST_F(FormatLocalizedTest, LocalisedConversionsMustBeAmongThePassedArguments)
{
    const struct {
        const char* translation;
        const char* expected; // of the key "{Key%s%d}" with "abc", 42
    } cases[] = {
        {"File %s, code %d", "File abc, code 42"},
        {"%2$d: %1$s", "42: abc"},                    // reordered by position
        {"%s %i 100%%", "abc 42 100%"},               // %i is an int like %d, %% takes nothing
        {"%-5s|%04d", "abc  |0042"},                  // flags, width
        {"%s", "abc"},                                // fewer, in order
        {"File %s", "File abc"},
        {"Code %2$d", "Code 42"},                     // fewer, by position, the first left out
        {"%1$s and %1$s", "abc and abc"},             // one argument twice
        {"No arguments, 100%%", "No arguments, 100%"},
        {"%2$*2$d|", "                                        42|"}, // a width from an argument
        {"%s %d %s", "%s %d %s"},                     // one more than passed
        {"%3$s", "%3$s"},                             // a position beyond them
        {"%d %s", "%d %s"},                           // swapped kinds
        {"%d", "%d"},                                 // the first argument is no int
        {"%s %ld", "%s %ld"},                         // wrong length
        {"%s %d%n", "%s %d%n"},                       // %n writes: never
        {"%n", "%n"},
        {"%s %*d", "%s %*d"},                         // a width takes one more argument
        {"%1$s %d", "%1$s %d"},                       // positional mixed with plain
        {"%s %d %", "%s %d %"},                       // ends inside a conversion
        {"100% sure %s%d", "100% sure %s%d"},         // "% s" is a conversion too
        {"%s %y", "%s %y"},                           // unknown conversion
        {"%s %.2000000000d", "%s %.2000000000d"},     // a precision no message can show
        {"%1024s %d", "%1024s %d"},                   // a width no message can show
        {"%1023s|%d", nullptr},                       // the widest that can
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.translation);
        InstallerLocalization.Clear();
        InstallerLocalization.SetPermanent("Key%s%d", c.translation);
        if (c.expected != nullptr)
            EXPECT_EQ(FormatLocalized("{Key%s%d}", "abc", 42), c.expected);
        else
            EXPECT_EQ(FormatLocalized("{Key%s%d}", "abc", 42), std::string(1020, ' ') + "abc");
    }
    // A width taken from an argument is bounded the same way, whatever the
    // argument: the result is cut to a message, never sized by the width.
    InstallerLocalization.SetPermanent("Star%d%d", "%2$*1$d");
    EXPECT_EQ(FormatLocalized("{Star%d%d}", 2000000000, 5), std::string(1022, ' ') + "5");
    EXPECT_EQ(FormatLocalized("{Star%d%d}", -2000000000, 5), "5" + std::string(1022, ' '));
    // Text around the key counts too: a "%" in another key's text or in the
    // format itself changes the conversions.
    InstallerLocalization.Clear();
    InstallerLocalization.SetPermanent("Rate", "100%");
    EXPECT_EQ(FormatLocalized("{Rate} of %s", "x"), "100% of %s");
    InstallerLocalization.SetPermanent("Rate", "100%%");
    EXPECT_EQ(FormatLocalized("{Rate} of %s", "x"), "100% of x");
    // Every kind of argument, and a caller's own positional format.
    InstallerLocalization.SetPermanent("All%c%ld%lld%zu%p%f%s%Lg%ls",
                                       "%7$s %6$.1f %5$p %4$zu %3$lld %2$ld %1$c %8$Lg %9$ls");
    EXPECT_EQ(FormatLocalized("{All%c%ld%lld%zu%p%f%s%Lg%ls}", 'c', 2L, 3LL, size_t{4}, nullptr, 6.25,
                              "seven", 8.0L, L"nine"),
              "seven 6.2 (nil) 4 3 2 c 8 nine");
    InstallerLocalization.SetPermanent("Pos%2$s%1$d", "%2$s");
    EXPECT_EQ(FormatLocalized("{Pos%2$s%1$d}", 1, "two"), "two");
    // A translation longer than a message is cut, formatted or not.
    InstallerLocalization.SetPermanent("Wide%s", "%s!");
    EXPECT_EQ(FormatLocalized("{Wide%s}", std::string(3000, 'w').c_str()).size(), 1023u);
}

TEST(FormatSignature, DescribesTheArgumentsOfAFormat)
{
    const struct {
        const char* format;
        bool usable;
        const char* signature;
    } cases[] = {
        {"", true, ""},
        {"plain %% text", true, ""},
        {"%s%d%u%x%c", true, "siiii"},
        {"%ld %lld %I64d %zu %td %jd %hd %hhu", true, "lqqztjii"},
        {"%f %.1f %e %g %Lf", true, "ddddD"},
        {"%p %ls %lc", true, "pSC"},
        {"%*.*s", true, "iis"},
        {"%2$s %1$*3$d", true, "isi"},
        {"%n", false, ""},
        {"%hn", false, ""},
        {"%m", false, ""},
        {"%", false, ""},
        {"%5", false, ""},
        {"%lls", false, ""},
        {"%hf", false, ""},
        {"%0$s", false, ""},
        {"%1$s %s", false, ""},
        {"%s %1$s", false, ""},
        {"%1$s %1$d", false, ""},
        {"%2$s", false, ""},
        {"%99$s", false, ""},
        {"%1$*d", false, ""},
        {"%lllld", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::string signature = "unchanged";
        EXPECT_EQ(GetFormatSignature(c.format, &signature), c.usable);
        if (c.usable) {
            EXPECT_EQ(signature, c.signature);
        }
    }
    std::string signature;
    EXPECT_FALSE(GetFormatSignature(nullptr, &signature));
}

} // namespace

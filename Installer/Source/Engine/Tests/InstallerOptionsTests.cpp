// The option table read by the real libpopt from a table of command lines,
// and how the engine sees the values (InstallerGetOption through the
// application hooks).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerOptions.h"

namespace {

// Runs command lines through InstallerReadOptions and checks what is left in the numbered option
// slots, the patch list and the questions built on them. Read turns a list of strings into an
// argument array, and Slots collects the filled slots so that a whole result can be compared at
// once. Option values are process-wide and add up from one reading to the next, so the fixture
// resets them around each test and the table tests reset them again for each row. Setting a null
// application makes InstallerGetOption give its built-in answer.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetInstallerOptions();
        m_previous = SetInstallerApplication(nullptr);
    }
    void TearDown() override
    {
        ResetInstallerOptions();
        SetInstallerApplication(m_previous);
    }

    // Reads the line (the program name is put in front).
    static int Read(std::vector<std::string> line)
    {
        // The first entry of an argument array is the program name and is not read as an option,
        // so without it the first real argument would be lost.
        line.insert(line.begin(), "/opt/Tarvolin/Installer.app/Contents/MacOS/Installer");
        std::vector<const char*> argv;
        // The array holds pointers into the strings of line, so line must not change between here
        // and the call.
        for (const std::string& argument : line)
            argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        // The count comes from line and so leaves out the closing null, as argc does.
        return InstallerReadOptions(static_cast<int>(line.size()), argv.data());
    }

    // Every non-empty slot as "slot=value".
    static std::map<uint32_t, std::string> Slots()
    {
        std::map<uint32_t, std::string> slots;
        // The limit lies above the highest slot used here, 21, so a value landing in a wrong slot
        // nearby shows up too. An option given with an empty value looks the same as one not
        // given.
        for (uint32_t n = 0; n < 40; ++n)
            if (!InstallerOptionValue(n).empty())
                slots[n] = InstallerOptionValue(n);
        return slots;
    }

    InstallerApplication* m_previous = nullptr;
};

TEST_F(OptionsTest, EachOptionFillsItsSlot)
{
    // The map is sorted by name, so the line starts with conditions and destination, not with
    // path. The two ways of writing a value alternate in that order: --conditions=value, then
    // --destination followed by its value.
    const std::map<std::string, uint32_t> table = {
        {"path", 1},           {"tomes", 21},          {"conditions", 5},
        {"errors", 6},         {"nondestructive", 7},  {"forceincremental", 8},
        {"externalpatchcmd", 9}, {"externallocalizationxml", 10}, {"externalproductdataxml", 11},
        {"weaksignaturecheck", 12}, {"destination", 13}, {"skippostlaunch", 14},
        {"nopatchnotes", 15},  {"hiddenProcessing", 17}, {"hiddenPort", 18},
        {"toolsPatching", 19}, {"patchlist", 16},
    };
    std::vector<std::string> line;
    std::map<uint32_t, std::string> expected;
    bool separate = false;
    for (const auto& [name, slot] : table) {
        const std::string value = "value of " + name;
        // Both of popt's forms: after an equals sign and as the next argument.
        if (separate) {
            line.push_back("--" + name);
            line.push_back(value);
        } else {
            line.push_back("--" + name + "=" + value);
        }
        separate = !separate;
        expected[slot] = value;
    }
    // popt returns -1 when it has reached the end of the options.
    EXPECT_EQ(Read(line), -1) << "the whole line is read";
    // Comparing whole maps also catches a slot that was filled without being asked for.
    EXPECT_EQ(Slots(), expected);
    // The engine reads them through the hooks' built-in answer.
    EXPECT_EQ(InstallerGetOption(k_optionErrors), "value of errors");
    EXPECT_EQ(InstallerGetOption(k_optionTomes), "value of tomes");
    EXPECT_TRUE(InstallerHasOption(k_optionWeakSignatureCheck));
    EXPECT_EQ(InstallerGetOption(2), "") << "a slot that names no option";
    EXPECT_EQ(InstallerGetOption(99), "");
    // The patchlist option goes to two places, its slot and the list, and both are checked here.
    EXPECT_EQ(InstallerGetPatchList(), std::vector<std::string>{"value of patchlist"});
}

TEST_F(OptionsTest, CommandLinesFromATable)
{
    using Slots_t = std::map<uint32_t, std::string>;
    // The results are popt's codes: -1 for a line read to its end, -11 for an unknown option and
    // -10 for a missing value. Whatever was read before the stop is kept. With --tomes=/t, --bogus
    // and --destination=/d, slot 21 is filled and slot 13 stays empty.
    const struct {
        const char* what;
        std::vector<std::string> line;
        int result;
        Slots_t slots;
        std::vector<std::string> patchList;
    } rows[] = {
        {"two patch lists, in order; the slot keeps the last",
         {"--patchlist=a.KVR", "--patchlist", "b.KVR"}, -1, {{16, "b.KVR"}}, {"a.KVR", "b.KVR"}},
        {"the last occurrence wins", {"--path=/a", "--path=/b"}, -1, {{1, "/b"}}, {}},
        {"an empty value counts as not given", {"--errors=", "--path="}, -1, {}, {}},
        {"an unknown option stops the reading", {"--tomes=/t", "--bogus", "--destination=/d"}, -11,
         {{21, "/t"}}, {}},
        {"option names are exact", {"--Path=/p", "--path=/q"}, -11, {}, {}},
        {"long options take two dashes", {"-path=/p"}, -11, {}, {}},
        {"a missing value stops it too", {"--path=/a", "--tomes"}, -10, {{1, "/a"}}, {}},
        {"the next argument is a value, whatever it looks like", {"--path", "--tomes=/t"}, -1,
         {{1, "--tomes=/t"}}, {}},
        {"arguments that are not options are ignored", {"notes.txt", "--path=/p", "more"}, -1, {{1, "/p"}},
         {}},
        {"an empty patch list value is still a list entry", {"--patchlist="}, -1, {}, {""}},
        {"values are taken as they are", {"--destination=C:\\Games\\ x", "--conditions=a,b,,c"}, -1,
         {{13, "C:\\Games\\ x"}, {5, "a,b,,c"}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Without this, the a.KVR and b.KVR of the first row would still be in the patch list when
        // the second row is checked.
        ResetInstallerOptions();
        EXPECT_EQ(Read(row.line), row.result);
        EXPECT_EQ(Slots(), row.slots);
        EXPECT_EQ(InstallerGetPatchList(), row.patchList);
    }
}

TEST_F(OptionsTest, HelpAndVersionAreAskedForAndWhereTheReadingStoppedIsNamed)
{
    const std::string notRead = ": it and the options after it are not read";
    // Asking for help does not end the reading, so -h followed by --path=/p still fills the path.
    // An option that stops the reading hides what comes after it, so --help behind --bogus=1 is
    // not noticed. The warning quotes the argument as it was given, including its value.
    const struct {
        std::vector<std::string> line;
        bool help;
        bool version;
        std::string warning;
        std::string path;
    } rows[] = {
        {{"--help"}, true, false, "", ""},
        {{"-h", "--path=/p"}, true, false, "", "/p"},
        {{"--version"}, false, true, "", ""},
        {{"--path", "-h"}, false, false, "", "-h"}, // a value, not the option
        {{"--bogus=1", "--help"}, false, false, "unknown option \"--bogus=1\"" + notRead, ""},
        {{"--path=/p", "--tomes"}, false, false, "the option \"--tomes\" is missing its value" + notRead, "/p"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line.front());
        ResetInstallerOptions();
        std::vector<std::string> line = row.line;
        line.insert(line.begin(), "installer");
        std::vector<const char*> argv;
        for (const std::string& argument : line)
            argv.push_back(argument.c_str());
        // Starts filled so that the rows expecting no warning also prove that a complete reading
        // empties the text.
        std::string warning = "left over";
        InstallerReadOptions(static_cast<int>(argv.size()), argv.data(), &warning);
        EXPECT_EQ(InstallerHelpRequested(), row.help);
        EXPECT_EQ(InstallerVersionRequested(), row.version);
        EXPECT_EQ(warning, row.warning);
        EXPECT_EQ(InstallerOptionValue(1), row.path);
    }
}

TEST_F(OptionsTest, HiddenModeAndPortsAreDecimalValues)
{
    // Leading digits decide: 2abc reads as 2 and switches hidden mode on, while yes has no digits
    // and counts as 0. A missing or empty port gives 9111. A port too large for 16 bits wraps, so
    // 70000 becomes 70000 - 65536 = 4464.
    const struct {
        std::vector<std::string> line;
        bool hidden;
        uint16_t port;
        bool tools;
    } rows[] = {
        {{}, false, 9111, false},
        {{"--hiddenProcessing=0"}, false, 9111, false},
        {{"--hiddenProcessing=yes"}, false, 9111, false},
        {{"--hiddenProcessing=1"}, true, 9111, false},
        {{"--hiddenProcessing=2abc", "--hiddenPort=4000"}, true, 4000, false},
        {{"--hiddenPort=", "--toolsPatching=1"}, false, 9111, true},
        {{"--toolsPatching=0", "--hiddenPort=70000"}, false, 4464, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.line));
        ResetInstallerOptions();
        Read(row.line);
        EXPECT_EQ(InstallerHiddenProcessingRequested(), row.hidden);
        EXPECT_EQ(InstallerHiddenPort(), row.port);
        EXPECT_EQ(InstallerToolsPatchingRequested(), row.tools);
    }
}

TEST_F(OptionsTest, PathOptionOfAnOpenedDocument)
{
    // Set before the line is read: a "path" option replaces it, none keeps it.
    InstallerSetPathOption("/Volumes/Disc/Installer.app");
    // Reading a line does not empty the slots first, which is why a path set beforehand survives a
    // line that has no path option.
    Read({"--tomes=/t"});
    EXPECT_EQ(InstallerGetOption(k_optionPath), "/Volumes/Disc/Installer.app");
    Read({"--path=/given"});
    EXPECT_EQ(InstallerGetOption(k_optionPath), "/given");
    // Null clears the path, and the option then reads as not given.
    InstallerSetPathOption(nullptr);
    EXPECT_EQ(InstallerGetOption(k_optionPath), "");
    // Reading again adds to the patch list until start-up empties it.
    Read({"--patchlist=a"});
    Read({"--patchlist=b"});
    EXPECT_EQ(InstallerGetPatchList(), (std::vector<std::string>{"a", "b"}));
    InstallerClearPatchList();
    EXPECT_TRUE(InstallerGetPatchList().empty());
    // Clearing empties the list alone; the slot still holds the last value read.
    EXPECT_EQ(InstallerGetOption(k_optionPatchList), "b");
}

TEST_F(OptionsTest, TheCallbackTakesOnlyFoundPatchLists)
{
    // The mixed-case name is deliberate test input: the callback accepts it as patchlist, although
    // popt itself matches option names exactly.
    const poptOption named[] = {
        {"PatchList", '\0', POPT_ARG_STRING, nullptr, 0, nullptr, nullptr},
        {"path", '\0', POPT_ARG_STRING, nullptr, 0, nullptr, nullptr},
    };
    InstallerPatchListCallback(nullptr, POPT_CALLBACK_REASON_OPTION, &named[0], "x.KVR", nullptr);
    // popt also calls a callback before and after the parsing when asked to. Those calls carry no
    // found option, so their data must not reach the list.
    InstallerPatchListCallback(nullptr, POPT_CALLBACK_REASON_PRE, &named[0], "pre", nullptr);
    InstallerPatchListCallback(nullptr, POPT_CALLBACK_REASON_POST, &named[0], "post", nullptr);
    InstallerPatchListCallback(nullptr, POPT_CALLBACK_REASON_OPTION, &named[1], "/p", nullptr);
    // A null option has no name to compare and has to be ignored, not followed.
    InstallerPatchListCallback(nullptr, POPT_CALLBACK_REASON_OPTION, nullptr, "none", nullptr);
    EXPECT_EQ(InstallerGetPatchList(), std::vector<std::string>{"x.KVR"});
}

TEST_F(OptionsTest, NoLineNoContext)
{
    // With no arguments at all nothing is parsed and the result is 0. With just a program name the
    // parsing does run and ends at once, giving popt's -1.
    EXPECT_EQ(InstallerReadOptions(0, nullptr), 0);
    const char* only[] = {"program", nullptr};
    EXPECT_EQ(InstallerReadOptions(1, only), -1);
    EXPECT_TRUE(Slots().empty());
    // This process's own line holds no options of the table (the test
    // framework's are not in it): nothing is kept from it.
    InstallerReadCommandLine();
    EXPECT_TRUE(InstallerGetPatchList().empty());
}

} // namespace

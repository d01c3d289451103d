// The start-up sequence through the real program: variants of the sample
// product packed by its own packing step, each run from a table of command
// lines with what it must show and how it must end; the single-instance
// socket between two runs (and against a socket of another user); hidden
// mode against the fake parent process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Console/Tests/MountNamespace.h"
#include "Installer/Source/Application/InstallerSingleInstance.h"
#include "Shared/CommChannel/Tests/FakeParentSupport.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;
using Tarvolin::Test::ProgramOptions;
using Tarvolin::Test::ProgramResult;
using Tarvolin::Test::RunProgram;

namespace {

// The programs and the sample come from macros set at build time, so nothing is looked up on the
// PATH.
const std::string k_installer = TARVOLIN_CONSOLE_INSTALLER;
const std::string k_packer = TARVOLIN_PACK_SAMPLE;
const std::string k_sample = std::string(TARVOLIN_SOURCE_DIR) + "/SampleProduct";
// The tests work out the socket's path from this name, so it has to be the very name the installer
// registers for the sample product. With any other spelling they would watch, or occupy, a socket
// the installer never looks at.
const char k_instanceName[] = "(Tarvolin) Sample Quest Installer";

// A variant of the sample product: files of the sample folder replaced or
// added, extra members of the internal archive ("<member>\t<file>"), or no
// internal archive at all.
struct Variant {
    // Path below the sample folder, then the whole new contents of that file.
    std::vector<std::pair<std::string, std::string>> files;
    // The file on the right of the tab is looked up in the sample folder, so a new one also needs
    // an entry in files.
    std::vector<std::string> internalMembers;
    // Wins over internalMembers: Pack leaves out the archive's line before it would add members
    // after it.
    bool withoutInternalArchive = false;
};

std::string ReadSample(const std::string& name) { return Tarvolin::Test::ReadFile(k_sample + "/" + name); }

// The sample's product data with lines added before its end.
std::string ProductDataWith(const std::string& lines)
{
    std::string data = ReadSample("Tomes/ProductData.xml");
    // The closing tag must be in the sample's file. Without it find returns npos, and insert
    // throws std::out_of_range.
    data.insert(data.find("</product_data>"), lines);
    return data;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    // Only the first occurrence is replaced, and a text without it comes back unchanged. If the
    // sample's wording changes, the case therefore fails later, at the text it expects to be
    // shown, and not here.
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

std::string LocalizationWith(const std::string& lines)
{
    std::string data = ReadSample("Tomes/Localization.xml");
    // As in ProductDataWith, a missing closing tag makes insert throw. The lines land after the
    // sample's own, so a key that is already defined, such as OK, becomes a duplicate.
    data.insert(data.find("</localization>"), lines);
    return data;
}

// Packs the variant into <work>/tomes; false when the packer failed.
bool Pack(const std::string& work, const Variant& variant, std::string* tomes)
{
    const std::string sample = work + "/sample";
    std::error_code error;
    fs::create_directories(work, error);
    // The variant is applied to a copy, so the source tree stays as it is. Without an overwrite
    // option the copy reports an error for a file that already exists, so a work folder serves for
    // one packing only.
    fs::copy(k_sample, sample, fs::copy_options::recursive, error);
    if (error)
        return false;
    for (const auto& file : variant.files) {
        // A variant may add files in folders the sample does not have, such as External/Data.xml.
        fs::create_directories(fs::path(sample + "/" + file.first).parent_path());
        if (!Tarvolin::Test::WriteFile(sample + "/" + file.first, file.second))
            return false;
    }
    // Read from the copy after the variant's files are in place, so a variant that brings its own
    // Pack.txt has that one edited.
    std::istringstream in(Tarvolin::Test::ReadFile(sample + "/Pack.txt"));
    std::string pack;
    bool inInternal = false;
    for (std::string line; std::getline(in, line);) {
        // An archive line opens a section that lasts until the next archive line; the lines
        // between leave the flag alone. The tab at the end of the compared text makes the name
        // match as a whole.
        if (line.rfind("archive\t", 0) == 0)
            inInternal = line.rfind("archive\tovn-final.KVR\t", 0) == 0;
        // The flag is already set for the archive line itself, so the section goes with its
        // heading. Skipping only the heading would hand its files to the archive before it.
        if (inInternal && variant.withoutInternalArchive)
            continue;
        pack += line + "\n";
        // The extra members follow directly on the heading. "InstallCD\PageLocalization.xml", a
        // tab and "Pages/PageLocalization.xml" become one line with "file" and a tab in front.
        if (inInternal && line.rfind("archive\t", 0) == 0)
            for (const std::string& member : variant.internalMembers)
                pack += "file\t" + member + "\n";
    }
    if (!Tarvolin::Test::WriteFile(sample + "/Pack.txt", pack))
        return false;
    *tomes = work + "/tomes";
    fs::create_directories(*tomes);
    const ProgramResult packed = RunProgram({k_packer, sample, *tomes}, ProgramOptions{{}, true});
    // ASSERT_EQ needs a function that returns void, so the failure is recorded here with the
    // packer's output and handed to the caller as false.
    EXPECT_EQ(packed.exitCode, 0) << packed.output;
    return packed.exitCode == 0;
}

// Gives each test a temporary folder of its own with a home, a runtime folder, a folder for
// temporary files and a destination. Run and Command start the installer with its environment
// pointing there, so the settings, shared data and instance socket of the person running the tests
// stay out of it.
class StartupRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test's body from running, so no path is built on an
        // empty folder name.
        ASSERT_FALSE(m_folder.Folder().empty());
        for (const char* folder : {"home/.config", "home/.local/share", "tmp", "runtime", "dest"})
            fs::create_directories(m_folder.Path(folder));
        // The XDG base directory specification wants the runtime folder open to its owner alone,
        // while create_directories leaves the mode to the umask.
        chmod(m_folder.Path("runtime").c_str(), 0700);
    }

    std::string Destination() const { return m_folder.Path("dest"); }

    // The list is the start of a command line: the env program sets the variables and then runs
    // what follows, so the test process keeps its own environment. The runtime and temporary
    // folders do not depend on home. Two launches with different homes therefore still meet at the
    // same instance socket.
    std::vector<std::string> Environment(const std::string& home) const
    {
        return {"env",
                "HOME=" + home,
                "XDG_CONFIG_HOME=" + home + "/.config",
                "XDG_DATA_HOME=" + home + "/.local/share",
                "XDG_STATE_HOME=" + home + "/.local/state",
                "XDG_RUNTIME_DIR=" + m_folder.Path("runtime"),
                "TMPDIR=" + m_folder.Path("tmp")};
    }

    // An empty home means the fixture's. The caller's options come after --tomes, which lets a
    // case give a second --tomes and expect that one to count.
    std::vector<std::string> Command(const std::string& tomes, const std::vector<std::string>& options,
                                     const std::string& home = {}) const
    {
        std::vector<std::string> command = Environment(home.empty() ? m_folder.Path("home") : home);
        command.push_back(k_installer);
        command.push_back("--tomes=" + tomes);
        command.insert(command.end(), options.begin(), options.end());
        return command;
    }

    ProgramResult Run(const std::string& tomes, const std::vector<std::string>& options) const
    {
        return RunProgram(Command(tomes, options), ProgramOptions{{}, true});
    }

    // The name must be new within the test, because Pack cannot copy into a folder it has used.
    // The result is empty when packing stopped before the packer ran; when the packer itself
    // failed, the failure is recorded but the path is still returned.
    std::string PackVariant(const Variant& variant, const std::string& name = "pack")
    {
        std::string tomes;
        EXPECT_TRUE(Pack(m_folder.Path(name), variant, &tomes));
        return tomes;
    }

    Tarvolin::Test::TempFolder m_folder{"tarvolin-startup-"};
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Sheets show their title after "==", so a bare "==" among the texts not shown checks that no
// sheet appeared at all.
const char k_startupTitle[] = "== Tarvolin Updater was unable to start up.";

// What --help shows: the usage, then every option of the table with its
// value.
const std::vector<std::string> k_everyOption = {
    "Usage: tarvolin-installer [--option=VALUE ...]\n", "  --path=PATH  ", "  --tomes=FOLDER  ",
    "  --conditions=A,B,...  ", "  --errors=FILE  ", "  --nondestructive=1  ", "  --forceincremental=1  ",
    "  --externalpatchcmd=FILE  ", "  --externallocalizationxml=FILE  ", "  --externalproductdataxml=FILE  ",
    "  --weaksignaturecheck=1  ", "  --destination=FOLDER  ", "  --skippostlaunch=1  ", "  --nopatchnotes=1  ",
    "  --hiddenProcessing=1  ", "  --hiddenPort=PORT  ", "  --toolsPatching=1  ", "  --patchlist=FILE  ",
    "  -h, --help  ", "  --version  ", "Exit status: ",
    "3 installed, but a shortcut, the install log or the registry values not done"};

// --- the run table ---------------------------------------------------------------------

struct RunCase {
    const char* name;
    // A case that leaves this at its default and has no check shares one packed product with the
    // others like it.
    Variant variant;
    std::vector<std::string> options; // "{dest}" and "{tomes}" are filled in
    int exitCode;
    // Each text is searched for on its own, so their order in the output is not checked. The
    // placeholders are filled in here too, and in notShown.
    std::vector<std::string> shown;    // texts the output holds
    std::vector<std::string> notShown; // and texts it must not hold
    // Runs after the output was compared. Having one also makes the test lay out expansion data in
    // the tomes folder before the run, and gives the case a product of its own.
    std::function<void(const std::string& tomes, const std::string& destination)> check;
};

std::string Fill(std::string text, const std::string& tomes, const std::string& destination)
{
    // The search starts again from the front after each replacement, so a value must not contain
    // its own placeholder, or the loop would not end.
    for (const auto& key : {std::make_pair(std::string("{dest}"), destination), std::make_pair(std::string("{tomes}"), tomes)})
        for (size_t at = text.find(key.first); at != std::string::npos; at = text.find(key.first))
            text.replace(at, key.first.size(), key.second);
    return text;
}

// Each case packs or reuses a product, fills in its folders, runs the installer once and compares
// exit code, texts and destination. The exit codes met here are 0 for a finished run, 1 when the
// licence question got no yes, and 2 when start-up stopped.
TEST_F(StartupRun, EachCommandLineAndProductEndsWithItsMessageAndExit)
{
    // Well-formed XML that defines Title twice, which gives a warning and lets the run go on.
    const std::string pageWarning = "<?xml version=\"1.0\"?>\n<localization>\nTitle\tOne\nTitle\tTwo\n</localization>\n";
    // The closing tag does not match the opening one, so the XML parser fails and start-up has to
    // stop.
    const std::string pageError = "<?xml version=\"1.0\"?>\n<localization>\nTitle\tOne\n</metrics>\n";
    // Cases that install look for this with their destination after it. Cases that stop use it
    // bare, to show that nothing was installed anywhere.
    const std::string installed = "Sample Quest was installed into: ";
    const std::vector<RunCase> cases = {
        {"an unattended destination installs without a question", {}, {"--destination={dest}"}, 0,
         {installed + "{dest}\n"}, {"==", "to accept"}, {}},
        {"the first patch list entry below the tomes folder is the internal archive", {},
         {"--patchlist=ovn-final.KVR", "--patchlist=missing.KVR", "--destination={dest}"}, 0,
         {installed + "{dest}\n"}, {"no patch file"}, {}},
        {"a first patch list entry that does not open", {},
         {"--patchlist=missing.KVR", "--patchlist=ovn-final.KVR", "--destination={dest}"}, 2,
         {k_startupTitle, "Error: There is no patch file to apply.\n[OK]"}, {installed}, {}},
        {"no candidate holds the text tables", {{}, {}, true}, {"--destination={dest}"}, 2,
         {k_startupTitle, "Error: The installer's data was not found: no archive holding \"Localization.xml\" among ",
          "{tomes}/ovn-patch.KVR, {tomes}/ovn-final.KVR."},
         {installed, "no patch file"}, {}},
        {"external tables are read instead of the archive's",
         {{{"External/Data.xml", Replaced(ReadSample("Tomes/ProductData.xml"), "DisplayProductName\tSample Quest",
                                          "DisplayProductName\tOther Quest")},
           {"External/Localization.xml",
            Replaced(ReadSample("Tomes/Localization.xml"), "The installation finished successfully.",
                     "All done, from the outside table.")}},
          {},
          false},
         {"--externalproductdataxml={tomes}/../sample/External/Data.xml",
          "--externallocalizationxml={tomes}/../sample/External/Localization.xml", "--destination={dest}"},
         0, {"Other Quest was installed into: {dest}\n", "All done, from the outside table."}, {}, {}},
        {"a broken Localization.xml stops", {{{"Tomes/Localization.xml", "<localization>\nOK\tOK\n"}}, {}, false},
         {"--destination={dest}"}, 2, {k_startupTitle, "Error: The file \"Localization.xml\" could not be loaded."},
         {installed}, {}},
        {"a Localization.xml with a warning is shown and the run goes on",
         {{{"Tomes/Localization.xml", LocalizationWith("OK\tOK\n")}}, {}, false}, {"--destination={dest}"}, 0,
         {k_startupTitle, "The file \"Localization.xml\" could not be loaded.", installed + "{dest}\n"}, {}, {}},
        {"a broken ProductData.xml stops",
         {{{"Tomes/ProductData.xml", "<product_data>\nProductName\tSample Quest\n"}}, {}, false},
         {"--destination={dest}"}, 2, {"== Unable to start up", "Error reading ProductData.xml.", "Expat:"},
         {installed}, {}},
        {"page texts with a warning are shown and the run goes on",
         {{{"Pages/PageLocalization.xml", pageWarning}}, {"InstallCD\\PageLocalization.xml\tPages/PageLocalization.xml"}, false},
         {"--destination={dest}"}, 0,
         {"== Unable to start up", "Warning: A symbol table contains multiple entries with the key \"Title\".",
          installed + "{dest}\n"},
         {}, {}},
        {"page texts with an error stop",
         {{{"Pages/PageLocalization.xml", pageError}}, {"InstallCD\\PageLocalization.xml\tPages/PageLocalization.xml"}, false},
         {"--destination={dest}"}, 2, {"== Unable to start up", "Error: Expat:"}, {installed}, {}},
        {"page visuals with an error stop",
         {{{"Pages/PageVisuals.xml", "<metrics>\n"}}, {"InstallCD\\PageVisuals.xml\tPages/PageVisuals.xml"}, false},
         {"--destination={dest}"}, 2, {"== Unable to start up", "Error: Expat:"}, {installed}, {}},
        {"a damaged expansion locale is deleted and reported, and the run goes on", {}, 
         {"--destination={dest}"}, 0,
         {"== Expansion Data Corrupted", "Warning: The ruRU expansion data was damaged and has been removed.",
          installed + "{dest}\n"},
         {"esMX expansion"},
         [](const std::string& tomes, const std::string&) {
             // The whole locale folder must go, including the map inside it, while the complete
             // locale and the archive beside them stay.
             EXPECT_FALSE(fs::exists(tomes + "/Data/ruRU"));
             EXPECT_TRUE(fs::exists(tomes + "/Data/esMX/rift-lexicon-esMX.KVR"));
             EXPECT_TRUE(fs::exists(tomes + "/Data/rift.KVR"));
         }},
        // Nothing is read after the unknown option: a person would be asked,
        // and with no input the licence is declined. The warning says so.
        {"an option the table does not know stops the reading before the destination", {},
         {"--nosuchoption=1", "--destination={dest}"}, 1,
         {"tarvolin-installer: warning: unknown option \"--nosuchoption=1\": it and the options after it are not read\n",
          "to accept"},
         {installed}, {}},
        {"an option without its value is named", {}, {"--destination"}, 1,
         {"warning: the option \"--destination\" is missing its value", "to accept"}, {installed}, {}},
        // What the command line alone decides.
        {"--help lists every option and installs nothing", {}, {"--help", "--destination={dest}"}, 0, k_everyOption,
         {installed, "=="}, {}},
        {"-h is --help", {}, {"-h"}, 0, {"Usage: tarvolin-installer", "  -h, --help"}, {"=="}, {}},
        {"--version", {}, {"--version"}, 0, {std::string("tarvolin-installer ") + TARVOLIN_INSTALLER_VERSION + "\n"},
         {"==", "Usage"}, {}},
        {"a tomes folder that does not exist is named", {}, {"--tomes={tomes}/gone", "--destination={dest}"}, 2,
         {"tarvolin-installer: --tomes names nothing that exists: {tomes}/gone\n"}, {"Assert", "=="}, {}},
        {"a tomes folder that is a file", {}, {"--tomes={tomes}/ovn-final.KVR"}, 2,
         {"tarvolin-installer: --tomes names no folder: {tomes}/ovn-final.KVR\n"}, {"Assert", "=="}, {}},
        {"a bootstrap path that does not exist is named", {}, {"--path={tomes}/gone.app", "--destination={dest}"}, 2,
         {"tarvolin-installer: --path names nothing that exists: {tomes}/gone.app\n"}, {"Assert", "=="}, {}},
        {"a relative destination", {}, {"--destination=games"}, 2,
         {"tarvolin-installer: --destination needs an absolute path: games\n"}, {"=="}, {}},
    };
    std::string plainTomes;
    for (size_t i = 0; i < cases.size(); ++i) {
        const RunCase& test = cases[i];
        SCOPED_TRACE(test.name);
        // A case with a check is not plain even when its variant is empty: it adds data to the
        // tomes folder and the run deletes some of it, which would show up in the cases that share
        // the folder.
        const bool plain = test.variant.files.empty() && test.variant.internalMembers.empty() &&
                           !test.variant.withoutInternalArchive && !test.check;
        if (plain && plainTomes.empty())
            plainTomes = PackVariant(test.variant, "plain");
        // The index keeps the work folders apart, as Pack needs.
        const std::string tomes = plain ? plainTomes : PackVariant(test.variant, "pack" + std::to_string(i));
        ASSERT_FALSE(tomes.empty());
        // A fresh destination for each case; otherwise the emptiness check below would see what an
        // earlier case installed.
        const std::string destination = m_folder.Path("dest" + std::to_string(i));
        fs::create_directories(destination);
        if (test.check) {
            // The expansion's data: ruRU lacks its lexicon, esMX has it.
            fs::create_directories(tomes + "/Data/ruRU/Maps");
            fs::create_directories(tomes + "/Data/esMX");
            ASSERT_TRUE(Tarvolin::Test::WriteFile(tomes + "/Data/rift.KVR", "x"));
            // The map gives the damaged locale some contents, so its removal has to work on a
            // folder that is not empty.
            ASSERT_TRUE(Tarvolin::Test::WriteFile(tomes + "/Data/ruRU/Maps/Town.map", "x"));
            ASSERT_TRUE(Tarvolin::Test::WriteFile(tomes + "/Data/esMX/rift-lexicon-esMX.KVR", "x"));
        }
        std::vector<std::string> options;
        for (const std::string& option : test.options)
            options.push_back(Fill(option, tomes, destination));
        const ProgramResult run = Run(tomes, options);
        // Expectations rather than assertions, so one failing case does not hide the ones after
        // it; the trace names the case.
        EXPECT_EQ(run.exitCode, test.exitCode) << run.output;
        for (const std::string& text : test.shown)
            EXPECT_TRUE(Contains(run.output, Fill(text, tomes, destination))) << text << "\n" << run.output;
        for (const std::string& text : test.notShown)
            EXPECT_FALSE(Contains(run.output, Fill(text, tomes, destination))) << text << "\n" << run.output;
        // Holds for a declined licence, exit 1, as well as for a start-up that stopped, exit 2.
        if (test.exitCode != 0) {
            EXPECT_TRUE(fs::is_empty(destination)) << "a refused start-up installed something";
        }
        if (test.check)
            test.check(tomes, destination);
    }
}

// --- free space for the user interface ------------------------------------------------

TEST_F(StartupRun, FreeSpaceExactlyEqualToTheUserInterfacesNeedStops)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
#if defined(__SANITIZE_THREAD__)
    // The ThreadSanitizer runtime keeps a file of its own ("tsan.rodata.<pid>",
    // unlinked but mapped) in $TMPDIR, which is the tmpfs measured here.
    GTEST_SKIP() << "the ThreadSanitizer runtime takes space on the temporary folder's file system";
#endif
    // The temporary folder on a tmpfs of 4 MiB: that much is free.
    constexpr uint64_t k_size = 4u << 20;
    // The limit is 4 * 1024 * 1024 = 4194304 bytes, and a need equal to it already stops. The
    // other spellings are chosen so that a wrong reading changes the outcome. Taken as decimal,
    // 013777777 would be over 13 million and would stop; 0x400000 read only up to the x would be 0
    // and would pass; 4294967297 is 2^32 + 1, which cut to 32 bits is 1 and would pass.
    const struct {
        // Written into the product data exactly as it stands, so the installer's own number
        // parsing is part of the test.
        const char* required;
        bool stops;
        bool exact; // needs the whole mount free when start-up asks
    } cases[] = {
        {"4194304", true, false},     // exactly the free space (or more)
        {"4194303", false, true},     // one byte less
        {"0x400000", true, false},    // hexadecimal
        {"0x2FFFFF", false, false},
        {"013777777", false, false},  // octal: 3145727
        {"4294967297", true, false},  // beyond 32 bits: the most, not a wrapped 1
        {"-1", true, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.required);
#if defined(__SANITIZE_THREAD__)
        // Under ThreadSanitizer some pages of the fresh tmpfs are taken by
        // the time start-up asks, so the exact boundary is checked in the
        // other builds only.
        if (test.exact)
            continue;
#endif
        const std::string name = std::string("pack") + test.required;
        const std::string tomes = PackVariant(
            {{{"Tomes/ProductData.xml", ProductDataWith(std::string("UIRequiredSpace\t") + test.required + "\n")}}, {}, false},
            name);
        const std::string destination = m_folder.Path("dest-" + name);
        fs::create_directories(destination);
        // The tmpfs covers the folder that TMPDIR names. The product and the destination lie
        // outside it, so what gets installed does not use up the measured 4 MiB.
        const ProgramResult run = ConsoleTest::RunInMountNamespace(Command(tomes, {"--destination=" + destination}),
                                                                   {{ConsoleTest::Mount::k_tmpfs, m_folder.Path("tmp"), k_size}});
        // Checked first, since a failed mount would otherwise look like a wrong answer from the
        // installer.
        ASSERT_NE(run.exitCode, 120) << "no tmpfs could be mounted";
        if (test.stops) {
            EXPECT_EQ(run.exitCode, 2) << run.output;
            // One text across the line breaks, so title, message and button must follow each other
            // with nothing between them.
            EXPECT_TRUE(Contains(run.output, "== Unable to start up\nError: The disk is too full for Sample Quest.\n[OK]"))
                << run.output;
            EXPECT_TRUE(fs::is_empty(destination));
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.output;
            EXPECT_FALSE(Contains(run.output, "too full")) << run.output;
        }
    }
}

// --- hidden mode -----------------------------------------------------------------------

constexpr const char* k_acceptHello =
    R"({"op": "handshake"}, {"op": "reply", "expect": 32769, "type": 28673, "param1": 0})";

// One broken product is run three ways: with a parent that listens, with a port that refuses, and
// with values that do not turn hidden mode on. Each run ends with exit 2; what differs is where
// the message goes.
TEST_F(StartupRun, HiddenModeSendsStartUpMessagesToTheParentAndShowsNoSheet)
{
    // The element is never closed, so loading the page texts fails and start-up has a message to
    // deliver.
    const std::string tomes = PackVariant(
        {{{"Pages/PageLocalization.xml", "<localization>\n"}}, {"InstallCD\\PageLocalization.xml\tPages/PageLocalization.xml"}, false});
    ASSERT_FALSE(tomes.empty());

    CommTest::FakeParent parent;
    // The parent has to be running before the installer, because its port goes on the command
    // line. Its script answers the handshake and then reads one message.
    ASSERT_TRUE(parent.Start(std::string("[") + k_acceptHello + R"(, {"op": "read", "count": 1}])"));
    const ProgramResult run = Run(tomes, {"--hiddenProcessing=1", "--hiddenPort=" + std::to_string(parent.Port()),
                                          "--destination=" + Destination()});
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_FALSE(Contains(run.output, "==")) << run.output;
    EXPECT_FALSE(Contains(run.output, "Expat")) << run.output;
    // The log belongs to another process and may lag behind the end of the installer, hence the
    // wait of up to ten seconds.
    ASSERT_TRUE(parent.WaitForLog("message type=0x8004", 10000)) << parent.Log();
    // Kept in a variable because the match results point into the searched string, which must
    // outlive them.
    const std::string log = parent.Log();
    // The sheet's title, "||" and the message: kind 1.
    std::smatch text;
    ASSERT_TRUE(std::regex_search(log, text, std::regex("message type=0x8004 flags=0 id=[0-9]+ p1=1 p2=0 size=[0-9]+ payload=([0-9a-f]+)")))
        << log;
    std::string payload;
    // Two hex digits make one byte: "556e" becomes "Un", the start of the expected title.
    for (size_t i = 0; i + 1 < text[1].str().size(); i += 2)
        payload += static_cast<char>(std::stoi(text[1].str().substr(i, 2), nullptr, 16));
    // Only the beginning is compared, as the rest is the parser's own wording.
    EXPECT_EQ(payload.rfind("Unable to start up||Expat: ", 0), 0u) << payload;
    EXPECT_TRUE(fs::is_empty(Destination()));
    ASSERT_TRUE(parent.WaitForExit(10000));

    // Nobody listening on the port: start-up ends without a word.
    const Tarvolin::Test::RefusingPort nobody;
    const ProgramResult alone = Run(tomes, {"--hiddenProcessing=1", "--hiddenPort=" + std::to_string(nobody.Port()),
                                            "--destination=" + Destination()});
    EXPECT_EQ(alone.exitCode, 2) << alone.output;
    EXPECT_FALSE(Contains(alone.output, "==")) << alone.output;
    EXPECT_FALSE(Contains(alone.output, "Expat")) << alone.output;

    // A value that is not a number, or 0, is no hidden mode: the run shows
    // its sheet on the terminal.
    for (const char* value : {"0", "yes"}) {
        // The same broken page texts stop the run, this time with the sheet in the output.
        const ProgramResult shown = Run(tomes, {std::string("--hiddenProcessing=") + value, "--destination=" + Destination()});
        EXPECT_EQ(shown.exitCode, 2) << shown.output;
        EXPECT_TRUE(Contains(shown.output, "== Unable to start up")) << shown.output;
    }
}

// --- single instance ---------------------------------------------------------------------

// A program run in the background with its output in a file and its input
// on a pipe the test holds.
class Waiting {
public:
    Waiting(const std::vector<std::string>& command, const std::string& output) : m_outputPath(output)
    {
        int in[2];
        // Close-on-exec keeps the write end out of the started program. If the program held a
        // copy, closing the test's end would not end its input, and Finish would wait forever.
        // When the pipe cannot be made, both members stay -1 and the destructor has nothing to do.
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        m_pid = Tarvolin::Test::StartProgram(command, out, in[0]);
        close(out);
        close(in[0]);
        // Nothing is ever written to it. Holding it open is what keeps the program waiting at its
        // question.
        m_input = in[1];
    }
    ~Waiting()
    {
        // Also reached when an assertion leaves the test early, so no installer stays behind
        // holding the instance name.
        if (m_input >= 0)
            close(m_input);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Tarvolin::Test::WaitForExit(m_pid);
        }
    }
    std::string Output() const { return Tarvolin::Test::ReadFile(m_outputPath); }
    // Reads the whole file again every 20 ms, so text that was written before the call counts too.
    // A program that ends without the text still costs the full time.
    bool WaitFor(const std::string& text, int seconds = 60) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (Contains(Output(), text))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Ends the input (the open question takes its safe answer) and waits.
    int Finish()
    {
        close(m_input);
        m_input = -1;
        const int code = Tarvolin::Test::WaitForExit(m_pid);
        // The process has been waited for and its number may be used again, so the destructor must
        // not send a signal to it.
        m_pid = -1;
        return code;
    }

private:
    std::string m_outputPath;
    pid_t m_pid = -1;
    int m_input = -1;
};

TEST_F(StartupRun, ASecondLaunchWakesTheFirstAndEndsBeforeAnySelfUpdate)
{
    // The self-update writes its log (here: that the product offers no
    // replacements) in the user's shared data folder; a launch that ends
    // before the self-update writes none.
    const std::string tomes = PackVariant({});
    ASSERT_FALSE(tomes.empty());
    const std::string socketPath = [&] {
        // The path is worked out in the test process, which therefore needs the same runtime
        // folder that Environment gives the installer.
        setenv("XDG_RUNTIME_DIR", m_folder.Path("runtime").c_str(), 1);
        return InstallerInstanceSocketPath(k_instanceName);
    }();
    ASSERT_EQ(socketPath.rfind(m_folder.Path("runtime") + "/tarvolin-", 0), 0u) << socketPath;

    // Without a destination the installer asks for the licence and waits, which keeps it alive as
    // the running instance.
    Waiting first(Command(tomes, {}), m_folder.Path("first.txt"));
    ASSERT_TRUE(first.WaitFor("to accept")) << first.Output();
    struct stat info {};
    // lstat does not follow links, so a link that leads to a socket would not pass.
    ASSERT_EQ(lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask 0077 covers the group's and the others' permission bits; none of them may be set.
    EXPECT_EQ(info.st_mode & 0077, 0u);
    const std::string firstLog = m_folder.Path("home/.local/share/Tarvolin/InstallerReplacements/InstallerReplacement.log");
    // Waits up to 500 * 20 ms = 10 seconds. Seeing this log proves that a self-update does leave a
    // trace, without which the missing log of the second launch would mean nothing.
    for (int i = 0; i < 500 && !fs::exists(firstLog); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(firstLog)) << "the running installer's self-update wrote nothing";

    // With a home of its own, the second launch would write its log in a different place from the
    // first, while the shared runtime folder still leads it to the first one's socket.
    const std::string secondHome = m_folder.Path("second-home");
    fs::create_directories(secondHome + "/.config");
    const ProgramResult second =
        RunProgram(Command(tomes, {"--destination=" + Destination()}, secondHome), ProgramOptions{{}, true});
    EXPECT_EQ(second.exitCode, 2) << second.output;
    EXPECT_FALSE(Contains(second.output, "==")) << second.output;
    EXPECT_TRUE(Contains(second.output, "Another installer of Sample Quest is running: it was brought to the front, "
                                        "and this one ends.\n"))
        << second.output;
    // The first installer prints this in its own time, so the test waits for it.
    EXPECT_TRUE(first.WaitFor("Another launch asked for this installer.", 30)) << first.Output();
    // It had read its text tables (the name is the product's) and ended
    // before the self-update.
    EXPECT_FALSE(fs::exists(secondHome + "/.local/share/Tarvolin/InstallerReplacements"));
    EXPECT_TRUE(fs::is_empty(Destination()));

    // The first goes on: no licence accepted, it ends and gives the name up.
    EXPECT_EQ(first.Finish(), 1);
    EXPECT_FALSE(fs::exists(socketPath));
    // The name is free again, so the same command that was turned away before now installs.
    const ProgramResult later = Run(tomes, {"--destination=" + Destination()});
    EXPECT_EQ(later.exitCode, 0) << later.output;
}

TEST_F(StartupRun, ASocketOfAnotherUserIsNoRunningInstance)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "dropping to another user needs root";
    const std::string tomes = PackVariant({});
    ASSERT_FALSE(tomes.empty());
    setenv("XDG_RUNTIME_DIR", m_folder.Path("runtime").c_str(), 1);
    const std::string socketPath = InstallerInstanceSocketPath(k_instanceName);
    ASSERT_FALSE(socketPath.empty());

    // The child binds the name, becomes nobody (65534), listens and answers
    // every request as a running installer would.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        // The order matters. Binding comes first because the runtime folder is open to root alone.
        // Groups go before the user, since after setuid the process may no longer change them.
        // Listening comes last because Linux shows a client the credentials its peer had at
        // listen, which must be those of nobody.
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 || listen(listener, 4) != 0)
            _exit(1);
        const char byte = 1;
        // Sent only once the socket listens, so the installer cannot start too early and find a
        // name that nobody answers.
        if (write(ready[1], &byte, 1) != 1)
            _exit(1);
        for (int served = 0; served < 100; ++served) {
            const int client = accept(listener, nullptr, nullptr);
            if (client < 0)
                _exit(1);
            char buffer[64];
            if (read(client, buffer, sizeof buffer) > 0 && write(client, "ok\n", 3) != 3) {
            }
            close(client);
        }
        // Leaves without running the destructors and exit handlers that the fork copied from the
        // test process.
        _exit(0);
    }
    ASSERT_GT(child, 0);
    // With the parent's copy closed, a child that fails before its byte ends the pipe. The read
    // below then returns 0 and the assertion fails instead of waiting forever.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    const ProgramResult run = Run(tomes, {"--destination=" + Destination()});
    // Ended before the results are checked, so the child is gone whatever they say.
    kill(child, SIGKILL);
    Tarvolin::Test::WaitForExit(child);
    // Had the installer taken the answer for that of a running instance, it would have ended with
    // 2 and installed nothing, as in the test before.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(Contains(run.output, "Sample Quest was installed into: " + Destination() + "\n")) << run.output;
}

} // namespace

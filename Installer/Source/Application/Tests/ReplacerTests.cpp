// Self-update on the loopback: nginx serves the query's answer and the
// replacement archive (written with the archive writer and signed by
// openssl with the key pair the build made), and the stored replacement's
// program, a small script, records the argument vector it was started
// with. Before the application object exists, its main-thread step and
// InstallerTerminate are the test application's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Application/InstallerReplacer.h"
#include "Installer/Source/Application/InstallerStartup.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Shared/Vrenn/Tests/ReplacementArchive.h"
#include "System/Log.h"
#include "System/SystemInfo.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace {

using ReplacementTest::Members;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::SigningKey;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

// SetUp hands this path to InstallerSetBootstrapPath, and OwnArguments expects it back as the last
// recorded argument, "--path=/opt/Tarvolin/Bootstrap.app". The tests compare it as text.
constexpr const char k_bootstrap[] = "/opt/Tarvolin/Bootstrap.app";
// The recorder script spells this same name inside its own text, so the two must change together
// or WaitForRecord runs into its time limit.
constexpr const char k_recordVariable[] = "TARVOLIN_REPLACEMENT_RECORD";

// The program of every replacement: records its arguments, one a line, in
// the file the environment names (written whole, then renamed).
constexpr const char k_recorder[] =
    "#!/usr/bin/env python3\n"
    "import os, sys\n"
    "record = os.environ.get('" "TARVOLIN_REPLACEMENT_RECORD" "')\n"
    "if record:\n"
    "    with open(record + '.part', 'w') as out:\n"
    "        out.write('\\n'.join(sys.argv[1:]))\n"
    "    os.rename(record + '.part', record)\n";

// The executable named here has to stay "Installer", because Replacement and MakeBundle both put
// the program at Contents/MacOS/Installer. The version goes in as given, without escaping for XML.
std::string InfoPlist(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>Installer</string>"
           "<key>TarvolinFileVersion</key><string>" + version + "</string></dict></plist>\n";
}

// The members of a replacement of the version, with its prepatch list.
Members Replacement(const std::string& version, const std::string& list)
{
    // The list must stay the first member: the "no prepatch list" row makes its archive by erasing
    // begin(). Member names use backslashes, as the list's lines do, while the stored bundle is
    // checked with forward slashes.
    return {{"prepatch.lst", list},
            {"Installer.app\\Contents\\Info.plist", InfoPlist(version)},
            {"Installer.app\\Contents\\MacOS\\Installer", k_recorder},
            {"Installer.app\\Contents\\Resources\\readme.txt", "read me"}};
}

// Each line ends in "\r\n", the last included, since a list line without an end is not carried
// out. The execute line stands before the last extract, so a run that ends with readme.txt in
// place has gone past it.
constexpr const char k_fullList[] = "extract Installer.app\\Contents\\Info.plist\r\n"
                                    "extract Installer.app\\Contents\\MacOS\\Installer\r\n"
                                    "execute Installer.app\\Contents\\MacOS\\Installer\r\n"
                                    "extract Installer.app\\Contents\\Resources\\readme.txt\r\n";

// Lines that match patterns, where '*' stands for any text without a quote.
::testing::AssertionResult LinesMatch(const std::vector<std::string>& lines,
                                      const std::vector<std::string>& patterns)
{
    // The whole log is gathered before the first check, so that a failure of either kind shows the
    // lines around it.
    std::string shown;
    for (const std::string& line : lines)
        shown += "  " + line + "\n";
    // The counts must agree, so an extra or a lost log line fails even when the others match. It
    // also keeps patterns[i] in range below.
    if (lines.size() != patterns.size())
        return ::testing::AssertionFailure() << "lines:\n" << shown;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string expression;
        for (char c : patterns[i]) {
            if (c == '*')
                expression += "[^']*";
            else if (std::strchr(".[]{}()\\+?^$|", c) != nullptr)
                expression += std::string("\\") + c;
            else
                expression += c;
        }
        // regex_match has to cover the entire line, so text before or after the pattern counts as
        // a mismatch.
        if (!std::regex_match(lines[i], std::regex(expression)))
            return ::testing::AssertionFailure() << "line " << i << " is not \"" << patterns[i]
                                                 << "\"; lines:\n" << shown;
    }
    return ::testing::AssertionSuccess();
}

// Its main thread is not the one the tests run on: a main-thread call from
// there is handed over (and run at once, as there is no main loop).
class ReplacerApplication : public InstallerApplication {
public:
    bool IsMainThread() override { return false; }
    void RunOnMainThread(InstallerThreadFunction function, void* argument, bool wait) override
    {
        // Keeps the wait flag of each handed-over call, noted before the base class runs the
        // function. One waiting call therefore leaves the vector {true}.
        mainThreadCalls.push_back(wait);
        InstallerApplication::RunOnMainThread(function, argument, wait);
    }
    // Counts the request in place of the base class's own handling, so the test goes on and can
    // check how often the end was asked for.
    void Terminate() override { ++terminations; }

    std::vector<bool> mainThreadCalls;
    std::atomic<int> terminations{0};
};

// The web server, its root folder and both keys are made once for the suite. Each test gets its
// own home, store, temporary folder and application object. As the server's root outlives a test,
// tests must publish under different names ("full", "partial", "fail1" and so on), and request
// counts are taken as differences.
class ReplacerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // What a test writes below this folder is served under the same relative path, so it must
        // exist before the server is started on it.
        s_root = new TempFolder("tarvolin-replacer-root-");
        // The second key is made for the row whose archive is signed with a key this build does
        // not trust. If the build's key cannot be loaded, the && leaves the second one unmade.
        // SetUp reports the failure in each test.
        s_haveKeys = ReplacementTest::LoadBuildKey(&s_buildKey) &&
                     Tarvolin::Test::MakeSigningKey(s_root->Folder(), "other", &s_otherKey, 2048);
        s_server = new Tarvolin::Test::NginxServer;
        s_serving = s_server->Start(s_root->Folder());
    }
    static void TearDownTestSuite()
    {
        // The server goes before the folder it serves.
        delete s_server;
        s_server = nullptr;
        delete s_root;
        s_root = nullptr;
    }

    void SetUp() override
    {
        // Asked ahead of the key check, so that a build without its own key pair skips these tests
        // and does not fail them.
        if (!ReplacementTest::BuildMadeItsKey())
            GTEST_SKIP() << "this build trusts a key given to it: there is nothing to sign with";
        ASSERT_TRUE(s_haveKeys) << "openssl and the build's key are needed";
        ASSERT_TRUE(s_serving) << s_server->ErrorLog();
        m_home = m_folder.Path("home");
        // Both folders must be there before the environment points at them. The data folder below
        // home is left out on purpose: the code under test has to create the store and its parents
        // itself.
        ASSERT_EQ(mkdir(m_home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(m_folder.Path("tmp").c_str(), 0700), 0);
        // The home, data and temporary folders all lie inside the test's own folder, which keeps a
        // run away from the user's real store and lets the expected log lines name exact paths.
        m_environment.Set("HOME", m_home);
        m_environment.Set("XDG_DATA_HOME", m_home + "/data");
        m_environment.Set("TMPDIR", m_folder.Path("tmp"));
        // The started replacement reads this from its environment to learn where to write its
        // arguments.
        m_environment.Set(k_recordVariable, m_folder.Path("record.txt"));
        // Spelled out here and not taken from GetReplacementFolder, so that the tests check the
        // location independently. The last folder name of m_product must equal the ProductCode set
        // below.
        m_store = m_home + "/data/Tarvolin/InstallerReplacements";
        m_product = m_store + "/TVQA";

        // The running installer: version 2.0.0.5.
        ASSERT_TRUE(MakeBundle(m_folder.Path("Running.app"), "2.0.0.5"));
        SetRunningInstallerBundlePath(m_folder.Path("Running.app"));
        InstallerSetBootstrapPath(k_bootstrap);

        ::InstallerProductDefs.Clear();
        ::InstallerProductDefs.Set("ProductCode", "TVQA");
        ::InstallerProductData.Clear();
        ::Conditions.Set(k_replacementAvailableCondition, false);
        ::InstallLog.Clear();
        // The query's answer is remembered for the life of the process. Without this reset a test
        // would get the answer an earlier one fetched.
        ResetInstallerReplacer();
        // The old application is kept for TearDown, because m_application is a member of the test
        // and must not stay installed once the test object is gone.
        m_previous = SetInstallerApplication(&m_application);
    }
    void TearDown() override
    {
        // Log lines may still be waiting to be written, so they are flushed while this test's
        // folders and settings are in place.
        Tarvolin::Log::Flush(Tarvolin::Log::kChannelSelfUpdate);
        SetInstallerApplication(m_previous);
        SetRunningInstallerBundlePath("");
        InstallerSetBootstrapPath("");
        ResetInstallerReplacer();
        ::InstallerProductDefs.Clear();
        ::InstallerProductData.Clear();
        ::Conditions.Set(k_replacementAvailableCondition, false);
        ::InstallLog.Clear();
    }

    // A bundle of the version whose program is the recorder.
    static bool MakeBundle(const std::string& bundle, const std::string& version)
    {
        std::error_code ignored;
        // A failure here is not lost: the error code only keeps it from throwing, and WriteFile
        // then fails for want of the folder.
        std::filesystem::create_directories(bundle + "/Contents/MacOS", ignored);
        // The chain stops at the first failure. The last step gives the script its execute
        // permission, without which it could not be started as a program.
        return WriteFile(bundle + "/Contents/Info.plist", InfoPlist(version)) &&
               WriteFile(bundle + "/Contents/MacOS/Installer", k_recorder) &&
               chmod((bundle + "/Contents/MacOS/Installer").c_str(), 0700) == 0;
    }

    // The query format naming this test's folder on the server.
    std::string QueryFormat(const std::string& tag) const
    {
        // The tag comes first and the three placeholders stay for the code under test to fill. For
        // "full" the result is /full/TVQA/5/OSX.txt, the path at which ServeAnswer puts its file.
        return s_server->Url("/" + tag + "/%s/%d/%s.txt");
    }
    // Serves the answer for product TVQA, build 5; the query's address.
    std::string ServeAnswer(const std::string& tag, const std::string& answer) const
    {
        // This path has to agree with QueryFormat once product, build and platform are filled in,
        // or the query meets a 404.
        const std::string folder = s_root->Path(tag + "/TVQA/5");
        std::filesystem::create_directories(folder);
        // EXPECT and not ASSERT, since the fatal form can be used only in functions that return
        // void.
        EXPECT_TRUE(WriteFile(folder + "/OSX.txt", answer));
        return s_server->Url("/" + tag + "/TVQA/5/OSX.txt");
    }
    // Serves a signed replacement; its address.
    std::string ServeArchive(const std::string& name, const Members& members, const SigningKey* key = nullptr) const
    {
        // A null key stands for the build's own key, the one a replacement has to be signed with
        // to be accepted.
        EXPECT_TRUE(ReplacementTest::WriteSignedArchive(s_root->Path(name), members, key ? *key : s_buildKey));
        return s_server->Url("/" + name);
    }

    // The replacement log's lines, without their time prefix.
    std::vector<std::string> LogLines() const
    {
        // The channel is flushed first, so that the lines of a call that has just returned are in
        // the file when it is read.
        Tarvolin::Log::Flush(Tarvolin::Log::kChannelSelfUpdate);
        std::vector<std::string> lines;
        std::istringstream text(ReadFile(m_store + "/InstallerReplacement.log"));
        // Matches a prefix such as "12:34:56.7890 ", with four digits after the dot and one space.
        const std::regex prefix("^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{4} ");
        for (std::string line; std::getline(text, line);) {
            // The core log's header of a new file.
            if (line.empty() || line[0] == '#')
                continue;
            // Checked apart from the removal, because regex_replace leaves a line without the
            // prefix unchanged and would hide a wrong format.
            EXPECT_TRUE(std::regex_search(line, prefix)) << line;
            lines.push_back(std::regex_replace(line, prefix, ""));
        }
        return lines;
    }
    // How many requests the server has logged, every one answered so far
    // among them (once there are at least `atLeast`).
    size_t Requests(size_t atLeast = 0) const
    {
        // An answer can reach the client before its log line is written, so callers pass the count
        // they expect, as in Requests(before + 2).
        EXPECT_TRUE(s_server->Settle(atLeast)) << s_server->AccessLogNow();
        const std::string log = s_server->AccessLogNow();
        // The access log holds one line for each request, so counting line ends counts requests.
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    }
    // The arguments the replacement recorded, once it has (at most 30 s).
    std::string WaitForRecord() const
    {
        const std::string record = m_folder.Path("record.txt");
        // 3000 rounds of 10 ms make the 30 seconds. It is enough that the file exists, as the
        // script renames it into place after writing it in full.
        for (int i = 0; i < 3000; ++i) {
            if (std::filesystem::exists(record))
                return ReadFile(record);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // This text cannot equal OwnArguments, which ends in the bootstrap path, so a replacement
        // that did not start fails the comparison.
        return "<nothing recorded>";
    }
    // What the replacement should have been given: this process's arguments
    // after the program, and the bootstrap path.
    static std::string OwnArguments()
    {
        // Gives the form in which the recorder writes: one argument a line and no line end after
        // the last. Run with one argument "-x", the result is
        // "-x\n--path=/opt/Tarvolin/Bootstrap.app". This holds while the test program itself is
        // started without quotes in its arguments and without a --path= of its own.
        Tarvolin::Process::ArgumentList list;
        Tarvolin::Process::GetArguments(&list);
        std::string text;
        for (size_t i = 1; i < list.Count(); ++i)
            text += std::string(list[i]) + "\n";
        return text + "--path=" + k_bootstrap;
    }
    static mode_t ModeOf(const std::string& path)
    {
        // lstat looks at the entry itself, so a link is not mistaken for its target. A missing
        // path gives 0, which fails a comparison with 0700.
        struct stat info;
        return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    static TempFolder* s_root;
    static Tarvolin::Test::NginxServer* s_server;
    static bool s_serving;
    static bool s_haveKeys;
    static SigningKey s_buildKey;
    static SigningKey s_otherKey;

    // Declared first and so destroyed last, after the members that refer to paths inside it.
    TempFolder m_folder{"tarvolin-replacer-"};
    Tarvolin::Test::ScopedEnvironment m_environment;
    std::string m_home;
    std::string m_store;
    std::string m_product;
    ReplacerApplication m_application;
    InstallerApplication* m_previous = nullptr;
};

TempFolder* ReplacerTest::s_root = nullptr;
Tarvolin::Test::NginxServer* ReplacerTest::s_server = nullptr;
bool ReplacerTest::s_serving = false;
bool ReplacerTest::s_haveKeys = false;
SigningKey ReplacerTest::s_buildKey;
SigningKey ReplacerTest::s_otherKey;

TEST_F(ReplacerTest, AnUpdateIsStoredAndTakesOver)
{
    const std::string archive = ServeArchive("replacement.KVR", Replacement("2.0.0.10", k_fullList));
    // The second line of the answer must not end up in the address. The expected "Downloading
    // from" line names the archive's address alone.
    const std::string query = ServeAnswer("full", archive + "\r\nsecond line\r\n");
    ::InstallerProductData.Set("ReplacementInstallerURL", QueryFormat("full").c_str());
    // The server's log covers the whole suite, so this count is the base for the differences
    // below.
    const size_t before = Requests();

    // The thread's function is called directly on the test's thread, so its work is finished and
    // its log complete when it returns. The result 1 means that a replacement was launched.
    EXPECT_EQ(InstallerReplacerThread(), 1);
    const std::string stored = m_product + "/2.0.0.10/Installer.app";
    EXPECT_TRUE(LinesMatch(LogLines(), {
        "Looking for replacement installer information at '" + query + "'.",
        "Downloading from '" + archive + "' to '" + m_folder.Path("tmp") + "/Tarvolin/Installer_*/replacement-installer.KVR'",
        "File download succeeded.",
        "Prepatch file parsing succeeded.",
        "Removed kivra archive '" + m_folder.Path("tmp") + "/Tarvolin/Installer_*/replacement-installer.KVR'.",
        "Replacement installer's version is '2.0.0.10'.",
        "Replacement installer folder is '" + m_product + "'.",
        "Moving replacement installer to '" + m_product + "/2.0.0.10'.",
        "Move succeeded.",
        "Success!",
        "Launching replacement installer version '2.0.0.10' at '" + stored + "'.",
    }));
    // The query sets this condition when its answer holds an address.
    EXPECT_TRUE(::Conditions.IsSet(k_replacementAvailableCondition));
    EXPECT_EQ(Requests(before + 2) - before, 2u) << "the query and the archive";

    // The store: private folders, the bundle as the list unpacked it, no
    // archive, and a program that runs.
    for (const std::string& folder : {m_home + "/data/Tarvolin", m_store, m_product, m_product + "/2.0.0.10"})
        EXPECT_EQ(ModeOf(folder), 0700u) << folder;
    EXPECT_EQ(ReadFile(stored + "/Contents/Resources/readme.txt"), "read me");
    // Only the owner's execute bit is looked at. The program has to start, but its other
    // permission bits are left open.
    EXPECT_EQ(ModeOf(stored + "/Contents/MacOS/Installer") & 0100, 0100u);
    EXPECT_FALSE(std::filesystem::exists(m_product + "/2.0.0.10/replacement-installer.KVR"));

    // The replacement got the running installer's arguments and the path;
    // the running installer ends, from the main thread.
    EXPECT_EQ(WaitForRecord(), OwnArguments());
    EXPECT_EQ(m_application.terminations.load(), 1);
    // Exactly one call was handed over, and its caller waited for it.
    EXPECT_EQ(m_application.mainThreadCalls, std::vector<bool>{true});
    EXPECT_NE(::InstallLog.GetBody().find("Launching replacement installer version '2.0.0.10' at '" + stored +
                                          "'.\r\n"),
              std::string::npos);

    // A second update of the same version: the query is not asked again,
    // the move fails and the unpacked folder stays where it was.
    std::filesystem::remove(m_folder.Path("record.txt"));
    // The log is appended to, so the number of lines so far marks where the second run begins.
    // Those lines are erased from the front below.
    const size_t lines = LogLines().size();
    // The version folder of the first run is in the way of the move, so nothing is launched and
    // the result is 0.
    EXPECT_EQ(InstallerReplacerThread(), 0);
    std::vector<std::string> again = LogLines();
    again.erase(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(lines));
    // This one is an ASSERT because again[0] is used below. There is no "Looking for" line, as the
    // remembered answer is used.
    ASSERT_TRUE(LinesMatch(again, {
        "Downloading from '" + archive + "' to '*'",
        "File download succeeded.",
        "Prepatch file parsing succeeded.",
        "Removed kivra archive '*'.",
        "Replacement installer's version is '2.0.0.10'.",
        "Replacement installer folder is '" + m_product + "'.",
        "Moving replacement installer to '" + m_product + "/2.0.0.10'.",
        "Failed to move replacement installer from '*' to '" + m_product + "/2.0.0.10'.",
    }));
    // Two requests from the first run and one more for the archive make three. A repeated query
    // would make four.
    EXPECT_EQ(Requests(before + 3) - before, 3u);
    // Takes the temporary folder from the "Downloading from 'A' to 'B'" line. The 5 skips the
    // characters of " to '", which leaves B and its closing quote. Cutting at the last slash then
    // removes the archive's name together with that quote.
    const std::string left = again[0].substr(again[0].rfind(" to '") + 5);
    EXPECT_TRUE(std::filesystem::exists(left.substr(0, left.rfind('/')) + "/Installer.app/Contents/Info.plist"));
    EXPECT_EQ(ReadFile(stored + "/Contents/Resources/readme.txt"), "read me");
    EXPECT_EQ(m_application.terminations.load(), 1);
}

// Every way an update ends early: its log lines, and nothing stored.
TEST_F(ReplacerTest, FailedUpdatesFromATable)
{
    // Its address refuses connections, which the log reports as HTTP error 0: no status was ever
    // received. The object stays in scope until the rows have run.
    const Tarvolin::Test::RefusingPort nobody;
    const std::string refused = nobody.Url("/r.KVR");
    ASSERT_TRUE(WriteFile(s_root->Path("junk.KVR"), "this is not an archive"));
    const std::string junk = s_server->Url("/junk.KVR");
    const std::string other = ServeArchive("other.KVR", Replacement("2.0.0.10", k_fullList), &s_otherKey);
    // A full set of members with the first one, prepatch.lst, taken out. The empty list text given
    // here goes with it.
    Members unlisted = Replacement("2.0.0.10", "");
    unlisted.erase(unlisted.begin());
    const std::string noList = ServeArchive("nolist.KVR", unlisted);
    const std::string escaping =
        ServeArchive("escaping.KVR", Replacement("2.0.0.10", "extract ..\\Installer.app\\Contents\\Info.plist\r\n"));
    // The full list is carried out before the delete line fails, so this row also gets past an
    // execute line. The check at the end shows that no program was started by it.
    const std::string deleting = ServeArchive(
        "deleting.KVR", Replacement("2.0.0.10", std::string(k_fullList) + "delete Installer.app\r\n"));
    const std::string absolute =
        ServeArchive("absolute.KVR", Replacement("2.0.0.10", "extract /tmp/Installer.app\\Contents\\Info.plist\r\n"));
    // Extracting the files before has already made Installer.app a folder, and the added line then
    // asks for a file of that name.
    const std::string ontoFolder = ServeArchive(
        "ontofolder.KVR", Replacement("2.0.0.10", std::string(k_fullList) + "extract Installer.app\r\n"));
    const std::string missingEntry = ServeArchive(
        "missingentry.KVR", Replacement("2.0.0.10", std::string(k_fullList) + "extract Installer.app\\Missing\r\n"));
    // The one line has no end and is not carried out, so no Info.plist is unpacked. Parsing
    // succeeds all the same, and the update ends for lack of a version, with the same log lines as
    // the noVersion archive.
    const std::string noLineEnd = ServeArchive(
        "nolineend.KVR", Replacement("2.0.0.10", "extract Installer.app\\Contents\\Info.plist"));
    // The program is unpacked but Info.plist is not, though the archive holds it. The update then
    // stops after removing the archive, with no version line in the log.
    const std::string noVersion = ServeArchive(
        "noversion.KVR", Replacement("2.0.0.10", "extract Installer.app\\Contents\\MacOS\\Installer\r\n"
                                                 "execute Installer.app\\Contents\\MacOS\\Installer\r\n"));
    // The lines shared by the rows whose archive arrives. Later failures differ in what follows
    // them.
    const std::vector<std::string> downloaded = {"Looking for replacement installer information at '*'.",
                                                 "Downloading from '*' to '*'", "File download succeeded."};
    // Copies the shared lines and appends the row's own, leaving the shared list as it is for the
    // next row.
    const auto after = [&](std::vector<std::string> tail) {
        std::vector<std::string> lines = downloaded;
        lines.insert(lines.end(), tail.begin(), tail.end());
        return lines;
    };
    const struct {
        const char* what;
        const char* format; // null: no ReplacementInstallerURL; "" the row's own query; "missing"
                            // the row's own query, unanswered
        std::string answer;
        // Where this is false the code must stop before any request, and the condition keeps the
        // value it had.
        bool asks;          // a query is made
        std::vector<std::string> lines;
    } rows[] = {
        {"no query in the product data", nullptr, "", false,
         {"This installer's data does not support downloadable replacements."}},
        {"a query that does not take the three values", "http://127.0.0.1/%s/%s/%s.txt", "", false,
         {"Replacement installer query 'http://127.0.0.1/%s/%s/%s.txt' does not take a product code, a build "
          "number and a platform.  Not asking."}},
        {"a query that asks for more", "http://127.0.0.1/%s/%d/%s/%n", "", false,
         {"Replacement installer query 'http://127.0.0.1/%s/%d/%s/%n' does not take a product code, a build "
          "number and a platform.  Not asking."}},
        {"no answer at all (404)", "missing", "", true, {"Looking for replacement installer information at '*'."}},
        {"an empty answer", "", "", true, {"Looking for replacement installer information at '*'."}},
        {"an answer of line ends only", "", "\r\nhttp://elsewhere/\r\n", true,
         {"Looking for replacement installer information at '*'."}},
        {"an archive that is not there", "", s_server->Url("/missing.KVR") + "\n", true,
         {"Looking for replacement installer information at '*'.", "Downloading from '*' to '*'",
          "File download failed (HTTP error 404)."}},
        {"a server that does not answer", "", refused, true,
         {"Looking for replacement installer information at '*'.", "Downloading from '*' to '*'",
          "File download failed (HTTP error 0)."}},
        {"not an archive", "", junk, true, after({"Failed to open archive.", "Prepatch file parsing failed!"})},
        {"signed with another key", "", other, true,
         after({"Failed to authenticate archive.", "Prepatch file parsing failed!"})},
        {"no prepatch list", "", noList, true,
         after({"Failed to load prepatch.lst file.", "Prepatch file parsing failed!"})},
        {"a list that leaves its folder", "", escaping, true,
         after({"Failed to extract prepatch.lst file.", "Prepatch file parsing failed!"})},
        {"a list with an absolute name", "", absolute, true,
         after({"Failed to extract prepatch.lst file.", "Prepatch file parsing failed!"})},
        {"a list that extracts onto a folder", "", ontoFolder, true,
         after({"Failed to extract prepatch.lst file.", "Prepatch file parsing failed!"})},
        {"a list naming a missing entry", "", missingEntry, true,
         after({"Failed to extract prepatch.lst file.", "Prepatch file parsing failed!"})},
        {"a list without a line end carries out nothing", "", noLineEnd, true,
         after({"Prepatch file parsing succeeded.", "Removed kivra archive '*'."})},
        {"a list that deletes a folder", "", deleting, true,
         after({"Failed to delete a file specified in prepatch.lst.", "Prepatch file parsing failed!"})},
        {"a bundle without a version", "", noVersion, true,
         after({"Prepatch file parsing succeeded.", "Removed kivra archive '*'."})},
    };
    int tag = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Drops the remembered answer, without which each later row would be given the first row's
        // result.
        ResetInstallerReplacer();
        // Lines still waiting are written before the folder is removed, or they could turn up in
        // the next row's log.
        Tarvolin::Log::Flush(Tarvolin::Log::kChannelSelfUpdate);
        Tarvolin::Test::RemoveTree(m_home + "/data");
        ::InstallerProductData.Clear();
        // The condition is only touched by a query that was made.
        ::Conditions.Set(k_replacementAvailableCondition, true);
        // Counted up for each row, so that no row can meet an answer file that another one left on
        // the server.
        const std::string name = "fail" + std::to_string(++tag);
        // The address is set but no answer file is written, so the server replies 404 to the
        // query.
        if (row.format != nullptr && std::string(row.format) == "missing") {
            ::InstallerProductData.Set("ReplacementInstallerURL", QueryFormat(name).c_str());
        } else if (row.format != nullptr) {
            // An empty format is replaced by this row's own address, and any other text is passed
            // on as it stands, including the formats that must be refused.
            const std::string format = row.format[0] != '\0' ? std::string(row.format) : QueryFormat(name);
            ::InstallerProductData.Set("ReplacementInstallerURL", format.c_str());
            ServeAnswer(name, row.answer);
        }
        const size_t before = Requests();
        EXPECT_EQ(InstallerReplacerThread(), 0);
        EXPECT_TRUE(LinesMatch(LogLines(), row.lines));
        // The comparison works both ways: a row that asks must raise the count, and one that does
        // not must leave it unchanged.
        EXPECT_EQ(Requests(before + (row.asks ? 1 : 0)) > before, row.asks);
        // The condition was set to true above. Without a query it stays so, and after one it tells
        // whether the answer held an address. The 404 row therefore ends with false, while the
        // archive signed with another key ends with true although its update failed. The second
        // call here reads the remembered answer.
        EXPECT_EQ(::Conditions.IsSet(k_replacementAvailableCondition),
                  !row.asks || !QueryReplacementInstaller().empty());
        EXPECT_EQ(Tarvolin::Test::RunProgram({"ls", "-A", m_store}).output, "InstallerReplacement.log\n")
            << "nothing stored";
    }
    // Nothing was ever started, "execute " lines included.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The pause before this gives a wrongly started script time to write its record.
    EXPECT_FALSE(std::filesystem::exists(m_folder.Path("record.txt")));
    EXPECT_EQ(m_application.terminations.load(), 0);
    EXPECT_TRUE(m_application.mainThreadCalls.empty());
}

TEST_F(ReplacerTest, ADownloadAnsweredWith206CountsAsSuccess)
{
    // A server that answers the download with 206 and the whole archive.
    const std::string archive = m_folder.Path("partial.KVR");
    // Written to the test's own folder and not the web server's root, since the bytes are sent by
    // the second server below.
    ASSERT_TRUE(ReplacementTest::WriteSignedArchive(archive, Replacement("2.0.0.7", k_fullList), s_buildKey));
    const std::string bytes = ReadFile(archive);
    // The reply is written out in full, headers and body, with the length taken from the archive's
    // bytes. The address in the answer is free to choose, because the same reply is sent for it.
    ASSERT_TRUE(WriteFile(m_folder.Path("reply"), "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                                                    std::to_string(bytes.size()) +
                                                    "\r\nConnection: close\r\n\r\n" + bytes));
    Tarvolin::Test::SocatServer server;
    ASSERT_TRUE(server.StartReply(m_folder.Path("reply")));
    // The query is still answered by nginx, and its answer sends the download to the other server.
    ServeAnswer("partial", server.Url("/partial.KVR"));
    ::InstallerProductData.Set("ReplacementInstallerURL", QueryFormat("partial").c_str());
    EXPECT_EQ(InstallerReplacerThread(), 1);
    const std::vector<std::string> lines = LogLines();
    // Guards the index below. The result of the download is the third line, after "Looking for"
    // and "Downloading from".
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "File download succeeded.");
    EXPECT_TRUE(std::filesystem::exists(m_product + "/2.0.0.7/Installer.app/Contents/Info.plist"));
    EXPECT_EQ(WaitForRecord(), OwnArguments());
    EXPECT_EQ(m_application.terminations.load(), 1);
}

TEST_F(ReplacerTest, NewestStoredReplacementFromATable)
{
    const struct {
        const char* what;
        std::vector<std::string> versions; // a trailing '!' makes it writable by others
        std::string productMode;           // "" private, else an octal mode
        bool linkedBundle;
        std::string launched;              // "" none
        std::vector<std::string> lines;
        std::string newest;                // FindNewestLocalReplacement's version, "" none
    } rows[] = {
        {"the highest of four numbers wins",
         {"2.0.0.9", "2.0.0.10", "word", "1.2.3", "1.x.3.4", "3.0.0"},
         "", false, "2.0.0.10",
         {"Launching replacement installer version '2.0.0.10' at '*/TVQA/2.0.0.10/Installer.app'."}, "2.0.0.10"},
        {"an equal version is not newer", {"2.0.0.5", "1.9.9.9"}, "", false, "",
         {"Newest replacement installer (2.0.0.5) is not newer than this installer (2.0.0.5).  Ignoring."},
         "2.0.0.5"},
        {"higher in its fourth part only", {"2.0.0.6"}, "", false, "2.0.0.6",
         {"Launching replacement installer version '2.0.0.6' at '*/TVQA/2.0.0.6/Installer.app'."}, "2.0.0.6"},
        {"a version folder others may write in is passed over", {"2.0.0.9!", "2.0.0.7"}, "", false, "2.0.0.7",
         {"Replacement installer folder '*/TVQA/2.0.0.9' is not private to this user.  Ignoring it.",
          "Launching replacement installer version '2.0.0.7' at '*/TVQA/2.0.0.7/Installer.app'."},
         "2.0.0.7"},
        {"so is the only one", {"2.0.0.9!"}, "", false, "",
         {"Replacement installer folder '*/TVQA/2.0.0.9' is not private to this user.  Ignoring it.",
          "No local replacement installer."},
         ""},
        {"a product folder the group may write in", {"2.0.0.9"}, "770", false, "",
         {"Replacement installer folder '*/TVQA' is not private to this user.  Ignoring it.",
          "No local replacement installer."},
         ""},
        {"a bundle that is a link", {"2.0.0.9"}, "", true, "", {"No local replacement installer."}, ""},
        {"nothing stored", {}, "", false, "", {"No local replacement installer."}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Flush, then remove the store, then reset, so that each row starts with an empty log. The
        // old record is deleted too, or WaitForRecord would return the previous row's at once.
        Tarvolin::Log::Flush(Tarvolin::Log::kChannelSelfUpdate);
        Tarvolin::Test::RemoveTree(m_home + "/data");
        ResetInstallerReplacer();
        std::filesystem::remove(m_folder.Path("record.txt"));
        if (!row.versions.empty()) {
            std::filesystem::create_directories(m_product);
            // create_directories takes its modes from the umask, which may leave folders writable
            // by the group. Setting 0700 makes sure that a refusal comes from what the row itself
            // sets up.
            for (const std::string& path : {m_home + "/data/Tarvolin", m_store, m_product})
                chmod(path.c_str(), 0700);
        }
        // Taken by value, since the '!' mark is cut off before the version is used as a folder
        // name.
        for (std::string version : row.versions) {
            const bool open = version.back() == '!';
            if (open)
                version.pop_back();
            const std::string folder = m_product + "/" + version;
            if (row.linkedBundle) {
                // The real bundle lies outside the store, and its version folder is private. The
                // link is thus the one thing that can rule it out.
                ASSERT_TRUE(MakeBundle(m_folder.Path("Elsewhere.app"), version));
                ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
                ASSERT_EQ(symlink(m_folder.Path("Elsewhere.app").c_str(), (folder + "/Installer.app").c_str()), 0);
                continue;
            }
            ASSERT_TRUE(MakeBundle(folder + "/Installer.app", version));
            // 0757 lets others write but not the group, so this row tests the bit for others. The
            // group's bit is tested on the product folder with 770.
            chmod(folder.c_str(), open ? 0757 : 0700);
        }
        // A file named like a version is no candidate.
        if (!row.versions.empty()) {
            // Its name would beat every version in the table if files were considered.
            ASSERT_TRUE(WriteFile(m_product + "/9.9.9.9", "a file"));
        }
        if (!row.productMode.empty())
            chmod(m_product.c_str(), static_cast<mode_t>(std::stoi(row.productMode, nullptr, 8)));

        const bool launched = LaunchNewerReplacementInstaller();
        EXPECT_EQ(launched, !row.launched.empty());
        EXPECT_TRUE(LinesMatch(LogLines(), row.lines));
        if (launched) {
            EXPECT_EQ(WaitForRecord(), OwnArguments());
        }
        // Asked after the log was compared, so that anything this call logs does not count against
        // the row's lines.
        EXPECT_EQ(FindNewestLocalReplacement("TVQA"),
                  row.newest.empty() ? std::string() : m_product + "/" + row.newest + "/Installer.app");
    }
    // Launching does not end the running installer; the main-thread step does.
    EXPECT_EQ(m_application.terminations.load(), 0);
    // The last row left nothing stored, so this call finds nothing to launch and must not end the
    // installer.
    LaunchNewerReplacementAndQuit();
    EXPECT_EQ(m_application.terminations.load(), 0) << "nothing to launch";
    Tarvolin::Test::RemoveTree(m_home + "/data");
    ASSERT_TRUE(MakeBundle(m_product + "/3.0.0.0/Installer.app", "3.0.0.0"));
    // The new folders get private modes again, as in the rows, or the replacement could be passed
    // over.
    for (const std::string& path : {m_home + "/data/Tarvolin", m_store, m_product, m_product + "/3.0.0.0"})
        chmod(path.c_str(), 0700);
    std::filesystem::remove(m_folder.Path("record.txt"));
    LaunchNewerReplacementAndQuit();
    EXPECT_EQ(m_application.terminations.load(), 1);
    EXPECT_EQ(WaitForRecord(), OwnArguments());
}

TEST_F(ReplacerTest, NoProductCodeNoLaunchNoLog)
{
    ::InstallerProductDefs.Clear();
    // A missing product code and an empty one are both tried. Either way the call returns before
    // it writes a line, not even "No local replacement installer."
    EXPECT_FALSE(LaunchNewerReplacementInstaller());
    ::InstallerProductDefs.Set("ProductCode", "");
    EXPECT_FALSE(LaunchNewerReplacementInstaller());
    EXPECT_FALSE(std::filesystem::exists(m_store + "/InstallerReplacement.log"));

    // A code that is not a plain folder name names no folder of the store.
    for (const char* code : {"..", ".", "TV/QA", "..\\x", ""})
        EXPECT_EQ(GetReplacementFolder(code), "") << code;
    EXPECT_EQ(GetReplacementFolder("TVQA"), m_product);
    // Null and empty differ: null names the store itself, while an empty code gives no path.
    EXPECT_EQ(GetReplacementFolder(nullptr), m_store);
    EXPECT_EQ(GetReplacementLogPath(), m_store + "/InstallerReplacement.log");
}

TEST_F(ReplacerTest, WithoutASharedDataFolderNothingIsLogged)
{
    ASSERT_TRUE(WriteFile(m_folder.Path("a file"), "x"));
    // The data folder would lie below a regular file, where no folder can be created. Unlike a
    // permission bit, this also stops a run as root.
    m_environment.Set("XDG_DATA_HOME", m_folder.Path("a file") + "/data");
    // If an empty store path were taken as a relative one, the log would land in the current
    // folder. Working inside the test's folder lets the find below discover it.
    ASSERT_EQ(chdir(m_folder.Folder().c_str()), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(LaunchNewerReplacementInstaller());
    EXPECT_EQ(InstallerReplacerThread(), 0);
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diagnostics.find("\"Unable to determine shared data path.\""), std::string::npos) << diagnostics;
    EXPECT_EQ(GetReplacementLogPath(), "");
    EXPECT_EQ(Tarvolin::Test::RunProgram({"find", m_folder.Folder(), "-name", "InstallerReplacement.log"}).output, "");
    // Leaves the folder before it is removed with the test.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(ReplacerTest, TheThreadRunsOnItsOwn)
{
    // SetUp cleared the product data, so the thread finds no query address and ends after one log
    // line, without any request.
    ASSERT_TRUE(InstallerReplacerStartThread());
    for (int i = 0; i < 3000 && InstallerReplacerThreadRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(InstallerReplacerThreadRunning());
    EXPECT_EQ(LogLines(), std::vector<std::string>{"This installer's data does not support downloadable replacements."});
    // The query is made once per process: asking again writes nothing.
    EXPECT_EQ(QueryReplacementInstaller(), "");
    EXPECT_EQ(LogLines().size(), 1u);
}

TEST(ReplacerTexts, ArgumentsFromATable)
{
    // The rows fix the rules: arguments are joined with line ends, quotes are dropped and empty
    // arguments stay. The bootstrap path is added last as --path= unless an argument already
    // begins with that text in any letter case. "--pathx=/p" and a bare "--path" do not count as
    // given, and an empty bootstrap path adds nothing.
    const struct {
        std::vector<std::string> arguments;
        std::string bootstrap;
        std::string text;
    } rows[] = {
        {{"--tomes=/t", "say \"hi\""}, "/b", "--tomes=/t\nsay hi\n--path=/b"},
        {{"--PATH=/given"}, "/b", "--PATH=/given"},
        {{"\"--path=/quoted\""}, "/b", "--path=/quoted"},
        {{"--pathx=/p"}, "/b", "--pathx=/p\n--path=/b"},
        {{"--path"}, "/b", "--path\n--path=/b"},
        {{}, "/b", "--path=/b"},
        {{}, "", ""},
        {{"a", "", "b"}, "", "a\n\nb"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(BuildReplacementArgumentsFrom(row.arguments, row.bootstrap), row.text)
            << ::testing::PrintToString(row.arguments);

    // This process's own arguments, after its program.
    Tarvolin::Process::ArgumentList list;
    Tarvolin::Process::GetArguments(&list);
    std::vector<std::string> own;
    for (size_t i = 1; i < list.Count(); ++i)
        own.emplace_back(list[i]);
    // Set for the comparison and emptied again below, because the value is shared by the whole
    // process.
    InstallerSetBootstrapPath("/boot");
    EXPECT_EQ(BuildReplacementArguments(), BuildReplacementArgumentsFrom(own, "/boot"));
    InstallerSetBootstrapPath("");
}

TEST(ReplacerTexts, QueryFormatsAndAnswers)
{
    // A usable format takes exactly a text, an integer and a text, in that order of arguments.
    // "%%" takes none and is allowed. A length modifier as in "%ld", a fourth value or "%n" makes
    // it unusable.
    const struct {
        const char* format;
        bool usable;
    } formats[] = {
        {"http://h/q?product=%s&build=%d&platform=%s", true},
        {"%1$s/%2$d/%3$s", true},
        {"%s/%i/%s and 100%%", true},
        {"%3$s/%2$d/%1$s", true}, // by position: the kinds are still text, integer, text
        {"%s/%s/%s", false},
        {"%s/%d", false},
        {"%s/%d/%s/%s", false},
        {"%s/%d/%s%n", false},
        {"%s/%ld/%s", false},
        {"%s/%f/%s", false},
        {"%d/%s/%s", false},
        {"", false},
    };
    for (const auto& row : formats)
        EXPECT_EQ(IsReplacementQueryFormat(row.format), row.usable) << row.format;
    // The length of 11 counts the 8 characters of "%s/%d/%s", the zero byte and "%n". A check that
    // stopped at the zero byte would see just the usable first part.
    EXPECT_FALSE(IsReplacementQueryFormat(std::string("%s/%d/%s\0%n", 11)));

    // The address is the text before the first CR or LF, whichever comes first. An answer that
    // starts with a line end therefore gives an empty address, and the next line is not tried.
    const struct {
        std::string answer;
        std::string address;
    } answers[] = {
        {"http://a/r.KVR", "http://a/r.KVR"},
        {"http://a/r.KVR\r\njunk", "http://a/r.KVR"},
        {"http://a/r.KVR\njunk\r\n", "http://a/r.KVR"},
        {"http://a/r.KVR\rjunk", "http://a/r.KVR"},
        {"\r\nhttp://a/r.KVR", ""},
        {"", ""},
    };
    for (const auto& row : answers)
        EXPECT_EQ(ReplacementAddressFromAnswer(row.answer), row.address) << row.answer;
}

} // namespace

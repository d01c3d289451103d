// The installer's own data files: the private temporary folder (and the
// folders others plant under its name), the lookup of a file on disk with
// its letter-case check, the archive names of unpacked files, the
// installer-data index and the unpack of user-interface data: the archive
// of each kind with its fallbacks, discs found in a fixture mount table,
// sounds decoded from oggenc's streams to WAVE files that soxi reads, and
// the installer data unpacked once however many threads ask.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/InstallerUnpack.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/Engine/Tests/EngineTestSupport.h"
#include "Packages/Kivra/Tests/ArchiveFixtureArchives.h"
#include "TestSupport/FaultShim.h"

namespace fs = std::filesystem;
using namespace EngineTest;
using Tarvolin::Test::TempFolder;

namespace {

// The message sheet and the disc request, scripted.
class DataApplication : public InstallerApplication {
public:
    int32_t ShowMessageDialog(const ResultList& results, const std::string& title, const char* first,
                              const char* second, int32_t) override
    {
        shown.push_back(title + "|" + (results.empty() ? "" : results.front().GetMessage()) + "|" +
                        (first ? first : "") + "|" + (second ? second : ""));
        return answer;
    }
    std::string RequestCDDialog(const std::string& volume, const std::string& checkFile,
                                const std::string& name) override
    {
        discRequests.push_back(name + ":" + volume + ":" + checkFile);
        return disc;
    }

    std::vector<std::string> shown;
    int32_t answer = 1;
    std::vector<std::string> discRequests;
    std::string disc;
};

// Names drawn for the temporary folder, in order (then 0x100 and up).
std::vector<uint32_t> s_numbers;
size_t s_nextNumber = 0;
uint32_t ScriptedNumber()
{
    return s_nextNumber < s_numbers.size() ? s_numbers[s_nextNumber++]
                                           : 0x100u + static_cast<uint32_t>(s_nextNumber++);
}

class DataFilesTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        m_before = SetInstallerApplication(&m_data);
        // The temporary-items folder is the test's own.
        if (const char* tmpdir = getenv("TMPDIR"))
            m_tmpdir = tmpdir;
        setenv("TMPDIR", m_temporaryItems.Folder().c_str(), 1);
        fs::create_directories(m_application.Folder());
        InstallerSetApplicationFolder(m_application.Folder());
        InstallerSetTomesFolder("");
        InstallerSetLanguage("English");
        InstallerLocalization.Set("UnableToLoadData", "Unable to load data");
        InstallerLocalization.Set("OK", "OK");
        ResetAll();
    }
    void TearDown() override
    {
        ResetAll();
        InstallerSetApplicationFolder("");
        if (m_tmpdir.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", m_tmpdir.c_str(), 1);
        SetInstallerApplication(m_before);
        EngineFixture::TearDown();
    }

    static void ResetAll()
    {
        ForgetInstallerTempFolder();
        SetInstallerTempFolderNumbers(nullptr);
        s_numbers.clear();
        s_nextNumber = 0;
        ResetFilenameCaseWarnings();
        FreeInstallerDataIndex();
        ForgetUnpackedInstallerData();
        Symbols.Clear();
        InstallerProductDefs.Clear();
        InstallerProductData.Clear();
    }

    // The temporary folder in slash notation, without the trailing slash.
    std::string TempFolderPath()
    {
        const std::string folder = GetInstallerTempFolder();
        EXPECT_FALSE(folder.empty());
        return StripTrailingSlashes(BackslashesToSlashes(folder));
    }

    // Writes an archive with the members (each holding its own name as
    // content) and makes it the internal archive. Names the archive writer
    // refuses to make (that climb out of a folder, say) need the
    // independent fixture writer.
    std::string UseArchive(const std::vector<std::string>& names, bool independent = false)
    {
        std::vector<std::pair<std::string, std::string>> members;
        for (const std::string& name : names)
            members.emplace_back(name, "member " + name);
        const std::string path = m_archives.Path("UI" + std::to_string(++m_archiveCount) + ".KVR");
        EXPECT_TRUE(independent ? ArchiveFixture::WriteArchive(path, members, true)
                                : XMLTest::WriteArchive(path, members, false))
            << path;
        Symbols.Set("InternalArchive", path.c_str());
        return path;
    }

    DataApplication m_data;
    InstallerApplication* m_before = nullptr;
    TempFolder m_temporaryItems{"tarvolin-tmpdir-"};
    TempFolder m_application{"tarvolin-app-"};
    TempFolder m_archives{"tarvolin-ui-"};
    std::string m_tmpdir;
    int m_archiveCount = 0;
};

// --- the temporary folder ----------------------------------------------------------

TEST_F(DataFilesTest, TheTemporaryFolderIsPrivateAndMadeOnce)
{
    s_numbers = {0x00c0ffee};
    SetInstallerTempFolderNumbers(&ScriptedNumber);
    const std::string folder = GetInstallerTempFolder();
    EXPECT_EQ(folder, SlashesToBackslashes(m_temporaryItems.Folder()) +
                          "\\Tarvolin\\Tarvolin Installer Temporary Data - 00c0ffee\\");
    EXPECT_EQ(GetInstallerTempFolder(), folder);
    struct stat st;
    ASSERT_EQ(lstat(BackslashesToSlashes(folder).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The core's private folder holds nothing else (no probe left behind).
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_temporaryItems.Path("Tarvolin")))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Tarvolin Installer Temporary Data - 00c0ffee"});
}

TEST_F(DataFilesTest, AFolderOrLinkOfTheNameMadeByAnyoneElseIsNeverUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a folder of another user needs root";
    // Another user made a folder of the first name and put a script in it;
    // a link of the second name points at a folder with another script.
    const std::string parent = m_temporaryItems.Path("Tarvolin");
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    const std::string planted = parent + "/Tarvolin Installer Temporary Data - 00000001";
    ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(planted + "/InstallerFileList.xml", "<planted/>"));
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((planted + "/InstallerFileList.xml").c_str(), 65534, 65534), 0);
    TempFolder elsewhere("tarvolin-elsewhere-");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(elsewhere.Path("InstallerFileList.xml"), "<linked/>"));
    ASSERT_EQ(symlink(elsewhere.Folder().c_str(),
                      (parent + "/Tarvolin Installer Temporary Data - 00000002").c_str()),
              0);
    // So is one of our own from an earlier run.
    ASSERT_EQ(mkdir((parent + "/Tarvolin Installer Temporary Data - 00000003").c_str(), 0700), 0);

    s_numbers = {1, 2, 3, 4};
    SetInstallerTempFolderNumbers(&ScriptedNumber);
    EXPECT_EQ(TempFolderPath(), parent + "/Tarvolin Installer Temporary Data - 00000004");
    // The planted scripts are found nowhere.
    Result unpacked;
    EXPECT_EQ(GetInstallerFilePath("InstallerFileList.xml", &unpacked), "");
    struct stat st;
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(Tarvolin::Test::ReadFile(planted + "/InstallerFileList.xml"), "<planted/>");
    EXPECT_EQ(Tarvolin::Test::ReadFile(elsewhere.Path("InstallerFileList.xml")), "<linked/>");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(elsewhere.Folder()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// A run killed before its shutdown leaves its temporary folder (the licence
// and notes copies, the patch script): the next start removes it, and only
// it. The folder of a living run, one no run's lock file names (as older
// builds made them), and whatever a lock file names that is not such a
// folder stay.
TEST_F(DataFilesTest, TheNextStartRemovesTheTemporaryFolderOfAKilledRun)
{
    TempFolder stateHome("tarvolin-state-");
    Tarvolin::Test::ScopedEnvironment environment;
    environment.Set("XDG_STATE_HOME", stateHome.Folder());
    const std::string parent = m_temporaryItems.Path("Tarvolin");
    const std::string prefix = parent + "/Tarvolin Installer Temporary Data - ";
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    // Runs in children: one killed once its folder holds files, one alive
    // until the test lets it end.
    auto run = [&](uint32_t number, bool killed) {
        const pid_t child = fork();
        if (child == 0) {
            close(hold[1]);
            ForgetInstallerTempFolder();
            s_numbers = {number};
            s_nextNumber = 0;
            SetInstallerTempFolderNumbers(&ScriptedNumber);
            const std::string folder = BackslashesToSlashes(GetInstallerTempFolder());
            fs::create_directories(folder + "English");
            Tarvolin::Test::WriteFile(folder + "English/EULA.html", "the licence");
            Tarvolin::Test::WriteFile(folder + "patch.html", "the notes");
            if (killed)
                raise(SIGKILL);
            char byte;
            (void)!read(hold[0], &byte, 1);
            _exit(0);
        }
        return child;
    };
    int status = 0;
    const pid_t killed = run(0x0000dead, true);
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status));
    const pid_t living = run(0x00000a1e, false);
    close(hold[0]);
    for (int i = 0; i < 1000 && !fs::exists(prefix + "00000a1e/patch.html"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(prefix + "00000a1e/patch.html"));
    // An older build's folder, and a lock file that names a folder of
    // someone's elsewhere.
    ASSERT_EQ(mkdir((prefix + "0000001d").c_str(), 0700), 0);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(prefix + "0000001d/EULA.html", "older"));
    TempFolder elsewhere("tarvolin-elsewhere-");
    fs::create_directories(elsewhere.Path("Tarvolin Installer Temporary Data - 0000111c"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(elsewhere.Path("Tarvolin Installer Temporary Data - 0000111c/mine.txt"), "mine"));
    chmod(elsewhere.Folder().c_str(), 0755);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(stateHome.Path("Tarvolin/temp-0000111c.lock"),
                                          elsewhere.Path("Tarvolin Installer Temporary Data - 0000111c") + "\n"));
    s_numbers = {0x0000005e};
    SetInstallerTempFolderNumbers(&ScriptedNumber);
    const std::string own = TempFolderPath();

    EXPECT_EQ(RemoveAbandonedTempFolders(), 1u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(parent))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Tarvolin Installer Temporary Data - 0000001d",
                                              "Tarvolin Installer Temporary Data - 0000005e",
                                              "Tarvolin Installer Temporary Data - 00000a1e"}));
    EXPECT_EQ(Tarvolin::Test::ReadFile(elsewhere.Path("Tarvolin Installer Temporary Data - 0000111c/mine.txt")), "mine");
    EXPECT_EQ(Tarvolin::Test::ReadFile(prefix + "00000a1e/patch.html"), "the notes");
    // Once the living run has ended without its shutdown, its folder goes
    // too; this run's own stays.
    close(hold[1]);
    ASSERT_EQ(waitpid(living, &status, 0), living);
    EXPECT_EQ(RemoveAbandonedTempFolders(), 1u);
    EXPECT_FALSE(fs::exists(prefix + "00000a1e"));
    EXPECT_TRUE(fs::exists(own));
    std::vector<std::string> locks;
    for (const auto& entry : fs::directory_iterator(stateHome.Path("Tarvolin")))
        locks.push_back(entry.path().filename().string());
    EXPECT_EQ(locks, std::vector<std::string>{"temp-0000005e.lock"});
    ForgetInstallerTempFolder();
}

// What a child run's hooks see, written to its parent as it happens.
int s_report = -1;
void Note(const std::string& line)
{
    const std::string text = line + "\n";
    (void)!write(s_report, text.data(), text.size());
}
int NoteUnlink(const char* path)
{
    Note(std::string("unlink ") + path);
    return 0;
}
int NoteSync(const char* path)
{
    Note(std::string("sync ") + path);
    return 0;
}

// A run that ends normally, its folder gone with the shutdown, leaves no
// lock file, and its removal reaches the disk: the state folder is synced
// after it (the lock file's name went to the disk with the first sync of
// that folder, a commit journal's), so that a power cut after the run
// ended brings nothing of it back.
TEST_F(DataFilesTest, TheLockFileOfARunThatEndedGoesDurably)
{
    TempFolder stateHome("tarvolin-state-");
    Tarvolin::Test::ScopedEnvironment environment;
    environment.Set("XDG_STATE_HOME", stateHome.Folder());
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        s_report = report[1];
        ForgetInstallerTempFolder();
        s_numbers = {0x00000e0d};
        s_nextNumber = 0;
        SetInstallerTempFolderNumbers(&ScriptedNumber);
        const std::string folder = BackslashesToSlashes(GetInstallerTempFolder());
        fs::remove_all(folder); // the shutdown's removal
        FaultShim::SetUnlinkHook(&NoteUnlink);
        FaultShim::SetSyncPathHook(&NoteSync);
        std::exit(0);
    }
    ASSERT_GT(child, 0);
    close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string lock = stateHome.Path("Tarvolin/temp-00000e0d.lock");
    EXPECT_FALSE(fs::exists(lock));
    const size_t removed = text.find("unlink " + lock + "\n");
    ASSERT_NE(removed, std::string::npos) << text;
    EXPECT_NE(text.find("sync " + stateHome.Path("Tarvolin") + "\n", removed), std::string::npos) << text;
}

int FailLockWrites(const char* path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    return name.rfind("temp-", 0) == 0 ? ENOSPC : 0;
}

// A lock file that cannot be written (the state folder full) is no lock: it
// goes again at once, and the run goes on with its folder as an older
// build's would (left alone by later starts).
TEST_F(DataFilesTest, ALockFileThatCannotBeWrittenIsNotLeftBehind)
{
    TempFolder stateHome("tarvolin-state-");
    Tarvolin::Test::ScopedEnvironment environment;
    environment.Set("XDG_STATE_HOME", stateHome.Folder());
    ForgetInstallerTempFolder();
    s_numbers = {0x0000f011};
    s_nextNumber = 0;
    SetInstallerTempFolderNumbers(&ScriptedNumber);
    FaultShim::SetWriteHook(&FailLockWrites);
    const std::string folder = BackslashesToSlashes(GetInstallerTempFolder());
    FaultShim::SetWriteHook(nullptr);
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_FALSE(fs::exists(stateHome.Path("Tarvolin/temp-0000f011.lock")));
    ForgetInstallerTempFolder();
}

TEST_F(DataFilesTest, NoTemporaryFolderMeansNoLookupInTheWorkingFolder)
{
    // The core finds no private folder it may use: both of its names are
    // taken by files.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_temporaryItems.Path("Tarvolin"), ""));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_temporaryItems.Path("Tarvolin-" + std::to_string(geteuid())), ""));
    InstallerSetApplicationFolder("");
    EXPECT_EQ(GetInstallerTempFolder(), "");

    TempFolder working;
    fs::create_directories(working.Path("English"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(working.Path("EULA.html"), "working folder"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(working.Path("English/EULA.html"), "working folder"));
    const fs::path previous = fs::current_path();
    fs::current_path(working.Folder());
    Result unpacked;
    const std::string found = GetInstallerFilePath("EULA.html", &unpacked);
    fs::current_path(previous);
    EXPECT_EQ(found, "");
    EXPECT_EQ(unpacked.GetSeverity(), Result::ERROR);
    EXPECT_EQ(GetInstallerDataArchivePath(nullptr, "Audio/Done.wav", 0), "Audio\\Done.ogg");
}

// --- files on disk ---------------------------------------------------------------------

TEST_F(DataFilesTest, TheFirstOfTheFourCandidatesWins)
{
    const std::string temporary = TempFolderPath();
    const std::string application = m_application.Folder();
    const struct {
        std::vector<std::string> files;
        std::string expected;
    } cases[] = {
        {{application + "/English/EULA.html", application + "/EULA.html", temporary + "/English/EULA.html",
          temporary + "/EULA.html"},
         application + "/English/EULA.html"},
        {{application + "/EULA.html", temporary + "/English/EULA.html", temporary + "/EULA.html"},
         application + "/EULA.html"},
        {{temporary + "/English/EULA.html", temporary + "/EULA.html"}, temporary + "/English/EULA.html"},
        {{temporary + "/EULA.html"}, temporary + "/EULA.html"},
        {{application + "/French/EULA.html"}, ""},
    };
    for (const auto& c : cases) {
        for (const std::string& file : c.files) {
            fs::create_directories(fs::path(file).parent_path());
            ASSERT_TRUE(Tarvolin::Test::WriteFile(file, file));
        }
        Result unpacked;
        EXPECT_EQ(GetInstallerFilePath("EULA.html", &unpacked), c.expected) << c.files.front();
        for (const std::string& file : c.files)
            fs::remove(file);
    }
    EXPECT_TRUE(m_data.shown.empty());
    // The temporary folder is handed out with back slashes; the answer is
    // in slash notation.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(temporary + "/Notes.html", ""));
    Result unpacked;
    EXPECT_EQ(GetInstallerFilePath("Notes.html", &unpacked), temporary + "/Notes.html");
}

TEST_F(DataFilesTest, ALetterCaseMismatchWarnsUntilTheUserSkipsTheWarnings)
{
    const std::string folder = m_application.Path("English");
    fs::create_directories(folder);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(folder + "/eula.html", "agreement"));
    // The name asked for leads to the file under another spelling.
    ASSERT_EQ(symlink("eula.html", (folder + "/EULA.html").c_str()), 0);
    const std::string warning =
        "Unable to load data|A problem with filename case has been detected. The data references a file "
        "named \"EULA.html\", but the actual filename is \"eula.html\".|OK|Skip Warnings";

    Result unpacked;
    m_data.answer = 1;
    EXPECT_EQ(GetInstallerFilePath("EULA.html", &unpacked), folder + "/EULA.html");
    EXPECT_EQ(m_data.shown, std::vector<std::string>{warning});
    m_data.answer = 2; // "Skip Warnings"
    GetInstallerFilePath("EULA.html", &unpacked);
    GetInstallerFilePath("EULA.html", &unpacked);
    EXPECT_EQ(m_data.shown, (std::vector<std::string>{warning, warning}));

    // The right spelling never warns.
    ResetFilenameCaseWarnings();
    EXPECT_EQ(GetInstallerFilePath("eula.html", &unpacked), folder + "/eula.html");
    EXPECT_EQ(m_data.shown.size(), 2u);
}

TEST_F(DataFilesTest, ANameLongerThanItsRealPathCountsAsAMismatch)
{
    fs::create_directories(m_application.Path("sub"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_application.Path("EULA.html"), "agreement"));
    std::string name;
    for (int i = 0; i < 12; ++i)
        name += "sub/../";
    name += "EULA.html";
    const std::string real = fs::canonical(m_application.Path("EULA.html")).string();
    ASSERT_GT(name.size(), real.size());

    CheckFilenameCase(name.c_str(), m_application.Path(name).c_str());
    ASSERT_EQ(m_data.shown.size(), 1u);
    EXPECT_NE(m_data.shown[0].find("the actual filename is \"" + SlashesToBackslashes(real) + "\""),
              std::string::npos)
        << m_data.shown[0];
    // A path that does not resolve is not checked.
    CheckFilenameCase("Missing.html", m_application.Path("Missing.html").c_str());
    EXPECT_EQ(m_data.shown.size(), 1u);
}

// --- archive names -----------------------------------------------------------------------

TEST_F(DataFilesTest, ArchiveNamesOfPathsBelowTheTemporaryFolder)
{
    const std::string temporary = GetInstallerTempFolder();
    std::string upper = BackslashesToSlashes(temporary);
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    InstallerDataIndex index;
    index.AddFolder("InstallCD\\Global\\Unpack\\English\\", {"EULA.html", "Audio\\Done.ogg"});
    index.AddFolder("InstallCD\\frFR\\Unpack\\", {"EULA.html"});

    const struct {
        std::string path;
        uint32_t lookup;
        const char* expected;
    } cases[] = {
        {temporary + "Audio/InstallFailed.wav", 0, "Audio\\InstallFailed.ogg"},
        {BackslashesToSlashes(temporary) + "Audio/InstallFailed.WAV", 0, "Audio\\InstallFailed.ogg"},
        {upper + "Notes.html", 0, "Notes.html"}, // found ignoring case, in the other notation
        {temporary + "Audio/Done.wav", 1, "InstallCD\\Global\\Unpack\\English\\Audio\\Done.ogg"},
        {temporary + "EULA.html", 1, "InstallCD\\frFR\\Unpack\\EULA.html"}, // the later folder wins
        {temporary + "Unknown.html", 1, "Unknown.html"},
        {"InstallCD/Global/Unpack/English/Audio/Done.ogg", 0, "Audio\\Done.ogg"},
        {"Pages\\Start.html", 1, "Pages\\Start.html"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetInstallerDataArchivePath(&index, c.path, c.lookup), c.expected) << c.path;
    std::string name = "Audio\\done.ogg";
    EXPECT_FALSE(index.Lookup(&name)); // letter case matters in the index
    EXPECT_EQ(name, "Audio\\done.ogg");
}

TEST_F(DataFilesTest, TheIndexTakesTheFirstListedFolderOfEachGroup)
{
    const struct {
        const char* productCode;
        const char* locCode;
        const char* language;
        std::vector<std::string> members;
        std::vector<std::string> folders;
        std::map<std::string, std::string> lookups;
    } cases[] = {
        {"P",
         "frFR",
         "French",
         {"InstallCD\\P\\Global\\Unpack\\French\\Notes.html", "InstallCD\\P\\Global\\Unpack\\French\\Both.html",
          "InstallCD\\P\\Global\\Unpack\\Global.html", "InstallCD\\P\\frFR\\Unpack\\French\\Both.html",
          "InstallCD\\P\\frFR\\Unpack\\Only.html"},
         {"InstallCD\\P\\Global\\Unpack\\French\\", "InstallCD\\P\\frFR\\Unpack\\French\\"},
         {{"Both.html", "InstallCD\\P\\frFR\\Unpack\\French\\Both.html"},
          {"Notes.html", "InstallCD\\P\\Global\\Unpack\\French\\Notes.html"},
          {"Only.html", "Only.html"},
          {"Global.html", "Global.html"}}},
        {nullptr,
         nullptr,
         "English",
         {"InstallCD\\Pages\\Notes.html", "InstallCD\\Unpack\\Audio\\Done.ogg"},
         {"InstallCD\\", "InstallCD\\Unpack\\"},
         {{"Pages\\Notes.html", "InstallCD\\Pages\\Notes.html"},
          {"Audio\\Done.ogg", "InstallCD\\Unpack\\Audio\\Done.ogg"}}},
    };
    for (const auto& c : cases) {
        ResetAll();
        if (c.productCode != nullptr)
            InstallerProductDefs.Set("ProductCode", c.productCode);
        if (c.locCode != nullptr)
            InstallerProductDefs.Set("LocCode", c.locCode);
        InstallerSetLanguage(c.language);
        UseArchive(c.members);
        const InstallerDataIndex* index = GetInstallerDataIndex();
        EXPECT_EQ(index->GetFolders(), c.folders);
        for (const auto& [name, expected] : c.lookups) {
            std::string looked = name;
            index->Lookup(&looked);
            EXPECT_EQ(looked, expected);
        }
        EXPECT_EQ(GetInstallerDataIndex(), index); // built once
    }

    // No archive to build from: an empty index.
    ResetAll();
    EXPECT_TRUE(GetInstallerDataIndex()->GetFolders().empty());
    EXPECT_EQ(GetInstallerDataIndex()->GetNameCount(), 0u);
}

// --- unpacking ---------------------------------------------------------------------------------

TEST_F(DataFilesTest, AFileIsUnpackedFromTheUserInterfaceData)
{
    UseArchive({"InstallCD\\Global\\Unpack\\English\\EULA.html", "InstallCD\\Global\\Unpack\\English\\Pages\\Notes.html"});
    const std::string temporary = TempFolderPath();
    Result unpacked;
    EXPECT_EQ(GetInstallerFilePath("EULA.html", &unpacked), temporary + "/EULA.html");
    EXPECT_TRUE(unpacked.IsSuccess()) << unpacked.GetMessage();
    EXPECT_EQ(Tarvolin::Test::ReadFile(temporary + "/EULA.html"), "member InstallCD\\Global\\Unpack\\English\\EULA.html");
    EXPECT_EQ(GetInstallerFilePath("Pages/Notes.html", &unpacked), temporary + "/Pages/Notes.html");
    // A file that is there already is not unpacked again.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(temporary + "/EULA.html", "changed"));
    EXPECT_EQ(InstallerUnpackUIFile("EULA.html"), Result());
    EXPECT_EQ(Tarvolin::Test::ReadFile(temporary + "/EULA.html"), "changed");
    // A name the archive does not hold fails, and nothing is left behind.
    EXPECT_EQ(InstallerUnpackUIFile("Missing.html").GetSeverity(), Result::ERROR);
    EXPECT_FALSE(fs::exists(temporary + "/Missing.html"));
}

TEST_F(DataFilesTest, FolderUnpackWithLocaleAndGlobalFolders)
{
    InstallerProductDefs.Set("ProductCode", "P");
    InstallerProductDefs.Set("LocCode", "frFR");
    UseArchive({"InstallCD\\P\\frFR\\Pictures\\a.png", "InstallCD\\P\\frFR\\Pictures\\Sub\\b.png",
                "InstallCD\\P\\Global\\Pictures\\c.png", "InstallCD\\Unpack\\Other.png"});
    EXPECT_EQ(InstallerUnpackUIFolder("Pictures", k_uiDataMain, 0), Result());
    const std::string temporary = TempFolderPath();
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(temporary))
        if (entry.is_regular_file())
            files.push_back(fs::relative(entry.path(), temporary).string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"Sub/b.png", "a.png", "c.png"}));
    EXPECT_EQ(Tarvolin::Test::ReadFile(temporary + "/Sub/b.png"), "member InstallCD\\P\\frFR\\Pictures\\Sub\\b.png");

    // A locale folder that fails skips the global one.
    UseArchive({"InstallCD\\P\\frFR\\Sounds\\..\\..\\e.ogg", "InstallCD\\P\\Global\\Sounds\\d.ogg"}, true);
    EXPECT_EQ(InstallerUnpackUIFolder("Sounds", k_uiDataMain, 0).GetSeverity(), Result::ERROR);
    EXPECT_FALSE(fs::exists(temporary + "/d.ogg"));
}

TEST_F(DataFilesTest, MemberNamesNeverLeaveTheTemporaryFolder)
{
    UseArchive({"InstallCD\\Bad\\..\\..\\escape.txt", "InstallCD\\Abs\\\\etc\\escape.txt"}, true);
    const std::string temporary = TempFolderPath();
    EXPECT_EQ(InstallerUnpack("InstallCD\\Bad\\", 1, k_uiDataMain, 0).GetSeverity(), Result::ERROR);
    EXPECT_EQ(InstallerUnpack("InstallCD\\Abs\\", 1, k_uiDataMain, 0).GetSeverity(), Result::ERROR);
    EXPECT_EQ(InstallerUnpack("InstallCD\\Bad\\..\\..\\escape.txt", 0, k_uiDataMain, 0).GetSeverity(),
              Result::ERROR);
    EXPECT_FALSE(fs::exists(m_temporaryItems.Path("escape.txt")));
    EXPECT_FALSE(fs::exists(m_temporaryItems.Path("Tarvolin/escape.txt")));
    EXPECT_TRUE(fs::is_empty(temporary));

    // A target outside the temporary folder is refused whatever the name.
    KVRArchive archive;
    ASSERT_TRUE(archive.Open(Symbols.Substitute("{InternalArchive}").c_str(), 0, 0).IsOK());
    const std::string outside = m_archives.Path("copy.txt");
    EXPECT_EQ(ExtractKVRFile(outside.c_str(), archive.GetHandle(), "InstallCD\\Abs\\\\etc\\escape.txt")
                  .GetSeverity(),
              Result::ERROR);
    EXPECT_FALSE(fs::exists(outside));
}

TEST_F(DataFilesTest, InstallerDataComesFromItsLocationOnceAndDiscsAreAskedFor)
{
    // The installer data lives in the tomes folder.
    TempFolder tomes("tarvolin-tomes-");
    InstallerSetTomesFolder(tomes.Folder());
    InstallerProductData.Set("MacOS_InstallerData", "Game Disc:GAME1:Data/Installer.KVR");
    fs::create_directories(tomes.Path("Data"));
    const std::string archive = UseArchive({"InstallCD\\Data\\Script.xml"});
    fs::copy_file(archive, tomes.Path("Data/Installer.KVR"));
    Symbols.Clear();

    EXPECT_EQ(InstallerUnpack("InstallCD\\Data\\", 1, k_uiDataInstaller, 0), Result());
    const std::string temporary = TempFolderPath();
    EXPECT_EQ(Tarvolin::Test::ReadFile(temporary + "/Script.xml"), "member InstallCD\\Data\\Script.xml");
    // Once per run: neither the archive nor the file is looked at again.
    fs::remove(tomes.Path("Data/Installer.KVR"));
    fs::remove(temporary + "/Script.xml");
    EXPECT_EQ(InstallerUnpack("InstallCD\\Data\\", 1, k_uiDataInstaller, 0), Result());
    EXPECT_FALSE(fs::exists(temporary + "/Script.xml"));
    EXPECT_TRUE(m_data.discRequests.empty());

    // Not in the tomes folder: the disc is asked for, and a refusal cancels.
    KVRArchive opened;
    EXPECT_EQ(InstallerOpenUIDataArchive(&opened, k_uiDataInstaller, 0), Result(Result::CANCEL));
    EXPECT_EQ(m_data.discRequests, std::vector<std::string>{"Game Disc:GAME1:Data/Installer.KVR"});
    TempFolder disc("tarvolin-disc-");
    fs::create_directories(disc.Path("Data"));
    fs::copy_file(archive, disc.Path("Data/Installer.KVR"));
    m_data.disc = disc.Folder();
    EXPECT_EQ(InstallerOpenUIDataArchive(&opened, k_uiDataInstaller, 0), Result());
    EXPECT_TRUE(opened.IsOpen());

    // Preload and main data fall back to the installer data's location.
    KVRArchive preload;
    EXPECT_EQ(InstallerOpenUIDataArchive(&preload, k_uiDataPreload, 0), Result());
    // A relative internal archive is never opened below the library's base.
    InstallerProductData.Clear();
    Symbols.Set("InternalArchive", "Data/Installer.KVR");
    KVRArchive relative;
    EXPECT_EQ(InstallerOpenUIDataArchive(&relative, k_uiDataMain, 0).GetSeverity(), Result::ERROR);
    EXPECT_FALSE(relative.IsOpen());
}

// --- the archive of each kind ---------------------------------------------------------

// One archive per location in the tomes folder, each holding "Which.txt"
// with its own name; the internal archive holds "internal".
class KindsTest : public DataFilesTest {
protected:
    void SetUp() override
    {
        DataFilesTest::SetUp();
        InstallerSetTomesFolder(m_tomes.Folder());
        for (const char* name : {"Preload.KVR", "Main.KVR", "Installer.KVR"})
            ASSERT_TRUE(XMLTest::WriteArchive(m_tomes.Path(name), {{"Which.txt", name}}, false));
        ASSERT_TRUE(XMLTest::WriteArchive(m_archives.Path("Internal.KVR"), {{"Which.txt", "internal"}}, false));
    }
    void TearDown() override
    {
        InstallerSetMountTablePath("");
        InstallerSetTomesFolder("");
        DataFilesTest::TearDown();
    }

    void UseInternal() { Symbols.Set("InternalArchive", m_archives.Path("Internal.KVR").c_str()); }

    // "Which.txt" of the archive the kind opens, or the failure.
    std::string Which(uint32_t kind)
    {
        KVRArchive archive;
        const Result opened = InstallerOpenUIDataArchive(&archive, kind, 0);
        if (!opened.IsOK())
            return "failed " + std::to_string(opened.GetSeverity());
        Tarvolin::ByteBuffer data;
        if (!KVRFile::LoadFromArchive("Which.txt", archive.GetHandle(), &data).IsOK())
            return "unreadable";
        return std::string(reinterpret_cast<const char*>(data.data), data.size);
    }

    TempFolder m_tomes{"tarvolin-tomes-"};
};

TEST_F(KindsTest, EachKindFallsBackToTheInstallerDataThenTheInternalArchive)
{
    const struct {
        std::map<std::string, std::string> data;
        const char* preload;
        const char* main;
        const char* installer;
    } cases[] = {
        {{}, "internal", "internal", "internal"},
        {{{"MacOS_InstallerData", "Game:GAME1:Installer.KVR"}}, "Installer.KVR", "Installer.KVR", "Installer.KVR"},
        {{{"MacOS_PreloadUIData", "Game:GAME1:Preload.KVR"},
          {"MacOS_MainUIData", "Game:GAME1:Main.KVR"},
          {"MacOS_InstallerData", "Game:GAME1:Installer.KVR"}},
         "Preload.KVR", "Main.KVR", "Installer.KVR"},
        // An empty value counts as missing.
        {{{"MacOS_PreloadUIData", ""}, {"MacOS_MainUIData", "Game:GAME1:Main.KVR"}},
         "internal", "Main.KVR", "internal"},
        // The value is read through the product data's own symbols.
        {{{"MacOS_PreloadUIData", "{DiscName}:{Volume}:{PreloadName}"},
          {"DiscName", "Game"}, {"Volume", "GAME1"}, {"PreloadName", "Preload.KVR"}},
         "Preload.KVR", "internal", "internal"},
    };
    for (const auto& c : cases) {
        InstallerProductData.Clear();
        for (const auto& [key, value] : c.data)
            InstallerProductData.Set(key.c_str(), value.c_str());
        UseInternal();
        EXPECT_EQ(Which(k_uiDataPreload), c.preload);
        EXPECT_EQ(Which(k_uiDataMain), c.main);
        EXPECT_EQ(Which(k_uiDataInstaller), c.installer);
        EXPECT_EQ(Which(7), c.installer); // any other kind is the installer data
    }
    EXPECT_TRUE(m_data.discRequests.empty());

    // No location and no internal archive: nothing is opened.
    InstallerProductData.Clear();
    Symbols.Clear();
    EXPECT_EQ(Which(k_uiDataMain), "failed 3");
}

TEST_F(KindsTest, AnArchiveOnADiscIsTakenFromTheMountedDiscOfItsVolumeName)
{
    // Two optical volumes (the mount points carry the volume names) and a
    // hard disk of the same name; only "GAME1" is the archive's disc.
    TempFolder media("tarvolin-media-");
    const std::string game = media.Path("GAME1"), other = media.Path("EXTRAS"), hard = media.Path("hd/GAME1");
    for (const std::string& folder : {game + "/Data", other + "/Data", hard + "/Data"})
        fs::create_directories(folder);
    ASSERT_TRUE(XMLTest::WriteArchive(game + "/Data/UI.KVR", {{"Which.txt", "disc GAME1"}}, false));
    ASSERT_TRUE(XMLTest::WriteArchive(other + "/Data/UI.KVR", {{"Which.txt", "disc EXTRAS"}}, false));
    ASSERT_TRUE(XMLTest::WriteArchive(hard + "/Data/UI.KVR", {{"Which.txt", "hard disk"}}, false));
    const std::string table = media.Path("mountinfo");
    auto line = [](int id, const std::string& point, const char* type, const char* source) {
        return std::to_string(id) + " 1 11:0 / " + point + " ro shared:1 - " + type + " " + source + " ro\n";
    };
    ASSERT_TRUE(Tarvolin::Test::WriteFile(table, line(1, "/", "ext4", "/dev/sda1") +
                                                     line(2, hard, "ext4", "/dev/sda2") +
                                                     line(3, other, "udf", "/dev/sr1") +
                                                     line(4, game, "iso9660", "/dev/sr0")));
    InstallerSetMountTablePath(table);
    InstallerProductData.Set("MacOS_MainUIData", "Game Disc:GAME1:Data/UI.KVR");

    // Not in the tomes folder: the disc is found without asking.
    EXPECT_EQ(Which(k_uiDataMain), "disc GAME1");
    EXPECT_TRUE(m_data.discRequests.empty());

    // In the tomes folder it is taken from there...
    fs::create_directories(m_tomes.Path("Data"));
    ASSERT_TRUE(XMLTest::WriteArchive(m_tomes.Path("Data/UI.KVR"), {{"Which.txt", "tomes"}}, false));
    EXPECT_EQ(Which(k_uiDataMain), "tomes");
    // ... unless the tomes folder is itself on a disc (the one in the drive
    // may not be the archive's).
    ASSERT_TRUE(Tarvolin::Test::WriteFile(table, Tarvolin::Test::ReadFile(table) +
                                                     line(5, m_tomes.Folder(), "iso9660", "/dev/sr2")));
    EXPECT_EQ(Which(k_uiDataMain), "disc GAME1");

    // The disc of that name is not mounted: the user is asked, with the
    // disc's title, and the disc named is used.
    InstallerProductData.Set("MacOS_MainUIData", "Other Disc:GAME2:Data/UI.KVR");
    m_data.disc = SlashesToBackslashes(other) + "\\";
    EXPECT_EQ(Which(k_uiDataMain), "disc EXTRAS");
    EXPECT_EQ(m_data.discRequests, std::vector<std::string>{"Other Disc:GAME2:Data/UI.KVR"});
    // A mounted disc of the name without the archive is not the one either.
    InstallerProductData.Set("MacOS_MainUIData", "Game Disc:GAME1:Data/Missing.KVR");
    m_data.disc.clear();
    EXPECT_EQ(Which(k_uiDataMain), "failed 4");
    EXPECT_EQ(m_data.discRequests.size(), 2u);
    EXPECT_EQ(m_data.discRequests.back(), "Game Disc:GAME1:Data/Missing.KVR");
}

// --- sounds ---------------------------------------------------------------------------------

class SoundTest : public DataFilesTest {
protected:
    void SetUp() override
    {
        DataFilesTest::SetUp();
        for (const char* tool : {"sox", "soxi", "oggenc"})
            if (!Tarvolin::Test::HaveProgram(tool))
                GTEST_SKIP() << tool << " is not installed";
    }

    // An oggenc stream of a short tone at the rate with the channels.
    std::string OggTone(int rate, int channels)
    {
        const std::string wav = m_archives.Path("tone" + std::to_string(++m_tones) + ".wav");
        const std::string ogg = wav.substr(0, wav.size() - 3) + "ogg";
        EXPECT_EQ(Tarvolin::Test::RunProgram({Tarvolin::Test::FindProgram("sox"), "-n", "-b", "16", "-r",
                                              std::to_string(rate), "-c", std::to_string(channels), wav,
                                              "synth", "0.3", "sine", "440"})
                      .exitCode,
                  0);
        EXPECT_EQ(Tarvolin::Test::RunProgram({Tarvolin::Test::FindProgram("oggenc"), "-Q", "-o", ogg, wav}).exitCode,
                  0);
        return Tarvolin::Test::ReadFile(ogg);
    }

    // soxi's answer for one of its switches ("-t", "-r", "-c"), trimmed.
    static std::string Soxi(const std::string& option, const std::string& path)
    {
        const Tarvolin::Test::ProgramResult run =
            Tarvolin::Test::RunProgram({Tarvolin::Test::FindProgram("soxi"), option, path});
        if (run.exitCode != 0)
            return "soxi failed";
        std::string answer = run.output;
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' '))
            answer.pop_back();
        return answer;
    }

    int m_tones = 0;
};

TEST_F(SoundTest, AWaveAskedForIsDecodedFromTheOggMember)
{
    const std::string mono = OggTone(22050, 1), stereo = OggTone(44100, 2);
    ASSERT_FALSE(mono.empty());
    const std::string path = m_archives.Path("Sounds.KVR");
    ASSERT_TRUE(XMLTest::WriteArchive(path,
                                      {{"InstallCD\\Global\\Unpack\\English\\Audio\\Done.ogg", mono},
                                       {"InstallCD\\Global\\Unpack\\English\\Audio\\Broken.ogg", "not a sound"},
                                       {"InstallCD\\Sounds\\Loop.OGG", stereo},
                                       {"InstallCD\\Sounds\\Notes.txt", "notes"}},
                                      false));
    Symbols.Set("InternalArchive", path.c_str());
    const std::string temporary = TempFolderPath();

    // A single file: "Audio/Done.wav" takes "Audio\Done.ogg" and is written
    // as a WAVE under the name asked for.
    EXPECT_EQ(InstallerUnpackUIFile("Audio/Done.wav"), Result());
    const std::string done = temporary + "/Audio/Done.wav";
    EXPECT_EQ(Soxi("-t", done), "wav");
    EXPECT_EQ(Soxi("-r", done), "22050");
    EXPECT_EQ(Soxi("-c", done), "1");
    EXPECT_FALSE(fs::exists(temporary + "/Audio/Done.ogg"));
    // The file the data lookup hands out is that WAVE.
    Result unpacked;
    EXPECT_EQ(GetInstallerFilePath("Audio/Done.wav", &unpacked), done);

    // A folder: sounds become WAVE files, other files stay as they are.
    EXPECT_EQ(InstallerUnpackUIFolder("Sounds", k_uiDataMain, 0), Result());
    EXPECT_EQ(Soxi("-t", temporary + "/Loop.wav"), "wav");
    EXPECT_EQ(Soxi("-c", temporary + "/Loop.wav"), "2");
    EXPECT_EQ(Soxi("-r", temporary + "/Loop.wav"), "44100");
    EXPECT_FALSE(fs::exists(temporary + "/Loop.OGG"));
    EXPECT_EQ(Tarvolin::Test::ReadFile(temporary + "/Notes.txt"), "notes");

    // A member that does not decode fails and leaves no WAVE behind.
    const Result broken = InstallerUnpackUIFile("Audio/Broken.wav");
    EXPECT_EQ(broken.GetSeverity(), Result::ERROR);
    EXPECT_NE(broken.GetMessage().find("(InstallerDecompressOgg)"), std::string::npos) << broken.GetMessage();
    EXPECT_FALSE(fs::exists(temporary + "/Audio/Broken.wav"));
    EXPECT_FALSE(fs::exists(temporary + "/Audio/Broken.ogg"));
}

// --- installer data from several threads --------------------------------------------------

TEST_F(DataFilesTest, InstallerDataIsUnpackedOnceWhateverTheThreads)
{
    std::vector<std::string> members;
    for (int folder = 0; folder < 4; ++folder)
        for (int file = 0; file < 8; ++file)
            members.push_back("InstallCD\\F" + std::to_string(folder) + "\\" + std::to_string(folder) + "-" +
                              std::to_string(file) + ".txt");
    UseArchive(members);
    const std::string temporary = TempFolderPath();

    // Two threads for each folder.
    std::vector<std::thread> threads;
    std::vector<Result> results(8);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] {
            const std::string folder = "InstallCD\\F" + std::to_string(i % 4) + "\\";
            results[i] = InstallerUnpack(folder.c_str(), 1, k_uiDataInstaller, 0);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const Result& result : results)
        EXPECT_TRUE(result.IsSuccess()) << result.GetMessage();
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(temporary)) {
        ++files;
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(Tarvolin::Test::ReadFile(entry.path().string()),
                  "member InstallCD\\F" + name.substr(0, 1) + "\\" + name);
    }
    EXPECT_EQ(files, members.size());

    // Every folder counts as unpacked: emptied, nothing comes back.
    for (const auto& entry : fs::directory_iterator(temporary))
        fs::remove(entry.path());
    for (int folder = 0; folder < 4; ++folder)
        EXPECT_EQ(InstallerUnpack(("InstallCD\\F" + std::to_string(folder) + "\\").c_str(), 1, k_uiDataInstaller, 0),
                  Result());
    EXPECT_TRUE(fs::is_empty(temporary));
}

} // namespace

// File utilities: path arithmetic, the free-space check, the game-folder
// probes, the tree walks over fixture trees that hold links to an outside
// folder, and install paths read from the registry emulation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;
using Tarvolin::Test::TempFolder;

namespace {

// Makes the files (with their own path as content) and folders (names
// ending in '/') below root.
void MakeTree(const std::string& root, const std::vector<std::string>& entries)
{
    for (const std::string& entry : entries) {
        const std::string path = root + "/" + entry;
        // The trailing '/' is the only mark of a folder. The `continue` keeps the entry from being
        // written as a file too, so "one/two/three/" gives three nested folders and no file.
        if (!entry.empty() && entry.back() == '/') {
            fs::create_directories(path);
            continue;
        }
        // The folders above a file are made here, so "one/two/c.txt" needs no separate entries for
        // "one/" and "one/two/".
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(Tarvolin::Test::WriteFile(path, entry)) << path;
    }
}

// Everything below root: "name/" for a folder, "name -> target" for a
// link, "name = content" for a file; links are not followed.
std::map<std::string, std::string> Snapshot(const std::string& root)
{
    std::map<std::string, std::string> entries;
    // With the error code, neither opening nor advancing the iterator throws. A missing root gives
    // an empty map, and an error halfway ends the loop with the entries found so far.
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end;
         !error && it != end; it.increment(error)) {
        const std::string relative = it->path().lexically_relative(root).string();
        // symlink_status looks at the link itself. The link test has to come first and use this
        // status: a status that follows links would report a link to a folder as a folder and hide
        // where it points.
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status))
            entries[relative] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            entries[relative] = "/";
        else
            entries[relative] = "= " + Tarvolin::Test::ReadFile(it->path().string());
    }
    return entries;
}

// A folder outside the trees under test that holds "x.temp" and a
// subfolder; the walks must leave it exactly as it is.
class OutsideFolder {
public:
    OutsideFolder()
    {
        // The tree has to be complete before the snapshot is taken, since m_before is what
        // ExpectUnchanged compares with later.
        MakeTree(m_folder.Folder(), {"x.temp", "inner/x.temp", "keep.txt"});
        m_before = Snapshot(m_folder.Folder());
    }
    const std::string& Folder() const { return m_folder.Folder(); }
    // Comparing the whole maps catches an entry that was added, removed or rewritten, or a link
    // that points elsewhere. Times and permissions are not part of a snapshot.
    void ExpectUnchanged() const { EXPECT_EQ(Snapshot(m_folder.Folder()), m_before); }

private:
    TempFolder m_folder{"tarvolin-outside-"};
    std::map<std::string, std::string> m_before;
};

// The arguments are in the order of symlink(): what the link points to, then where it lies. The
// target is stored as given; the tests pass absolute ones, so a link still points to the same
// place after it has been moved.
void Link(const std::string& target, const std::string& link)
{
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// Turns the full paths of a scan into sorted ones below root that a table can hold. For root "/t"
// the prefix is "\t\", and "\t\one\b.txt" becomes "one\b.txt".
std::vector<std::string> Relative(const std::vector<std::string>& paths, const std::string& root)
{
    std::vector<std::string> relative;
    const std::string prefix = SlashesToBackslashes(root) + "\\";
    for (const std::string& path : paths) {
        // A path outside root is reported here. It has to be EXPECT, because the ASSERT macros
        // work only in functions that return void.
        EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
        relative.push_back(path.substr(prefix.size()));
    }
    // A folder's entries come in no fixed order, so the lists are sorted before they are compared.
    // The expected lists must therefore be written in byte order.
    std::sort(relative.begin(), relative.end());
    return relative;
}

// --- path arithmetic --------------------------------------------------------------------

TEST(FileUtilitiesPaths, ReplaceExtensionMatchesTheWholeExtensionIgnoringCase)
{
    // Extensions are passed without their dot. "InstallFailed.WAV" matches "wav" and gets "ogg" as
    // spelled in the call, while ".wave" only begins with "wav" and stays. The separators keep
    // whichever notation they had.
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"Audio\\InstallFailed.WAV", "Audio\\InstallFailed.ogg"},
        {"Audio/InstallFailed.wav", "Audio/InstallFailed.ogg"},
        {"Audio\\InstallFailed.wave", "Audio\\InstallFailed.wave"},
        {"Audio\\InstallFailed.wav.txt", "Audio\\InstallFailed.wav.txt"},
        {"Audio.wav\\Readme", "Audio.wav\\Readme"}, // the extension of the last component only
        {"InstallFailed", "InstallFailed"},
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        ReplaceExtension(&path, "wav", "ogg");
        EXPECT_EQ(path, c.expected) << c.path;
    }
    // A path already in back-slash notation comes through FixUpPath as it was, its trailing
    // separator included.
    std::string unchanged = "C:\\Game\\";
    FixUpPath(&unchanged);
    EXPECT_EQ(unchanged, "C:\\Game\\");
}

TEST(FileUtilitiesPaths, ParentFolderAndSystemFolder)
{
    // The parent is everything up to and including the last separator, in back-slash notation. A
    // bare name has none and gives an empty string; a path that ends in a separator counts as a
    // folder and is returned whole.
    EXPECT_EQ(GetParentFolderPath("EULA.html"), "");
    EXPECT_EQ(GetParentFolderPath("/opt/game/EULA.html"), "\\opt\\game\\");
    EXPECT_EQ(GetParentFolderPath("C:\\Game\\"), "C:\\Game\\");

    const struct {
        const char* path;
        bool under;
    } cases[] = {
        {"\\usr\\lib\\x", true},
        {"/usr/lib/x", true}, // either notation is read alike
        {"\\USR\\", true},
        {"\\usr", false},
        {"\\usrlocal\\x", false},
        {"/opt/usr/x", false},
        {"/System/Library/x", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsUnderSystemFolder(c.path), c.under) << c.path;
}

TEST(FileUtilitiesPaths, FindExistingParentFolderTakesTheLongestExistingPrefix)
{
    TempFolder folder;
    MakeTree(folder.Folder(), {"a/b/", "file"});
    const std::string root = folder.Folder();
    // The result is cut from the path as written, so it keeps the caller's separators. A path that
    // exists whole comes back without an added separator; a shortened one keeps the separator
    // after the last existing folder, so "/a\x\y" ends as "/a\". A relative path gives an empty
    // string.
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {root + "/a/b", root + "/a/b"},
        {root + "/a/b/c/d/e.txt", root + "/a/b/"},
        {root + "/a\\x\\y", root + "/a\\"},
        {root + "/file/x", root + "/"}, // a file is no folder
        {"/no-such-top-folder-tarvolin/x/y", "/"},
        {"relative/path", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindExistingParentFolder(c.path), c.expected) << c.path;
}

TEST(FileUtilitiesPaths, SplitRegistryPathAtTheLastSeparator)
{
    // A separator splits the text only with something on both sides of it. In "\InstallPath" the
    // key would be empty and in "Software\" the value would be, so the whole text stays the key.
    // Either notation separates, and the key keeps its own separators.
    const struct {
        const char* text;
        const char* key;
        const char* value;
    } cases[] = {
        {"InstallPath", "InstallPath", ""},
        {"\\InstallPath", "\\InstallPath", ""},
        {"Software\\", "Software\\", ""},
        {"Software\\Tarvolin\\InstallPath", "Software\\Tarvolin", "InstallPath"},
        {"Software/Tarvolin\\Game/InstallPath", "Software/Tarvolin\\Game", "InstallPath"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // Both outputs start with a text that no case expects, so an empty result shows that the
        // function cleared the string and did not just leave it alone.
        std::string key = "x";
        std::string value = "x";
        SplitRegistryPath(c.text, &key, &value);
        EXPECT_EQ(key, c.key) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

// --- free space ---------------------------------------------------------------------------

class FreeSpaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The texts go in as name, free space, need. This sentence uses them in another order, so
        // it relies on the numbered forms: %2$s is the free space although it comes first.
        InstallerLocalization.Set("CertainDiskHas%sButNeeds%sToInstall%s",
                                  "The disk has %2$s but needs %3$s to install %1$s.");
        InstallerLocalization.Set("%.1fMB", "%.1f MB");
        InstallerLocalization.Set("%.1fGB", "%.1f GB");
    }
    // The texts are shared with other tests in this process, so the ones set above must not
    // outlast the test.
    void TearDown() override { InstallerLocalization.RevertToPermanent(); }
};

TEST_F(FreeSpaceTest, ComparesTheNearestExistingFolderWithTheNeed)
{
    TempFolder folder;
    // None of the three folders exists, so the check has to climb to the temp folder to find a
    // disk to ask about.
    const std::string path = folder.Folder() + "\\not\\made\\yet\\";
    EXPECT_EQ(CheckFreeSpace(path, "Game", "{CertainDiskHas%sButNeeds%sToInstall%s}", 0), Result());
    EXPECT_EQ(CheckFreeSpace(path, "Game", "{CertainDiskHas%sButNeeds%sToInstall%s}", 1024),
              Result());

    // This is 2^63 - 1 bytes, far more than a disk has free, so the check fails on whatever
    // machine runs the test.
    const uint64_t huge = 0x7FFFFFFFFFFFFFFFull;
    // Other programs may change the free space meanwhile: the figure shown is
    // the one measured just before or just after.
    const std::string before = FormatByteSize(Tarvolin::File::GetFreeSpace(folder.Folder().c_str()), false);
    const Result full = CheckFreeSpace(path, "Game", "{CertainDiskHas%sButNeeds%sToInstall%s}", huge);
    const std::string after = FormatByteSize(Tarvolin::File::GetFreeSpace(folder.Folder().c_str()), false);
    EXPECT_EQ(full.GetSeverity(), Result::ERROR);
    // The need goes through the same formatter with the same flag as in the check, so the test
    // does not depend on how such a large size is rounded or which unit it gets.
    const std::string tail = " but needs " + FormatByteSize(huge, false) + " to install Game.";
    EXPECT_TRUE(full.GetMessage() == "The disk has " + before + tail ||
                full.GetMessage() == "The disk has " + after + tail)
        << full.GetMessage();
}

TEST_F(FreeSpaceTest, AFailedQueryCountsAsNothingFree)
{
    // A relative path has no existing folder to ask about: 0 bytes, shown as
    // a size and not as dashes.
    const Result result = CheckFreeSpace("relative\\x", "Game", "{CertainDiskHas%sButNeeds%sToInstall%s}", 1);
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    // The need of 1 byte also shows as 0.0 MB, since it is rounded to one decimal. The check
    // itself compares bytes, so it fails although both figures look equal.
    EXPECT_EQ(result.GetMessage(), "The disk has 0.0 MB but needs 0.0 MB to install Game.");
    // With nothing free and nothing needed the check passes: free space equal to the need is
    // enough.
    EXPECT_EQ(CheckFreeSpace("relative\\x", "Game", "{CertainDiskHas%sButNeeds%sToInstall%s}", 0), Result());
    // A format that takes fewer of the texts uses the first ones; one that
    // asks for anything but texts is shown unformatted.
    EXPECT_EQ(CheckFreeSpace("relative\\x", "Game", "{DiskIsTooFull%d}", 1).GetMessage(), "<DiskIsTooFull%d>");
    // No sentence is set for this key, so the key itself is shown in angle brackets. Its single %s
    // takes the first text, the name "Game".
    EXPECT_EQ(CheckFreeSpace("relative\\x", "Game", "{DiskIsTooFullFor%s}", 1).GetMessage(), "<DiskIsTooFullForGame>");
    // Four places but only three texts: nothing is filled in, and the key is shown with its %s
    // marks.
    EXPECT_EQ(CheckFreeSpace("relative\\x", "Game", "{DiskIsTooFull%s%s%s%s}", 1).GetMessage(), "<DiskIsTooFull%s%s%s%s>");
}

// --- game-folder probes -----------------------------------------------------------------------

TEST(FileUtilitiesProbes, ExpansionLocaleArchive)
{
    TempFolder folder;
    // The probe gets the game folder with its trailing separator. The same folder is then filled
    // step by step, so each check differs from the one before by a single addition or by the
    // locale asked for.
    const std::string game = folder.Folder() + "/";
    EXPECT_FALSE(IsExpansionLocaleArchiveMissing(game, "ruRU"));
    MakeTree(folder.Folder(), {"Data/ruRU/"});
    EXPECT_FALSE(IsExpansionLocaleArchiveMissing(game, "ruRU")); // no expansion installed
    MakeTree(folder.Folder(), {"Data/rift.KVR"});
    // Both conditions now hold: the expansion's archive is there, and so is the locale's folder,
    // which lacks its own archive. Taking either away gives false, as the checks around this one
    // show.
    EXPECT_TRUE(IsExpansionLocaleArchiveMissing(game, "ruRU"));
    EXPECT_FALSE(IsExpansionLocaleArchiveMissing(game, "esMX")); // no such locale folder
    MakeTree(folder.Folder(), {"Data/ruRU/rift-lexicon-ruRU.KVR"});
    EXPECT_FALSE(IsExpansionLocaleArchiveMissing(game, "ruRU"));
}

TEST(FileUtilitiesProbes, SharedArchiveCountIsDecidedOnceForAllThreads)
{
    // The first calls after a reset decide, whatever ran before in this
    // process.
    ForgetSharedArchiveCount();
    TempFolder folder;
    MakeTree(folder.Folder(), {"Game/Data/shared.KVR", "Game/Data/shared-2.KVR", "Game/Launcher/"});
    // Half the threads ask from the game folder, half from a folder beside
    // the data ("..\\Data").
    const std::string game = folder.Folder() + "/Game/";
    const std::string launcher = folder.Folder() + "/Game/Launcher/";
    // The threads wait on this flag until the last one has been made. Without it the first could
    // finish before the others exist, and their first calls would not overlap.
    std::atomic<bool> go{false};
    // Each thread writes only its own element and the vector keeps its size, so no lock is needed.
    // The starting 0 differs from the expected count.
    std::vector<uint32_t> answers(8, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below. Even indexes ask
        // from the game folder, odd ones from the launcher's.
        threads.emplace_back([&, i]() {
            while (!go.load())
                std::this_thread::yield();
            answers[i] = GetSharedArchiveCount(i % 2 == 0 ? game : launcher);
        });
    }
    go.store(true);
    // The answers may be read only after the join, which makes the threads' writes visible here.
    for (std::thread& thread : threads)
        thread.join();
    for (uint32_t answer : answers)
        EXPECT_EQ(answer, 3u);
    TempFolder empty;
    // This folder holds no archives at all, yet the count is the same: once decided, the answer no
    // longer depends on the folder passed.
    EXPECT_EQ(GetSharedArchiveCount(empty.Folder() + "/"), 3u);
}

// --- tree walks -------------------------------------------------------------------------------------

TEST(FileUtilitiesTrees, ScanListsToItsDepthAndNeverEntersLinks)
{
    OutsideFolder outside;
    TempFolder folder;
    const std::string root = folder.Folder();
    MakeTree(root, {"a.txt", "one/b.txt", "one/two/c.txt", "one/two/three/"});
    // One link leads to a folder and one to a file. The scan should list both among the files, and
    // nothing from the outside folder may appear under "one\outside".
    Link(outside.Folder(), root + "/one/outside");
    Link(outside.Folder() + "/x.temp", root + "/linked.temp");

    // A depth of n lists n levels, and the answer is true only if no listed folder was left
    // unread. At depth 3 "one\two\three" is listed but not opened, so the answer is false although
    // it is empty; depth 4 opens it and changes only the answer.
    const struct {
        int32_t depth;
        bool answer;
        std::vector<std::string> files;
        std::vector<std::string> folders;
    } cases[] = {
        {0, false, {}, {}},
        {1, false, {"a.txt", "linked.temp"}, {"one"}},
        {2, false, {"a.txt", "linked.temp", "one\\b.txt", "one\\outside"}, {"one", "one\\two"}},
        {3, false,
         {"a.txt", "linked.temp", "one\\b.txt", "one\\outside", "one\\two\\c.txt"},
         {"one", "one\\two", "one\\two\\three"}},
        {4, true,
         {"a.txt", "linked.temp", "one\\b.txt", "one\\outside", "one\\two\\c.txt"},
         {"one", "one\\two", "one\\two\\three"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> files;
        std::vector<std::string> folders;
        EXPECT_EQ(ScanFolderTree(root, &files, &folders, c.depth), c.answer) << c.depth;
        EXPECT_EQ(Relative(files, root), c.files) << c.depth;
        EXPECT_EQ(Relative(folders, root), c.folders) << c.depth;
        // A folder comes before the folders inside it.
        for (size_t i = 0; i < folders.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                EXPECT_NE(folders[j].rfind(folders[i] + "\\", 0), 0u) << folders[j];
    }

    // A folder without subfolders succeeds at depth 1; a missing one fails.
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // Only the answers matter in these two calls, so they share their lists.
    EXPECT_TRUE(ScanFolderTree(root + "/one/two/three", &files, &folders, 1));
    EXPECT_FALSE(ScanFolderTree(root + "/missing", &files, &folders, 3));
    outside.ExpectUnchanged();
}

TEST(FileUtilitiesTrees, DeleteTakesTheExactExtensionAndLeavesLinkTargetsAlone)
{
    OutsideFolder outside;
    TempFolder folder;
    const std::string root = folder.Folder();
    // The names sit just beside the match: another case, a longer extension and a different one.
    // The folders cover one empty from the start, a chain that becomes empty once its file goes,
    // and one that keeps other content.
    MakeTree(root, {"a.temp", "a.TEMP", "a.temporary", "b.Trash", "empty/", "deep/er/x.temp",
                    "keep/x.temp", "keep/y.txt", "keep/empty/"});
    Link(outside.Folder(), root + "/keep/outside");
    Link(outside.Folder() + "/x.temp", root + "/keep/linked.temp");

    // After the matching files, the folders left empty go too, from the inside out: "deep/er"
    // loses its file and is removed, then "deep". "keep" stays for y.txt and its link. The link
    // linked.temp is removed by its own name, its target is not.
    EXPECT_EQ(DeleteFilesWithExtension(root, "temp", 6), Result());
    EXPECT_EQ(Snapshot(root), (std::map<std::string, std::string>{
                                  {"a.TEMP", "= a.TEMP"},
                                  {"a.temporary", "= a.temporary"},
                                  {"b.Trash", "= b.Trash"},
                                  {"keep", "/"},
                                  {"keep/outside", "-> " + outside.Folder()},
                                  {"keep/y.txt", "= keep/y.txt"},
                              }));
    EXPECT_EQ(DeleteFilesWithExtension(root, "Trash", 6), Result());
    EXPECT_FALSE(fs::exists(root + "/b.Trash"));
    EXPECT_TRUE(fs::is_directory(root)); // the folder itself stays, even emptied
    outside.ExpectUnchanged();
}

TEST(FileUtilitiesTrees, DeleteUsesWhatAShallowScanListed)
{
    TempFolder folder;
    const std::string root = folder.Folder();
    MakeTree(root, {"x.temp", "one/x.temp", "one/two/x.temp"});
    // Depth 2 lists the files of the folder and of "one", and "one\two"
    // without its files (the scan fails there): what was listed goes.
    EXPECT_EQ(DeleteFilesWithExtension(root, "temp", 2), Result());
    // "one/two" still holds its file and so cannot be removed, which keeps "one" as well. The call
    // succeeds even though the scan did not reach the bottom.
    EXPECT_EQ(Snapshot(root), (std::map<std::string, std::string>{
                                  {"one", "/"},
                                  {"one/two", "/"},
                                  {"one/two/x.temp", "= one/two/x.temp"},
                              }));
}

class MoveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallerLocalization.Set("CouldntCreateFolder%s", "Could not create folder %s.");
        InstallerLocalization.Set("CouldntCreateFile%s", "Could not create file %s.");
    }
    void TearDown() override { InstallerLocalization.RevertToPermanent(); }

    OutsideFolder m_outside;
    TempFolder m_folder;
};

TEST_F(MoveTest, KeepExistingLeavesTheFileInPlaceAndMovesLinksAsLinks)
{
    const std::string source = m_folder.Folder() + "/old";
    const std::string destination = m_folder.Folder() + "/new";
    MakeTree(m_folder.Folder(), {"old/a.txt", "old/both.txt", "old/sub/b.txt", "old/sub/deeper/",
                                 "new/both.txt"});
    // MakeTree gave this file its own path as content. The new text makes it plain in the snapshot
    // that the destination's file survived.
    Tarvolin::Test::WriteFile(destination + "/both.txt", "already here");
    Link(m_outside.Folder(), source + "/sub/outside");
    Link(m_outside.Folder() + "/x.temp", source + "/x.temp");

    // The destination is in mixed notation with a trailing separator here; the other tests pass it
    // without one, and both forms must name the same folder.
    EXPECT_EQ(MoveFolderTree(source, destination + "\\", true), Result());
    // The source is gone completely, so its both.txt was dropped and not moved. symlink_status
    // makes a leftover link at this place count as well, even one that points nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
    EXPECT_EQ(Snapshot(destination), (std::map<std::string, std::string>{
                                         {"a.txt", "= old/a.txt"},
                                         {"both.txt", "= already here"},
                                         {"sub", "/"},
                                         {"sub/b.txt", "= old/sub/b.txt"},
                                         {"sub/deeper", "/"},
                                         {"sub/outside", "-> " + m_outside.Folder()},
                                         {"x.temp", "-> " + m_outside.Folder() + "/x.temp"},
                                     }));
    m_outside.ExpectUnchanged();
}

TEST_F(MoveTest, WithoutKeepExistingAnOccupiedTargetIsAWarning)
{
    const std::string source = m_folder.Folder() + "/old";
    const std::string destination = m_folder.Folder() + "/new";
    MakeTree(m_folder.Folder(), {"old/a.txt", "old/both.txt", "new/both.txt"});

    // With false, an occupied name is not settled by dropping the source's file: both copies stay,
    // and the move reports it.
    const Result result = MoveFolderTree(source, destination, false);
    // The warning names the file in the destination, in slash notation.
    EXPECT_EQ(result, Result(Result::WARNING, "Could not create file " +
                                                  BackslashesToSlashes(destination + "\\both.txt") + "."));
    EXPECT_EQ(Tarvolin::Test::ReadFile(destination + "/both.txt"), "new/both.txt");
    // One blocked file does not stop the move; the others still arrive.
    EXPECT_EQ(Tarvolin::Test::ReadFile(destination + "/a.txt"), "old/a.txt");
    // The source file that could not move keeps its folder.
    EXPECT_EQ(Snapshot(source), (std::map<std::string, std::string>{{"both.txt", "= old/both.txt"}}));
}

TEST_F(MoveTest, ALinkInTheDestinationIsNeverEntered)
{
    const std::string source = m_folder.Folder() + "/old";
    const std::string destination = m_folder.Folder() + "/new";
    MakeTree(m_folder.Folder(), {"old/inner/x.temp", "old/inner/more/y.txt", "old/top.txt", "new/"});
    // The source has a real folder "inner" where the destination has a link. Following it would
    // find the outside folder's own x.temp, take the source's copy as already present and drop it,
    // and would create "more" outside.
    Link(m_outside.Folder(), destination + "/inner");

    const Result result = MoveFolderTree(source, destination, true);
    EXPECT_EQ(result.GetSeverity(), Result::WARNING);
    // Nothing went into the outside folder, through the link or below it.
    m_outside.ExpectUnchanged();
    // The clash concerns only "inner"; a file beside it is moved as usual.
    EXPECT_EQ(Tarvolin::Test::ReadFile(destination + "/top.txt"), "old/top.txt");
    // Everything below "inner" stays in the source, at each depth, so nothing is lost when its
    // place is taken by a link.
    EXPECT_EQ(Snapshot(source), (std::map<std::string, std::string>{
                                    {"inner", "/"},
                                    {"inner/more", "/"},
                                    {"inner/more/y.txt", "= old/inner/more/y.txt"},
                                    {"inner/x.temp", "= old/inner/x.temp"},
                                }));
}

TEST_F(MoveTest, ASourceThatCannotBeListedMovesNothing)
{
    const std::string destination = m_folder.Folder() + "/new";
    const Result result = MoveFolderTree(m_folder.Folder() + "/missing", destination, true);
    // The error carries the destination folder, in slash notation with a trailing separator.
    EXPECT_EQ(result, Result(Result::ERROR, "Could not create folder " +
                                                BackslashesToSlashes(destination) + "/."));
    // The source is listed before anything is made, so a failed listing leaves no empty
    // destination behind.
    EXPECT_FALSE(fs::exists(destination));
}

// --- registry paths -----------------------------------------------------------------------------

class RegistryPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The emulation's folders live in the test's own folder.
        setenv("XDG_DATA_HOME", (m_folder.Folder() + "/data").c_str(), 1);
        // Both variables are set before the first registry call of a test, so that its values land
        // in the temp folder and not in the user's own settings.
        setenv("XDG_CONFIG_HOME", (m_folder.Folder() + "/config").c_str(), 1);
        MakeTree(m_folder.Folder(), {"Games/Game.app/Contents/", "Games/Plain/", "Games/file.txt"});
        m_games = m_folder.Folder() + "/Games";
    }

    TempFolder m_folder;
    std::string m_games;
    const char* m_key = "TarvolinTest\\RegistryPath";
};

TEST_F(RegistryPathTest, StringsCountOnlyWhenSomethingIsThere)
{
    const std::string games = SlashesToBackslashes(m_games);
    // An existing folder gets a trailing separator, a file does not, and a path to nothing reads
    // as empty. The name "InstallPath" is treated differently: an .app folder gives the folder
    // that holds it, so "Games/Game.app/" reads as "Games\", and other paths get the separator
    // even when they name a file.
    const struct {
        const char* value;
        std::string stored;
        std::string expected;
    } cases[] = {
        {"Folder", m_games + "/Plain", games + "\\Plain\\"},
        {"File", m_games + "/file.txt", games + "\\file.txt"},
        {"Missing", m_games + "/gone", ""},
        {"InstallPath", m_games + "/Game.app/", games + "\\"},
        {"InstallPath", m_games + "/Plain", games + "\\Plain\\"},
        {"InstallPath", m_games + "/file.txt", games + "\\file.txt\\"},
    };
    for (const auto& c : cases) {
        // Three cases store under the same name, so each is read back before the next overwrites
        // it. A failed save must end the test, or the read would see the previous case's value.
        ASSERT_TRUE(TRegSaveString(m_key, c.value, kTRegLocalMachine, c.stored.c_str()));
        EXPECT_EQ(ReadRegistryPath(m_key, c.value, kTRegLocalMachine), c.expected) << c.stored;
        // Key and value name joined into one path must give the same answer, which relies on the
        // split at the last separator.
        EXPECT_EQ(ReadRegistryPath(std::string(m_key) + "\\" + c.value, kTRegLocalMachine), c.expected);
    }
    // Another root holds nothing under the key.
    EXPECT_EQ(ReadRegistryPath(m_key, "Folder", 0), "");
    EXPECT_EQ(ReadRegistryPath(m_key, "NeverStored", kTRegLocalMachine), "");
}

TEST_F(RegistryPathTest, AnAliasValueComesFirst)
{
    ASSERT_TRUE(TRegSaveString(m_key, "Both", kTRegLocalMachine, (m_games + "/Plain").c_str()));
    ASSERT_TRUE(TRegSaveAliasPath(m_key, "Alias", kTRegLocalMachine, (m_games + "/Game.app").c_str()));
    // Under an ordinary name an alias to an .app folder gives that folder itself, with the
    // separator added.
    EXPECT_EQ(ReadRegistryPath(m_key, "Alias", kTRegLocalMachine),
              SlashesToBackslashes(m_games) + "\\Game.app\\");
    ASSERT_TRUE(TRegSaveAliasPath(m_key, "InstallPath", kTRegLocalMachine, (m_games + "/Game.app").c_str()));
    // The rule for "InstallPath" holds for aliases too: the same target now gives the folder
    // around the .app.
    EXPECT_EQ(ReadRegistryPath(m_key, "InstallPath", kTRegLocalMachine), SlashesToBackslashes(m_games) + "\\");
    // An empty binary value is no alias: the string form is not there either.
    ASSERT_TRUE(TRegSaveData(m_key, "Empty", kTRegLocalMachine, "", 0));
    EXPECT_EQ(ReadRegistryPath(m_key, "Empty", kTRegLocalMachine), "");
}

} // namespace

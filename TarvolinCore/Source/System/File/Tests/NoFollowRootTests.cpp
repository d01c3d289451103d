// The POSIX layer beneath a no-link root: every write, create, rename,
// removal and attribute change refuses a link planted at any component with
// the link's name and leaves whatever the link leads to as it was; outside
// the roots the layer behaves as before. The same for the extended
// attributes and times set by path. Move without copy (Rename) fails
// across file systems where Move copies, on an overlay mount too.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FileTestSupport.h"
#include "System/ErrorState.h"
#include "System/File/Beneath.h"
#include "System/File/File.h"

using namespace Tarvolin::File;
namespace fs = std::filesystem;
using FileTest::LastText;
using FileTest::PathPresent;
using FileTest::TreeHash;
using Tarvolin::ErrorState;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::WriteFile;

namespace {

// A scratch folder with an install folder made a no-link root and a victim
// folder that mirrors it (see BeneathTests.cpp).
class NoFollowRootTest : public FileTest::ScratchTest {
protected:
    // The two trees have the same names, so an operation that wrongly follows a link from install
    // into victim finds what it looks for and succeeds there. The contents begin with the tree's
    // name, which shows whose file was reached.
    void SetUp() override
    {
        FileTest::ScratchTest::SetUp();
        for (const char* top : {"install", "victim"}) {
            const std::string base = Path(top);
            fs::create_directories(base + "/a/b/d");
            ASSERT_TRUE(WriteFile(base + "/a/b/f.txt", std::string(top) + " f"));
            ASSERT_TRUE(WriteFile(base + "/a/b/e.txt", std::string(top) + " e"));
            ASSERT_TRUE(WriteFile(base + "/top.txt", std::string(top) + " top"));
        }
        ASSERT_TRUE(AddNoFollowRoot(Path("install").c_str()));
    }
    void TearDown() override
    {
        // The root is registered for the whole process, so it is taken off before the base class
        // deletes the folder; otherwise it would still be in force for later tests.
        RemoveNoFollowRoot(Path("install").c_str());
        FileTest::ScratchTest::TearDown();
    }

    // The install folder's tree afresh; the folder itself stays (the root
    // holds it open).
    void MakeInstallTree()
    {
        // Works through std::filesystem and not through the layer under test. remove_all does not
        // follow links, so a link planted by the previous case is removed while the victim tree it
        // leads to stays.
        const std::string base = Path("install");
        for (const fs::directory_entry& entry : fs::directory_iterator(base))
            fs::remove_all(entry.path());
        fs::create_directories(base + "/a/b/d");
        ASSERT_TRUE(WriteFile(base + "/a/b/f.txt", "install f"));
        ASSERT_TRUE(WriteFile(base + "/a/b/e.txt", "install e"));
        ASSERT_TRUE(WriteFile(base + "/top.txt", "install top"));
    }

    // Replaces a name in the install tree with a link to an absolute path in the scratch folder.
    // The target need not exist, which is how the dangling links are made.
    void Plant(const std::string& relative, const std::string& target)
    {
        const std::string at = Path("install/" + relative);
        // symlink fails when the name is taken, so whatever is there, a whole folder included, has
        // to go first.
        fs::remove_all(at);
        ASSERT_EQ(symlink(Path(target).c_str(), at.c_str()), 0) << at;
    }

    std::string In(const std::string& relative) const { return Path("install/" + relative); }

    // The link expected here is the component that was refused, not the path the operation was
    // given: with a link at install/a, opening install/a/b/f.txt must name install/a. Callers set
    // the code to 0 before the operation, so an earlier refusal cannot satisfy the first check.
    void ExpectRefused(const std::string& link)
    {
        EXPECT_EQ(ErrorState::GetCode(), Beneath::kCodeLinkRefused);
        EXPECT_NE(LastText().find(" - Link refused - " + link), std::string::npos) << LastText();
        EXPECT_EQ(Beneath::LastRefusedLink(), link);
    }
};

// Tells only whether the open succeeded; the result of Close is not part of the answer.
bool OpenAndClose(const std::string& path, OpenMode mode)
{
    FileHandle handle = nullptr;
    if (!Open(path.c_str(), mode, &handle))
        return false;
    Close(handle);
    return true;
}

struct LayerOperation {
    const char* label;
    // The operation receives the function that makes its paths, so one row can be run with either
    // kind of separator.
    std::function<bool(const std::function<std::string(const std::string&)>& in)> run;
};

// Each operation on names below install/a/b (in() makes the full path).
std::vector<LayerOperation> LayerOperationsBelowAB()
{
    using In = std::function<std::string(const std::string&)>;
    // Captured by value in the row that uses it, because the rows are run after this function has
    // returned.
    const OpenMode readWrite = kOpenRead | kOpenWrite | kOpenNoLock | kOpenMustExist;
    // Each row has at least one path through a/b, so a link at a or at a/b lies on its way. In the
    // rows that move, rename or copy something into a/b the source top.txt is an ordinary file,
    // and only the destination crosses the link.
    return {
        {"open to read", [](const In& in) { return OpenAndClose(in("a/b/f.txt"), kOpenRead | kOpenMustExist); }},
        {"open to write", [=](const In& in) { return OpenAndClose(in("a/b/f.txt"), readWrite); }},
        {"create or truncate",
         [](const In& in) {
             return OpenAndClose(in("a/b/f.txt"), kOpenRead | kOpenWrite | kOpenNoLock | kOpenCreateTruncate);
         }},
        {"create exclusively",
         [](const In& in) {
             return OpenAndClose(in("a/b/new.txt"), kOpenRead | kOpenWrite | kOpenCreateTruncate | kOpenExclusive);
         }},
        {"make a folder", [](const In& in) { return CreateDirectory(in("a/b/new").c_str(), false); }},
        {"make folders with their parents",
         [](const In& in) { return CreateDirectory(in("a/b/new/deeper").c_str(), true); }},
        {"move out of it", [](const In& in) { return Move(in("a/b/f.txt").c_str(), in("moved.txt").c_str()); }},
        {"move into it", [](const In& in) { return Move(in("top.txt").c_str(), in("a/b/top.txt").c_str()); }},
        {"rename out of it", [](const In& in) { return Rename(in("a/b/f.txt").c_str(), in("moved.txt").c_str()); }},
        {"rename into it", [](const In& in) { return Rename(in("top.txt").c_str(), in("a/b/top.txt").c_str()); }},
        {"copy into it",
         [](const In& in) { return CopyFile(in("top.txt").c_str(), in("a/b/copy.txt").c_str(), false); }},
        {"copy over a file in it",
         [](const In& in) { return CopyFile(in("top.txt").c_str(), in("a/b/f.txt").c_str(), true); }},
        {"delete", [](const In& in) { return Delete(in("a/b/e.txt").c_str()); }},
        {"remove a folder", [](const In& in) { return RemoveDirectory(in("a/b/d").c_str()); }},
        {"make read-only",
         [](const In& in) {
             FileInfo info{};
             info.attributes = kAttributeFile | kAttributeReadOnly;
             return SetFileInfo(in("a/b/f.txt").c_str(), nullptr, &info, kSetInfoAttributes);
         }},
        {"set an extended attribute",
         [](const In& in) { return SetExtendedAttribute(in("a/b/f.txt").c_str(), "user.test", "1", 1); }},
        {"read an extended attribute",
         [](const In& in) {
             char value[8];
             // The call gives a negative number on failure and otherwise a size, for which 0 is
             // valid too, hence the comparison with >= 0.
             return GetExtendedAttribute(in("a/b/f.txt").c_str(), "user.test", value, sizeof value) >= 0;
         }},
        {"remove an extended attribute",
         [](const In& in) { return RemoveExtendedAttribute(in("a/b/f.txt").c_str(), "user.test"); }},
        {"set times", [](const In& in) { return SetTimes(in("a/b/f.txt").c_str(), nullptr); }},
        {"make a link", [](const In& in) { return MakeSymbolicLink("f.txt", in("a/b/link").c_str()); }},
        {"exchange", [](const In& in) { return Exchange(in("a/b/f.txt").c_str(), in("top.txt").c_str()); }},
    };
}

// Runs 21 operations against three plants, and against the first plant in both spellings, which
// makes 84 cases. Each must fail, name the planted link, and leave both the link and the victim
// tree unchanged.
TEST_F(NoFollowRootTest, ALinkPlantedOnTheWayIsRefusedByEveryOperationWithItsName)
{
    const struct {
        const char* label;
        const char* at;
        const char* target;
    } plants[] = {
        {"the first folder replaced by a link to a victim folder", "a", "victim/a"},
        {"the folder holding the name replaced by a link to a victim folder", "a/b", "victim/a/b"},
        {"a dangling link in place of a folder", "a/b", "nowhere"},
    };
    // Gives the victim file the attribute that the rows read and remove. Without it those rows
    // would fail even if they followed the link, and the refusal would prove little.
    ASSERT_EQ(setxattr(Path("victim/a/b/f.txt").c_str(), "user.test", "v", 1, 0), 0);
    const std::string victim = TreeHash(Path("victim"));
    // TreeHash is empty when python cannot be run. Two empty results would compare equal below and
    // hide a change, so the test ends here in that case.
    ASSERT_FALSE(victim.empty());
    const std::function<std::string(const std::string&)> in = [this](const std::string& relative) {
        return In(relative);
    };
    // Turns every separator of the full path, including those of the scratch folder. The refusal
    // is still expected to name the link with forward slashes, as ExpectRefused gets the plain
    // path in both cases.
    const std::function<std::string(const std::string&)> inBackslashes = [this](const std::string& relative) {
        std::string path = In(relative);
        for (char& c : path)
            if (c == '/')
                c = '\\';
        return path;
    };
    for (const auto& plant : plants) {
        for (const LayerOperation& operation : LayerOperationsBelowAB()) {
            for (const bool backslashes : {false, true}) {
                // The installer's back-slash spelling, tried on the first plant.
                if (backslashes && &plant != &plants[0])
                    continue;
                SCOPED_TRACE(std::string(plant.label) + ", " + operation.label + (backslashes ? ", \\" : ""));
                // The order matters: the tree is rebuilt because the previous operation may have
                // altered it, the link replaces part of the new tree, and the code is cleared
                // last, so that it can only come from the operation.
                MakeInstallTree();
                Plant(plant.at, plant.target);
                ErrorState::SetCode(0);
                EXPECT_FALSE(operation.run(backslashes ? inBackslashes : in));
                ExpectRefused(In(plant.at));
                // The hash covers names, mode bits, modification times, extended attributes and
                // contents, so a mere change of time or attribute in the victim tree is noticed as
                // well.
                EXPECT_EQ(TreeHash(Path("victim")), victim);
                // Matters for the dangling link: a create that followed it would have made this
                // name.
                EXPECT_FALSE(PathPresent(Path("nowhere")));
                // Compares the link's own text, so an operation that replaced the link with a file
                // or folder fails here.
                EXPECT_EQ(fs::read_symlink(In(plant.at)), Path(plant.target));
            }
        }
    }
}

TEST_F(NoFollowRootTest, ALinkAtTheLastComponentIsRefusedOrIsItselfTheObjectMovedOrDeleted)
{
    // k_done: succeeds on the link itself, which stays (the row checks it).
    enum Outcome { k_refused, k_failed, k_onTheLink, k_done };
    const OpenMode readWrite = kOpenRead | kOpenWrite | kOpenNoLock | kOpenMustExist;
    const OpenMode createTruncate = kOpenRead | kOpenWrite | kOpenNoLock | kOpenCreateTruncate;
    const struct {
        const char* label;
        const char* name;
        const char* target;
        Outcome outcome;
        std::function<bool(const std::string& path)> run;
    } rows[] = {
        {"a working file replaced by a link to a victim file, opened to write", "a/b/f.txt", "victim/a/b/f.txt",
         k_refused, [=](const std::string& path) { return OpenAndClose(path, readWrite); }},
        {"the same, opened to read", "a/b/f.txt", "victim/a/b/f.txt", k_refused,
         [](const std::string& path) { return OpenAndClose(path, kOpenRead | kOpenMustExist); }},
        {"the same, truncated", "a/b/f.txt", "victim/a/b/f.txt", k_refused,
         [=](const std::string& path) { return OpenAndClose(path, createTruncate); }},
        {"the same, made read-only", "a/b/f.txt", "victim/a/b/f.txt", k_refused,
         [](const std::string& path) {
             FileInfo info{};
             info.attributes = kAttributeFile | kAttributeReadOnly;
             return SetFileInfo(path.c_str(), nullptr, &info, kSetInfoAttributes);
         }},
        {"the same, given an extended attribute", "a/b/f.txt", "victim/a/b/f.txt", k_refused,
         [](const std::string& path) { return SetExtendedAttribute(path.c_str(), "user.test", "1", 1); }},
        {"the same, its times set (the link's own)", "a/b/f.txt", "victim/a/b/f.txt", k_done,
         [](const std::string& path) {
             // A fixed time in the past, which a newly made link cannot have by chance. lstat
             // reads the link's own time, and the hash after the switch shows that the victim file
             // kept its own.
             const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             struct stat st;
             return SetTimes(path.c_str(), times) && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
                    st.st_mtim.tv_sec == 1000000000;
         }},
        {"the same, exchanged (the link itself)", "a/b/f.txt", "victim/a/b/f.txt", k_done,
         [this](const std::string& path) {
             // After the exchange the link must be at top.txt, and the old content of top.txt at
             // the link's former name. The exchange has to run first, so it leads the chain.
             return Exchange(path.c_str(), In("top.txt").c_str()) && fs::is_symlink(In("top.txt")) &&
                    ReadFile(path) == "install top";
         }},
        {"the same, copied over", "a/b/f.txt", "victim/a/b/f.txt", k_refused,
         [this](const std::string& path) { return CopyFile(In("top.txt").c_str(), path.c_str(), true); }},
        {"a dangling link where a file is created", "a/b/f.txt", "nowhere", k_refused,
         [=](const std::string& path) { return OpenAndClose(path, createTruncate); }},
        {"a dangling link where a file is created exclusively", "a/b/f.txt", "nowhere", k_failed,
         [](const std::string& path) {
             // Exclusive creation fails on any name that is already there, a dangling link
             // included, so this row asks for a failure without a refused link.
             return OpenAndClose(path, kOpenRead | kOpenWrite | kOpenCreateTruncate | kOpenExclusive);
         }},
        {"a folder replaced by a link to a victim folder, made again", "a/b/d", "victim/a/b/d", k_refused,
         [](const std::string& path) { return CreateDirectory(path.c_str(), false); }},
        {"the same, made with its parents", "a/b/d", "victim/a/b/d", k_refused,
         [](const std::string& path) { return CreateDirectory((path + "/deeper").c_str(), true); }},
        {"the same, removed as a folder", "a/b/d", "victim/a/b/d", k_failed,
         [](const std::string& path) { return RemoveDirectory(path.c_str()); }},
        {"a link to a victim file, deleted", "a/b/f.txt", "victim/a/b/f.txt", k_onTheLink,
         [](const std::string& path) { return Delete(path.c_str()); }},
        {"a link to a victim folder, deleted", "a/b/d", "victim/a/b/d", k_onTheLink,
         [](const std::string& path) { return Delete(path.c_str()); }},
        {"a link to a victim file, moved", "a/b/f.txt", "victim/a/b/f.txt", k_onTheLink,
         [this](const std::string& path) { return Move(path.c_str(), In("a/b/moved").c_str()); }},
        {"a link to a victim folder, renamed", "a/b/d", "victim/a/b/d", k_onTheLink,
         [this](const std::string& path) { return Rename(path.c_str(), In("a/b/moved").c_str()); }},
    };
    const std::string victim = TreeHash(Path("victim"));
    ASSERT_FALSE(victim.empty());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        MakeInstallTree();
        Plant(row.name, row.target);
        ErrorState::SetCode(0);
        const bool done = row.run(In(row.name));
        switch (row.outcome) {
        case k_refused:
            EXPECT_FALSE(done);
            // For the row that makes a/b/d/deeper the expected name is still a/b/d, the link
            // itself and not the folder asked for.
            ExpectRefused(In(row.name));
            break;
        case k_failed:
            EXPECT_FALSE(done);
            break;
        case k_done:
            EXPECT_TRUE(done);
            break;
        case k_onTheLink:
            EXPECT_TRUE(done);
            EXPECT_FALSE(PathPresent(In(row.name)));
            // The two delete rows make no such name. For a move or rename, what arrives must be
            // the link with its text unchanged, not a copy of what it leads to.
            if (PathPresent(In("a/b/moved"))) {
                EXPECT_EQ(fs::read_symlink(In("a/b/moved")), Path(row.target));
            }
            break;
        }
        EXPECT_EQ(TreeHash(Path("victim")), victim);
        EXPECT_FALSE(PathPresent(Path("nowhere")));
    }
}

// Follows one file through the operations: the content "new" goes from a/b/new.txt to a/moved.txt,
// renamed.txt, outside/out.txt and back.txt, and by the exchange to a/link. The steps build on
// each other, so a change to one affects the later ones.
TEST_F(NoFollowRootTest, TheOperationsWorkBeneathTheRootAsElsewhere)
{
    FileHandle handle = nullptr;
    ASSERT_TRUE(Open(In("a/b/new.txt").c_str(), kOpenRead | kOpenWrite | kOpenCreateTruncate | kOpenExclusive, &handle));
    EXPECT_TRUE(WriteBuffer(handle, "new", 3));
    EXPECT_STREQ(PeekFileInfo(handle)->name, In("a/b/new.txt").c_str());
    Close(handle);
    EXPECT_EQ(ReadFile(In("a/b/new.txt")), "new");
    // The name exists by now, so exclusive creation must fail with the ordinary open error, not
    // with a link refusal.
    EXPECT_FALSE(Open(In("a/b/new.txt").c_str(), kOpenRead | kOpenWrite | kOpenCreateTruncate | kOpenExclusive, &handle));
    EXPECT_EQ(ErrorState::GetCode(), 4u);
    EXPECT_EQ(LastText(), "Posix Open - " + In("a/b/new.txt"));

    // Open with delete-on-open removes the name beneath the root too.
    ASSERT_TRUE(Open(In("a/b/e.txt").c_str(), kOpenRead | kOpenMustExist | kOpenDeleteOnOpen, &handle));
    // Checked while the handle is still open: the name goes at the open, not at the close.
    EXPECT_FALSE(PathPresent(In("a/b/e.txt")));
    Close(handle);

    EXPECT_TRUE(CreateDirectory(In("a/b/n1/n2/n3").c_str(), true));
    EXPECT_TRUE(fs::is_directory(In("a/b/n1/n2/n3")));
    EXPECT_TRUE(CreateDirectory(In("a/b/n1").c_str(), false));   // an existing folder counts
    // An existing folder counts as success, but an existing file does not, neither as the last
    // name nor, on the next line, as a parent.
    EXPECT_FALSE(CreateDirectory(In("a/b/f.txt").c_str(), false));
    EXPECT_FALSE(CreateDirectory(In("a/b/f.txt/x").c_str(), true));

    EXPECT_TRUE(Move(In("a/b/new.txt").c_str(), In("a/moved.txt").c_str()));
    EXPECT_FALSE(Move(In("a/moved.txt").c_str(), In("top.txt").c_str()));   // never replaces
    EXPECT_TRUE(Rename(In("a/moved.txt").c_str(), In("renamed.txt").c_str()));
    EXPECT_EQ(ReadFile(In("renamed.txt")), "new");
    // Between a root and a folder outside the roots.
    fs::create_directories(Path("outside"));
    EXPECT_TRUE(Rename(In("renamed.txt").c_str(), Path("outside/out.txt").c_str()));
    EXPECT_TRUE(Move(Path("outside/out.txt").c_str(), In("back.txt").c_str()));
    EXPECT_EQ(ReadFile(In("back.txt")), "new");

    // Making a link beneath a root is allowed, and its text is stored as given, relative and with
    // "..", without being resolved.
    EXPECT_TRUE(MakeSymbolicLink("../top.txt", In("a/link").c_str()));
    EXPECT_EQ(fs::read_symlink(In("a/link")), "../top.txt");
    // The name is taken, so the call fails, and the link made before keeps its text for the
    // exchange that follows.
    EXPECT_FALSE(MakeSymbolicLink("x", In("a/link").c_str()));
    EXPECT_TRUE(Exchange(In("a/link").c_str(), In("back.txt").c_str()));
    EXPECT_EQ(ReadFile(In("a/link")), "new");
    EXPECT_EQ(fs::read_symlink(In("back.txt")), "../top.txt");
    // Removes the link now at back.txt.
    EXPECT_TRUE(Delete(In("back.txt").c_str()));
    EXPECT_EQ(ReadFile(In("top.txt")), "install top");

    EXPECT_TRUE(CopyFile(In("top.txt").c_str(), In("a/copy.txt").c_str(), false));
    EXPECT_EQ(ReadFile(In("a/copy.txt")), "install top");

    FileInfo info{};
    info.attributes = kAttributeFile | kAttributeReadOnly;
    EXPECT_TRUE(SetFileInfo(In("a/copy.txt").c_str(), nullptr, &info, kSetInfoAttributes));
    struct stat st;
    ASSERT_EQ(stat(In("a/copy.txt").c_str(), &st), 0);
    // The mask 0222 covers the write bits of owner, group and others; a file of mode 0644 would
    // have to become 0444.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_FALSE(SetFileInfo(In("a/missing").c_str(), nullptr, &info, kSetInfoAttributes));

    // The file is still read-only here. On POSIX systems removing a name depends on the folder's
    // permissions and not on the file's, so the delete must succeed.
    EXPECT_TRUE(Delete(In("a/copy.txt").c_str()));
    EXPECT_FALSE(Delete(In("a/copy.txt").c_str()));
    EXPECT_TRUE(RemoveDirectory(In("a/b/n1/n2/n3").c_str()));
    EXPECT_FALSE(RemoveDirectory(In("a/b").c_str()));   // not empty

    // ".." never leads out of a root.
    ASSERT_TRUE(WriteFile(Path("escaped.txt"), "outside"));
    // The path goes into a, back to install, and then one step up to the scratch folder, where
    // escaped.txt does exist. Only the rule about leaving the root makes the call fail.
    EXPECT_FALSE(Delete(In("a/../../escaped.txt").c_str()));
    EXPECT_FALSE(OpenAndClose(In("a/../../escaped.txt"), kOpenRead | kOpenWrite | kOpenMustExist));
    EXPECT_NE(LastText().find("Path leaves its folder"), std::string::npos) << LastText();
    EXPECT_EQ(ReadFile(Path("escaped.txt")), "outside");
}

TEST_F(NoFollowRootTest, OutsideTheRootsAndOnQueriesLinksAreFollowedAsBefore)
{
    // The same kind of link as in the refusal tests, but in a folder that is no root: opening
    // through it works, and the delete really removes the victim's e.txt.
    fs::create_directories(Path("elsewhere"));
    ASSERT_EQ(symlink(Path("victim/a").c_str(), Path("elsewhere/a").c_str()), 0);
    EXPECT_TRUE(OpenAndClose(Path("elsewhere/a/b/f.txt"), kOpenRead | kOpenWrite | kOpenMustExist));
    EXPECT_TRUE(Delete(Path("elsewhere/a/b/e.txt").c_str()));
    EXPECT_FALSE(PathPresent(Path("victim/a/b/e.txt")));

    // Queries are not writes: they see what the link leads to, as before.
    Plant("a", "victim/a");
    // The path crosses the planted link and still finds the victim's file; an open of the same
    // path would be refused while the root is in force.
    EXPECT_EQ(Exists(In("a/b/f.txt").c_str()), file);
    EXPECT_EQ(Exists(In("a").c_str()), folder);

    // Once the root is gone the layer follows links there again.
    ASSERT_TRUE(RemoveNoFollowRoot(Path("install").c_str()));
    EXPECT_TRUE(OpenAndClose(In("a/b/f.txt"), kOpenRead | kOpenMustExist));
    // The root was taken off just above, so a second removal finds nothing and gives false. It is
    // then added again, which restores the state that SetUp made.
    EXPECT_FALSE(RemoveNoFollowRoot(Path("install").c_str()));
    ASSERT_TRUE(AddNoFollowRoot(Path("install").c_str()));
}

TEST_F(NoFollowRootTest, ARootThatDoesNotExistYetCoversTheNamesTheInstallGivesIt)
{
    // An install into scratch/new/Game, where "new" does not exist: the
    // scratch folder is opened, and "new" with the names made from it is
    // covered; the rest of the scratch folder is not.
    const std::string game = Path("new/Game");
    ASSERT_TRUE(AddNoFollowRoot(game.c_str()));
    // Both names consist of "new" and a suffix after a dot, and are covered. "newer" merely begins
    // with the same letters and must not be.
    fs::create_directories(Path("new.temp"));
    fs::create_directories(Path("new.0a1b2c3d.temp"));
    fs::create_directories(Path("newer"));
    for (const char* staged : {"new.temp", "new.0a1b2c3d.temp"}) {
        SCOPED_TRACE(staged);
        ASSERT_EQ(symlink(Path("victim").c_str(), Path(std::string(staged) + "/Game.temp").c_str()), 0);
        EXPECT_FALSE(OpenAndClose(Path(std::string(staged) + "/Game.temp/top.txt"), kOpenRead | kOpenWrite |
                                                                                        kOpenMustExist));
        // The staged folder itself is a real folder, so the refusal has to name the link inside
        // it.
        ExpectRefused(Path(std::string(staged) + "/Game.temp"));
    }
    // Another name of the scratch folder is outside the root.
    ASSERT_EQ(symlink(Path("victim").c_str(), Path("newer/link").c_str()), 0);
    EXPECT_TRUE(OpenAndClose(Path("newer/link/top.txt"), kOpenRead | kOpenMustExist));
    // Once the folder is made, what is beneath it is covered as well.
    fs::create_directories(game);
    // The folder was made after the root was added, so this shows that the root is not limited to
    // what existed at that moment.
    ASSERT_EQ(symlink(Path("victim").c_str(), (game + "/Data").c_str()), 0);
    EXPECT_FALSE(CreateDirectory((game + "/Data/Sub").c_str(), true));
    ExpectRefused(game + "/Data");
    EXPECT_FALSE(PathPresent(Path("victim/Sub")));
    // Removed under the path it was added with. TearDown takes off only the install root, so this
    // one has to go here.
    EXPECT_TRUE(RemoveNoFollowRoot(game.c_str()));
}

// ---- across file systems ------------------------------------------------------------------

TEST_F(NoFollowRootTest, RenameFailsAcrossFileSystemsWhereMoveCopies)
{
    // Lies outside the scratch folder, so TearDown does not remove it; each way out after this
    // point that is not a failed assertion has to remove it itself.
    const std::string other = Tarvolin::Test::MakeTestFolder("tarvolin-nofollow-", "/dev/shm");
    if (other.empty())
        GTEST_SKIP() << "no folder of another file system (/dev/shm) can be made here";
    struct stat here, there;
    ASSERT_EQ(stat(Path("").c_str(), &here), 0);
    ASSERT_EQ(stat(other.c_str(), &there), 0);
    // Rename would simply succeed within one file system, so equal device numbers leave nothing to
    // test. The folder is removed first because GTEST_SKIP returns from the test.
    if (here.st_dev == there.st_dev) {
        Tarvolin::Test::RemoveTree(other);
        GTEST_SKIP() << "/dev/shm is on the same file system as the scratch folder";
    }
    fs::create_directories(Path("plain/Folder/Sub"));
    ASSERT_TRUE(WriteFile(Path("plain/Folder/Sub/x.txt"), "x"));
    // One folder beneath the root and one outside, since both must behave alike. For install/a the
    // target is the name a in the other folder.
    for (const std::string& folder : {In("a"), Path("plain/Folder")}) {
        SCOPED_TRACE(folder);
        struct stat before;
        ASSERT_EQ(lstat(folder.c_str(), &before), 0);
        const std::string target = other + "/" + fs::path(folder).filename().string();
        EXPECT_FALSE(Rename(folder.c_str(), target.c_str()));
        EXPECT_EQ(ErrorState::GetCode(), kCodeNotOneFileSystem);
        // Rename reports under the "Posix Move" text, followed by the source path and not the
        // target.
        EXPECT_EQ(LastText(), "Posix Move - Not on one file system - " + folder);
        EXPECT_FALSE(PathPresent(target));
        struct stat after;
        ASSERT_EQ(lstat(folder.c_str(), &after), 0);
        // The same inode number shows that the folder was left in place, and not copied away and
        // made again.
        EXPECT_EQ(after.st_ino, before.st_ino);

        // The plain Move keeps copying across file systems.
        EXPECT_TRUE(Move(folder.c_str(), target.c_str()));
        EXPECT_FALSE(PathPresent(folder));
        EXPECT_TRUE(fs::is_directory(target));
    }
    EXPECT_EQ(ReadFile(other + "/a/b/f.txt"), "install f");
    EXPECT_EQ(ReadFile(other + "/Folder/Sub/x.txt"), "x");
    // And back into the root: the copy goes beneath it with no link followed.
    EXPECT_TRUE(Move((other + "/a").c_str(), In("a").c_str()));
    EXPECT_EQ(ReadFile(In("a/b/f.txt")), "install f");
    Tarvolin::Test::RemoveTree(other);
}

// On an overlay mount a folder of the lower layer cannot be renamed (the
// kernel answers EXDEV without redirect_dir): Rename fails and the folder
// stays the same object; Move copies it. Run in a child process with a mount
// namespace of its own, so that nothing of the mount leaks; skipped where
// mounting is not allowed.
TEST_F(NoFollowRootTest, OnAnOverlayMountAFolderOfTheLowerLayerIsNotRenamedAndNeverCopiedByRename)
{
    // upperdir and workdir have to be on one file system for an overlay, and both are here in the
    // scratch folder. The lower tree is filled before the mount, because its changes under a
    // mounted overlay are undefined.
    for (const char* folder : {"lower/Game/Data/Sub", "upper", "work", "merged"})
        fs::create_directories(Path(folder));
    ASSERT_TRUE(WriteFile(Path("lower/Game/Data/Sub/a.bin"), "data"));
    // The child's checks cannot reach the parent's test results, so it sends its failures as text
    // through this pipe.
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const std::string merged = Path("merged");
    // redirect_dir is switched off explicitly, so that the kernel's own default cannot make the
    // rename succeed.
    const std::string options = "lowerdir=" + Path("lower") + ",upperdir=" + Path("upper") + ",workdir=" +
                                Path("work") + ",redirect_dir=off";
    const pid_t pid = fork();
    // The child leaves through _exit on each path, so it does not go on into TearDown and delete
    // the folder that the parent still uses.
    if (pid == 0) {
        close(report[0]);
        // The order is needed: first a mount namespace of its own, then private propagation, so
        // that mounts do not spread back to the parent's namespace, and only then the overlay.
        // Exit code 120 tells the parent to skip.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
            _exit(120);
        std::string failures;
        // Collects messages instead of stopping, so that one run reports each failed step.
        auto check = [&](bool ok, const char* what) {
            if (!ok)
                failures += std::string(what) + "\n";
        };
        const std::string game = merged + "/Game";
        const std::string data = game + "/Data";
        struct stat before;
        check(lstat(data.c_str(), &before) == 0, "the lower folder is there");
        // The root is inside the merged view, so the rename below takes the path of an operation
        // beneath a root.
        check(AddNoFollowRoot(game.c_str()), "the root is added");
        ErrorState::SetCode(0);
        check(!Rename(data.c_str(), (data + ".Trash").c_str()), "Rename fails");
        check(ErrorState::GetCode() == kCodeNotOneFileSystem, "with the code of another file system");
        check(!PathPresent(data + ".Trash"), "nothing is made at the new name");
        struct stat after;
        check(lstat(data.c_str(), &after) == 0 && after.st_ino == before.st_ino, "the folder stays the same object");
        check(ReadFile(data + "/Sub/a.bin") == "data", "with its content");
        // The plain Move copies, and the copy is another object.
        check(Move(data.c_str(), (data + ".Trash").c_str()), "Move copies");
        struct stat copied;
        check(lstat((data + ".Trash").c_str(), &copied) == 0 && ReadFile(data + ".Trash/Sub/a.bin") == "data",
              "the copy holds the content");
        check(!PathPresent(data), "the source is gone after the copy");
        RemoveNoFollowRoot(game.c_str());
        const ssize_t written = write(report[1], failures.data(), failures.size());
        // With no failures zero bytes are written and the exit code is 0. An incomplete write
        // gives 121, so a lost report is not taken for success.
        _exit(written == static_cast<ssize_t>(failures.size()) ? 0 : 121);
    }
    // The parent must close its copy of the writing end; while that is open, the read loop below
    // would never see the end of the pipe.
    close(report[1]);
    ASSERT_GT(pid, 0);
    std::string failures;
    char buffer[512];
    // Reads to the end before waiting for the child, so a child that fills the pipe cannot block
    // while the parent waits for it.
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        failures.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code to examine, so the test stops here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 120)
        GTEST_SKIP() << "an overlay cannot be mounted here (needs a mount namespace and overlayfs)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(failures, "");
    // Nothing of the mount is seen outside the child.
    EXPECT_TRUE(fs::is_empty(Path("merged")));
    // The child's Move took Data away in the merged view only; an overlay records such changes in
    // the upper folder and leaves the lower one as it was.
    EXPECT_EQ(ReadFile(Path("lower/Game/Data/Sub/a.bin")), "data");
}

} // namespace

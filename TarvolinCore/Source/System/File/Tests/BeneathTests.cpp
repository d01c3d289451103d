// Names beneath an open folder: links planted at every component are
// refused with their name and never followed (whatever lies behind them is
// left as it was), the last component of a rename or removal is the link
// itself, and the primitives' own work, both with openat2 and walking per
// component.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FaultShim.h"
#include "FileTestSupport.h"
#include "System/ErrorState.h"
#include "System/File/Beneath.h"

namespace Beneath = Tarvolin::File::Beneath;
namespace fs = std::filesystem;
using FileTest::LastText;
using FileTest::TreeHash;
using Tarvolin::ErrorState;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::WriteFile;

namespace {

// A scratch folder with a root and a victim folder that mirrors the root's
// tree, so that a link planted in the root to the victim leads to objects
// of the same names: anything that followed it would act on the victim.
class BeneathTest : public FileTest::ScratchTest, public ::testing::WithParamInterface<Beneath::Resolution> {
protected:
    // The resolution is chosen before MakeTrees opens the root, so the whole test, its set-up
    // included, runs with the parameter's way of resolving names.
    void SetUp() override
    {
        FileTest::ScratchTest::SetUp();
        Beneath::SetResolution(GetParam());
        MakeTrees();
    }
    // The resolution, the statx switch and the fault hooks live outside the fixture and would
    // outlast it. Resetting them here covers tests that stop early at a failed ASSERT as well. The
    // root is closed before the base class clears up the scratch folder.
    void TearDown() override
    {
        Beneath::SetResolution(Beneath::Resolution::Automatic);
        Beneath::SetStatxAllowed(true);
        FaultShim::SetRenameHook(nullptr);
        FaultShim::SetHardLinkHook(nullptr);
        m_root.Close();
        FileTest::ScratchTest::TearDown();
    }

    // Makes the root's tree afresh, and the victim's too with victim set.
    void MakeTrees(bool victim = true)
    {
        // Closed before the folder is deleted and opened again at the end; otherwise m_root would
        // go on holding the deleted folder instead of the new tree.
        m_root.Close();
        fs::remove_all(Path("root"));
        // Left alone with victim false, so that a TreeHash taken before a loop still describes the
        // same objects in every round, and a change made by one operation is not wiped out by the
        // next rebuild.
        if (victim)
            fs::remove_all(Path("victim"));
        for (const char* top : {"root", "victim"}) {
            if (!victim && std::string(top) == "victim")
                continue;
            const std::string base = Path(top);
            fs::create_directories(base + "/a/b/d");
            // The contents start with the name of their tree, "root f" against "victim f", so a
            // read shows which of the two trees it reached.
            ASSERT_TRUE(WriteFile(base + "/a/b/f.txt", std::string(top) + " f"));
            ASSERT_TRUE(WriteFile(base + "/a/b/e.txt", std::string(top) + " e"));
            ASSERT_TRUE(WriteFile(base + "/top.txt", std::string(top) + " top"));
        }
        ASSERT_TRUE(m_root.Open(Path("root").c_str()));
    }

    // Replaces the object at root/relative by a link to target (a path of
    // the scratch folder).
    void Plant(const std::string& relative, const std::string& target)
    {
        const std::string at = Path("root/" + relative);
        // The name must be free before symlink, which fails with EEXIST otherwise. Planting at "a"
        // takes the whole branch away, a/b and its files included; a link already there is removed
        // itself, not what it leads to.
        fs::remove_all(at);
        ASSERT_EQ(symlink(Path(target).c_str(), at.c_str()), 0) << at;
    }

    // Ask for this anew at each call: MakeTrees closes and reopens m_root, and a Folder kept from
    // before would still hold the old descriptor.
    Beneath::Folder Root() const { return m_root.AsFolder(); }

    Beneath::Root m_root;
};

// ---- links planted on the way ------------------------------------------------------------

struct Operation {
    const char* label;
    std::function<bool(const Beneath::Folder& root)> run; // true when the call succeeded
};

// Each operation has a/b on the way to at least one of its names, as source or as target. The
// victim holds the same names, so an operation that followed a planted link would find its object
// there and show up as a success or as a changed victim.
std::vector<Operation> OperationsBelowAB()
{
    // Builds the open cases. The returned function captures the name pointer by value, which is
    // enough because the names are string literals. A descriptor that was opened is closed at
    // once, so an unexpected success does not leak it into later rounds.
    auto open = [](const char* name, int flags) {
        return [=](const Beneath::Folder& root) {
            const int fd = Beneath::Open(root, name, flags, 0644);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        };
    };
    return {
        {"open to read", open("a/b/f.txt", O_RDONLY)},
        {"open to write", open("a/b/f.txt", O_WRONLY | O_TRUNC)},
        {"open, creating when missing", open("a/b/new.txt", O_WRONLY | O_CREAT)},
        {"create exclusively", open("a/b/new.txt", O_WRONLY | O_CREAT | O_EXCL)},
        {"open a folder",
         [](const Beneath::Folder& root) {
             const int fd = Beneath::OpenFolder(root, "a/b/d");
             if (fd >= 0)
                 close(fd);
             return fd >= 0;
         }},
        {"make a folder", [](const Beneath::Folder& root) { return Beneath::MakeFolder(root, "a/b/new"); }},
        {"rename out of it", [](const Beneath::Folder& root) { return Beneath::Rename(root, "a/b/f.txt", root, "moved.txt"); }},
        {"rename into it", [](const Beneath::Folder& root) { return Beneath::Rename(root, "top.txt", root, "a/b/top.txt"); }},
        {"exchange",
         [](const Beneath::Folder& root) {
             return Beneath::Rename(root, "a/b/f.txt", root, "top.txt", Beneath::RenameMode::Exchange);
         }},
        {"replace",
         [](const Beneath::Folder& root) {
             return Beneath::Rename(root, "a/b/f.txt", root, "top.txt", Beneath::RenameMode::Replace);
         }},
        {"make a link", [](const Beneath::Folder& root) { return Beneath::MakeLink(root, "a/b/link", "f.txt"); }},
        {"read a link",
         [](const Beneath::Folder& root) {
             char text[64];
             // f.txt is a plain file, so this call fails even without a planted link, then with
             // EINVAL. The ELOOP check in the test is what tells a refused link from that failure.
             return Beneath::ReadLink(root, "a/b/f.txt", text, sizeof text) >= 0;
         }},
        {"remove a file", [](const Beneath::Folder& root) { return Beneath::Remove(root, "a/b/e.txt", false); }},
        {"remove a folder", [](const Beneath::Folder& root) { return Beneath::Remove(root, "a/b/d", true); }},
        {"set permissions", [](const Beneath::Folder& root) { return Beneath::SetPermissions(root, "a/b/f.txt", 0600); }},
        {"set times", [](const Beneath::Folder& root) { return Beneath::SetTimes(root, "a/b/f.txt", nullptr); }},
        {"set an attribute",
         [](const Beneath::Folder& root) { return Beneath::SetAttribute(root, "a/b/f.txt", "user.test", "1", 1); }},
        {"get an attribute",
         [](const Beneath::Folder& root) {
             char value[8];
             // The test gives the victim's f.txt this attribute beforehand, so a followed link
             // would yield a value here instead of a failure for lack of one.
             return Beneath::GetAttribute(root, "a/b/f.txt", "user.test", value, sizeof value) >= 0;
         }},
        {"remove an attribute",
         [](const Beneath::Folder& root) { return Beneath::RemoveAttribute(root, "a/b/f.txt", "user.test"); }},
        {"probe",
         [](const Beneath::Folder& root) {
             Beneath::Probe probe;
             // A missing name counts as a successful probe with Kind::Missing, so false means that
             // the way itself was refused. With the dangling link this keeps "refused" apart from
             // "not there".
             return Beneath::ProbeName(root, "a/b/f.txt", &probe);
         }},
    };
}

TEST_P(BeneathTest, ALinkPlantedOnTheWayIsRefusedWithItsNameAndNeverFollowed)
{
    // The first two links lead to folders in which the operations could do their work. The third
    // leads to nothing and must still give ELOOP, not the ENOENT that following it would give.
    const struct {
        const char* label;
        const char* at;     // below the root
        const char* target; // below the scratch folder
    } plants[] = {
        {"the first folder replaced by a link to a victim folder", "a", "victim/a"},
        {"the folder holding the name replaced by a link to a victim folder", "a/b", "victim/a/b"},
        {"a dangling link in place of a folder", "a/b", "nowhere"},
    };
    // Gives the attribute operations something to find behind the link. The scratch folder's file
    // system must support user attributes, or the test stops here.
    ASSERT_EQ(setxattr(Path("victim/a/b/f.txt").c_str(), "user.test", "v", 1, 0), 0);
    const std::string victim = TreeHash(Path("victim"));
    // Two failed hashes would both be empty and compare equal, so without this check the
    // comparisons below could pass while proving nothing.
    ASSERT_FALSE(victim.empty());
    for (const auto& plant : plants) {
        for (const Operation& operation : OperationsBelowAB()) {
            SCOPED_TRACE(std::string(plant.label) + ", " + operation.label);
            // Built anew for each pair of plant and operation, because Plant has deleted a branch
            // of the previous tree.
            MakeTrees(false);
            Plant(plant.at, plant.target);
            // The refused component is expected, not the full name asked for: with the plant at
            // "a", opening a/b/f.txt must name the path ending in root/a.
            const std::string link = Path("root/") + plant.at;

            // Both error channels are cleared, so the values checked below come from this
            // operation and not from the round before.
            ErrorState::SetCode(0);
            errno = 0;
            EXPECT_FALSE(operation.run(Root()));
            EXPECT_EQ(errno, ELOOP);
            EXPECT_EQ(ErrorState::GetCode(), Beneath::kCodeLinkRefused);
            const std::string text = LastText();
            EXPECT_EQ(text.substr(0, 6), "Posix ") << text;
            EXPECT_NE(text.find(" - Link refused - " + link), std::string::npos) << text;
            // The marker " - Link refused - " is 18 characters long, so the text must end right
            // after the link's path. With the marker at position 30 and a path of 25 characters
            // the size has to be 73.
            EXPECT_EQ(text.size(), text.find(" - Link refused - ") + 18 + link.size()) << text;
            EXPECT_EQ(Beneath::LastRefusedLink(), link);
            EXPECT_EQ(TreeHash(Path("victim")), victim);
            // An open with O_CREAT that followed the dangling link would have made this file,
            // which the victim's hash could not show.
            EXPECT_FALSE(FileTest::PathPresent(Path("nowhere")));
            // The link is still there, unchanged.
            EXPECT_EQ(fs::read_symlink(link), Path(plant.target));
        }
    }
}

// ---- links at the last component ---------------------------------------------------------

TEST_P(BeneathTest, ALinkAtTheLastComponentIsRefusedWhereItWouldBeFollowedAndIsTheObjectOfARenameOrRemoval)
{
    enum Outcome {
        k_refused,      // fails with the link named
        k_taken,        // fails with EEXIST: the name is taken
        k_onTheLink,    // succeeds on the link itself
    };
    const struct {
        const char* label;
        const char* name;   // the object below the root
        const char* target; // the link's target below the scratch folder
    } plants[] = {
        {"a file replaced by a link to a victim file", "a/b/f.txt", "victim/a/b/f.txt"},
        {"a dangling link in place of a file", "a/b/f.txt", "nowhere"},
        {"a folder replaced by a link to a victim folder", "a/b/d", "victim/a/b/d"},
    };
    const struct {
        const char* label;
        Outcome outcome;
        std::function<bool(const Beneath::Folder& root, const char* name)> run;
        // Extra check for operations that succeed on the link. Its root argument is the folder
        // root/a/b, not the root itself, and its name is the bare last component, such as "f.txt";
        // target is the link's full text.
        std::function<void(const std::string& root, const std::string& name, const std::string& target)> after = nullptr;
    } operations[] = {
        {"open to read", k_refused,
         [](const Beneath::Folder& root, const char* name) {
             const int fd = Beneath::Open(root, name, O_RDONLY);
             if (fd >= 0)
                 close(fd);
             return fd >= 0;
         }},
        {"open to write", k_refused,
         [](const Beneath::Folder& root, const char* name) {
             const int fd = Beneath::Open(root, name, O_WRONLY | O_TRUNC);
             if (fd >= 0)
                 close(fd);
             return fd >= 0;
         }},
        {"open, creating when missing", k_refused,
         [](const Beneath::Folder& root, const char* name) {
             const int fd = Beneath::Open(root, name, O_WRONLY | O_CREAT, 0644);
             if (fd >= 0)
                 close(fd);
             return fd >= 0;
         }},
        {"create exclusively", k_taken,
         [](const Beneath::Folder& root, const char* name) {
             // With O_CREAT and O_EXCL together, open fails with EEXIST on a link at the last
             // component, even a dangling one. Nothing would be followed, so the name counts as
             // taken rather than as a refused link.
             const int fd = Beneath::Open(root, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
             if (fd >= 0)
                 close(fd);
             return fd >= 0;
         }},
        {"open as a folder", k_refused,
         [](const Beneath::Folder& root, const char* name) {
             // ELOOP is expected for all three plants, though only one of them leads to a folder:
             // the link itself decides, not what lies behind it.
             const int fd = Beneath::OpenFolder(root, name);
             if (fd >= 0)
                 close(fd);
             return fd >= 0;
         }},
        {"make a folder", k_taken,
         [](const Beneath::Folder& root, const char* name) { return Beneath::MakeFolder(root, name); }},
        {"set permissions", k_refused,
         [](const Beneath::Folder& root, const char* name) { return Beneath::SetPermissions(root, name, 0600); }},
        {"set an attribute", k_refused,
         [](const Beneath::Folder& root, const char* name) {
             return Beneath::SetAttribute(root, name, "user.test", "1", 1);
         }},
        {"rename", k_onTheLink,
         [](const Beneath::Folder& root, const char* name) { return Beneath::Rename(root, name, root, "a/b/moved"); },
         [](const std::string& root, const std::string& name, const std::string& target) {
             EXPECT_FALSE(FileTest::PathPresent(root + "/" + name));
             // The link's text has to come through the rename unchanged, which also shows that a
             // link was moved and not the object it names.
             EXPECT_EQ(fs::read_symlink(root + "/moved"), target);
         }},
        {"remove", k_onTheLink,
         [](const Beneath::Folder& root, const char* name) { return Beneath::Remove(root, name, false); },
         [](const std::string& root, const std::string& name, const std::string&) {
             // This covers the plant at a/b/d too. It is removed with the folder flag false,
             // because a link to a folder is not itself a folder.
             EXPECT_FALSE(FileTest::PathPresent(root + "/" + name));
         }},
        {"set times", k_onTheLink,
         [](const Beneath::Folder& root, const char* name) { return Beneath::SetTimes(root, name, nullptr); }},
        {"probe", k_onTheLink,
         [](const Beneath::Folder& root, const char* name) {
             Beneath::Probe probe;
             // The kind is part of success here: a probe that looked through the link would report
             // File, Folder or Missing and fail this case.
             return Beneath::ProbeName(root, name, &probe) && probe.kind == Beneath::Kind::Link;
         }},
    };
    const std::string victim = TreeHash(Path("victim"));
    ASSERT_FALSE(victim.empty());
    for (const auto& plant : plants) {
        for (const auto& operation : operations) {
            SCOPED_TRACE(std::string(plant.label) + ", " + operation.label);
            // The victim is kept, since its hash was taken once before both loops.
            MakeTrees(false);
            Plant(plant.name, plant.target);
            const std::string link = Path("root/") + plant.name;

            ErrorState::SetCode(0);
            errno = 0;
            const bool done = operation.run(Root(), plant.name);
            switch (operation.outcome) {
            case k_refused:
                EXPECT_FALSE(done);
                EXPECT_EQ(errno, ELOOP);
                EXPECT_EQ(ErrorState::GetCode(), Beneath::kCodeLinkRefused);
                EXPECT_NE(LastText().find(" - Link refused - " + link), std::string::npos) << LastText();
                EXPECT_EQ(Beneath::LastRefusedLink(), link);
                break;
            case k_taken:
                EXPECT_FALSE(done);
                // Only errno is checked; a taken name is not a link refusal, so no code or refused
                // path is asked for.
                EXPECT_EQ(errno, EEXIST);
                break;
            case k_onTheLink:
                EXPECT_TRUE(done) << strerror(errno);
                // An empty std::function tests false, which is the case for "set times" and
                // "probe".
                if (operation.after)
                    operation.after(Path("root/a/b"), fs::path(plant.name).filename().string(), Path(plant.target));
                break;
            }
            // Checked after the switch, so it holds for all three outcomes, including the
            // operations that succeeded on the link.
            EXPECT_EQ(TreeHash(Path("victim")), victim);
            EXPECT_FALSE(FileTest::PathPresent(Path("nowhere")));
        }
    }
}

// ---- the primitives' own work -------------------------------------------------------------

TEST_P(BeneathTest, OpensCreatesAndMakesFoldersBeneathTheRoot)
{
    const int read = Beneath::Open(Root(), "a/b/f.txt", O_RDONLY);
    ASSERT_GE(read, 0);
    char text[16] = {};
    // "root f" is six bytes. Reading at most 15 into the zeroed buffer of 16 keeps a terminating
    // NUL for the string comparison.
    EXPECT_EQ(::read(read, text, sizeof text - 1), 6);
    EXPECT_STREQ(text, "root f");
    close(read);

    // Empty components and "." are nothing; ".." never leaves the root.
    const int made = Beneath::Open(Root(), ".//a/./b//new.txt", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(made, 0);
    EXPECT_EQ(write(made, "new", 3), 3);
    close(made);
    // Read back by its plain name: ".//a/./b//new.txt" has to come down to a/b/new.txt.
    EXPECT_EQ(ReadFile(Path("root/a/b/new.txt")), "new");
    EXPECT_LT(Beneath::Open(Root(), "a/b/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0640), 0);
    EXPECT_EQ(errno, EEXIST);
    // Each name climbs exactly one level too far. In "a/../../victim/top.txt" the depth goes 1, 0,
    // -1, and in "a/b/../../../victim" it goes 1, 2, 1, 0, -1. The last two name existing objects
    // beside the root, so only the refusal keeps them from being reached.
    for (const char* escaping : {"..", "a/../../victim/top.txt", "a/b/../../../victim"}) {
        SCOPED_TRACE(escaping);
        EXPECT_LT(Beneath::Open(Root(), escaping, O_RDONLY), 0);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(LastText().find("Path leaves its folder"), std::string::npos) << LastText();
        EXPECT_FALSE(Beneath::Remove(Root(), escaping, false));
        EXPECT_FALSE(Beneath::Rename(Root(), "top.txt", Root(), escaping));
    }
    EXPECT_EQ(ReadFile(Path("victim/top.txt")), "victim top");

    EXPECT_TRUE(Beneath::MakeFolder(Root(), "a/b/sub", 0750));
    struct stat st;
    ASSERT_EQ(lstat(Path("root/a/b/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // An existing folder is a failure, not a quiet success; a caller content with either must
    // accept EEXIST itself.
    EXPECT_FALSE(Beneath::MakeFolder(Root(), "a/b/sub"));
    EXPECT_EQ(errno, EEXIST);
    // The two ways to lack a parent stay distinguishable: a missing folder gives ENOENT, a file
    // standing in its place gives ENOTDIR.
    EXPECT_FALSE(Beneath::MakeFolder(Root(), "a/missing/sub"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(Beneath::MakeFolder(Root(), "a/b/f.txt/sub"));
    EXPECT_EQ(errno, ENOTDIR);

    // "" is the base itself.
    const int base = Beneath::OpenFolder(Root(), "");
    ASSERT_GE(base, 0);
    struct stat own, rootStat;
    ASSERT_EQ(fstat(base, &own), 0);
    ASSERT_EQ(stat(Path("root").c_str(), &rootStat), 0);
    // The inode number shows that the new descriptor is the root folder itself and not one of the
    // folders in it.
    EXPECT_EQ(own.st_ino, rootStat.st_ino);
    close(base);
    EXPECT_LT(Beneath::OpenFolder(Root(), "a/b/f.txt"), 0);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_P(BeneathTest, TheLinksAboveTheRootAreThePersonsOwnAndAreFollowed)
{
    ASSERT_EQ(symlink(Path("root").c_str(), Path("to-root").c_str()), 0);
    Beneath::Root root;
    // The path keeps the link's name and loses only the trailing slash: "to-root/" is shown as
    // "to-root", not as the folder the link leads to. The removal below then proves that the link
    // was followed to the real root.
    ASSERT_TRUE(root.Open((Path("to-root") + "/").c_str()));
    EXPECT_EQ(std::string(root.Path()), Path("to-root"));
    EXPECT_TRUE(Beneath::Remove(root.AsFolder(), "a/b/e.txt", false));
    EXPECT_FALSE(FileTest::PathPresent(Path("root/a/b/e.txt")));

    Beneath::Root notAFolder;
    // A file cannot serve as a root, and a failed Open must leave the object closed.
    EXPECT_FALSE(notAFolder.Open(Path("root/top.txt").c_str()));
    EXPECT_FALSE(notAFolder.IsOpen());
}

TEST_P(BeneathTest, RenamesNeverReplaceUnlessAskedAndExchangeSwaps)
{
    // A taken name is refused, whatever holds it.
    ASSERT_EQ(symlink("nowhere", Path("root/dangling").c_str()), 0);
    // The three holders are a file, a folder with content and a link to nothing. The last matters
    // because a look that followed links would find nothing there and call the name free.
    for (const char* taken : {"top.txt", "a", "dangling"}) {
        SCOPED_TRACE(taken);
        EXPECT_FALSE(Beneath::Rename(Root(), "a/b/f.txt", Root(), taken));
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(ReadFile(Path("root/a/b/f.txt")), "root f");
    EXPECT_EQ(ReadFile(Path("root/top.txt")), "root top");

    EXPECT_TRUE(Beneath::Rename(Root(), "a/b/f.txt", Root(), "f.txt"));
    EXPECT_EQ(ReadFile(Path("root/f.txt")), "root f");
    // Folders are moved by the same call as files, with no flag to say which it is.
    EXPECT_TRUE(Beneath::Rename(Root(), "a/b/d", Root(), "d"));
    EXPECT_TRUE(fs::is_directory(Path("root/d")));

    EXPECT_TRUE(Beneath::Rename(Root(), "f.txt", Root(), "top.txt", Beneath::RenameMode::Exchange));
    EXPECT_EQ(ReadFile(Path("root/f.txt")), "root top");
    EXPECT_EQ(ReadFile(Path("root/top.txt")), "root f");
    // An exchange needs both names to exist; it does not turn into a plain rename when the second
    // is missing.
    EXPECT_FALSE(Beneath::Rename(Root(), "f.txt", Root(), "missing", Beneath::RenameMode::Exchange));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(Beneath::Rename(Root(), "missing", Root(), "other"));
    EXPECT_EQ(errno, ENOENT);

    // Replace takes the taken name in one step.
    EXPECT_TRUE(Beneath::Rename(Root(), "f.txt", Root(), "top.txt", Beneath::RenameMode::Replace));
    // After the exchange f.txt held "root top", so replacing top.txt with it brings the first
    // content back under its old name.
    EXPECT_EQ(ReadFile(Path("root/top.txt")), "root top");
    EXPECT_FALSE(fs::exists(Path("root/f.txt")));

    // Two bases: the descriptors of two folders.
    const int a = Beneath::OpenFolder(Root(), "a");
    const int d = Beneath::OpenFolder(Root(), "d");
    ASSERT_GE(a, 0);
    ASSERT_GE(d, 0);
    // The Folder values below hold bare pointers into these strings, so the strings must live as
    // long as the call that uses them.
    const std::string aShown = Path("root/a"), dShown = Path("root/d");
    EXPECT_TRUE(Beneath::Rename({a, aShown.c_str()}, "b/e.txt", {d, dShown.c_str()}, "e.txt"));
    EXPECT_EQ(ReadFile(Path("root/d/e.txt")), "root e");
    close(a);
    close(d);
}

TEST_P(BeneathTest, WhereTheFileSystemCannotRefuseToReplaceTheRenameClaimsTheNameFirst)
{
    // renameat2 with its flag refused, as on a file system without it.
    FaultShim::SetRenameHook([](bool plain, const char*, const char*) { return plain ? 0 : EINVAL; });
    ASSERT_TRUE(fs::create_directory(Path("root/a/taken")));
    ASSERT_TRUE(WriteFile(Path("root/a/taken/kept.txt"), "kept"));
    EXPECT_FALSE(Beneath::Rename(Root(), "a/b/f.txt", Root(), "top.txt"));
    EXPECT_EQ(errno, EEXIST);
    // No errno is asked for in the two folder cases. A plain rename of a folder onto a file or
    // onto a folder with content fails by itself, and not necessarily with EEXIST; what counts is
    // that all contents are still there afterwards.
    EXPECT_FALSE(Beneath::Rename(Root(), "a/b", Root(), "a/taken"));
    EXPECT_FALSE(Beneath::Rename(Root(), "a/b", Root(), "top.txt"));
    EXPECT_EQ(ReadFile(Path("root/a/taken/kept.txt")), "kept");
    EXPECT_EQ(ReadFile(Path("root/top.txt")), "root top");
    EXPECT_EQ(ReadFile(Path("root/a/b/f.txt")), "root f");

    EXPECT_TRUE(Beneath::Rename(Root(), "a/b/f.txt", Root(), "f.txt"));
    // Claiming the new name first can leave two names for a while, so the old one must be seen to
    // be gone at the end.
    EXPECT_FALSE(FileTest::PathPresent(Path("root/a/b/f.txt")));
    EXPECT_EQ(ReadFile(Path("root/f.txt")), "root f");
    ASSERT_EQ(symlink("nowhere", Path("root/link").c_str()), 0);
    // The link is moved as an object: its text stays "nowhere" although it now lies in another
    // folder, and its missing target does not matter.
    EXPECT_TRUE(Beneath::Rename(Root(), "link", Root(), "a/moved-link"));
    EXPECT_EQ(fs::read_symlink(Path("root/a/moved-link")), "nowhere");
    // Folders cannot be hard-linked, so the claim has to work in another way for them. The file
    // read below shows that the content came along.
    EXPECT_TRUE(Beneath::Rename(Root(), "a/b", Root(), "b"));
    EXPECT_EQ(ReadFile(Path("root/b/e.txt")), "root e");
    EXPECT_FALSE(FileTest::PathPresent(Path("root/a/b")));
}

// A file system with neither a rename that refuses to replace nor hard
// links (exFAT, FAT): renameat2 with its flag answers EINVAL and linkat
// EPERM. A file then takes a free name by a plain rename; a taken name (a
// file, a folder, a link, one whose target is missing) is refused with
// EEXIST and what has it is left as it was. Other answers are failures as
// they are, with nothing renamed.
struct NoLinkFileSystem {
    // The hooks are plain functions that carry no state of their own, so the answers to give and
    // the count live in function statics, set through Play.
    static int& RenameError()
    {
        static int error = EINVAL;
        return error;
    }
    static int& LinkError()
    {
        static int error = EPERM;
        return error;
    }
    static int& Links()
    {
        static int links = 0;
        return links;
    }
    // Zero lets the real rename go ahead, any other value becomes its errno. A plain rename thus
    // still works while the one with a flag fails.
    static int Rename(bool plain, const char*, const char*) { return plain ? 0 : RenameError(); }
    // Counts the attempt and refuses it, so no hard link is made while this hook is set. The count
    // tells the cases whether the fallback was reached.
    static int Link(const char*)
    {
        ++Links();
        return LinkError();
    }
    static void Play(int renameError, int linkError)
    {
        // The answers and the zeroed count are in place before the hooks are set, so the count
        // covers only calls made after this Play.
        RenameError() = renameError;
        LinkError() = linkError;
        Links() = 0;
        FaultShim::SetRenameHook(&NoLinkFileSystem::Rename);
        FaultShim::SetHardLinkHook(&NoLinkFileSystem::Link);
    }
};

TEST_P(BeneathTest, WithoutNoReplaceRenameAndLinksAFileTakesOnlyAFreeName)
{
    const struct {
        const char* label;
        int renameError;
        int linkError;
        std::function<void(const std::string&)> take; // what has the name first (none: free)
        bool renamed;
        int error;
        int links; // hard links tried
    } cases[] = {
        {"free name", EINVAL, EPERM, nullptr, true, 0, 1},
        {"free name, renameat2 without the call", ENOSYS, EOPNOTSUPP, nullptr, true, 0, 1},
        {"free name, flag not supported", EOPNOTSUPP, ENOSYS, nullptr, true, 0, 1},
        {"taken by a file", EINVAL, EPERM, [](const std::string& at) { WriteFile(at, "theirs"); }, false, EEXIST, 1},
        {"taken by a folder", EINVAL, EPERM,
         [](const std::string& at) {
             fs::create_directory(at);
             WriteFile(at + "/inside.txt", "theirs");
         },
         false, EEXIST, 1},
        {"taken by a link", EINVAL, EPERM,
         [](const std::string& at) { ASSERT_EQ(symlink("../victim/top.txt", at.c_str()), 0); }, false, EEXIST, 1},
        {"taken by a link to nothing", EINVAL, EPERM,
         [](const std::string& at) { ASSERT_EQ(symlink("nowhere", at.c_str()), 0); }, false, EEXIST, 1},
        // Outside the fallback: the failure as it is.
        {"the link fails otherwise", EINVAL, EMLINK, nullptr, false, EMLINK, 1},
        {"renameat2 refused otherwise", EACCES, EPERM, nullptr, false, EACCES, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The victim is rebuilt as well, which is why its hash is taken again inside the loop.
        MakeTrees();
        const std::string to = Path("root/a/moved.txt");
        if (c.take)
            c.take(to);
        const std::string victim = TreeHash(Path("victim"));
        // Puts what holds the name into one string, a letter for its kind and then its content or
        // link text: "f:theirs", "d:theirs" or "l:nowhere". The link test has to come first,
        // because is_directory follows links and would describe the target instead.
        const std::string before = c.take ? (fs::is_symlink(to) ? "l:" + fs::read_symlink(to).string()
                                             : fs::is_directory(to) ? "d:" + ReadFile(to + "/inside.txt")
                                                                    : "f:" + ReadFile(to))
                                          : std::string();
        // Set only now, after the tree and the taken name have been prepared, and taken away right
        // after the rename, so the faults touch the call under test alone.
        NoLinkFileSystem::Play(c.renameError, c.linkError);
        errno = 0;
        const bool renamed = Beneath::Rename(Root(), "a/b/f.txt", Root(), "a/moved.txt");
        // Saved at once, since the calls that follow may overwrite errno.
        const int error = errno;
        FaultShim::SetRenameHook(nullptr);
        FaultShim::SetHardLinkHook(nullptr);
        EXPECT_EQ(renamed, c.renamed);
        if (!c.renamed) {
            EXPECT_EQ(error, c.error);
        }
        // One attempt shows that the failed renameat2 led on to the hard link. With EACCES the
        // count must be 0: that error ends the rename at once and is reported as it is.
        EXPECT_EQ(NoLinkFileSystem::Links(), c.links);
        EXPECT_EQ(FileTest::PathPresent(Path("root/a/b/f.txt")), !c.renamed);
        if (c.renamed) {
            EXPECT_EQ(ReadFile(to), "root f");
        } else if (c.take) {
            const std::string after = fs::is_symlink(to) ? "l:" + fs::read_symlink(to).string()
                                      : fs::is_directory(to) ? "d:" + ReadFile(to + "/inside.txt")
                                                             : "f:" + ReadFile(to);
            EXPECT_EQ(after, before);
            EXPECT_EQ(ReadFile(Path("root/a/b/f.txt")), "root f");
        } else {
            // A rename that failed on a free name must not leave anything behind under the new
            // name.
            EXPECT_FALSE(FileTest::PathPresent(to));
        }
        EXPECT_EQ(TreeHash(Path("victim")), victim);
    }
}

// The look at the name and the rename are made under an exclusive flock of
// the target folder: a run that holds it (another install renaming into the
// folder the same way) is waited for, and a name it took meanwhile is
// refused, not replaced.
TEST_P(BeneathTest, WithoutNoReplaceRenameAndLinksTheNameIsLookedAtUnderTheFoldersLock)
{
    // An flock belongs to the open file description, so the lock taken through this separate open
    // conflicts with one that the rename takes through its own, even within one process.
    const int other = open(Path("root/a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    NoLinkFileSystem::Play(EINVAL, EPERM);
    // Zero means that the thread has not started yet. The two plain variables beside it are
    // written by the thread and read here only after the join.
    std::atomic<pid_t> renamer{0};
    bool renamed = true;
    int error = 0;
    std::thread thread([&] {
        // /proc lists threads by their kernel number, which std::thread does not give out, so the
        // thread reports it itself before it renames.
        renamer.store(static_cast<pid_t>(syscall(SYS_gettid)));
        renamed = Beneath::Rename(Root(), "a/b/f.txt", Root(), "a/moved.txt");
        error = errno;
    });
    // Until the renamer waits in flock (bounded: a minute at most).
    bool waits = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waits && std::chrono::steady_clock::now() < deadline) {
        const pid_t tid = renamer.load();
        // For a blocked thread the proc file begins with the number of the system call it waits
        // in. On x86-64 flock is 73, so the text must start with "73 "; the space keeps a longer
        // number with the same digits from matching, and rfind from position 0 looks only at the
        // start.
        waits = tid != 0 &&
                ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall").rfind(std::to_string(SYS_flock) + " ", 0) == 0;
        if (!waits)
            std::this_thread::yield();
    }
    // Not an ASSERT, which would return at once: destroying a thread that was not joined ends the
    // program, and the renamer would still be waiting for the lock.
    EXPECT_TRUE(waits) << "the rename never waited for the folder's lock";
    // The other run takes the name, then lets the folder go.
    EXPECT_TRUE(WriteFile(Path("root/a/moved.txt"), "theirs"));
    // Released only after the name is taken. A rename that had looked at the name before waiting
    // would still believe it free and replace "theirs".
    flock(other, LOCK_UN);
    close(other);
    // The join comes before the hooks are reset, because the renamer still needs them once it has
    // the lock, and before renamed and error are read.
    thread.join();
    FaultShim::SetRenameHook(nullptr);
    FaultShim::SetHardLinkHook(nullptr);
    EXPECT_FALSE(renamed);
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(ReadFile(Path("root/a/moved.txt")), "theirs");
    EXPECT_EQ(ReadFile(Path("root/a/b/f.txt")), "root f");
}

TEST_P(BeneathTest, ARenameAcrossFileSystemsFailsAndCopiesNothing)
{
    // /dev/shm is normally a memory file system of its own, which gives a second device without
    // mounting anything.
    const std::string other = Tarvolin::Test::MakeTestFolder("tarvolin-beneath-", "/dev/shm");
    if (other.empty())
        GTEST_SKIP() << "no folder of another file system (/dev/shm) can be made here";
    struct stat here, there;
    ASSERT_EQ(stat(Path("root").c_str(), &here), 0);
    ASSERT_EQ(stat(other.c_str(), &there), 0);
    // On a single device the rename would simply succeed and show nothing. The folder is removed
    // first, because GTEST_SKIP returns from the test.
    if (here.st_dev == there.st_dev) {
        Tarvolin::Test::RemoveTree(other);
        GTEST_SKIP() << "/dev/shm is on the same file system as the scratch folder";
    }
    Beneath::Root otherRoot;
    ASSERT_TRUE(otherRoot.Open(other.c_str()));
    EXPECT_FALSE(Beneath::Rename(Root(), "a/b/f.txt", otherRoot.AsFolder(), "f.txt"));
    EXPECT_EQ(errno, EXDEV);
    EXPECT_FALSE(Beneath::Rename(Root(), "a", otherRoot.AsFolder(), "a"));
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(ReadFile(Path("root/a/b/f.txt")), "root f");
    // Neither a copied file nor a half-made folder may remain: moving between file systems is left
    // to the caller, who learns of it through EXDEV.
    EXPECT_TRUE(fs::is_empty(other));
    otherRoot.Close();
    Tarvolin::Test::RemoveTree(other);
}

TEST_P(BeneathTest, MakesAndReadsLinksWithoutResolvingThem)
{
    // Only the link's own name is held beneath the root. Its text is stored as given, so ".." is
    // allowed in it.
    EXPECT_TRUE(Beneath::MakeLink(Root(), "a/b/link", "../../victim/top.txt"));
    EXPECT_EQ(fs::read_symlink(Path("root/a/b/link")), "../../victim/top.txt");
    char text[64];
    // The text has 20 characters: 6 for "../../", 7 for "victim/" and 7 for "top.txt". The result
    // leaves out the NUL that is also written.
    EXPECT_EQ(Beneath::ReadLink(Root(), "a/b/link", text, sizeof text), 20);
    EXPECT_STREQ(text, "../../victim/top.txt");
    // With the NUL the text needs 21 bytes, so a buffer of 20 is one too small. It fails with
    // ERANGE instead of handing back a shortened target that would name something else.
    EXPECT_LT(Beneath::ReadLink(Root(), "a/b/link", text, 20), 0);
    EXPECT_EQ(errno, ERANGE);
    // The name exists but is not a link, which gives EINVAL, so it cannot be mistaken for a
    // missing name.
    EXPECT_LT(Beneath::ReadLink(Root(), "a/b/f.txt", text, sizeof text), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(Beneath::MakeLink(Root(), "a/b/f.txt", "x"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(Path("root/a/b/f.txt")), "root f");
}

TEST_P(BeneathTest, RemovesFilesLinksAndEmptyFolders)
{
    EXPECT_TRUE(Beneath::Remove(Root(), "a/b/e.txt", false));
    EXPECT_FALSE(FileTest::PathPresent(Path("root/a/b/e.txt")));
    EXPECT_FALSE(Beneath::Remove(Root(), "a/b/e.txt", false));
    EXPECT_EQ(errno, ENOENT);
    // Removal does not go into folders: a caller must empty a/b before removing it.
    EXPECT_FALSE(Beneath::Remove(Root(), "a/b", true));
    EXPECT_EQ(errno, ENOTEMPTY);
    // The flag must match the kind of object. With false a folder is left alone even when it is
    // empty, as the removal with true right after shows.
    EXPECT_FALSE(Beneath::Remove(Root(), "a/b/d", false));
    EXPECT_TRUE(Beneath::Remove(Root(), "a/b/d", true));
    EXPECT_FALSE(FileTest::PathPresent(Path("root/a/b/d")));
    // An empty name stands for the base in OpenFolder, SetTimes and ProbeName, but the base cannot
    // be removed through it.
    EXPECT_FALSE(Beneath::Remove(Root(), "", true));
}

TEST_P(BeneathTest, SetsPermissionsTimesAndAttributes)
{
    EXPECT_TRUE(Beneath::SetPermissions(Root(), "a/b/f.txt", 0604));
    struct stat st;
    ASSERT_EQ(stat(Path("root/a/b/f.txt").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission bits with the set-id
    // and sticky ones.
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    // The first entry is the access time and the second the modification time, as for utimensat.
    // They differ, so finding 1200000000 as the modification time shows that the two were not
    // swapped.
    const struct timespec times[2] = {{1000000000, 0}, {1200000000, 5}};
    EXPECT_TRUE(Beneath::SetTimes(Root(), "a/b/f.txt", times));
    ASSERT_EQ(stat(Path("root/a/b/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    // An empty name sets the times of the root folder itself.
    EXPECT_TRUE(Beneath::SetTimes(Root(), "", times));
    ASSERT_EQ(stat(Path("root").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);

    EXPECT_TRUE(Beneath::SetAttribute(Root(), "a/b/f.txt", "user.test", "value", 5));
    char value[16] = {};
    // A null buffer of size 0 asks only for the length, here 5. The call with a buffer returns the
    // same number; the terminating NUL in value comes from its zeroed array.
    EXPECT_EQ(Beneath::GetAttribute(Root(), "a/b/f.txt", "user.test", nullptr, 0), 5);
    EXPECT_EQ(Beneath::GetAttribute(Root(), "a/b/f.txt", "user.test", value, sizeof value), 5);
    EXPECT_STREQ(value, "value");
    EXPECT_TRUE(Beneath::RemoveAttribute(Root(), "a/b/f.txt", "user.test"));
    EXPECT_LT(Beneath::GetAttribute(Root(), "a/b/f.txt", "user.test", value, sizeof value), 0);
    EXPECT_EQ(errno, ENODATA);
}

TEST_P(BeneathTest, ProbesTheObjectsIdentityWithAndWithoutStatx)
{
    struct stat st;
    // Taken through a separate system call on the full path, this is the yardstick that both
    // rounds of the loop have to match.
    ASSERT_EQ(lstat(Path("root/a/b/f.txt").c_str(), &st), 0);
    for (const bool statx : {true, false}) {
        SCOPED_TRACE(statx ? "statx" : "fstatat");
        Beneath::SetStatxAllowed(statx);
        Beneath::Probe probe;
        ASSERT_TRUE(Beneath::ProbeName(Root(), "a/b/f.txt", &probe));
        EXPECT_EQ(probe.kind, Beneath::Kind::File);
        EXPECT_EQ(probe.size, 6u);
        EXPECT_EQ(probe.device, static_cast<uint64_t>(st.st_dev));
        EXPECT_EQ(probe.inode, static_cast<uint64_t>(st.st_ino));
        EXPECT_EQ(probe.mode, st.st_mode);
        EXPECT_EQ(probe.modificationSeconds, st.st_mtim.tv_sec);
        EXPECT_EQ(probe.modificationNanoseconds, static_cast<uint32_t>(st.st_mtim.tv_nsec));
        // Without statx there is no birth time to be had.
        if (!statx) {
            EXPECT_FALSE(probe.hasBirthTime);
        }

        // A probe by descriptor must agree with the probe by name, so that identities gained in
        // either way can be compared. In the round without statx both must lack the birth time.
        Beneath::Probe byDescriptor;
        const int fd = Beneath::Open(Root(), "a/b/f.txt", O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(Beneath::ProbeDescriptor(fd, &byDescriptor));
        close(fd);
        EXPECT_EQ(byDescriptor.inode, probe.inode);
        EXPECT_EQ(byDescriptor.hasBirthTime, probe.hasBirthTime);
        EXPECT_EQ(byDescriptor.birthSeconds, probe.birthSeconds);

        // The last name, a folder on the way and a file standing where a folder should be: all
        // three are answers, not errors. The probe object still holds the file's data from above,
        // so its kind must be overwritten each time.
        for (const char* missing : {"a/b/none", "a/none/x", "a/b/f.txt/x"}) {
            SCOPED_TRACE(missing);
            ASSERT_TRUE(Beneath::ProbeName(Root(), missing, &probe));
            EXPECT_EQ(probe.kind, Beneath::Kind::Missing);
        }
        ASSERT_TRUE(Beneath::ProbeName(Root(), "a/b/d", &probe));
        EXPECT_EQ(probe.kind, Beneath::Kind::Folder);
        // An empty name probes the root folder itself.
        ASSERT_TRUE(Beneath::ProbeName(Root(), "", &probe));
        EXPECT_EQ(probe.kind, Beneath::Kind::Folder);
    }
}

// Runs each test above twice, once per resolution. The last argument names the two runs; such
// names may hold only letters, digits and underscores, and they must differ.
INSTANTIATE_TEST_SUITE_P(Resolutions, BeneathTest,
                         ::testing::Values(Beneath::Resolution::Automatic, Beneath::Resolution::PerComponent),
                         [](const ::testing::TestParamInfo<Beneath::Resolution>& info) {
                             return info.param == Beneath::Resolution::Automatic ? std::string("Openat2")
                                                                                 : std::string("PerComponent");
                         });

} // namespace

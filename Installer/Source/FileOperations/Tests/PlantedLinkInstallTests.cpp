// Links planted below the install folder after the conflict check, as
// another account that can write a shared install folder could plant them
// during the minutes of an install: at every folder on the way to a working
// file and at every working file, before the executing pass writes them and
// before the commit renames them. The install refuses with an error that
// names the link, and nothing outside the install folder changes (sha256 of
// the folder the link leads to). And on an overlay mount, where a folder of
// the lower layer cannot be renamed, a folder replaced by a file is never
// parked by a copy: the rollback puts the folder itself back.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/FileOperations/Tests/RepackTestSupport.h"
#include "Installer/Source/FileOperations/Tests/StagedOperationTestSupport.h"
#include "System/File/File.h"
#include "TestSupport/FaultShim.h"

namespace {

namespace fs = std::filesystem;
using RepackTest::Bytes;
using RepackTest::PretendTime;
using RepackTest::ToBytes;

class PlantedLinkInstallTest : public RepackTest::RepackFixture {
protected:
    void SetUp() override
    {
        RepackFixture::SetUp();
        // A state folder of the test's own: an undo that cannot finish (its
        // working objects went with the planted link) leaves its commit
        // journal there, for no other test to find.
        m_environment.Set("XDG_STATE_HOME", Disk("state"));
        // Retries of a refused rename end at once.
        m_previousRetryClock = ConflictManager::SetRetryClock({&PretendTime::Milliseconds, &PretendTime::Sleep});
        m_install = Disk("install");
        ::InstallerState.AssignString(InstallerState::k_installPath, SlashesToBackslashes(m_install) + "\\");
        m_members = {{"new.bin", RepackTest::RandomBytes(20000, 7)},
                     {"readme.txt", ToBytes("the new read me\n")},
                     {"file.bin", RepackTest::RandomBytes(9000, 8)}};
        m_archive = Disk("in/Data.KVR");
        fs::create_directories(Disk("in"));
        ASSERT_TRUE(RepackTest::WriteInputArchive(m_archive, m_members));
    }
    void TearDown() override
    {
        Tarvolin::File::RemoveNoFollowRoot(m_install.c_str());
        ConflictManager::SetRetryClock(m_previousRetryClock);
        RepackFixture::TearDown();
    }

    // The install folder before the install: a file to replace in a folder
    // that exists, a file to replace beside it; the script also makes a new
    // folder with a new folder and a file in it.
    void MakeTree()
    {
        // A new tree: the journal an earlier case's undo kept (it could not
        // finish) is of a world that is gone, and would stop the install.
        ::ConflictManager.ReleaseJournals();
        fs::remove_all(Disk("state"));
        Tarvolin::File::RemoveNoFollowRoot(m_install.c_str());
        fs::remove_all(m_install);
        fs::remove_all(Disk("victim"));
        fs::remove_all(Disk("moved"));
        fs::create_directories(m_install + "/Game/Old");
        fs::create_directories(Disk("victim"));
        fs::create_directories(Disk("moved"));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_install + "/Game/Old/old.bin", "old data"));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_install + "/Game/readme.txt", "old read me"));
    }

    std::string Script() const
    {
        auto repack = [&](const char* from, const char* to) {
            for (const auto& member : m_members)
                if (member.first == from)
                    return std::string("<repack from='") + from + "' to='" + to + "' size='" +
                           std::to_string(member.second.size()) + "' md5='" + RepackTest::DigestText(member.second) +
                           "'/>";
            return std::string();
        };
        return "<target location='user'><pass>"
               "<archive origin='root' path='" + m_archive + "' channel='0'>"
               "<repack_into type='file' conflict='replace'>" +
               repack("new.bin", "Game\\Old\\old.bin") + repack("readme.txt", "Game\\readme.txt") +
               repack("file.bin", "Game\\New\\Sub\\file.bin") +
               "</repack_into></archive></pass></target>";
    }

    // The install as the engine runs it: the conflict check, then the
    // install folder made a no-link root, the creation of the working
    // objects, the executing pass and the commit, and the undo after a
    // failure. `between` runs before "execute" and before "commit".
    bool Install(const std::function<void(const char*)>& between)
    {
        ::ConflictManager.Reset();
        m_errors.clear();
        EXPECT_EQ(Load(m_script.empty() ? Script() : m_script), Result());
        for (EngineTest::Pass pass : {EngineTest::k_validate, EngineTest::k_calculate, EngineTest::k_conflict}) {
            if (!Run(pass, &m_errors))
                return false;
        }
        EXPECT_TRUE(Tarvolin::File::AddNoFollowRoot(m_install.c_str()));
        bool done = ::ConflictManager.CreateAllObjects(m_errors);
        if (done) {
            between("execute");
            done = Run(EngineTest::k_preflight, &m_errors) && Run(EngineTest::k_execute, &m_errors);
        }
        if (done) {
            between("commit");
            done = ::ConflictManager.ResolveConflicts(m_errors) && Run(EngineTest::k_postflight, &m_errors);
        }
        if (!done)
            ::ConflictManager.UncreateAllObjects(m_errors);
        return done;
    }

    // The working files below the install folder and the folders on the way
    // to them (the install folder itself not), relative to it.
    std::vector<std::string> Candidates(std::vector<std::string>* workingFiles) const
    {
        std::set<std::string> folders;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_install)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".temp")
                continue;
            const std::string relative = fs::relative(entry.path(), m_install).string();
            workingFiles->push_back(relative);
            for (fs::path up = fs::path(relative).parent_path(); !up.empty(); up = up.parent_path())
                folders.insert(up.string());
        }
        std::vector<std::string> all(folders.begin(), folders.end());
        all.insert(all.end(), workingFiles->begin(), workingFiles->end());
        return all;
    }

    // Swaps the object at relative (below the install folder) for a link:
    // the object goes to "moved", a copy of it to "victim" (so that what
    // the install would write through the link finds the names it expects),
    // unless dangling, when the link leads to a name nothing has. At a name
    // nothing has yet, the link leads to a file of the victim's.
    std::string Plant(const std::string& relative, bool dangling, size_t number)
    {
        const std::string at = m_install + "/" + relative;
        const std::string target = Disk("victim/" + std::to_string(number));
        const bool there = fs::exists(fs::symlink_status(at));
        if (!dangling && there) {
            fs::copy(at, target, fs::copy_options::recursive);
        } else if (!dangling) {
            EXPECT_TRUE(Tarvolin::Test::WriteFile(target, "the victim's"));
        }
        if (there)
            fs::rename(at, Disk("moved/" + std::to_string(number)));
        EXPECT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
        return at;
    }

    // Whether an error names the link as what it refused (every path below
    // the link holds the link's path: the name must stand on its own).
    bool ErrorsName(const std::string& link) const
    {
        for (const Result& error : m_errors)
            if (error.GetSeverity() >= Result::ERROR &&
                error.GetMessage().find("\"" + link + "\" is a symbolic link") != std::string::npos)
                return true;
        return false;
    }

    // Plants a link at every folder on the way to a working file and at
    // every working file once the executing pass has written them, before
    // the commit; `check` runs after each install. A working file swapped
    // for a link is renamed into place as the link it is (never through
    // it); a folder on the way is refused.
    void PlantBeforeTheCommit(
        const std::function<void(bool installed, const std::string& link, bool workingFile)>& check)
    {
        MakeTree();
        std::vector<std::string> workingFiles;
        std::vector<std::string> candidates;
        ASSERT_TRUE(Install([&](const char* step) {
            if (std::string(step) == "execute")
                candidates = Candidates(&workingFiles);
        })) << Messages();
        size_t number = 100;
        for (const std::string& candidate : candidates) {
            const bool workingFile =
                std::find(workingFiles.begin(), workingFiles.end(), candidate) != workingFiles.end();
            SCOPED_TRACE(candidate);
            MakeTree();
            const std::string outside = StagedTest::TreeHash(Disk("in"));
            std::string link;
            std::string victim;
            ++number;
            const bool installed = Install([&](const char* step) {
                if (std::string(step) != "commit")
                    return;
                link = Plant(candidate, false, number);
                victim = StagedTest::TreeHash(Disk("victim"));
            });
            EXPECT_FALSE(victim.empty());
            EXPECT_EQ(StagedTest::TreeHash(Disk("victim")), victim);
            EXPECT_EQ(StagedTest::TreeHash(Disk("in")), outside);
            if (!workingFile) {
                EXPECT_TRUE(fs::is_symlink(link));
            }
            check(installed, link, workingFile);
        }
    }

    ConflictManager::RetryClock m_previousRetryClock{};
    std::string m_install;
    std::string m_archive;
    RepackTest::Members m_members;
    std::string m_script; // the script to install instead of Script()
    Tarvolin::Test::ScopedEnvironment m_environment;
};

TEST_F(PlantedLinkInstallTest, WithoutALinkTheInstallGoesThroughBeneathTheRoot)
{
    MakeTree();
    EXPECT_TRUE(Install([](const char*) {})) << Messages();
    EXPECT_EQ(Tarvolin::Test::ReadBytes(m_install + "/Game/Old/old.bin"), m_members[0].second);
    EXPECT_EQ(Tarvolin::Test::ReadBytes(m_install + "/Game/readme.txt"), m_members[1].second);
    EXPECT_EQ(Tarvolin::Test::ReadBytes(m_install + "/Game/New/Sub/file.bin"), m_members[2].second);
}

TEST_F(PlantedLinkInstallTest, ALinkPlantedBeforeTheWritesAtAnyFolderOnTheWayOrWorkingFileIsRefusedWithItsName)
{
    // The working objects of this install, as the conflict manager makes them.
    MakeTree();
    std::vector<std::string> workingFiles;
    std::vector<std::string> candidates;
    ASSERT_TRUE(Install([&](const char* step) {
        if (std::string(step) == "execute")
            candidates = Candidates(&workingFiles);
    })) << Messages();
    ASSERT_EQ(workingFiles.size(), 3u);
    ASSERT_GE(candidates.size(), 6u); // Game, Game/Old, Game/New.temp, its Sub.temp, the three files

    size_t number = 0;
    for (const std::string& candidate : candidates) {
        const bool isWorkingFile =
            std::find(workingFiles.begin(), workingFiles.end(), candidate) != workingFiles.end();
        for (const bool dangling : {false, true}) {
            if (dangling && !isWorkingFile)
                continue;
            SCOPED_TRACE(candidate + (dangling ? " (a dangling link)" : ""));
            MakeTree();
            std::string link;
            std::string victim;
            ++number;
            const bool installed = Install([&](const char* step) {
                if (std::string(step) != "execute")
                    return;
                link = Plant(candidate, dangling, number);
                victim = StagedTest::TreeHash(Disk("victim"));
            });
            EXPECT_FALSE(installed);
            EXPECT_TRUE(ErrorsName(link)) << Messages();
            EXPECT_FALSE(victim.empty());
            EXPECT_EQ(StagedTest::TreeHash(Disk("victim")), victim);
            if (dangling) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(Disk("victim/" + std::to_string(number)))));
            }
            // A link in place of a folder is left as it was; one in place
            // of a working file may go with the undo (the link itself, at a
            // name of the install's own).
            if (!isWorkingFile) {
                EXPECT_TRUE(fs::is_symlink(link));
            }
        }
    }
}

TEST_F(PlantedLinkInstallTest, ALinkPlantedBeforeTheCommitIsNeverFollowedAndOneOnTheWayStopsTheCommit)
{
    PlantBeforeTheCommit([](bool installed, const std::string&, bool workingFile) {
        if (!workingFile) {
            EXPECT_FALSE(installed);
        }
    });
}

TEST_F(PlantedLinkInstallTest, AFolderOnTheWaySwappedForALinkBeforeTheCommitIsNamedInTheError)
{
    PlantBeforeTheCommit([this](bool, const std::string& link, bool workingFile) {
        if (!workingFile) {
            EXPECT_TRUE(ErrorsName(link)) << Messages();
        }
    });
}

// The first rename of the install folder's: the hook plants a link there
// once, before the rename is made.
std::function<void()> g_plantAtFirstRename;
std::string g_renamedBelow;

int PlantAtFirstRename(bool, const char* from, const char*)
{
    if (g_plantAtFirstRename && std::string(from).rfind(g_renamedBelow + "/", 0) == 0) {
        const std::function<void()> plant = std::move(g_plantAtFirstRename);
        g_plantAtFirstRename = nullptr;
        plant();
    }
    return 0;
}

// Every name the commit renames from, to and parks at, swapped for a link
// (to a copy of what was there, or dangling), before the commit or while it
// runs (at its first rename, after its plan took every identity): nothing
// outside the install folder changes. A link in place of a folder on the
// way stops the commit with an error that names it; one at a name is moved
// or left as the link it is, never followed.
TEST_F(PlantedLinkInstallTest, ALinkAtAnyNameOfTheCommitBeforeOrWhileItRunsIsNeverFollowed)
{
    MakeTree();
    std::vector<std::string> workingFiles;
    std::vector<std::string> folders;
    ASSERT_TRUE(Install([&](const char* step) {
        if (std::string(step) == "execute")
            folders = Candidates(&workingFiles);
    })) << Messages();
    folders.resize(folders.size() - workingFiles.size());
    // Each working object's final name in its folder at its rename, and the
    // parked names of those that replace something.
    std::vector<std::string> names;
    for (const std::string& working : workingFiles)
        names.push_back(working);
    std::vector<std::string> finals;
    for (const std::string& working : folders)
        if (working.ends_with(".temp"))
            finals.push_back(working.substr(0, working.size() - 5));
    for (const std::string& working : workingFiles)
        finals.push_back(working.substr(0, working.size() - 5));
    names.insert(names.end(), finals.begin(), finals.end());
    for (const char* name : {"Game/readme.txt", "Game/Old/old.bin"})
        names.push_back(std::string(name) + ".Trash");

    enum class When { beforeTheCommit, atItsFirstRename };
    size_t number = 200;
    const auto check = [&](const std::string& candidate, bool dangling, When when, bool onTheWay) {
        SCOPED_TRACE(candidate + (dangling ? " (a dangling link)" : "") +
                     (when == When::beforeTheCommit ? " before the commit" : " at its first rename"));
        MakeTree();
        const std::string outside = StagedTest::TreeHash(Disk("in"));
        std::string link;
        std::string victim;
        const size_t planted = ++number;
        const auto plant = [&]() {
            link = Plant(candidate, dangling, planted);
            victim = StagedTest::TreeHash(Disk("victim"));
        };
        g_renamedBelow = m_install;
        const bool installed = Install([&](const char* step) {
            if (std::string(step) != "commit")
                return;
            if (when == When::beforeTheCommit)
                plant();
            else
                g_plantAtFirstRename = plant;
            FaultShim::SetRenameHook(&PlantAtFirstRename);
        });
        FaultShim::SetRenameHook(nullptr);
        g_plantAtFirstRename = nullptr;
        ASSERT_FALSE(link.empty());
        EXPECT_EQ(StagedTest::TreeHash(Disk("victim")), victim);
        EXPECT_EQ(StagedTest::TreeHash(Disk("in")), outside);
        EXPECT_FALSE(dangling && fs::exists(Disk("victim/" + std::to_string(planted))));
        if (onTheWay) {
            EXPECT_FALSE(installed);
            EXPECT_TRUE(ErrorsName(link)) << Messages();
            EXPECT_TRUE(fs::is_symlink(link));
        }
    };
    for (const When when : {When::beforeTheCommit, When::atItsFirstRename}) {
        for (const std::string& folder : folders)
            check(folder, false, when, true);
        for (const std::string& name : names)
            for (const bool dangling : {false, true})
                check(name, dangling, when, false);
    }
}

// ---- overlayfs ------------------------------------------------------------------------------

// The install folder is an overlay whose lower layer holds Game/Data, a
// folder the script replaces by a file; a later rename of the commit fails
// (Game/Alpha.txt, which the commit renames after Game/Data). Run only by
// the next test, inside a mount namespace of its own (it makes the mounts
// of the namespace it runs in private: never the one of the tests); prints
// "no overlay" where the overlay cannot be mounted.
TEST_F(PlantedLinkInstallTest, DISABLED_OverlayHelperFolderReplacedByAFileAndALaterRenameFailing)
{
    const char* inside = std::getenv("TARVOLIN_OVERLAY_NAMESPACE");
    if (inside == nullptr || std::string(inside) != "1")
        GTEST_SKIP() << "runs only in the mount namespace the overlay test makes";
    for (const char* folder : {"lower/Game/Data/Sub", "upper", "work"})
        fs::create_directories(Disk(folder));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("lower/Game/Data/a.txt"), "a"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("lower/Game/Data/Sub/b.txt"), "b"));
    fs::create_directories(m_install);
    const std::string options = "lowerdir=" + Disk("lower") + ",upperdir=" + Disk("upper") + ",workdir=" +
                                Disk("work") + ",redirect_dir=off";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("overlay", m_install.c_str(), "overlay", 0, options.c_str()) != 0) {
        std::printf("no overlay\n");
        return;
    }
    struct stat before;
    ASSERT_EQ(lstat((m_install + "/Game/Data").c_str(), &before), 0);
    const std::string script = "<target location='user'><pass>"
                               "<delete type='recursive_folder' path='Game\\Data'/>"
                               "<archive origin='root' path='" + m_archive + "' channel='0'>"
                               "<repack_into type='file' conflict='replace'>"
                               "<repack from='file.bin' to='Game\\Data' size='" +
                               std::to_string(m_members[2].second.size()) + "'/>"
                               "<repack from='readme.txt' to='Game\\Alpha.txt' size='" +
                               std::to_string(m_members[1].second.size()) + "'/>"
                               "</repack_into></archive></pass></target>";
    m_script = script;
    FaultShim::SetRenameHook([](bool, const char*, const char* to) {
        const std::string name = to;
        return name == "Alpha.txt" || name.ends_with("/Alpha.txt") ? EIO : 0;
    });
    const bool installed = Install([](const char*) {});
    FaultShim::SetRenameHook(nullptr);
    EXPECT_FALSE(installed);
    // The folder is back as the same object, with its content, and nothing
    // was left parked beside it.
    struct stat after;
    ASSERT_EQ(lstat((m_install + "/Game/Data").c_str(), &after), 0) << Messages();
    EXPECT_TRUE(S_ISDIR(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino) << Messages();
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_install + "/Game/Data/a.txt"), "a");
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_install + "/Game/Data/Sub/b.txt"), "b");
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_install + "/Game/Data.Trash")));
    umount2(m_install.c_str(), MNT_DETACH);
}

// A folder of the overlay's lower layer cannot be renamed (EXDEV): the
// commit fails there and never parks the folder by a copy, which would have
// a new identity the rollback could not put back.
TEST_F(PlantedLinkInstallTest, OnAnOverlayTheRollbackPutsAFolderReplacedByAFileBack)
{
    if (!Tarvolin::Test::HaveProgram("unshare"))
        GTEST_SKIP() << "unshare (util-linux) is needed";
    m_environment.Set("TARVOLIN_OVERLAY_NAMESPACE", "1");
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(
        {"unshare", "--mount", "--propagation", "private", Tarvolin::Test::SelfExecutable(),
         "--gtest_filter=PlantedLinkInstallTest.DISABLED_OverlayHelperFolderReplacedByAFileAndALaterRenameFailing",
         "--gtest_also_run_disabled_tests"});
    if (run.exitCode != 0 && run.output.find("unshare failed") != std::string::npos)
        GTEST_SKIP() << "no mount namespace can be made here: " << run.output;
    if (run.output.find("no overlay") != std::string::npos)
        GTEST_SKIP() << "an overlay cannot be mounted here";
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

} // namespace

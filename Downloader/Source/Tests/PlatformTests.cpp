/*
 * Checks the downloader's platform helpers against outside witnesses: Python, util-linux programs
 * and the file system itself. Tests that need a missing program or privilege skip rather than
 * fail. The disk space check on a tmpfs takes two tests: one starts this same executable again in
 * a private mount namespace, and the other, selected there by a filter, does the measuring. The
 * lock file tests share a fixture that redirects the user's runtime folder, so they never touch a
 * running program's locks.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/LocalPeerDiscovery.h"
#include "Downloader/Source/Tests/DownloaderTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using Tarvolin::Test::RunProgram;
using Tarvolin::Test::TempFolder;

// Set by the parent test and inherited by the child process. In an ordinary run it is unset, which
// is how the child test knows to skip itself.
constexpr const char* k_freeSpaceChildVariable = "TARVOLIN_FREE_SPACE_CHILD";

// Free bytes of a folder's volume as Python's os.statvfs tells them.
std::uint64_t PythonFreeBytes(const std::string& folder)
{
    // The folder goes in as an argument of the script, not as part of its text, so quotes or
    // spaces in it need no escaping. f_bavail counts the blocks open to unprivileged users, which
    // can be fewer than f_bfree.
    const auto run = RunProgram(
        {"python3", "-c", "import os,sys; s=os.statvfs(sys.argv[1]); print(s.f_bavail*s.f_frsize)", folder});
    if (run.exitCode != 0)
        return 0;
    // strtoull stops at the newline that print adds.
    return std::strtoull(run.output.c_str(), nullptr, 10);
}

// Runs inside a private mount namespace (started by the test below): a
// tmpfs of known size holds the folder of a path that does not exist yet.
TEST(FreeDiskSpaceChild, InPrivateMountNamespace)
{
    const char* folder = std::getenv(k_freeSpaceChildVariable);
    if (folder == nullptr)
        GTEST_SKIP() << "runs in a private mount namespace, started by FreeDiskSpace.OfMissingPathsOnATmpfs";
    // The fixed size makes the expected figures exact, and since the mount belongs to this
    // namespace, the parent's view of the folder stays empty.
    if (::mount("tmpfs", folder, "tmpfs", 0, "size=8m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const std::string base = folder;
    // Use a mebibyte, so that free and total differ.
    std::string megabyte(1 << 20, 'x');
    ASSERT_TRUE(Tarvolin::Test::WriteFile(base + "/used.bin", megabyte));
    const std::uint64_t python = PythonFreeBytes(base);
    // 8388608 - 1048576 = 7340032. This proves the reference reading first, so a later mismatch
    // points at GetFreeDiskSpace.
    EXPECT_EQ(python, (8u << 20) - (1u << 20));
    EXPECT_EQ(GetFreeDiskSpace((base + "/not/there/yet.bin").c_str()), python);
    // Here the nearest existing part of the path is a regular file, not a folder.
    EXPECT_EQ(GetFreeDiskSpace((base + "/used.bin/below").c_str()), python);
    // Backslashes have to count as separators. Taken literally, the whole text would be one
    // missing name beside the mount point, and the answer would come from the volume outside the
    // tmpfs.
    EXPECT_EQ(GetFreeDiskSpace((base + "\\not\\there").c_str()), python);
    EXPECT_EQ(GetFreeDiskSpace(base.c_str()), python);
    ::umount(folder);
}

TEST(FreeDiskSpace, OfMissingPathsOnATmpfs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private mount namespace needs root";
    if (!Tarvolin::Test::HaveProgram("unshare") || !Tarvolin::Test::HaveProgram("python3"))
        GTEST_SKIP() << "unshare (util-linux) and python3 are needed";
    TempFolder folder("tarvolin-freespace-");
    ASSERT_FALSE(folder.Folder().empty());
    ::setenv(k_freeSpaceChildVariable, folder.Folder().c_str(), 1);
    // The child inherits the variable set above. Private propagation keeps its mount from reaching
    // the outside, and the filter runs exactly one test, which the "1 test" searches below rely
    // on.
    const auto run = RunProgram({"unshare", "--mount", "--propagation", "private", Tarvolin::Test::SelfExecutable(),
                                 "--gtest_filter=FreeDiskSpaceChild.InPrivateMountNamespace"},
                                {.input = "", .withStandardError = true});
    ::unsetenv(k_freeSpaceChildVariable);
    // Without the test's name in the output, unshare failed before the test program ran. This has
    // to come before the exit code check, since that failure would also give a non-zero code.
    if (run.output.find("FreeDiskSpaceChild") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << run.output;
    // A skipped test still exits with 0, so the skip is read from the output and passed on with
    // its reason.
    if (run.output.find("[  SKIPPED ] 1 test") != std::string::npos)
        GTEST_SKIP() << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The exit code alone is not enough: it would also be 0 if the filter matched no test.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// Whether value lies between two readings taken around it (other programs
// write to the disk meanwhile), give or take a mebibyte; tried a few times
// to catch a quiet moment.
template <class Read, class Value>
bool BetweenReadings(Read read, Value value)
{
    const std::uint64_t slack = 1ull << 20;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::uint64_t before = read();
        const std::uint64_t answer = value();
        const std::uint64_t after = read();
        // The slack is added on both sides instead of subtracted, because unsigned values near
        // zero would wrap. With readings of 100 and 98 MiB, answers from 97 to 101 MiB pass.
        if (answer + slack >= std::min(before, after) && answer <= std::max(before, after) + slack)
            return true;
    }
    return false;
}

TEST(FreeDiskSpace, RootVolumeKeepsItsReserve)
{
    if (!Tarvolin::Test::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is needed";
    // The check below adds the reserve back to the answer, which can only match Python's figure
    // while more than the reserve is free.
    ASSERT_GT(PythonFreeBytes("/"), k_bootVolumeReserve);
    EXPECT_TRUE(BetweenReadings([] { return PythonFreeBytes("/"); },
                                [] { return GetFreeDiskSpace("/no-such-folder-tarvolin/deeper/file") +
                                            k_bootVolumeReserve; }));

    // The working folder stands for an empty or null path, and relative
    // paths start from it.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    // The reference is the function's own answer for the absolute path, so it does not matter
    // whether the working folder lies on the volume with the reserve.
    auto ofHere = [&here] { return GetFreeDiskSpace(here.c_str()); };
    EXPECT_TRUE(BetweenReadings(ofHere, [] { return GetFreeDiskSpace(""); }));
    EXPECT_TRUE(BetweenReadings(ofHere, [] { return GetFreeDiskSpace(nullptr); }));
    EXPECT_TRUE(BetweenReadings(ofHere, [] { return GetFreeDiskSpace("relative/missing"); }));

    // A path too long for the call is refused, not cut to another path.
    EXPECT_EQ(GetFreeDiskSpace(("/" + std::string(1100, 'a')).c_str()), 0u);
}

TEST(UnlockFile, AddsTheOwnersWritePermission)
{
    TempFolder folder("tarvolin-unlock-");
    const std::string file = folder.Path("locked.bin");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(file, "data"));
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    const std::string link = folder.Path("link.bin");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

    // Never through a link: the target keeps its permissions.
    EXPECT_FALSE(UnlockFile(link.c_str()));
    struct stat info;
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);

    EXPECT_TRUE(UnlockFile(file.c_str()));
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // 0444 | 0200 = 0644: the owner's write bit is added, while group and others gain nothing.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_TRUE(UnlockFile(file.c_str()));   // already writable
    EXPECT_FALSE(UnlockFile(folder.Path("missing").c_str()));
    EXPECT_FALSE(UnlockFile(""));
    EXPECT_FALSE(UnlockFile(nullptr));
    EXPECT_STREQ(GetLogFileName(), "Logs/Downloader.log");
}

// The user's runtime folder points at a private folder for the test.
class InstanceMarkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_runtime.Folder().empty());
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        m_hadRuntime = old != nullptr;
        // The value is copied before setenv, which may invalidate the pointer from getenv. The
        // flag is kept apart from the text so that a variable set to empty is not restored as
        // unset.
        if (old != nullptr)
            m_oldRuntime = old;
        ::setenv("XDG_RUNTIME_DIR", m_runtime.Folder().c_str(), 1);
    }
    void TearDown() override
    {
        if (m_hadRuntime)
            ::setenv("XDG_RUNTIME_DIR", m_oldRuntime.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

    // util-linux's flock: whether it can take the lock file's lock at once.
    static bool OutsideCanLock(const std::string& path)
    {
        // flock holds the lock only while "true" runs, so a successful probe leaves the file
        // unlocked. A missing flock program would look like a held lock, hence the caller checks
        // for it first.
        return RunProgram({"flock", "--nonblock", "--exclusive", path, "true"}).exitCode == 0;
    }

    TempFolder m_runtime{"tarvolin-runtime-"};
    bool m_hadRuntime = false;
    std::string m_oldRuntime;
};

TEST_F(InstanceMarkTest, LockFileLivesInThePrivateRuntimeFolder)
{
    std::string first, second, again;
    ASSERT_TRUE(GetInstanceMarkPath("/home/user/Games/Some Game", &first));
    ASSERT_TRUE(GetInstanceMarkPath("/home/user/Games/Other", &second));
    ASSERT_TRUE(GetInstanceMarkPath("/home/user/Games/Some Game", &again));
    EXPECT_EQ(first, again);
    EXPECT_NE(first, second);
    const std::string prefix = m_runtime.Folder() + "/Tarvolin/TDE=";
    ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
    EXPECT_EQ(first.size(), prefix.size() + 40 + 5);
    struct stat info;
    // The runtime folder started out empty, so GetInstanceMarkPath made this subfolder itself,
    // open to its owner only.
    ASSERT_EQ(::stat((m_runtime.Folder() + "/Tarvolin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A "Tarvolin" folder others may write is not used.
    TempFolder shared("tarvolin-shared-runtime-");
    ASSERT_EQ(::mkdir((shared.Folder() + "/Tarvolin").c_str(), 0700), 0);
    // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), so the write bits for others
    // need a separate chmod.
    ASSERT_EQ(::chmod((shared.Folder() + "/Tarvolin").c_str(), 0777), 0);
    ::setenv("XDG_RUNTIME_DIR", shared.Folder().c_str(), 1);
    std::string elsewhere;
    ASSERT_TRUE(GetInstanceMarkPath("x", &elsewhere));
    // rfind from position 0 can only match at the start, so this tests a prefix. For user 1000 the
    // folder is "Tarvolin-1000".
    EXPECT_EQ(elsewhere.rfind(shared.Folder() + "/Tarvolin-" + std::to_string(::geteuid()) + "/TDE=", 0), 0u)
        << elsewhere;
}

TEST_F(InstanceMarkTest, ClaimsAgainstAnotherProcessHoldingTheLock)
{
    if (!Tarvolin::Test::HaveProgram("flock") || !Tarvolin::Test::HaveProgram("python3"))
        GTEST_SKIP() << "util-linux flock and python3 are needed";
    const char* name = "/srv/games/Data";
    std::string path;
    ASSERT_TRUE(GetInstanceMarkPath(name, &path));

    // Held here: the outside cannot lock it; claims in this process stack.
    InstanceMark* mark = ClaimInstanceMark(name);
    ASSERT_NE(mark, nullptr);
    InstanceMark* second = ClaimInstanceMark(name);
    // A repeated claim gives the same mark, and each claim needs its own release: the lock
    // survives the first release and goes with the second.
    EXPECT_EQ(second, mark);
    EXPECT_FALSE(OutsideCanLock(path));
    ReleaseInstanceMark(second);
    EXPECT_FALSE(OutsideCanLock(path));
    ReleaseInstanceMark(mark);
    EXPECT_TRUE(OutsideCanLock(path));
    ReleaseInstanceMark(nullptr);

    // Held by another process: no claim, until that process is gone.
    int toChild[2], fromChild[2];
    // Close-on-exec keeps the holder from inheriting our ends of the pipes. With its own copy of
    // toChild's writing end, it would never see the end of its input.
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    const pid_t holder = Tarvolin::Test::StartProgram(
        {"flock", "--exclusive", path, "python3", "-c",
         "import sys; print('held', flush=True); sys.stdin.read()"},
        fromChild[1], toChild[0]);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ASSERT_GT(holder, 0);
    // The holder says so once it has the lock.
    std::string ready;
    char c;
    // Ends at the newline, at end of file if the holder died, or after eight characters.
    while (ready.size() < 8 && ::read(fromChild[0], &c, 1) == 1 && c != '\n')
        ready += c;
    EXPECT_EQ(ready, "held");
    EXPECT_EQ(ClaimInstanceMark(name), nullptr);
    // Another name is free.
    InstanceMark* other = ClaimInstanceMark("/srv/games/Other");
    EXPECT_NE(other, nullptr);
    ReleaseInstanceMark(other);
    ::close(toChild[1]);
    // Closing the pipe ended Python's input, so it exits and flock after it. Waiting here makes
    // sure the lock is gone before the next claim.
    EXPECT_EQ(Tarvolin::Test::WaitForExit(holder), 0);
    ::close(fromChild[0]);
    mark = ClaimInstanceMark(name);
    EXPECT_NE(mark, nullptr);
    ReleaseInstanceMark(mark);
    EXPECT_EQ(ClaimInstanceMark(nullptr), nullptr);
}

TEST(PeerId, LayoutAgreesWithPythonsDigests)
{
    if (!Tarvolin::Test::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is needed";
    const std::uint8_t address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::string id, key;
    Internal::MakePeerIdFrom("player", "host.local", address, 0x01020304, "/games/Data", &id, &key);
    // The identifier is 5 + 10 + 5 = 20 bytes: a fixed prefix, then the starts of two digests. The
    // second digest continues the first with the folder, and its last four bytes give the key's
    // eight digits. The number 0x01020304 is hashed lowest byte first.
    const char* script =
        "import hashlib\n"
        "h = hashlib.sha1(b'player' + b'host.local' + bytes([2,0x11,0x22,0x33,0x44,0x55]) + bytes([4,3,2,1]))\n"
        "g = h.copy(); g.update(b'/games/Data')\n"
        "d1, d2 = h.digest(), g.digest()\n"
        "print((b'TRV\\x00\\x02' + d1[:10] + d2[:5]).hex(), d2[16:20].hex().upper())\n";
    const auto run = RunProgram({"python3", "-c", script});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Tarvolin::Test::Hex(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()) + " " + key + "\n",
              run.output);
}

TEST(PeerId, TwoCallsNeverGiveTheSameIdentity)
{
    std::string id1, key1, id2, key2;
    MakePeerId(&id1, &key1, "/games/Data");
    MakePeerId(&id2, &key2, "/games/Data");
    for (const std::string* id : {&id1, &id2}) {
        ASSERT_EQ(id->size(), 20u);
        // The explicit length matters: the literal contains a zero byte, at which the string would
        // otherwise end after "TRV".
        EXPECT_EQ(id->substr(0, 5), std::string("TRV\0\x02", 5));
    }
    EXPECT_NE(id1, id2);
    EXPECT_NE(key1, key2);
    for (const std::string* key : {&key1, &key2}) {
        ASSERT_EQ(key->size(), 8u);
        EXPECT_EQ(key->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *key;
    }
}

TEST(MachineNames, HardwareAddressAndNames)
{
    // The first real interface of an interface folder, as the machine
    // identifier takes it.
    TempFolder net("tarvolin-net-");
    ASSERT_EQ(::mkdir(net.Path("eth7").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(net.Path("eth7/device").c_str(), 0700), 0);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(net.Path("eth7/address"), "02:ab:cd:00:11:22\n"));
    std::uint8_t address[6];
    Internal::GetHardwareAddressFrom(net.Folder().c_str(), address);
    EXPECT_EQ(Tarvolin::Test::Hex(address, 6), "02abcd001122");

    // With no interface and no "localhost" entry the bytes are random.
    TempFolder empty("tarvolin-nonet-");
    std::uint8_t first[6], second[6];
    Internal::GetHardwareAddressFrom(empty.Folder().c_str(), first);
    Internal::GetHardwareAddressFrom(empty.Folder().c_str(), second);
    // With such an entry both calls may rightly give the same address, so they are compared only
    // when getent finds none.
    if (RunProgram({"getent", "ethers", "localhost"}).exitCode != 0) {
        EXPECT_NE(std::memcmp(first, second, 6), 0);
    }

    std::uint8_t primary[6], chosen[6];
    if (GetPrimaryEthernetAddress(primary)) {
        GetHardwareAddress(chosen);
        EXPECT_EQ(std::memcmp(primary, chosen, 6), 0);
    }

    if (Tarvolin::Test::HaveProgram("hostname")) {
        const auto run = RunProgram({"hostname"});
        EXPECT_EQ(GetHostName() + "\n", run.output);
    }
    if (Tarvolin::Test::HaveProgram("logname")) {
        const auto run = RunProgram({"logname"}, {.input = "", .withStandardError = true});
        // logname fails when there is no login session, as in many containers, and GetLoginName
        // must then give its placeholder.
        EXPECT_EQ(run.exitCode == 0 ? run.output : "<unknown>\n", GetLoginName() + "\n");
    }
}

} // namespace
} // namespace Tarvolin::Downloader

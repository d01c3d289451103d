// The POSIX layer under Linux semantics: opens and locks, transfers and
// their failures, listings, folders, Move and Copy, paths.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "FaultShim.h"
#include "FileTestSupport.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/FileStack.h"
#include "System/File/PosixLayer.h"

using namespace Tarvolin::File;
using Tarvolin::ErrorState;
using FileTest::LastText;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::WriteFile;

namespace {

// Runs the file functions against real files in a scratch folder and compares their answers, error
// codes and texts with what is then found on disk. Handles opened through OpenOk belong to the
// fixture until CloseOk gives them up, and TearDown closes the rest. Failures that a real disk
// seldom gives come from FaultShim, armed for one descriptor or hooked into rename and link, and
// the Recorder shows which requests passed through the file stack. Locks are tested from Python
// child processes, because the lock belongs to the whole process. A test that changes the umask,
// the working folder or a hook puts it back itself.
class PosixLayerTest : public FileTest::ScratchTest {
protected:
    // Faults go first so that they cannot disturb the closes, and the handles are closed before
    // the base fixture does its own tear-down.
    void TearDown() override
    {
        FaultShim::Disarm();
        FaultShim::SetUnknownEntryTypes(false);
        for (FileHandle h : open)
            Close(h);
        FileTest::ScratchTest::TearDown();
    }
    // A failed open is recorded but does not stop the test. The result is then null, so a test
    // that goes on to use the handle should assert on it first.
    FileHandle OpenOk(const std::string& path, OpenMode mode)
    {
        FileHandle handle = nullptr;
        EXPECT_TRUE(Open(path.c_str(), mode, &handle)) << path << " mode " << mode;
        if (handle != nullptr)
            open.push_back(handle);
        return handle;
    }
    // The handle leaves the list before it is closed, so TearDown does not close it a second time
    // even if this close fails.
    void CloseOk(FileHandle handle)
    {
        std::erase(open, handle);
        EXPECT_TRUE(Close(handle));
    }
    std::vector<FileHandle> open;
};

// ---- open ------------------------------------------------------------------

struct OpenCase {
    const char* label;
    OpenMode mode;
    bool existing;       // the file exists with "old" before the open
    bool succeeds;
    uint32_t code;       // error code on failure
    const char* after;   // content after open (null: file absent)
    friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.label; }
};

class OpenModeTest : public PosixLayerTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenModeTest, ModeDecidesCreationTruncationAndFailure)
{
    const OpenCase& c = GetParam();
    const std::string path = Path("f");
    if (c.existing)
        WriteFile(path, "old");
    FileHandle handle = nullptr;
    // The code keeps its value from call to call, so it is cleared to be sure that the one
    // compared below comes from this open.
    ErrorState::SetCode(0);
    ASSERT_EQ(Open(path.c_str(), c.mode, &handle), c.succeeds);
    if (c.succeeds)
        EXPECT_TRUE(Close(handle));
    else
        EXPECT_EQ(ErrorState::GetCode(), c.code);
    if (c.after == nullptr)
        EXPECT_FALSE(FileTest::PathPresent(path));
    else
        EXPECT_EQ(ReadFile(path), c.after);
}

// Rows with the same mode show what depends on the file: 0x2 creates a missing file and keeps an
// existing one, while 0xC03 creates a missing one and refuses an existing one without touching its
// text. 0x1402 succeeds on a missing file, although 0x1001 fails there with code 4.
INSTANTIATE_TEST_SUITE_P(
    Modes, OpenModeTest,
    ::testing::Values(
        OpenCase{"ReadExisting", 0x1001, true, true, 0, "old"},
        OpenCase{"ReadMissing", 0x1001, false, false, 4, nullptr},
        OpenCase{"WriteCreates", 0x2, false, true, 0, ""},
        OpenCase{"WriteKeeps", 0x2, true, true, 0, "old"},
        OpenCase{"TruncateExisting", 0x1102, true, true, 0, ""},
        OpenCase{"CreateTruncate", 0x402, true, true, 0, ""},
        OpenCase{"CreateTruncateEvenMustExist", 0x1402, false, true, 0, ""},
        OpenCase{"ExclusiveNew", 0xC03, false, true, 0, ""},
        OpenCase{"ExclusiveExisting", 0xC03, true, false, 4, "old"},
        OpenCase{"NoReadNoWrite", 0x1000, true, false, 8, "old"},
        OpenCase{"SharedBitAccepted", 0x100F, true, true, 0, "old"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PosixLayerTest, BadModeAndFolderOpenRecordTheirTexts)
{
    const std::string path = Path("f");
    WriteFile(path, "x");
    FileHandle handle = nullptr;
    EXPECT_FALSE(Open(path.c_str(), 0x1000, &handle));
    EXPECT_EQ(ErrorState::GetCode(), 8u);
    EXPECT_EQ(LastText(), "Posix Open - Bad file mode - " + path);

    // dup returns the lowest free descriptor, so this notes which number comes next. If the failed
    // open below leaked a descriptor it would take that number, and the second dup would return a
    // higher one.
    const int before = dup(0);
    close(before);
    // Linux itself lets a folder be opened for reading, so the refusal has to come from the
    // layer's own check. It gives code 2, not the 4 of a missing path.
    EXPECT_FALSE(Open(dir.c_str(), 0x1001, &handle));
    EXPECT_EQ(ErrorState::GetCode(), 2u);
    EXPECT_EQ(LastText(), "Posix Read - File not found - " + dir);
    // The folder's descriptor was closed again: the next one is the same.
    const int after = dup(0);
    close(after);
    EXPECT_EQ(before, after);

    EXPECT_FALSE(Open(Path("missing").c_str(), 0x1001, &handle));
    EXPECT_EQ(ErrorState::GetCode(), 4u);
    EXPECT_EQ(LastText(), "Posix Open - " + Path("missing"));
}

TEST_F(PosixLayerTest, BackSlashesBecomeSlashes)
{
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
    // On Linux a back slash is an ordinary character in a name. Left as it is, this path would
    // name an entry beside the scratch folder instead of a file in its subfolder.
    std::string windows = dir + "\\sub\\file.txt";
    FileHandle handle = OpenOk(windows, 0x402);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(WriteBuffer(handle, "hi", 2));
    // The handle's information holds the translated path, not the text the caller passed.
    EXPECT_STREQ(PeekFileInfo(handle)->name, (dir + "/sub/file.txt").c_str());
    CloseOk(handle);
    EXPECT_EQ(ReadFile(Path("sub/file.txt")), "hi");
    EXPECT_EQ(Exists((dir + "\\sub").c_str()), folder);
}

TEST_F(PosixLayerTest, NewFilesAndFoldersTakeTheUmask)
{
    // The umask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test. With 027, a file asked for with 0666 gets 0640 and a folder asked for
    // with 0777 gets 0750.
    const mode_t old = umask(027);
    FileHandle handle = nullptr;
    const bool opened = Open(Path("f").c_str(), 0x402, &handle);
    const bool made = CreateDirectory(Path("d").c_str(), false);
    umask(old);
    ASSERT_TRUE(opened);
    Close(handle);
    ASSERT_TRUE(made);
    struct stat st;
    ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat(Path("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(PosixLayerTest, DeleteOnOpenKeepsTheHandleUsable)
{
    const std::string path = Path("f");
    FileHandle handle = OpenOk(path, 0x483);
    ASSERT_NE(handle, nullptr);
    // The name is already gone while the handle is open. The content stays reachable through the
    // descriptor until that is closed.
    EXPECT_FALSE(FileTest::PathPresent(path));
    EXPECT_TRUE(WriteBuffer(handle, "abc", 3));
    char buffer[4] = {};
    uint32_t count = 3;
    // The write left the position at 3, so the text is read back by offset and not from the
    // current position.
    EXPECT_TRUE(ReadAt(handle, buffer, 0, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(buffer, "abc");
}

TEST_F(PosixLayerTest, AtEndPositionsAfterTheContent)
{
    WriteFile(Path("f"), "12345");
    // The position starts at 5, the size of the file, so the next write appends instead of
    // overwriting the '1'.
    FileHandle handle = OpenOk(Path("f"), 0x1202);
    uint64_t position = 0;
    ASSERT_TRUE(Tell(handle, &position));
    EXPECT_EQ(position, 5u);
    EXPECT_TRUE(WriteBuffer(handle, "6", 1));
    CloseOk(handle);
    EXPECT_EQ(ReadFile(Path("f")), "123456");
}

// ---- write locks -----------------------------------------------------------

// The two kinds of whole-file lock another process may hold: a record lock
// and a flock. Linux keeps them apart, so an open that asked for only one
// kind would not see the other.
struct LockKind {
    const char* label;
    // The text is pasted into a script that has already opened the file as f. LOCK_NB makes a
    // refused lock raise OSError at once instead of waiting.
    const char* call;   // the Python statement that takes the lock on f
    friend void PrintTo(const LockKind& k, std::ostream* os) { *os << k.label; }
};
// Despite its name, Python's fcntl.lockf takes a record lock through fcntl. An exclusive one needs
// a descriptor open for writing, which is why the scripts open the file with 'r+'.
const LockKind kRecordLock{"RecordLock", "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)"};
const LockKind kFlock{"Flock", "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)"};

// Holds a lock on a file in another process until its stdin closes.
class LockHolder {
public:
    // Returns only when the child has reported its lock or has ended without it. The pipes are
    // close-on-exec so that no child inherits our ends: a child holding the write end of its own
    // stdin would never see it close, and the destructor would wait for ever.
    LockHolder(const std::string& path, const LockKind& kind)
    {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0)
            return;
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        const std::string script =
            "import fcntl, sys\n"
            "f = open(sys.argv[1], 'r+')\n"
            + std::string(kind.call) + "\n"
            "sys.stdout.write('locked\\n'); sys.stdout.flush()\n"
            "sys.stdin.read()\n";
        m_pid = Tarvolin::Test::StartProgram({"python3", "-c", script, path}, fromChild[1], toChild[0]);
        // The child's ends are closed here. If this process kept the write end of the second pipe,
        // the read below would never see the end of the stream when the child dies without an
        // answer.
        close(toChild[0]);
        close(fromChild[1]);
        m_stdin = toChild[1];
        char line[16] = {};
        if (m_pid > 0) {
            // Blocks until the child writes. A child that was refused the lock ends with an
            // exception, the read returns 0 and m_locked stays false.
            ssize_t n = ::read(fromChild[0], line, sizeof line - 1);
            m_locked = n > 0 && std::strncmp(line, "locked", 6) == 0;
        }
        close(fromChild[0]);
    }
    // Closing the pipe ends the child's read, so the script finishes and its lock goes with it.
    // Waiting for the exit makes sure the lock is gone before the next statement of the test.
    ~LockHolder()
    {
        if (m_stdin >= 0)
            close(m_stdin);
        if (m_pid > 0)
            Tarvolin::Test::WaitForExit(m_pid);
    }
    // False also when a pipe or the program could not be made, so a test has to check this before
    // it relies on the lock.
    bool Locked() const { return m_locked; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    bool m_locked = false;
};

// Whether another process can take a lock of the kind now (and drops it at
// once).
bool OtherProcessCanLock(const std::string& path, const LockKind& kind)
{
    // The script ends with 0 when it got the lock and with 3 when it was refused. The file is
    // opened outside the try, so a missing file ends Python with another non-zero code and also
    // counts as "cannot lock".
    const pid_t pid = Tarvolin::Test::StartProgram(
        {"python3", "-c",
         "import fcntl, sys\nf = open(sys.argv[1], 'r+')\n"
         "try:\n    " + std::string(kind.call) + "\nexcept OSError:\n    sys.exit(3)\n",
         path});
    return pid > 0 && Tarvolin::Test::WaitForExit(pid) == 0;
}

class ForeignLockTest : public PosixLayerTest, public ::testing::WithParamInterface<LockKind> {};

TEST_P(ForeignLockTest, WriteLockOfAnotherProcessRefusesOurOpen)
{
    if (!Tarvolin::Test::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is needed to hold a lock in another process";
    const std::string path = Path("locked");
    WriteFile(path, "data");
    // The holder lives to the end of the test, so every open below meets the foreign lock.
    LockHolder holder(path, GetParam());
    ASSERT_TRUE(holder.Locked());

    FileHandle handle = nullptr;
    // Switch off: no lock is asked for, the open succeeds.
    EXPECT_TRUE(Open(path.c_str(), 0x1003, &handle));
    Close(handle);

    // Turned on only now, so the open above and the one below differ in nothing but this switch.
    s_writeLockEnabled = true;
    ErrorState::SetCode(0);
    EXPECT_FALSE(Open(path.c_str(), 0x1003, &handle));
    EXPECT_EQ(ErrorState::GetCode(), 4u);
    // A refused lock gives the bare text, without the path that follows it for a missing file.
    EXPECT_EQ(LastText(), "Posix Open");
    // Reading, or writing with the no-lock bit, takes no lock.
    EXPECT_TRUE(Open(path.c_str(), 0x1001, &handle));
    Close(handle);
    EXPECT_TRUE(Open(path.c_str(), 0x1007, &handle));
    Close(handle);
    EXPECT_TRUE(IsInUse(path.c_str()));
    // A truncating open that is refused its lock leaves the holder's data
    // alone: the file is cut only once the lock is ours.
    for (const OpenMode truncating : {0x1102u, 0x402u, 0x1403u}) {
        // Truncation as part of the system's open would empty the file before any lock was asked
        // for. It has to be a later step, done only when the lock was granted.
        EXPECT_FALSE(Open(path.c_str(), truncating, &handle)) << truncating;
        EXPECT_EQ(ErrorState::GetCode(), 4u);
        EXPECT_EQ(ReadFile(path), "data") << truncating;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForeignLockTest, ::testing::Values(kRecordLock, kFlock),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PosixLayerTest, TruncatingOpenWithTheLockCutsTheFile)
{
    const std::string path = Path("f");
    WriteFile(path, "old content");
    s_writeLockEnabled = true;
    FileHandle handle = OpenOk(path, 0x1102);
    ASSERT_NE(handle, nullptr);
    // The size is 0 before anything is written, so the cut belongs to the open. Without it the
    // final text would be "new content", since the write covers only the first three characters.
    EXPECT_EQ(PeekFileInfo(handle)->size, 0u);
    EXPECT_TRUE(WriteBuffer(handle, "new", 3));
    CloseOk(handle);
    EXPECT_EQ(ReadFile(path), "new");
}

TEST_F(PosixLayerTest, WriteLockSurvivesTheCloseOfAnotherDescriptor)
{
    if (!Tarvolin::Test::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is needed to test the lock from another process";
    const std::string path = Path("f");
    WriteFile(path, "data");
    s_writeLockEnabled = true;
    FileHandle handle = OpenOk(path, 0x1003);
    ASSERT_NE(handle, nullptr);
    // Both kinds are tried because another program may use either; the handle has to keep out
    // both.
    EXPECT_FALSE(OtherProcessCanLock(path, kRecordLock));
    EXPECT_FALSE(OtherProcessCanLock(path, kFlock));
    // A process-wide record lock would go with this close; ours stays.
    const int other = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    ::close(other);
    EXPECT_FALSE(OtherProcessCanLock(path, kRecordLock));
    EXPECT_FALSE(OtherProcessCanLock(path, kFlock));
    CloseOk(handle);
    EXPECT_TRUE(OtherProcessCanLock(path, kRecordLock));
    EXPECT_TRUE(OtherProcessCanLock(path, kFlock));
    EXPECT_FALSE(IsInUse(path.c_str()));
}

// The lock is the process's: this process may open the file it holds for
// writing again (and IsInUse, which asks exactly that, says no), others
// stay refused until the last of our descriptors is closed, whichever of
// them closes first.
TEST_F(PosixLayerTest, WriteLockIsTheProcesss)
{
    if (!Tarvolin::Test::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is needed to test the lock from another process";
    const std::string path = Path("f");
    WriteFile(path, "data");
    s_writeLockEnabled = true;
    FileHandle first = OpenOk(path, 0x1003);
    ASSERT_NE(first, nullptr);
    FileHandle second = OpenOk(path, 0x1003);
    ASSERT_NE(second, nullptr);
    // The file is open for writing twice here, but both handles are ours, so it does not count as
    // in use.
    EXPECT_FALSE(IsInUse(path.c_str()));
    // A truncating open of our own is ours to make as well.
    FileHandle third = OpenOk(path, 0x1102);
    // Closing this third handle must not release the lock either; the two checks after the next
    // write show that it did not.
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(ReadFile(path), "");
    CloseOk(third);
    // The second handle still stands at position 0, so its text begins the file that the third
    // open has just emptied.
    EXPECT_TRUE(WriteBuffer(second, "new", 3));
    EXPECT_FALSE(OtherProcessCanLock(path, kRecordLock));
    EXPECT_FALSE(OtherProcessCanLock(path, kFlock));
    // The first open, which took the lock, goes; the lock stays with the
    // second.
    CloseOk(first);
    EXPECT_FALSE(OtherProcessCanLock(path, kRecordLock));
    EXPECT_FALSE(OtherProcessCanLock(path, kFlock));
    {
        LockHolder holder(path, kRecordLock);
        // The child is refused the lock and ends, so the holder reports false instead of hanging.
        EXPECT_FALSE(holder.Locked());
    }
    CloseOk(second);
    EXPECT_TRUE(OtherProcessCanLock(path, kRecordLock));
    EXPECT_TRUE(OtherProcessCanLock(path, kFlock));

    // Another file is another lock: holding one grants nothing on it.
    const std::string otherPath = Path("g");
    WriteFile(otherPath, "x");
    // Kept open while the other file is tried, so a check that only asked whether this process
    // holds some lock would wrongly let the open below succeed.
    FileHandle mine = OpenOk(path, 0x1003);
    {
        LockHolder holder(otherPath, kFlock);
        ASSERT_TRUE(holder.Locked());
        FileHandle handle = nullptr;
        EXPECT_FALSE(Open(otherPath.c_str(), 0x1003, &handle));
        EXPECT_TRUE(IsInUse(otherPath.c_str()));
    }
    CloseOk(mine);
}

// ---- other kinds of file -----------------------------------------------------

bool IsNonBlocking(FileHandle handle)
{
    const int flags = fcntl(reinterpret_cast<PosixFileRecord*>(handle)->fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// A named pipe never makes an open wait for a peer; the handle's
// information tells it from a regular file, and the open leaves the
// descriptor blocking as usual.
TEST_F(PosixLayerTest, OpensNeverWaitAndTellRegularFilesFromOthers)
{
    const std::string fifo = Path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string plain = Path("plain");
    WriteFile(plain, "x");

    // An ordinary open of a pipe for reading waits until a writer comes; only O_NONBLOCK avoids
    // that. The flag must not stay on, because a later read would then fail with EAGAIN when a
    // writer is there but has sent nothing yet.
    FileHandle handle = OpenOk(fifo, kOpenRead | kOpenMustExist);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(PeekFileInfo(handle)->regular, 0u);
    // The kind is the same as for a plain file, so only the regular field tells the two apart.
    EXPECT_EQ(PeekFileInfo(handle)->kind, file);
    EXPECT_FALSE(IsNonBlocking(handle));
    CloseOk(handle);

    // Writing with no reader: refused at once instead of waiting for one.
    FileHandle writer = nullptr;
    // The reading handle is closed by now, so the pipe has no reader, and a non-blocking open for
    // writing fails at once.
    EXPECT_FALSE(Open(fifo.c_str(), kOpenWrite | kOpenMustExist, &writer));
    EXPECT_EQ(ErrorState::GetCode(), 4u);

    handle = OpenOk(plain, kOpenRead | kOpenMustExist);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(PeekFileInfo(handle)->regular, 1u);
    EXPECT_FALSE(IsNonBlocking(handle));
    CloseOk(handle);

    FileInfo info{};
    ASSERT_TRUE(GetFileInfo(fifo.c_str(), &info));
    EXPECT_EQ(info.regular, 0u);
    ASSERT_TRUE(GetFileInfo(plain.c_str(), &info));
    EXPECT_EQ(info.regular, 1u);
}

// ---- transfers -------------------------------------------------------------

TEST_F(PosixLayerTest, ReadAtPastTheEndAnswersTrueWithTheRest)
{
    WriteFile(Path("f"), std::string(120, 'x'));
    FileHandle handle = OpenOk(Path("f"), 0x1001);
    std::vector<char> buffer(100);
    uint32_t count = 100;
    ErrorState::SetCode(0);
    // From offset 50 only 70 of the 120 bytes are left. The call still answers true and reports
    // the short read through the count and code 7, so a caller that needs all its bytes must check
    // the count or use ReadExactly.
    EXPECT_TRUE(ReadAt(handle, buffer.data(), 50, &count));
    EXPECT_EQ(count, 70u);
    EXPECT_EQ(ErrorState::GetCode(), 7u);
    EXPECT_EQ(LastText(), "Posix Read - End of File - " + Path("f"));
    // Near the end: ReadExactly refuses what Read accepts.
    EXPECT_TRUE(Seek(handle, 50, kSeekBegin));
    // From position 50 the 100 bytes are not there, so this answers false. From the start they
    // are, and the same call succeeds.
    EXPECT_FALSE(ReadExactly(handle, buffer.data(), 100));
    EXPECT_TRUE(Seek(handle, 0, kSeekBegin));
    EXPECT_TRUE(ReadExactly(handle, buffer.data(), 100));
}

TEST_F(PosixLayerTest, ZeroByteWriteTouchesNothing)
{
    WriteFile(Path("f"), "abc");
    FileHandle handle = OpenOk(Path("f"), 0x1003);
    const FileInfo* info = PeekFileInfo(handle);
    ASSERT_EQ(info->size, 3u);
    auto* record = reinterpret_cast<PosixFileRecord*>(handle);
    // The look at the size above has filled the cache. A write of no bytes must leave it marked
    // valid, while a real write clears it.
    ASSERT_TRUE(record->infoValid);
    uint32_t count = 0;
    EXPECT_TRUE(WriteAt(handle, "zzz", 0, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(record->infoValid);
    EXPECT_EQ(ReadFile(Path("f")), "abc");
}

TEST_F(PosixLayerTest, WritesInvalidateTheCachedInformation)
{
    FileHandle handle = OpenOk(Path("f"), 0x403);
    // Puts size 0 into the cache. If the write did not drop it, the query below would still say 0
    // instead of 5.
    EXPECT_EQ(PeekFileInfo(handle)->size, 0u);
    EXPECT_TRUE(WriteBufferAt(handle, "12345", 0, 5));
    FileInfo info{};
    ASSERT_TRUE(GetFileInfoByHandle(handle, &info));
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.kind, file);
    EXPECT_STREQ(info.name, Path("f").c_str());
}

TEST_F(PosixLayerTest, SixtyFourBitOffsets)
{
    FileHandle handle = OpenOk(Path("sparse"), 0x403);
    // The offset is 4294967303. Cut to 32 bits it would be 7, and the file would be 10 bytes long
    // instead of far + 3.
    const uint64_t far = (uint64_t(1) << 32) + 7;   // past 4 GiB: a sparse file
    ASSERT_TRUE(WriteBufferAt(handle, "end", far, 3));
    EXPECT_EQ(PeekFileInfo(handle)->size, far + 3);
    char buffer[4] = {};
    uint32_t count = 3;
    ASSERT_TRUE(ReadAt(handle, buffer, far, &count));
    EXPECT_STREQ(buffer, "end");
    EXPECT_TRUE(Seek(handle, far + 1, kSeekBegin));
    uint64_t position = 0;
    EXPECT_TRUE(Tell(handle, &position));
    EXPECT_EQ(position, far + 1);
}

TEST_F(PosixLayerTest, SetEndOfFileCutsExtendsAndLeavesThePositionThere)
{
    WriteFile(Path("f"), "0123456789");
    FileHandle handle = OpenOk(Path("f"), 0x1003);
    ASSERT_TRUE(SetEndOfFile(handle, 4, kSeekBegin));
    uint64_t position = 0;
    ASSERT_TRUE(Tell(handle, &position));
    EXPECT_EQ(position, 4u);
    EXPECT_EQ(PeekFileInfo(handle)->size, 4u);
    // Counted from the end: the file has 4 bytes after the cut, so the new size is 4 + 2 = 6, and
    // the two added bytes read as zero.
    ASSERT_TRUE(SetEndOfFile(handle, 2, kSeekEnd));
    EXPECT_EQ(PeekFileInfo(handle)->size, 6u);
    CloseOk(handle);
    // The length is given explicitly because the expected text contains null bytes, at which a
    // plain C string would end.
    EXPECT_EQ(ReadFile(Path("f")), std::string("0123\0\0", 6));
}

// Injected failures at the system-call boundary.
struct FaultCase {
    const char* label;
    FaultShim::Call call;
    // Each step applies to one system call: Cap limits how many bytes it moves, Failure makes it
    // fail with that errno. When the steps are used up, calls work normally, so caps of 3, 3 and 1
    // leave the last 3 of 10 bytes to a fourth call.
    std::vector<FaultShim::Step> steps;
    bool answer;
    uint32_t count;      // bytes reported
    uint32_t code;       // error code afterwards (0: none recorded)
    const char* text;    // prefix of the newest text
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }
};

class FaultTest : public PosixLayerTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, TransferFaultsGiveTheirCodes)
{
    const FaultCase& c = GetParam();
    const std::string path = Path("f");
    const std::string content = "0123456789";
    WriteFile(path, content);
    FileHandle handle = OpenOk(path, 0x1003);
    ASSERT_NE(handle, nullptr);
    ErrorState::SetCode(0);
    const bool isWrite = c.call == FaultShim::Call::Write || c.call == FaultShim::Call::PWrite;
    const bool positional = c.call == FaultShim::Call::PRead || c.call == FaultShim::Call::PWrite;
    char buffer[16] = {};
    // The same buffer serves both directions. For a read the letters have to be overwritten by the
    // file's digits, so bytes that were never filled would show.
    std::memcpy(buffer, "ABCDEFGHIJ", 10);
    uint32_t count = 10;
    // Armed only after the open and only for this descriptor, so the open and other files are not
    // affected.
    FaultShim::Arm(FileTest::DescriptorOf(handle), c.call, c.steps);
    bool answer;
    if (isWrite)
        answer = positional ? WriteAt(handle, buffer, 0, &count) : Write(handle, buffer, &count);
    else
        answer = positional ? ReadAt(handle, buffer, 0, &count) : Read(handle, buffer, &count);
    // Disarmed before the checks, so that the close and the reading back below run without faults.
    FaultShim::Disarm();
    EXPECT_EQ(answer, c.answer);
    // A failed Read reports 0 and a failed Write keeps the caller's count;
    // a successful call reports what moved.
    if (answer) {
        EXPECT_EQ(count, c.count);
    } else {
        EXPECT_EQ(count, isWrite ? 10u : 0u);
    }
    EXPECT_EQ(ErrorState::GetCode(), c.code);
    if (c.text != nullptr) {
        EXPECT_EQ(LastText(), std::string(c.text) + path);
    }
    CloseOk(handle);
    // Whatever was transferred landed in order.
    const std::string after = ReadFile(path);
    // The content is compared only after success, because a failed write may have moved a part:
    // with Cap(4) and then ENOSPC the file holds "ABCD456789".
    if (isWrite && answer) {
        EXPECT_EQ(after, "ABCDEFGHIJ");
    }
    if (!isWrite && answer) {
        EXPECT_EQ(std::string(buffer, c.count), content.substr(0, c.count));
    }
}

using FaultShim::Cap;
using FaultShim::Failure;

// An interrupted call is repeated and a short one continued from where it stopped: for PWrite 3 +
// 1 bytes, an EINTR, then 5 + 1 make up the 10. A system error gives the code 100 + errno, so
// ENOSPC, 28 on Linux, becomes 128. A write that moves nothing and sets no error would repeat
// without end, so it fails with code 6.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"ReadInterruptedThenWhole", FaultShim::Call::Read, {Failure(EINTR), Failure(EINTR)}, true, 10, 0, nullptr},
        FaultCase{"ReadShortPiecesContinue", FaultShim::Call::Read, {Cap(3), Cap(3), Cap(1)}, true, 10, 0, nullptr},
        FaultCase{"PReadShortPiecesAdvanceOffset", FaultShim::Call::PRead, {Cap(4), Failure(EINTR), Cap(2)}, true, 10, 0, nullptr},
        FaultCase{"ReadIOError", FaultShim::Call::Read, {Cap(4), Failure(EIO)}, false, 0, 100 + EIO, "Posix Read - "},
        FaultCase{"PReadIOError", FaultShim::Call::PRead, {Failure(EIO)}, false, 0, 100 + EIO, "Posix Read - "},
        FaultCase{"WriteInterruptedThenWhole", FaultShim::Call::Write, {Failure(EINTR)}, true, 10, 0, nullptr},
        FaultCase{"PWriteShortPiecesInOrder", FaultShim::Call::PWrite, {Cap(3), Cap(1), Failure(EINTR), Cap(5)}, true, 10, 0, nullptr},
        FaultCase{"WriteShortPiecesInOrder", FaultShim::Call::Write, {Cap(6), Cap(1)}, true, 10, 0, nullptr},
        FaultCase{"WriteNoSpace", FaultShim::Call::Write, {Cap(4), Failure(ENOSPC)}, false, 0, 100 + ENOSPC, "Posix Write - "},
        FaultCase{"PWriteNoSpace", FaultShim::Call::PWrite, {Failure(ENOSPC)}, false, 0, 100 + ENOSPC, "Posix Write - "},
        FaultCase{"PWriteIOError", FaultShim::Call::PWrite, {Cap(2), Failure(EIO)}, false, 0, 100 + EIO, "Posix Write - "},
        FaultCase{"WriteOfNothing", FaultShim::Call::Write, {Cap(0)}, false, 0, 6, "Posix Write - "}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PosixLayerTest, PartialWriteBeforeFailureReportsWhatWasWritten)
{
    FileHandle handle = OpenOk(Path("f"), 0x403);
    // The request is built by hand because WriteAt keeps the caller's count on failure. Only the
    // request itself shows that 4 bytes were written before the error.
    FileStackRequest request;
    request.op = FileStackOp::WriteAt;
    request.handle = handle;
    request.buffer = const_cast<char*>("ABCDEFGHIJ");
    request.offset = 0;
    request.count = 10;
    FaultShim::Arm(FileTest::DescriptorOf(handle), FaultShim::Call::PWrite, {Cap(4), Failure(ENOSPC)});
    EXPECT_FALSE(SendToTop(&request));
    FaultShim::Disarm();
    EXPECT_EQ(request.count, 4u);
    CloseOk(handle);
    EXPECT_EQ(ReadFile(Path("f")), "ABCD");
}

// ---- listings --------------------------------------------------------------

struct Listed {
    std::vector<std::pair<std::string, bool>> entries;
    // The callback is a plain function, so the list to fill reaches it through userData.
    static bool Collect(const EnumerationEntry* entry)
    {
        static_cast<Listed*>(entry->userData)->entries.emplace_back(entry->name, entry->isFolder);
        return true;
    }
    // A folder is listed in no fixed order, so the entries are sorted before they are compared.
    std::vector<std::pair<std::string, bool>> Sorted() const
    {
        auto copy = entries;
        std::sort(copy.begin(), copy.end());
        return copy;
    }
};

class ListingTest : public PosixLayerTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        // The base comes first, because it provides the scratch folder that the entries below are
        // made in.
        PosixLayerTest::SetUp();
        FaultShim::SetUnknownEntryTypes(GetParam());
        WriteFile(Path("file"), "x");
        mkdir(Path("folder").c_str(), 0700);
        // Link targets are relative and resolve against the folder the link lies in, so they work
        // wherever the scratch folder is.
        symlink("file", Path("toFile").c_str());
        symlink("folder", Path("toFolder").c_str());
        symlink("nowhere", Path("dangling").c_str());
        mkfifo(Path("pipe").c_str(), 0600);
    }
};

TEST_P(ListingTest, LinksFollowedOrReportedAsFilesAndOddKindsSkipped)
{
    if (GetParam()) {
        // The shim is in effect: the listing learns no types from readdir.
        DIR* d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr);
        const dirent* e = readdir(d);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->d_type, DT_UNKNOWN);
        closedir(d);
    }
    Listed followed, notFollowed;
    ASSERT_TRUE(Enumerate(dir.c_str(), &followed, Listed::Collect, false));
    ASSERT_TRUE(Enumerate(dir.c_str(), &notFollowed, Listed::Collect, true));
    using E = std::vector<std::pair<std::string, bool>>;
    // When followed, a link takes the kind of its target, and the dangling one has none and is
    // left out. When not followed, all three links appear as files, the one to a folder too. The
    // pipe appears in neither list.
    EXPECT_EQ(followed.Sorted(), (E{{"file", false}, {"folder", true}, {"toFile", false}, {"toFolder", true}}));
    EXPECT_EQ(notFollowed.Sorted(),
              (E{{"dangling", false}, {"file", false}, {"folder", true}, {"toFile", false}, {"toFolder", false}}));
    // Exists looks through the link at its target, so a dangling link counts as missing although
    // the name is taken.
    EXPECT_EQ(Exists(Path("dangling").c_str()), missing);
}

INSTANTIATE_TEST_SUITE_P(EntryTypes, ListingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReportedUnknown" : "Reported"; });

TEST_F(PosixLayerTest, ListingThatCannotOpenFailsWithCode8)
{
    Listed listed;
    ErrorState::SetCode(0);
    ::testing::internal::CaptureStderr();
    // The failure is also printed to stderr. The output is captured to check its text and to keep
    // it out of the test log.
    EXPECT_FALSE(Enumerate(Path("missing").c_str(), &listed, Listed::Collect, false));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ErrorState::GetCode(), 8u);
    EXPECT_NE(err.find("failed to open " + Path("missing") + "\n"), std::string::npos);
}

TEST_F(PosixLayerTest, IsDirectoryEmptyCases)
{
    mkdir(Path("empty").c_str(), 0700);
    mkdir(Path("onlyLink").c_str(), 0700);
    symlink("nowhere", Path("onlyLink/l").c_str());
    mkdir(Path("onlyPipe").c_str(), 0700);
    mkfifo(Path("onlyPipe/p").c_str(), 0600);
    EXPECT_TRUE(IsDirectoryEmpty(Path("empty").c_str()));
    EXPECT_FALSE(IsDirectoryEmpty(Path("onlyLink").c_str()));
    // Listings skip pipes, so this folder counts as empty although the system would refuse to
    // remove it. A dangling link does count as content.
    EXPECT_TRUE(IsDirectoryEmpty(Path("onlyPipe").c_str()));
    ::testing::internal::CaptureStderr();
    // A folder that cannot be listed is not reported as empty.
    EXPECT_FALSE(IsDirectoryEmpty(Path("missing").c_str()));
    ::testing::internal::GetCapturedStderr();
}

// ---- file information ------------------------------------------------------

TEST_F(PosixLayerTest, InformationByPath)
{
    WriteFile(Path("f"), "12345");
    // The second entry is the modification time. File times count nanoseconds from the start of
    // 2000, which is 946684800 in Unix seconds, so one hour later gives 3600 * 1000000000. The
    // extra 999 nanoseconds are dropped.
    struct timespec times[2] = {{0, 0}, {946684800 + 3600, 999}};   // 2000-01-01 01:00 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, Path("f").c_str(), times, 0), 0);
    FileInfo info{};
    info.thirdTime = 42;
    ASSERT_TRUE(GetFileInfo(Path("f").c_str(), &info));
    // A query by path sets the name to null, while a query by handle gives the handle's path.
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.attributes, 32u);
    EXPECT_EQ(info.kind, file);
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(info.modificationTime, 3600LL * 1000000000LL);
    EXPECT_EQ(info.creationTime, info.modificationTime);
    ASSERT_TRUE(GetFileInfo(dir.c_str(), &info));
    EXPECT_EQ(info.attributes, 64u);
    EXPECT_EQ(info.kind, folder);
    ErrorState::SetCode(0);
    EXPECT_FALSE(GetFileInfo(Path("missing").c_str(), &info));
    EXPECT_EQ(ErrorState::GetCode(), 8u);
}

TEST_F(PosixLayerTest, SetFileInfoAppliesReadOnlyAndTime)
{
    WriteFile(Path("f"), "x");
    FileHandle handle = OpenOk(Path("f"), 0x1003);
    FileInfo info{};
    info.modificationTime = 86400LL * 1000000000LL;   // 2000-01-02
    info.attributes = kAttributeReadOnly;
    // The flags choose which fields of the record are applied; the others are ignored. The time is
    // one day after the start of 2000, or 946684800 + 86400 in Unix seconds.
    EXPECT_TRUE(SetFileInfo(Path("f").c_str(), handle, &info, kSetInfoAttributes | kSetInfoModificationTime));
    struct stat st;
    ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_EQ(st.st_mtim.tv_sec, 946684800 + 86400);
    // The handle must not go on reporting the time from before the change.
    EXPECT_EQ(PeekFileInfo(handle)->modificationTime, info.modificationTime);
    info.attributes = 0;
    EXPECT_TRUE(SetFileInfo(Path("f").c_str(), nullptr, &info, kSetInfoAttributes));
    ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
    // Clearing the read-only attribute gives the owner write permission again. Here it works by
    // path alone, without a handle.
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_FALSE(SetFileInfo(Path("missing").c_str(), nullptr, &info, kSetInfoAttributes));
}

// ---- folders, free space, paths --------------------------------------------

TEST_F(PosixLayerTest, CreateDirectoryRecursiveAndItsFailures)
{
    // Doubled and trailing slashes add no folders of their own.
    EXPECT_TRUE(CreateDirectory(Path("a//b/c/").c_str(), true));
    EXPECT_TRUE(IsDirectory(Path("a/b/c").c_str()));
    EXPECT_TRUE(CreateDirectory(Path("a/b/c").c_str(), true));    // existing: success
    EXPECT_TRUE(CreateDirectory(Path("a/b").c_str(), false));
    EXPECT_FALSE(CreateDirectory(Path("x/y").c_str(), false));    // parent missing
    WriteFile(Path("a/file"), "");
    // A file stands where a folder is needed, so the path cannot be made even with the recursive
    // option.
    EXPECT_FALSE(CreateDirectory(Path("a/file/c").c_str(), true));
    EXPECT_TRUE(RemoveDirectory(Path("a/b/c").c_str()));
    EXPECT_FALSE(RemoveDirectory(Path("a/b/c").c_str()));
    EXPECT_FALSE(RemoveDirectory(Path("a").c_str()));           // not empty
}

TEST_F(PosixLayerTest, LongPathsAreNeverCut)
{
    // A path well past 1024 characters still names exactly its file. The
    // first name's length puts the 1024th character inside a name, whatever
    // the length of the test's folder, so that the path cut there names
    // nothing.
    std::string path;
    // Names of 60 characters put a slash at every 61st place, so making the first name one longer
    // moves them all by one until neither index 1023 nor 1024 is a slash. A copy cut to 1024
    // characters then ends in a shortened name that does not exist.
    for (std::size_t first = 1;; ++first) {
        path = dir + "/" + std::string(first, 'e');
        while (path.size() < 1500)
            path += "/" + std::string(60, 'd');
        if (path[1023] != '/' && path[1024] != '/')
            break;
    }
    ASSERT_TRUE(CreateDirectory(path.c_str(), true));
    const std::string file = path + "/f";
    FileHandle handle = OpenOk(file, 0x402);
    ASSERT_NE(handle, nullptr);
    CloseOk(handle);
    // The local string named file hides the constant of that name, so the value is written as a
    // number.
    EXPECT_EQ(Exists(file.c_str()), 1u);
    EXPECT_EQ(Exists(file.substr(0, 1024).c_str()), missing);
    EXPECT_GT(GetFreeSpace((path + "/missing/deeper").c_str()), 0u);
    EXPECT_TRUE(Delete(file.c_str()));
}

TEST_F(PosixLayerTest, FreeSpaceWalksUpToAnExistingFolder)
{
    const uint64_t here = GetFreeSpace(dir.c_str());
    EXPECT_GT(here, 0u);
    EXPECT_GT(GetFreeSpace((dir + "/New/Game/Data").c_str()), 0u);
    EXPECT_EQ(GetFreeSpace(""), 0u);
    EXPECT_EQ(GetFreeSpace(nullptr), 0u);
    EXPECT_EQ(GetFreeSpace("/MissingRootFolder"), 0u);   // cutting leaves an empty text
}

struct RootCase {
    const char* path;
    uint32_t length;
};

TEST(PosixPaths, RootLength)
{
    // The root of a volume includes the slash after its name when there is one: "/Volumes/" is 9
    // characters, "Data" 4 and the slash 1, which makes 14, or 13 without it. The case of
    // "Volumes" does not matter. Other absolute paths have a root of 1 and relative ones 0.
    const RootCase cases[] = {
        {"/Volumes/Data/Games", 14}, {"/Volumes/Data", 13}, {"/volumes/Data/x", 14},
        {"/Users/x", 1},             {"relative/x", 0},     {"/Volumes", 1},
        {"\\Volumes\\Disc\\x", 14},  {"/VolumesX/a", 1},
    };
    for (const RootCase& c : cases)
        EXPECT_EQ(GetRootLength(c.path), c.length) << c.path;
}

struct AbsoluteCase {
    const char* path;
    // A leading '!' marks a complete result; without it the text is appended to the working
    // folder.
    const char* expected;
};

TEST_F(PosixLayerTest, MakeAbsolutePathNormalises)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working folder belongs to the whole process. It is saved before this and put back at the
    // end, so later tests do not start in a scratch folder that may be gone.
    ASSERT_TRUE(SetWorkingDirectory(dir.c_str()));
    char resolved[4096];
    // The system reports the working folder with links resolved, so the expected prefix must be
    // resolved too, in case the scratch folder is reached through a link.
    ASSERT_NE(realpath(dir.c_str(), resolved), nullptr);
    const std::string base = resolved;
    // A ".." removes the name before it only when more follows and there is a name to remove:
    // "/a/../../b" becomes "/../b", and a final ".." stays. Dots or a second slash right at the
    // root are kept as well.
    const AbsoluteCase cases[] = {
        {"a/./b/../c", "/a/c"},  // relative to the working folder (prefix added below)
        {"/x//y", "!/x/y"},      {"/x/.", "!/x/"},     {"/x/y/..", "!/x/y/.."},
        {"/../a", "!/../a"},     {"/./a", "!/./a"},    {"/a/../../b", "!/../b"},
        {"//x", "!//x"},         {"\\x\\y", "!/x/y"},  {"b\\c", "/b/c"},
    };
    for (const AbsoluteCase& c : cases) {
        const std::string expected = c.expected[0] == '!' ? std::string(c.expected + 1) : base + c.expected;
        char out[4096];
        ASSERT_TRUE(MakeAbsolutePath(c.path, out, sizeof out)) << c.path;
        EXPECT_EQ(std::string(out), expected) << c.path;
    }
    // A result that does not fit fails: it is never cut short.
    char small[8];
    ErrorState::SetCode(0);
    EXPECT_FALSE(MakeAbsolutePath("/abcdefgh", small, sizeof small));
    EXPECT_EQ(ErrorState::GetCode(), 8u);
    // Seven characters and the terminator fill the 8 bytes exactly, so this is the longest result
    // that still fits.
    EXPECT_TRUE(MakeAbsolutePath("/abcdef", small, sizeof small));
    EXPECT_STREQ(small, "/abcdef");
    // With links resolved, a link in the path is replaced by its target.
    ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(Path("real").c_str(), Path("link").c_str()), 0);
    char out[4096];
    // The last name, x, does not exist, and the path is still resolved.
    ASSERT_TRUE(MakeAbsolutePath("link/x", out, sizeof out, true));
    char resolvedDir[4096];
    ASSERT_NE(realpath(dir.c_str(), resolvedDir), nullptr);
    EXPECT_EQ(std::string(out), std::string(resolvedDir) + "/real/x");
    ASSERT_TRUE(SetWorkingDirectory(cwd));
}

TEST_F(PosixLayerTest, WorkingDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_TRUE(SetWorkingDirectory(dir.c_str()));
    char out[4096];
    EXPECT_TRUE(GetWorkingDirectory(out, sizeof out));
    char resolvedDir[4096];
    ASSERT_NE(realpath(dir.c_str(), resolvedDir), nullptr);
    EXPECT_STREQ(out, resolvedDir);
    char tiny[4] = "zzz";
    EXPECT_FALSE(GetWorkingDirectory(tiny, sizeof tiny));
    // On failure the buffer is set to an empty string, so the old text cannot be taken for a path.
    EXPECT_EQ(tiny[0], '\0');
    EXPECT_FALSE(SetWorkingDirectory(Path("missing").c_str()));
    ASSERT_TRUE(SetWorkingDirectory(cwd));
}

// ---- move and copy ---------------------------------------------------------

TEST_F(PosixLayerTest, MoveNeverReplacesAndFailsEvenForAMissingSource)
{
    WriteFile(Path("from"), "new");
    WriteFile(Path("to"), "old");
    EXPECT_FALSE(Move(Path("from").c_str(), Path("to").c_str()));
    EXPECT_EQ(ReadFile(Path("to")), "old");
    EXPECT_FALSE(Move(Path("missing").c_str(), Path("to").c_str()));
    symlink("nowhere", Path("danglingTarget").c_str());
    // A dangling link is a taken name. A check that follows links would see nothing there, and the
    // rename would replace the link.
    EXPECT_FALSE(Move(Path("from").c_str(), Path("danglingTarget").c_str()));
    mkdir(Path("emptyFolder").c_str(), 0700);
    mkdir(Path("otherFolder").c_str(), 0700);
    // A plain rename puts a folder in the place of an empty one without any error, so this pair
    // fails only if the layer takes care not to replace.
    EXPECT_FALSE(Move(Path("otherFolder").c_str(), Path("emptyFolder").c_str()));
    EXPECT_TRUE(Move(Path("from").c_str(), Path("moved").c_str()));
    EXPECT_EQ(ReadFile(Path("moved")), "new");
    EXPECT_FALSE(FileTest::PathPresent(Path("from")));
}

TEST_F(PosixLayerTest, CopyHonoursOverwriteAndMovesLargeFilesInChunks)
{
    // This is 10485760 + 1234 bytes, one full chunk and a small rest, which gives exactly the two
    // reads expected below.
    std::string big(10 * 1024 * 1024 + 1234, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) >> 3);
    WriteFile(Path("big"), big);
    WriteFile(Path("existing"), "keep");
    EXPECT_FALSE(CopyFile(Path("big").c_str(), Path("existing").c_str(), false));
    EXPECT_EQ(ErrorState::GetCode(), 4u);
    EXPECT_EQ(ReadFile(Path("existing")), "keep");
    FileTest::Recorder::Start();
    EXPECT_TRUE(CopyFile(Path("big").c_str(), Path("existing").c_str(), true));
    FileTest::Recorder::Recording() = false;
    EXPECT_EQ(ReadFile(Path("existing")), big);
    std::vector<uint32_t> reads;
    for (const auto& e : FileTest::Recorder::Log())
        if (e.op == FileStackOp::ReadAt)
            reads.push_back(e.count);
    EXPECT_EQ(reads, (std::vector<uint32_t>{10485760u, 1234u}));
    EXPECT_FALSE(CopyFile(Path("missing").c_str(), Path("x").c_str(), false));
    EXPECT_EQ(ErrorState::GetCode(), 2u);
    // The missing source is noticed before the destination is made, so no empty file is left.
    EXPECT_FALSE(FileTest::PathPresent(Path("x")));
}

TEST_F(PosixLayerTest, CopyThatFailsRemovesThePartialDestination)
{
    WriteFile(Path("src"), std::string(5000, 's'));
    // Fail the copy's write: every pwrite gets ENOSPC. The destination's
    // descriptor is not known in advance, so the layer's table is wrapped.
    struct Injector {
        static bool OpenAndArm(FileStackLayer* layer, FileStackRequest* request)
        {
            // The request goes on first, because the descriptor exists only after the real open.
            // Only an open for writing arms the fault, so the source can still be read.
            const bool ok = PassToNextLayer(layer, request);
            if (ok && request->op == FileStackOp::Open && (request->mode & kOpenWrite))
                FaultShim::Arm(FileTest::DescriptorOf(request->handle), FaultShim::Call::PWrite,
                               {Failure(ENOSPC)});
            return ok;
        }
    };
    FileTest::Recorder::Start();
    FileStackLayer* recorder = FileTest::Recorder::Install();
    const FileStackSlot saved = recorder->slots[FileStackSlotIndex(FileStackOp::Open)];
    recorder->slots[FileStackSlotIndex(FileStackOp::Open)] = Injector::OpenAndArm;
    const bool copied = CopyFile(Path("src").c_str(), Path("dst").c_str(), false);
    // The slot and the shim are put back before the assertions, so a failing check does not leave
    // them changed.
    recorder->slots[FileStackSlotIndex(FileStackOp::Open)] = saved;
    FaultShim::Disarm();
    EXPECT_FALSE(copied);
    EXPECT_EQ(ErrorState::GetCode(), 100u + ENOSPC);
    EXPECT_FALSE(FileTest::PathPresent(Path("dst")));
    EXPECT_TRUE(FileTest::Recorder::Saw(FileStackOp::Delete));
}

// A scratch folder on another file system, for moves that cannot rename.
std::string OtherDeviceScratch(const std::string& than)
{
    // An empty result tells the caller to skip the test: a rename fails across devices only, so
    // the two folders must have different device numbers. The new folder lies outside the
    // fixture's own, and the caller has to remove it.
    struct stat shm, here;
    if (stat("/dev/shm", &shm) != 0 || stat(than.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        return std::string();
    return Tarvolin::Test::MakeTestFolder("tarvolin-file-test-", "/dev/shm");
}

TEST_F(PosixLayerTest, MoveAcrossFileSystemsGoesThroughTheTop)
{
    const std::string shm = OtherDeviceScratch(dir);
    if (shm.empty())
        GTEST_SKIP() << "/dev/shm is missing or on the same file system as /tmp";
    const std::string from = shm + "/file";
    WriteFile(from, "payload");
    // An unusual mode, which a newly created file would not get by itself, so it shows that the
    // copy carries the permissions over.
    chmod(from.c_str(), 0751);
    FileTest::Recorder::Start();
    const bool moved = Move(from.c_str(), Path("file").c_str());
    FileTest::Recorder::Recording() = false;
    EXPECT_TRUE(moved);
    EXPECT_EQ(ReadFile(Path("file")), "payload");
    EXPECT_FALSE(FileTest::PathPresent(from));
    struct stat st;
    ASSERT_EQ(stat(Path("file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    // The layer above saw the Move and the inner Copy and Delete.
    const auto ops = FileTest::Recorder::Ops();
    // Gives the place of the first request of that kind. A missing one would give the size of the
    // list, so all three are checked for presence before their order is compared.
    const auto at = [&](uint32_t op) { return std::find(ops.begin(), ops.end(), op) - ops.begin(); };
    ASSERT_TRUE(FileTest::Recorder::Saw(FileStackOp::Move));
    ASSERT_TRUE(FileTest::Recorder::Saw(FileStackOp::Copy));
    ASSERT_TRUE(FileTest::Recorder::Saw(FileStackOp::Delete));
    EXPECT_LT(at(FileStackOp::Move), at(FileStackOp::Copy));
    EXPECT_LT(at(FileStackOp::Copy), at(FileStackOp::Delete));
    for (const auto& e : FileTest::Recorder::Log()) {
        if (e.op == FileStackOp::Delete) {
            // Only the source may be deleted, and only after the copy; a Delete of the target
            // would mean the copy had failed.
            EXPECT_EQ(e.path, from);
        }
    }
    Tarvolin::Test::RemoveTree(shm);
}

TEST_F(PosixLayerTest, MoveAcrossFileSystemsTakesWholeFolders)
{
    const std::string shm = OtherDeviceScratch(dir);
    if (shm.empty())
        GTEST_SKIP() << "/dev/shm is missing or on the same file system as /tmp";
    const std::string from = shm + "/tree";
    mkdir(from.c_str(), 0750);
    mkdir((from + "/sub").c_str(), 0700);
    WriteFile(from + "/a", "A");
    WriteFile(from + "/sub/b", "B");
    symlink("a", (from + "/link").c_str());
    ASSERT_TRUE(Move(from.c_str(), Path("tree").c_str()));
    EXPECT_FALSE(FileTest::PathPresent(from));
    EXPECT_EQ(ReadFile(Path("tree/a")), "A");
    EXPECT_EQ(ReadFile(Path("tree/sub/b")), "B");
    char target[16] = {};
    // readlink adds no terminator. The zeroed array and the one byte held back supply it, so the
    // result can be compared as a string.
    ASSERT_GT(readlink(Path("tree/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "a");
    struct stat st;
    ASSERT_EQ(stat(Path("tree").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    Tarvolin::Test::RemoveTree(shm);
}

TEST_F(PosixLayerTest, MoveAcrossFileSystemsKeepsTheSourceWhenTheCopyFails)
{
    const std::string shm = OtherDeviceScratch(dir);
    if (shm.empty())
        GTEST_SKIP() << "/dev/shm is missing or on the same file system as /tmp";
    const std::string from = shm + "/tree";
    mkdir(from.c_str(), 0700);
    WriteFile(from + "/a", "A");
    mkfifo((from + "/pipe").c_str(), 0600);   // cannot be carried across
    EXPECT_FALSE(Move(from.c_str(), Path("tree").c_str()));
    // "a" may already have been carried over when the pipe stops the move. That partial tree has
    // to go, and the source must stay whole.
    EXPECT_FALSE(FileTest::PathPresent(Path("tree")));
    EXPECT_EQ(ReadFile(from + "/a"), "A");
    Tarvolin::Test::RemoveTree(shm);
}

// A target that is taken already: across file systems the rename fails
// before it looks at the target, so the move must refuse it itself, before
// any copy begins, whatever lies there (a file, an empty folder, a dangling
// link) and whatever is moved.
TEST_F(PosixLayerTest, MoveAcrossFileSystemsRefusesATakenTarget)
{
    const std::string shm = OtherDeviceScratch(dir);
    if (shm.empty())
        GTEST_SKIP() << "/dev/shm is missing or on the same file system as /tmp";
    enum class Taken { file, folder, link };
    const struct {
        const char* name;
        bool sourceIsFolder;
        Taken taken;
    } cases[] = {
        {"file over a file", false, Taken::file},
        {"file over an empty folder", false, Taken::folder},
        {"file over a dangling link", false, Taken::link},
        {"folder over a file", true, Taken::file},
        {"folder over an empty folder", true, Taken::folder},
        {"folder over a dangling link", true, Taken::link},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = shm + "/from" + std::to_string(n);
        // The number goes up only here, after the source's name was built, so source and target of
        // a case share it and no two cases meet.
        const std::string to = Path("to" + std::to_string(n++));
        if (c.sourceIsFolder) {
            mkdir(from.c_str(), 0700);
            WriteFile(from + "/a", "A");
        } else {
            WriteFile(from, "A");
        }
        switch (c.taken) {
        case Taken::file: WriteFile(to, "theirs"); break;
        case Taken::folder: mkdir(to.c_str(), 0700); break;
        case Taken::link: symlink("nowhere", to.c_str()); break;
        }
        FileTest::Recorder::Start();
        EXPECT_FALSE(Move(from.c_str(), to.c_str()));
        FileTest::Recorder::Recording() = false;
        EXPECT_FALSE(FileTest::Recorder::Saw(FileStackOp::Copy));
        struct stat st;
        // lstat, because a dangling link would look like a missing target to stat.
        ASSERT_EQ(lstat(to.c_str(), &st), 0);
        switch (c.taken) {
        case Taken::file: EXPECT_EQ(ReadFile(to), "theirs"); break;
        case Taken::folder: EXPECT_TRUE(S_ISDIR(st.st_mode) && IsDirectoryEmpty(to.c_str())); break;
        case Taken::link: EXPECT_TRUE(S_ISLNK(st.st_mode)); break;
        }
        EXPECT_EQ(ReadFile(c.sourceIsFolder ? from + "/a" : from), "A");
    }
    Tarvolin::Test::RemoveTree(shm);
}

// Another process puts something at the target between the layer's check
// and its rename: the move fails and leaves both that and the source alone.
TEST_F(PosixLayerTest, MoveAcrossFileSystemsLeavesATargetMadeMeanwhileAlone)
{
    const std::string shm = OtherDeviceScratch(dir);
    if (shm.empty())
        GTEST_SKIP() << "/dev/shm is missing or on the same file system as /tmp";
    struct Intruder {
        // The hook runs just before the rename, and returning 0 lets the rename go ahead. The
        // folder gets a file in it, so the test can tell that nothing was removed or replaced.
        static int AsFolder(bool, const char*, const char* to)
        {
            mkdir(to, 0700);
            WriteFile(std::string(to) + "/theirs", "theirs");
            return 0;
        }
        static int AsFile(bool, const char*, const char* to)
        {
            WriteFile(to, "theirs");
            return 0;
        }
    };
    struct Case {
        const char* label;
        bool sourceIsFolder;
        FaultShim::RenameHook intruder;
        // For the folder case this names the file inside the target; for the file case it is empty
        // and the target itself is read.
        const char* theirs;   // relative to the target
    };
    const Case cases[] = {
        {"folder", true, Intruder::AsFolder, "/theirs"},
        {"file", false, Intruder::AsFile, ""},
    };
    for (const Case& c : cases) {
        const std::string from = shm + "/" + c.label;
        const std::string to = Path(c.label);
        if (c.sourceIsFolder) {
            mkdir(from.c_str(), 0700);
            WriteFile(from + "/a", "A");
        } else {
            WriteFile(from, "A");
        }
        FaultShim::SetRenameHook(c.intruder);
        const bool moved = Move(from.c_str(), to.c_str());
        // The hook is removed before the checks, so no later rename can trigger it.
        FaultShim::SetRenameHook(nullptr);
        EXPECT_FALSE(moved) << c.label;
        EXPECT_EQ(ReadFile(to + c.theirs), "theirs") << c.label;
        EXPECT_EQ(ReadFile(c.sourceIsFolder ? from + "/a" : from), "A") << c.label;
    }
    Tarvolin::Test::RemoveTree(shm);
}

// On a file system that cannot refuse to replace in a rename (renameat2
// answers EINVAL, as NFS does), a move still never replaces: not even an
// empty folder that another process makes at the target just before the
// rename.
TEST_F(PosixLayerTest, MoveWithoutNoReplaceRenameStillNeverReplaces)
{
    struct Hook {
        // The hook is a plain function and a local class cannot have static data members, so the
        // flag lives in a static variable inside a function.
        static bool& Intruded()
        {
            static bool intruded = false;
            return intruded;
        }
        static int NoReplaceUnsupported(bool plain, const char*, const char* to)
        {
            // The first argument is false for a rename that asks not to replace, and that one is
            // told the flag is unsupported. A plain rename goes ahead, but only after a folder was
            // put at its target; for a moved folder the system would silently replace that empty
            // one.
            if (!plain)
                return EINVAL;
            // Another process's folder, made at the last moment.
            if (mkdir(to, 0700) == 0)
                Intruded() = true;
            return 0;
        }
    };
    const char* const kinds[] = {"folder", "file"};
    for (const char* kind : kinds) {
        const std::string from = Path(std::string(kind) + "-from");
        const std::string to = Path(std::string(kind) + "-to");
        // Comparing pointers is enough, since kind is copied from the same array.
        if (kind == kinds[0]) {
            mkdir(from.c_str(), 0700);
            WriteFile(from + "/a", "A");
        } else {
            WriteFile(from, "A");
        }
        Hook::Intruded() = false;
        FaultShim::SetRenameHook(Hook::NoReplaceUnsupported);
        const bool moved = Move(from.c_str(), to.c_str());
        FaultShim::SetRenameHook(nullptr);
        // Both outcomes are valid. If the layer never reaches a plain rename onto the free name,
        // nothing intrudes and the move must succeed; if the folder did get there first, the move
        // must fail and leave it.
        if (Hook::Intruded()) {
            // The other's folder was there first: it must still be there.
            EXPECT_FALSE(moved) << kind;
            EXPECT_TRUE(IsDirectoryEmpty(to.c_str())) << kind;
        } else {
            EXPECT_TRUE(moved) << kind;
            EXPECT_EQ(ReadFile(kind == kinds[0] ? to + "/a" : to), "A") << kind;
            EXPECT_FALSE(FileTest::PathPresent(from)) << kind;
        }
    }
    // A taken target is refused as before.
    mkdir(Path("taken").c_str(), 0700);
    mkdir(Path("mover").c_str(), 0700);
    FaultShim::SetRenameHook(Hook::NoReplaceUnsupported);
    EXPECT_FALSE(Move(Path("mover").c_str(), Path("taken").c_str()));
    FaultShim::SetRenameHook(nullptr);
    EXPECT_TRUE(FileTest::PathPresent(Path("mover")));
}

// Where the file system has neither (renameat2's flag answers EINVAL, link
// EPERM, as on exFAT), a move by path takes a free name by a plain rename
// and still refuses a taken one, leaving it as it was.
TEST_F(PosixLayerTest, MoveWithoutNoReplaceRenameNorLinksTakesOnlyAFreeName)
{
    struct Hook {
        // Only the plain rename is allowed through, so together with the refused link the layer
        // has no way left in which the system itself protects the target. It must look at the name
        // before it renames.
        static int Rename(bool plain, const char*, const char*) { return plain ? 0 : EINVAL; }
        static int Link(const char*) { return EPERM; }
    };
    WriteFile(Path("from"), "A");
    WriteFile(Path("taken"), "theirs");
    FaultShim::SetRenameHook(Hook::Rename);
    FaultShim::SetHardLinkHook(Hook::Link);
    // Both results are kept and the hooks removed before anything is checked, so a failing check
    // cannot leave them in place.
    const bool refused = !Move(Path("from").c_str(), Path("taken").c_str());
    const bool moved = Move(Path("from").c_str(), Path("to").c_str());
    FaultShim::SetRenameHook(nullptr);
    FaultShim::SetHardLinkHook(nullptr);
    EXPECT_TRUE(refused);
    EXPECT_EQ(ReadFile(Path("taken")), "theirs");
    EXPECT_TRUE(moved);
    EXPECT_EQ(ReadFile(Path("to")), "A");
    EXPECT_FALSE(FileTest::PathPresent(Path("from")));
}

// A copy whose destination is the source itself, under whatever name, must
// not cut the file it is about to read.
TEST_F(PosixLayerTest, CopyOntoItselfKeepsTheFile)
{
    WriteFile(Path("f"), "precious");
    ASSERT_EQ(link(Path("f").c_str(), Path("hard").c_str()), 0);
    // The first three are spellings of one path, which tidying the text could match. The hard link
    // is a different name for the same file, so only comparing the files themselves finds it.
    const std::string sameFile[] = {Path("f"), dir + "/./f", dir + "\\f", Path("hard")};
    for (const std::string& to : sameFile) {
        ErrorState::SetCode(0);
        // Overwriting is allowed here, so without the check the destination's open would empty the
        // source before its first byte was read.
        EXPECT_FALSE(CopyFile(Path("f").c_str(), to.c_str(), true)) << to;
        EXPECT_EQ(ErrorState::GetCode(), 4u) << to;
        EXPECT_EQ(ReadFile(Path("f")), "precious") << to;
        EXPECT_EQ(ReadFile(Path("hard")), "precious") << to;
    }
}

// A layer above hands its own record, beginning with the POSIX fields, to
// Open; a non-zero first word of its upper record keeps the cached size.
TEST_F(PosixLayerTest, UpperLayerRecordIsFilledAndKeepsItsSize)
{
    WriteFile(Path("f"), "12345");
    struct UpperRecord {
        PosixFileRecord posix{};
        // The layer reads this through upperRecord: while it is not zero, refreshing the
        // information leaves the size as the owner set it.
        uint32_t keepSize = 1;
    } upper;
    upper.posix.upperRecord = &upper.keepSize;
    upper.posix.name = "streamed";
    upper.posix.info.size = 99;
    const std::string path = Path("f");
    FileStackRequest request;
    request.op = FileStackOp::Open;
    request.path = path.c_str();
    request.mode = 0x1003;
    // A handle that is already set makes Open fill this record instead of making its own. The name
    // and size given beforehand are kept.
    request.handle = reinterpret_cast<FileHandle>(&upper.posix);
    ASSERT_TRUE(SendToTop(&request));
    EXPECT_EQ(request.handle, reinterpret_cast<FileHandle>(&upper.posix));
    EXPECT_GE(upper.posix.fd, 0);
    EXPECT_STREQ(upper.posix.name, "streamed");
    // The file has 5 bytes, so 99 shows that the owner's size was not replaced.
    EXPECT_EQ(PeekFileInfo(request.handle)->size, 99u);
    EXPECT_TRUE(WriteBufferAt(request.handle, "67", 5, 2));
    EXPECT_EQ(PeekFileInfo(request.handle)->size, 99u);   // refreshed, size kept
    upper.keepSize = 0;
    EXPECT_TRUE(WriteBufferAt(request.handle, "8", 7, 1));
    // With the word at 0, the refresh after the write takes the real size: 5 bytes, then 2, then
    // 1.
    EXPECT_EQ(PeekFileInfo(request.handle)->size, 8u);
    // Close closes the descriptor but leaves the record to its owner.
    EXPECT_TRUE(Close(request.handle));
    // The record is still readable after the close because it lies on this test's stack, and -1
    // marks its descriptor as closed.
    EXPECT_EQ(upper.posix.fd, -1);
    EXPECT_EQ(ReadFile(Path("f")), "12345678");
}

TEST(PosixLayerReserved, ReservedOperationAnswersCode9)
{
    FileStackRequest request;
    // No layer carries out this operation, so the request has to come back as a failure with its
    // own code and not be passed over in silence.
    request.op = FileStackOp::Reserved;
    ErrorState::SetCode(0);
    EXPECT_FALSE(SendToTop(&request));
    EXPECT_EQ(ErrorState::GetCode(), 9u);
}

} // namespace

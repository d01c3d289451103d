// The repack target base, the file target and the fork target, driven as a
// repack drives them, through the conflict manager's staging: outputs are
// registered in the conflict pass, written under their working names and
// committed into place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/Repack/RepackTargets/FileTarget.h"
#include "Installer/Source/Repack/RepackTargets/ForkTarget.h"
#include "Installer/Source/FileOperations/Tests/RepackTargetTestSupport.h"
#include "Installer/Source/ScriptLanguage/TypeAndCreator.h"
#include "Installer/Source/Engine/WriteBehind.h"

namespace {

using RepackTargetTest::GetfattrHex;
using RepackTargetTest::HexOf;
using RepackTargetTest::ReadAttribute;
using RepackTargetTest::TargetFixture;

// A target of the kind T that the test owns; released at the end when the
// test did not release it.
template <class T>
struct Held {
    // Takes over the created target, so from here on the release is this object's task.
    explicit Held(T* created) : target(created) {}
    // Held as a fixture member, this runs after TearDown has reset the installer state and the
    // conflict manager's fixture, but before the inherited m_info, whose address the target was
    // given, goes away.
    ~Held()
    {
        if (target != nullptr)
            target->ReleaseTarget();
    }
    // Clears the pointer before the release, so the destructor does not release a second time.
    // Call it once at most: afterwards the holder is empty and both another Release and the arrow
    // operator would work on null.
    Result Release()
    {
        T* released = target;
        target = nullptr;
        return released->ReleaseTarget();
    }
    T* operator->() const { return target; }
    T* target;
};

// --- options and codes ------------------------------------------------------------------

TEST(RepackOptions, AreReadInPairsUntilAnEmptyField)
{
    struct Case {
        const char* text;
        RepackOptionPairs pairs;
    };
    // Fields alternate between key and value, split at the slash. In "a/1//2/c/3" the pair a, 1 is
    // taken, then the empty key stops the reading, so the well-formed c, 3 behind it is not
    // reached either.
    const Case cases[] = {
        {"", {}},
        {"type_and_creator/O!kvOvn!", {{"type_and_creator", "O!kvOvn!"}}},
        {"a/1/b/2", {{"a", "1"}, {"b", "2"}}},
        {"a/1/b", {{"a", "1"}}},          // a key without its value ends the list
        {"a/1//2/c/3", {{"a", "1"}}},     // an empty key too
        {"/type_and_creator/O!kvOvn!", {}},
        {"a//b/2", {}},                   // an empty value
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadRepackOptions(c.text), c.pairs) << c.text;
}

// Checks how eight characters become two 32-bit codes, the first four the type and the last four
// the creator, and that any other length is refused.
TEST(TypeAndCreatorCodes, TakeExactlyEightCharacters)
{
    TypeAndCreator codes;
    ASSERT_TRUE(TypeAndCreator::FromText("O!kvOvn!", &codes));
    // The first character lands in the highest byte: O is 4F, ! is 21, k is 6B, v is 76, giving
    // 4F216B76.
    EXPECT_EQ(codes.type, 0x4F216B76u);
    EXPECT_EQ(codes.creator, 0x4F766E21u);
    EXPECT_EQ(TypeAndCreator::UnpackCode(codes.type), "O!kv");
    // Unsigned bytes: no sign spreads into the neighbouring bytes.
    ASSERT_TRUE(TypeAndCreator::FromText("\xFF\x80zz\x01\x02\x03\x04", &codes));
    EXPECT_EQ(codes.type, 0xFF807A7Au);
    EXPECT_EQ(codes.creator, 0x01020304u);
    // Lengths 0, 4, 7 and 9: just below and just above eight are refused as firmly as the empty
    // text.
    for (const char* other : {"", "O!kv", "O!kvOvn", "O!kvOvn!x"})
        EXPECT_FALSE(TypeAndCreator::FromText(other, &codes)) << other;
    // The value still stems from the last successful parse, so a refused text does not touch the
    // caller's codes.
    EXPECT_EQ(codes.creator, 0x01020304u); // unchanged
}

// --- file target ----------------------------------------------------------------------------

class FileTargetTest : public TargetFixture {
protected:
    // Member initialisers run before SetUp, so the target is created while the target path and the
    // pass index are not set yet. The tests rely on it reading both later, when a name is
    // registered or opened.
    Held<FileTarget> m_target{FileTarget::Create(ConflictResolution(ConflictResolution::k_replace), &m_info)};
};

// Walks three outputs through the whole staging cycle: register, create the working files, write,
// commit. One is new, one replaces an existing file and one is aborted; the final paths are looked
// at before and after the commit to show when the change becomes visible.
TEST_F(FileTargetTest, OutputsLandAtTheirWorkingPathsAndSurviveTheCommit)
{
    MakeFile("Readme.txt", "old readme");
    // Registration has to come before CreateObjects, which makes working files for the registered
    // names; Open refuses a name that was not registered.
    ASSERT_EQ(m_target->ConflictCheck("Data\\Sound.bin"), Result());
    ASSERT_EQ(m_target->ConflictCheck("Readme.txt"), Result());
    ASSERT_EQ(m_target->ConflictCheck("Data\\Empty.bin"), Result());
    ASSERT_TRUE(CreateObjects());

    const std::string working = Working("Data\\Sound.bin");
    // Without this check the later ones could pass on a target that writes straight to the final
    // path.
    ASSERT_NE(working, Disk("Data/Sound.bin"));
    ASSERT_EQ(m_target->Open("Data\\Sound.bin", "Sound.bin", 11, "type_and_creator/O!kvOvn!"), Result());
    EXPECT_EQ(m_target->Write("hello ", 6), Result());
    EXPECT_EQ(m_target->Write("world", 5), Result());
    EXPECT_EQ(m_target->GetWritten(), 11u);
    // Only the working file is written while the install runs.
    EXPECT_EQ(Tarvolin::Test::ReadFile(working), "hello world");
    EXPECT_FALSE(Exists("Data/Sound.bin"));
    EXPECT_EQ(m_target->Close(), Result());

    ASSERT_EQ(m_target->Open("Readme.txt", "", 9, ""), Result());
    EXPECT_EQ(m_target->Write("new text!", 9), Result());
    EXPECT_EQ(m_target->Close(), Result());
    // The replaced file keeps its old content after Close; the commit alone swaps it.
    EXPECT_EQ(Read("Readme.txt"), "old readme");

    // An aborted output leaves its working file empty.
    ASSERT_EQ(m_target->Open("Data\\Empty.bin", "", 3, ""), Result());
    // Bytes are written before the abort, so the empty file checked below shows that they were
    // taken back and not merely never sent.
    EXPECT_EQ(m_target->Write("abc", 3), Result());
    EXPECT_EQ(m_target->Abort(), Result());
    EXPECT_EQ(Tarvolin::Test::ReadFile(Working("Data\\Empty.bin")), "");
    EXPECT_FALSE(m_target->GetFile().IsOpen());

    // 11 bytes and 9 bytes closed, each rounded up to 4096; the aborted one
    // adds nothing.
    EXPECT_EQ(::InstallerState.m_bytesWritten, 8192u);
    ASSERT_TRUE(Commit());
    EXPECT_EQ(Read("Data/Sound.bin"), "hello world");
    EXPECT_EQ(Read("Readme.txt"), "new text!");
    // An abort does not withdraw the registration, so the commit still puts the empty file in
    // place.
    EXPECT_EQ(Read("Data/Empty.bin"), "");
    // The codes were set on the working file, so finding them here shows that the commit carries
    // extended attributes along with the content.
    EXPECT_EQ(GetfattrHex(Disk("Data/Sound.bin"), InstallerFile::k_typeAttribute), HexOf("O!kv"));
    EXPECT_EQ(GetfattrHex(Disk("Data/Sound.bin"), InstallerFile::k_creatorAttribute), HexOf("Ovn!"));
    // Opened with empty options, so no type attribute may appear, not even an empty one.
    EXPECT_EQ(ReadAttribute(Disk("Readme.txt"), InstallerFile::k_typeAttribute), "<none>");
}

TEST_F(FileTargetTest, TypeAndCreatorOptions)
{
    struct Case {
        const char* options;
        const char* type; // null: none set
        const char* creator;
    };
    const Case cases[] = {
        {"type_and_creator/O!kvOvn!", "O!kv", "Ovn!"},
        {"type_and_creator/O!kv", nullptr, nullptr},                    // 4 characters: nothing, no error
        {"other/x/type_and_creator/TEXTttxt", "TEXT", "ttxt"},          // an unknown pair is skipped
        {"/type_and_creator/O!kvOvn!", nullptr, nullptr},               // empty first key: nothing
        {"Type_And_Creator/O!kvOvn!", nullptr, nullptr},                // keys are exact
        {"type_and_creator/\xE9\x62\x63\x64Ovn!", "\xE9\x62\x63\x64", "Ovn!"},
    };
    // The names are registered together because CreateObjects runs once for the whole test; the
    // loop further down rebuilds the same names from its index.
    for (size_t i = 0; i < std::size(cases); ++i)
        ASSERT_EQ(m_target->ConflictCheck("f" + std::to_string(i)), Result());
    ASSERT_TRUE(CreateObjects());
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string name = "f" + std::to_string(index++);
        ASSERT_EQ(m_target->Open(name, "", 1, c.options), Result());
        ASSERT_EQ(m_target->Write("x", 1), Result());
        ASSERT_EQ(m_target->Close(), Result());
        EXPECT_EQ(ReadAttribute(Working(name), InstallerFile::k_typeAttribute), c.type ? c.type : "<none>");
        EXPECT_EQ(ReadAttribute(Working(name), InstallerFile::k_creatorAttribute), c.creator ? c.creator : "<none>");
    }
}

TEST_F(FileTargetTest, BytesCountInStepsOf4096)
{
    struct Case {
        uint32_t written;
        uint64_t counted;
    };
    // Each size is rounded up on its own: 4097 needs two steps, 8192, and 70000 needs eighteen, 18
    // * 4096 = 73728. An empty output counts nothing.
    const Case cases[] = {{0, 0}, {1, 4096}, {4095, 4096}, {4096, 4096}, {4097, 8192}, {70000, 73728}};
    for (const Case& c : cases)
        ASSERT_EQ(m_target->ConflictCheck("n" + std::to_string(c.written)), Result());
    ASSERT_TRUE(CreateObjects());
    for (const Case& c : cases) {
        ::InstallerState.m_bytesWritten = 5;
        // The counter starts at 5, which is no multiple of 4096, to show that the rounded size is
        // added to the total and the total itself is not rounded: one byte gives 5 + 4096 = 4101.
        const std::string name = "n" + std::to_string(c.written);
        ASSERT_EQ(m_target->Open(name, "", c.written, ""), Result());
        std::vector<char> data(c.written, 'd');
        // The empty case makes no Write at all, so Open followed directly by Close has to be a
        // valid sequence.
        if (c.written > 0) {
            ASSERT_EQ(m_target->Write(data.data(), c.written), Result());
        }
        ASSERT_EQ(m_target->Close(), Result());
        EXPECT_EQ(::InstallerState.m_bytesWritten, 5 + c.counted) << c.written;
    }
}

TEST_F(FileTargetTest, AnOutputReaching4GiBIsAnErrorNotAWrap)
{
    ASSERT_EQ(m_target->ConflictCheck("Huge.bin"), Result());
    ASSERT_TRUE(CreateObjects());
    // The largest size a 32-bit argument can declare; no space of that size is needed, since only
    // four bytes reach the file.
    ASSERT_EQ(m_target->Open("Huge.bin", "", 0xFFFFFFFFu, ""), Result());
    ASSERT_EQ(m_target->Write("head", 4), Result());
    // 4 + 0xFFFFFFFC bytes reach 4 GiB: refused before anything is read from
    // the data, and so is every later write.
    const char tail[8] = "tail";
    // In 32 bits the sum 4 + 0xFFFFFFFC would wrap to 0 and look small. The length given is far
    // beyond the 8-byte buffer, so the target must refuse before it touches the data, or the test
    // itself would read out of bounds.
    const Result refused = m_target->Write(tail, 0xFFFFFFFCu);
    EXPECT_EQ(refused.GetSeverity(), Result::ERROR);
    EXPECT_EQ(refused.GetMessage(),
              "<File" + Working("Huge.bin") + "IsOver4GB> <ContactTechSupport> (FileTarget::Write)");
    // Four more bytes would fit by themselves, 4 + 4 = 8, so this error shows that the refusal
    // sticks to the open output.
    EXPECT_EQ(m_target->Write(tail, 4).GetSeverity(), Result::ERROR);
    EXPECT_EQ(m_target->GetWritten(), 4u);
    EXPECT_EQ(m_target->Close(), Result());
    EXPECT_EQ(Tarvolin::Test::ReadFile(Working("Huge.bin")), "head");
    // 0xFFFFFFFF bytes would still fit: the last byte of a 32-bit offset.
    EXPECT_EQ(::InstallerState.m_bytesWritten, 4096u);
}

// The kernel's copy appends at the end of what the output holds, between
// ordinary writes; a descriptor it cannot copy from (a pipe) appends
// nothing and leaves the bytes to Write.
TEST_F(FileTargetTest, KernelCopiesAppendLikeWrites)
{
    // Sixteen bytes whose values show their own offsets, so the expected output below can be read
    // off directly.
    MakeFile("source.bin", "0123456789abcdef");
    const int source = open(Disk("source.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(source, 0);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ASSERT_EQ(m_target->ConflictCheck("Copy.bin"), Result());
    ASSERT_TRUE(CreateObjects());
    // The declared 14 differs from the 12 bytes that arrive; the file target counts what was
    // written.
    ASSERT_EQ(m_target->Open("Copy.bin", "", 14, ""), Result());
    EXPECT_EQ(m_target->Write("<", 1), Result());
    // Offset 4, length 8 gives "456789ab", placed behind the "<" that went through Write.
    EXPECT_EQ(m_target->CopyFromFile(source, 4, 8), 8u);
    EXPECT_EQ(m_target->CopyFromFile(pipe[0], 0, 8), 0u);
    // Past the source's end: only what is there.
    EXPECT_EQ(m_target->CopyFromFile(source, 14, 8), 2u);
    EXPECT_EQ(m_target->Write(">", 1), Result());
    // 1 + 8 + 0 + 2 + 1: the failed copy from the pipe adds nothing, and the one past the end adds
    // just the two bytes "ef".
    EXPECT_EQ(m_target->GetWritten(), 12u);
    EXPECT_EQ(m_target->Close(), Result());
    EXPECT_EQ(Tarvolin::Test::ReadFile(Working("Copy.bin")), "<456789abef>");
    EXPECT_EQ(::InstallerState.m_bytesWritten, 4096u);
    close(source);
    close(pipe[0]);
    close(pipe[1]);
}

// The disk of the next test: every wait for a started writeback fails.
int FailingWaits(int fd, int64_t offset, int64_t length, unsigned int flags)
{
    // Only calls that wait for the result fail. Calls that merely start a writeback go through to
    // the kernel, so the count of started ranges still rises and the test can wait for it.
    if ((flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        errno = EIO;
        return -1;
    }
    return ::sync_file_range(fd, offset, length, flags);
}

// Runs the same install twice, first with a working disk and then with a failing one, to show that
// an error met by the background writeback is not lost: it has to stop the commit before the old
// file is replaced.
TEST_F(FileTargetTest, AWriteErrorOfTheEarlyWritebackFailsTheCommit)
{
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "the disk fails" : "the disk works");
        // Ends the background work of whatever ran before, so that neither its ranges nor an error
        // of its own count towards this round.
        ASSERT_TRUE(WriteBehind::Finish());
        ::ConflictManager.Reset();
        // Needed in both rounds: the first one commits the new content over this file, and the
        // second must find "old" again to prove that nothing was renamed.
        MakeFile("Big.bin", "old");
        ASSERT_EQ(m_target->ConflictCheck("Big.bin"), Result());
        ASSERT_TRUE(CreateObjects());
        // The replacement goes in before the first write, because the worker may issue its calls
        // as soon as enough data has arrived. The former function is kept to be put back after the
        // commit.
        const WriteBehind::SyncRange previous = WriteBehind::SetSyncRange(failing ? &FailingWaits : nullptr);
        // The count is taken before the writes and compared as a difference, since earlier tests
        // and the first round may have raised it.
        const uint64_t started = WriteBehind::GetCounts().started;
        // Three windows, a MiB at a time: the worker starts the first ones
        // while the output is still written.
        const std::vector<char> piece(1 << 20, 'n');
        ASSERT_EQ(m_target->Open("Big.bin", "", 0, ""), Result());
        for (uint64_t written = 0; written < 3 * WriteBehind::k_window; written += piece.size())
            ASSERT_EQ(m_target->Write(piece.data(), uint32_t(piece.size())), Result());
        ASSERT_EQ(m_target->Close(), Result());
        // The worker runs beside this thread, so the test polls for two started ranges, for at
        // most 2000 * 5 ms = 10 seconds. Committing earlier could leave the early writeback
        // without any part in the outcome.
        for (int i = 0; i < 2000 && WriteBehind::GetCounts().started < started + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(WriteBehind::GetCounts().started, started + 2);

        ResultList errors;
        EXPECT_EQ(::ConflictManager.ResolveConflicts(errors), !failing);
        // Put back before the checks below, since a failing ASSERT leaves the test at once and
        // would keep the failing disk in place for later tests.
        WriteBehind::SetSyncRange(previous);
        if (failing) {
            // Exactly one error, although several ranges may have failed.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].GetSeverity(), uint32_t(Result::ERROR));
            EXPECT_NE(errors[0].GetMessage().find("(ConflictManager::ResolveConflicts/sync)"), std::string::npos)
                << errors[0].GetMessage();
            // Nothing was renamed: the old file stays.
            EXPECT_EQ(Read("Big.bin"), "old");
        } else {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(Read("Big.bin"), std::string(size_t(3 * WriteBehind::k_window), 'n'));
        }
    }
}

TEST_F(FileTargetTest, NothingIsWrittenOutsideTheStagedWorkingFiles)
{
    MakeFile("Kept.txt", "user data");
    // A sibling of the target folder: the escaping name is refused at
    // registration, and its later output too.
    const std::string folderName = Disk().substr(Disk().rfind('/') + 1);
    const std::string outside = Disk() + "-outside.txt";
    ASSERT_TRUE(Tarvolin::Test::WriteFile(outside, "outside"));
    // Resolves to the sibling: from the folder /x/abc, "..\abc-outside.txt" leads to
    // /x/abc-outside.txt. The sibling shares the folder's name as a prefix, so comparing plain
    // text without the separator would wrongly take it for a path inside.
    const std::string escaping = "..\\" + folderName + "-outside.txt";
    EXPECT_EQ(m_target->ConflictCheck(escaping).GetSeverity(), Result::ERROR);
    ASSERT_TRUE(CreateObjects());
    // Four ways of not being staged: a name refused at registration, an existing file that was not
    // registered, a path with a dot component, and a new name that was not registered.
    for (const std::string& name : {escaping, std::string("Kept.txt"), std::string("Data\\.\\x.bin"),
                                    std::string("Never.bin")}) {
        SCOPED_TRACE(name);
        const Result opened = m_target->Open(name, "", 5, "");
        EXPECT_EQ(opened.GetSeverity(), Result::ERROR);
        EXPECT_NE(opened.GetMessage().find("> <ContactTechSupport> (FileTarget::Open)"), std::string::npos)
            << opened.GetMessage();
        // After a failed Open there is no file to write to, and Write has to say so instead of
        // dropping the bytes quietly.
        EXPECT_EQ(m_target->Write("12345", 5).GetSeverity(), Result::ERROR);
        // Ends the failed output before the next name is opened; its result is not part of this
        // check.
        m_target->Abort();
    }
    EXPECT_EQ(Read("Kept.txt"), "user data");
    EXPECT_EQ(Tarvolin::Test::ReadFile(outside), "outside");
    ::unlink(outside.c_str());
}

TEST_F(FileTargetTest, AMissingWorkingFileFailsTheOpen)
{
    ASSERT_EQ(m_target->ConflictCheck("Lost.bin"), Result());
    ASSERT_TRUE(CreateObjects());
    const std::string working = Working("Lost.bin");
    // The name stays registered but its file is gone, so the target's own check passes and the
    // failure comes from InstallerFile::Open. The message shows the working path, and no file is
    // created in its place.
    ASSERT_EQ(::unlink(working.c_str()), 0);
    const Result opened = m_target->Open("Lost.bin", "", 1, "type_and_creator/O!kvOvn!");
    EXPECT_EQ(opened.GetSeverity(), Result::ERROR);
    EXPECT_EQ(opened.GetMessage(), "<CouldntOpenFile" + working + "> <ContactTechSupport> (InstallerFile::Open)");
    EXPECT_FALSE(m_target->GetFile().IsOpen());
}

TEST_F(FileTargetTest, FactorsAndTheArchiveCallsOfTheBase)
{
    EXPECT_TRUE(m_target->SupportsIncrementalWrite());
    EXPECT_EQ(m_target->GetDurationFactor(), 1.0f);
    EXPECT_EQ(m_target->GetDiskSpaceFactor(), 1.0f);
    EXPECT_EQ(m_target->ConflictCheckContainer(), Result());
    KVRFile file;
    EXPECT_EQ(m_target->DoKVRCopy(file, "x"),
              Result(Result::ERROR, "Current target is not an KVR archive. (RepackTarget::DoKVRCopy)"));
    // A value no call here would produce by chance, to show below that the failing call leaves the
    // handle alone.
    ArchiveHandle archive = 77;
    EXPECT_EQ(m_target->GetKVRArchive(&archive),
              Result(Result::ERROR, "Current target is not an KVR archive. (RepackTarget::GetKVRArchive)"));
    EXPECT_EQ(archive, 77u);
    // Not a file that existed before the install: never waited for.
    EXPECT_EQ(m_target->Preflight("New.bin"), Result());
    EXPECT_TRUE(m_app.progressTexts.empty());
}

// The bundle touch: the folder two levels above an "Info.plist", only below
// the target path.
TEST(FileTargetBundle, OnlyAFolderBelowTheTargetPathIsTouched)
{
    struct Case {
        const char* output;
        const char* target;
        const char* bundle;
    };
    // The last two components are cut off and the rest, in slash form, must lie strictly below the
    // target. "\tx\Game.app" begins with the characters "\t" but not with the whole component, so
    // it yields nothing; so do paths with a "." or ".." component. With an empty target the root
    // takes the target folder's place and is not touched itself.
    const Case cases[] = {
        {"\\t\\Game.app\\Contents\\Info.plist", "\\t\\", "/t/Game.app"},
        {"\\t\\Apps\\Game.app\\Contents\\Info.plist", "\\t\\", "/t/Apps/Game.app"},
        {"\\t\\Contents\\Info.plist", "\\t\\", ""},   // the target folder itself
        {"\\t\\Info.plist", "\\t\\", ""},             // its parent
        {"\\t\\Game.app/Contents/Info.plist", "/t/", "/t/Game.app"},
        {"\\t\\..\\x\\Contents\\Info.plist", "\\t\\", ""},
        {"\\t\\a\\.\\Contents\\Info.plist", "\\t\\", ""},
        {"\\tx\\Game.app\\Contents\\Info.plist", "\\t\\", ""},
        {"\\Apps\\Game.app\\Contents\\Info.plist", "", "/Apps/Game.app"}, // root location
        {"\\Contents\\Info.plist", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileTarget::GetBundleToTouch(c.output, c.target), c.bundle) << c.output;
}

TEST_F(FileTargetTest, PostflightTouchesTheBundleOfAnInfoPlist)
{
    MakeFile("Game.app/Contents/Info.plist", "plist");
    MakeFile("Other.app/Contents/Info.txt", "text");
    MakeFile("elsewhere/Contents/x", "x");
    // A link beside the real bundles, leading to a folder that must keep its time.
    ASSERT_EQ(::symlink(Disk("elsewhere").c_str(), Disk("Linked.app").c_str()), 0);
    // The times are set only after the files and the link exist, because adding an entry to a
    // folder renews that folder's modification time.
    const std::string paths[] = {Disk("Game.app"), Disk("Other.app"), Disk(), Disk("elsewhere"),
                                 Disk("Game.app/Contents")};
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const std::string& path : paths)
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0) << path;
    // The flag sets the time of the link itself; without it the call would go to the folder behind
    // it.
    ASSERT_EQ(::utimensat(AT_FDCWD, Disk("Linked.app").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    // Uses lstat so that a link is judged by its own time. A path that cannot be read counts as
    // not modified, so it cannot satisfy the positive checks.
    auto modified = [](const std::string& path) {
        struct stat info;
        return ::lstat(path.c_str(), &info) == 0 && info.st_mtim.tv_sec != 1000000000;
    };

    EXPECT_EQ(m_target->Postflight("Other.app\\Contents\\Info.txt"), Result());
    // Two levels above this file lies the parent of the target folder, and for the next call the
    // target folder itself; neither may be touched, yet both calls succeed.
    EXPECT_EQ(m_target->Postflight("Info.plist"), Result());
    EXPECT_EQ(m_target->Postflight("Contents\\Info.plist"), Result());
    EXPECT_FALSE(modified(Disk("Other.app")));
    EXPECT_FALSE(modified(Disk()));
    EXPECT_EQ(m_target->Postflight("game.app\\contents\\INFO.PLIST"), Result()); // no such spelling on disk
    EXPECT_FALSE(modified(Disk("Game.app")));
    // The file name is matched without regard to case, while the folder is looked up exactly as
    // spelled, which is why this call touches the bundle and the one before did not.
    EXPECT_EQ(m_target->Postflight("Game.app\\Contents\\info.plist"), Result());
    EXPECT_TRUE(modified(Disk("Game.app")));
    EXPECT_FALSE(modified(Disk("Game.app/Contents")));
    // A link is touched itself; what it leads to stays.
    EXPECT_EQ(m_target->Postflight("Linked.app\\Contents\\Info.plist"), Result());
    EXPECT_TRUE(modified(Disk("Linked.app")));
    EXPECT_FALSE(modified(Disk("elsewhere")));
}

// --- fork target -------------------------------------------------------------------------------

// A data payload ending in a version trailer.
std::string WithTrailer(const std::string& payload, uint32_t flags, const char* type = "APPL",
                        const char* creator = "Ovn!")
{
    // A trailer is 32 bytes: the four magic characters, four filler bytes, then flags at 8, type
    // at 12 and creator at 16; the rest stays zero.
    uint8_t trailer[32] = {':', 'V', 'E', 'R', 9, 9, 9, 9};
    // Stores a value lowest byte first, so flags of 3 become 03 00 00 00.
    auto put = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            trailer[at + i] = uint8_t(value >> (8 * i));
    };
    put(8, flags);
    put(12, TypeAndCreator::PackCode(type));
    put(16, TypeAndCreator::PackCode(creator));
    return payload + std::string(reinterpret_cast<const char*>(trailer), sizeof trailer);
}

// Adds one helper to the target fixture that drives a complete output, Open to Close, against a
// fork target; names still have to be registered and created by the test beforehand.
class ForkTargetTest : public TargetFixture {
protected:
    // Writes one output of one payload, in Writes of `piece` bytes (0: one).
    Result WriteOutput(const std::string& name, const std::string& source, const std::string& payload,
                       uint32_t declared = 0xFFFFFFFFu, size_t piece = 0)
    {
        // The default 0xFFFFFFFF means the payload's own size is declared, so that number cannot
        // itself be passed as a declared size.
        Result result = m_target->Open(name, source, declared == 0xFFFFFFFFu ? uint32_t(payload.size()) : declared, "");
        if (result.IsFailure())
            return result;
        size_t done = 0;
        // The body runs at least once, so an empty payload still makes one Write of zero bytes. A
        // 45-byte payload in pieces of 32 goes out as 32 and then 13.
        do {
            const size_t n = piece == 0 ? payload.size() : std::min(piece, payload.size() - done);
            result.Merge(m_target->Write(payload.data() + done, uint32_t(n)));
            done += n;
        } while (done < payload.size());
        // Close follows even when a Write failed; the merged result keeps the failure for the
        // caller.
        result.Merge(m_target->Close());
        return result;
    }

    Held<ForkTarget> m_target{ForkTarget::Create(ConflictResolution(ConflictResolution::k_replace), &m_info)};
};

TEST_F(ForkTargetTest, TheSourcesPrefixChoosesTheFork)
{
    // One registration serves both forks: they are opened one after the other under the same name
    // and end up in the same working file.
    ASSERT_EQ(m_target->ConflictCheck("Game"), Result());
    ASSERT_EQ(m_target->ConflictCheck("Tool"), Result());
    ASSERT_TRUE(CreateObjects());
    EXPECT_TRUE(m_target->SupportsIncrementalWrite());
    EXPECT_EQ(WriteOutput("Game", "Mac\\DF.Game", "the data"), Result());
    EXPECT_EQ(m_target->GetFork(), ForkTarget::k_dataFork);
    EXPECT_EQ(WriteOutput("Game", "Mac/rf.Game", "the resources"), Result());
    EXPECT_EQ(m_target->GetFork(), ForkTarget::k_resourceFork);
    EXPECT_EQ(WriteOutput("Tool", "df.tool", "lower case prefix"), Result());

    // The prefix counts only in the file name; any other three characters
    // fail and open nothing.
    for (const char* source : {"DF.Mac\\Game", "XX.Game", "DF", ""}) {
        // "DF.Mac\Game" carries the prefix in its folder only, and "DF" is too short to hold the
        // dot.
        SCOPED_TRACE(source);
        const Result opened = m_target->Open("Game", source, 3, "");
        EXPECT_EQ(opened, Result(Result::ERROR,
                                 "Couldn't identify destination fork of \"" + BackslashesToSlashes(source) +
                                     "\"; the destination filename wasn't prefixed with either \"DF.\" or "
                                     "\"RF.\" <ContactTechSupport> (ForkTarget::Open)"));
        EXPECT_FALSE(m_target->GetFile().IsOpen());
    }

    ASSERT_TRUE(Commit());
    EXPECT_EQ(Read("Game"), "the data");
    // The resource fork is kept as an extended attribute of the data file, so both outputs survive
    // here side by side, untouched by the refused opens.
    EXPECT_EQ(GetfattrHex(Disk("Game"), InstallerFile::k_resourceForkAttribute), HexOf("the resources"));
    EXPECT_EQ(Read("Tool"), "lower case prefix");
}

TEST_F(ForkTargetTest, VersionTrailers)
{
    struct Case {
        const char* label;
        const char* source;
        std::string payload;
        std::string written;
        const char* type; // null: no Finder attributes
        const char* flags;
    };
    const std::string body = "payload bytes";
    // One byte less than a trailer, so it must be written whole without being searched for one.
    const std::string thirtyOne(31, 'p');
    std::string noMagic = WithTrailer(body, 1 | 2);
    // Index 13, the first byte behind the body, is the colon of the magic; one wrong character
    // makes the 32 bytes ordinary data.
    noMagic[body.size()] = ';';
    // Flag 1 drops the trailer from the file, flag 2 sets type and creator, and flag 8 stores the
    // upper 16 bits as Finder flags. They act independently: 0x40000000 with 1, 2 and 8 drops the
    // trailer, sets APPL and Ovn!, and stores 4000.
    const Case cases[] = {
        {"31 bytes are written whole", "DF.a", thirtyOne, thirtyOne, nullptr, nullptr},
        {"flag 1 drops the trailer", "DF.b", WithTrailer(body, 1), body, nullptr, nullptr},
        {"flags 0 keep it", "DF.c", WithTrailer(body, 0), WithTrailer(body, 0), nullptr, nullptr},
        {"flags 2 and 8, high half 0", "DF.d", WithTrailer(body, 2 | 8), WithTrailer(body, 2 | 8), "APPL", "0000"},
        {"flags 1, 2 and 8 with Finder flags", "DF.e", WithTrailer(body, 0x40000000 | 1 | 2 | 8), body, "APPL",
         "4000"},
        {"flags 1 and 8", "DF.f", WithTrailer(body, 0x01000000 | 8 | 1), body, nullptr, "0100"},
        {"a lone trailer with flag 1 is an empty file", "DF.g", WithTrailer("", 1), "", nullptr, nullptr},
        {"no magic, no trailer", "DF.h", noMagic, noMagic, nullptr, nullptr},
    };
    // The payload in one Write, or in pieces that split it anywhere (the
    // trailer too): the same file.
    const size_t pieces[] = {0, 1, 5, 31, 32, 33};
    for (const size_t piece : pieces)
        for (size_t i = 0; i < std::size(cases); ++i)
            ASSERT_EQ(m_target->ConflictCheck("o" + std::to_string(i) + "-" + std::to_string(piece)), Result());
    ASSERT_EQ(m_target->ConflictCheck("r"), Result());
    ASSERT_TRUE(CreateObjects());
    for (const size_t piece : pieces) {
        int index = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
            const std::string name = "o" + std::to_string(index++) + "-" + std::to_string(piece);
            ASSERT_EQ(WriteOutput(name, c.source, c.payload, 0xFFFFFFFFu, piece), Result());
            EXPECT_EQ(Tarvolin::Test::ReadFile(Working(name)), c.written);
            EXPECT_EQ(ReadAttribute(Working(name), InstallerFile::k_typeAttribute), c.type ? c.type : "<none>");
            EXPECT_EQ(ReadAttribute(Working(name), InstallerFile::k_creatorAttribute), c.type ? "Ovn!" : "<none>");
            EXPECT_EQ(HexOf(ReadAttribute(Working(name), InstallerFile::k_finderFlagsAttribute)),
                      c.flags ? c.flags : HexOf("<none>"));
        }
    }
    // A resource payload's trailer is data like any other.
    const std::string resources = WithTrailer(body, 1 | 2);
    // 45 bytes in pieces of 7, the last one of 3. Flags 1 and 2 would drop the trailer and set the
    // type in a data fork; here neither happens.
    ASSERT_EQ(WriteOutput("r", "RF.r", resources, 0xFFFFFFFFu, 7), Result());
    EXPECT_EQ(ReadAttribute(Working("r"), InstallerFile::k_resourceForkAttribute), resources);
    EXPECT_EQ(ReadAttribute(Working("r"), InstallerFile::k_typeAttribute), "<none>");
    ASSERT_TRUE(Commit());
    // Case 4, the one with Finder flags, written one byte at a time.
    EXPECT_EQ(GetfattrHex(Disk("o4-1"), InstallerFile::k_finderFlagsAttribute), "4000");
    EXPECT_EQ(GetfattrHex(Disk("o4-1"), InstallerFile::k_typeAttribute), HexOf("APPL"));
}

TEST_F(ForkTargetTest, BytesCountTheDeclaredSizeAndAbortEmptiesTheFork)
{
    ASSERT_EQ(m_target->ConflictCheck("a"), Result());
    ASSERT_EQ(m_target->ConflictCheck("b"), Result());
    ASSERT_TRUE(CreateObjects());
    // The trailer removed does not matter: the size given to Open counts.
    ASSERT_EQ(WriteOutput("a", "DF.a", WithTrailer(std::string(4096 - 32 + 1, 'z'), 1)), Result());
    EXPECT_EQ(Tarvolin::Test::ReadFile(Working("a")).size(), 4096u - 32u + 1u);
    EXPECT_EQ(::InstallerState.m_bytesWritten, 8192u);
    ASSERT_EQ(WriteOutput("b", "DF.b", "x", 1), Result());
    EXPECT_EQ(::InstallerState.m_bytesWritten, 12288u);

    ASSERT_EQ(m_target->Open("b", "RF.b", 5, ""), Result());
    ASSERT_EQ(m_target->Write("forks", 5), Result());
    EXPECT_EQ(m_target->Abort(), Result());
    EXPECT_EQ(ReadAttribute(Working("b"), InstallerFile::k_resourceForkAttribute), "<none>");
    // This fork holds the "x" of the output closed above. Opening and aborting without a single
    // Write empties it, so an abort does not bring back earlier content, and the bytes already
    // counted stay counted.
    ASSERT_EQ(m_target->Open("b", "DF.b", 1, ""), Result());
    EXPECT_EQ(m_target->Abort(), Result());
    EXPECT_EQ(Tarvolin::Test::ReadFile(Working("b")), "");
    EXPECT_EQ(::InstallerState.m_bytesWritten, 12288u);
}

TEST_F(ForkTargetTest, TheForkTargetNeverCreatesFiles)
{
    ASSERT_EQ(m_target->ConflictCheck("Gone"), Result());
    ASSERT_TRUE(CreateObjects());
    const std::string working = Working("Gone");
    ASSERT_EQ(::unlink(working.c_str()), 0);
    EXPECT_EQ(m_target->Open("Gone", "DF.Gone", 1, ""),
              Result(Result::ERROR, "<CouldntOpenFile" + working + "> <ContactTechSupport> (InstallerFile::Open)"));
    // A resource fork has its own suffix in the message, which tells which of the two opens failed
    // although both use the same working file.
    EXPECT_EQ(m_target->Open("Gone", "RF.Gone", 1, ""),
              Result(Result::ERROR, "<CouldntOpenFile" + working +
                                        "/..namedfork/rsrc> <ContactTechSupport> (InstallerFile::Open)"));
    // Not registered: refused before any file is looked at.
    MakeFile("Existing", "kept");
    // The message comes from ForkTarget::Open and names the final path, because an unregistered
    // name has no working file to report.
    EXPECT_EQ(m_target->Open("Existing", "DF.Existing", 1, ""),
              Result(Result::ERROR, "<CouldntOpenFile" + Disk("Existing") + "> <ContactTechSupport> (ForkTarget::Open)"));
    EXPECT_FALSE(Exists("Gone"));
    EXPECT_EQ(Read("Existing"), "kept");
    EXPECT_EQ(m_target->GetDurationFactor(), 1.0f);
    EXPECT_EQ(m_target->GetDiskSpaceFactor(), 1.0f);
    ArchiveHandle archive = 0;
    EXPECT_EQ(m_target->GetKVRArchive(&archive).GetSeverity(), Result::ERROR);
}

} // namespace

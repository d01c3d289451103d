// The archive target, driven as a repack drives it through the conflict
// manager's staging; the containers it writes are read back through the
// archive library and the independent fixture reader, CRC-32 and MD5
// checked against the bytes written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/Repack/RepackTargets/KVRTarget.h"
#include "Installer/Source/FileOperations/Tests/RepackTargetTestSupport.h"
#include "Installer/Source/ScriptLanguage/Tests/XMLTestSupport.h"
#include "Packages/Kivra/Tests/ArchiveCreateSupport.h"

namespace {

using RepackTargetTest::AttrOf;
using RepackTargetTest::GetfattrHex;
using RepackTargetTest::HexOf;
using RepackTargetTest::Md5Hex;
using RepackTargetTest::ReadArchive;
using RepackTargetTest::TargetFixture;

// Tested against the flags in the independent reader's dump. An empty member and a deletion marker
// both carry no data, so the tests tell them apart by this bit and not by the contents.
constexpr uint32_t k_markerFlag = 0x02000000;
// The same bit that makes 0x201 out of 1 in GetMemberCreateFlags. It records that compression was
// asked for and does not prove that the data shrank, so size checks look at the block's stored
// size instead.
constexpr uint32_t k_compressedFlag = 0x200;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Text that compresses: numbered lines.
std::vector<uint8_t> Lines(size_t size)
{
    // The text depends on size alone, so two calls with one size give equal bytes and a test may
    // call Lines again for its expected value instead of keeping the first result.
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line) + " of the archive target test\n";
    text.resize(size);
    return Bytes(text);
}

// CRC-32 of the whole buffer in one zlib call, started from 0. The length is narrowed to uInt, so
// a buffer has to stay below 4 GiB.
uint32_t Crc(const std::vector<uint8_t>& data)
{
    return static_cast<uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())));
}

// Holds one target at a time as a raw pointer that is given up through ReleaseTarget. The usual
// order is Begin, some Outputs, Release, Commit and then ReadArchive on Container(). A test that
// stops before Commit has to look at WorkingContainer() instead.
class KVRTargetTest : public TargetFixture {
protected:
    void TearDown() override
    {
        // A failed ASSERT leaves the test body before its Release, so the target may still be held
        // here. It goes before the base fixture is torn down. After a normal Release the pointer
        // is null and this does nothing.
        if (m_target != nullptr)
            m_target->ReleaseTarget();
        m_target = nullptr;
        TargetFixture::TearDown();
    }

    // A target on the container (relative to the target folder), registered
    // in the conflict pass; the working files made.
    void Begin(const std::string& container = "Data\\pack.KVR", const std::string& options = "")
    {
        // Kept with its backslashes as the target sees it. Container() turns them into slashes for
        // the disk path, and WorkingContainer() passes the name on unchanged.
        m_container = container;
        m_target = KVRTarget::Create(Key() + "\\" + container, ConflictResolution(ConflictResolution::k_replace),
                                     &m_info, options);
        // Registration comes before CreateObjects, since the working file made there belongs to a
        // registered container. Without this step Open refuses the container, as
        // AnUnregisteredContainerIsNeverWritten shows. The ASSERT macros need a function returning
        // void, so Begin reports failure through gtest and not by a result.
        ASSERT_EQ(m_target->ConflictCheckContainer(), Result());
        ASSERT_TRUE(CreateObjects());
    }
    Result Release()
    {
        // The member is cleared before the call, so TearDown cannot release the same target a
        // second time, whatever the result of this release is.
        KVRTarget* target = m_target;
        m_target = nullptr;
        return target->ReleaseTarget();
    }
    // One output written in pieces of `piece` bytes (0: one Write).
    Result Output(const std::string& name, const std::vector<uint8_t>& data, uint32_t piece = 0,
                  const std::string& options = "", uint32_t declared = 0)
    {
        // A declared size of 0 stands for the size of data. A test that wants the size left open
        // passes k_undeclaredSize, and one that wants a mismatch calls Open and Write itself.
        Result result = m_target->Open(name, "src\\" + name, declared != 0 ? declared : uint32_t(data.size()),
                                       options);
        // A refused Open leaves no output to end, so Close is skipped.
        if (result.IsFailure())
            return result;
        // Empty data never enters the loop, so such an output goes from Open straight to Close
        // with no Write at all. The zero-byte and marker cases depend on that.
        for (size_t done = 0; done < data.size() && result.IsOK();) {
            // The last piece is whatever is left: 300000 bytes in pieces of 65536 make four full
            // writes and one of 37856.
            const size_t count = piece == 0 ? data.size() : std::min<size_t>(piece, data.size() - done);
            result.Merge(m_target->Write(data.data() + done, uint32_t(count)));
            done += count;
        }
        // Close also runs after a failed Write, so the output is ended before the next Open.
        // Merging keeps the earlier failure in the returned result.
        result.Merge(m_target->Close());
        return result;
    }
    // The container's final path, which exists after Commit. The target's error messages name this
    // path even while the bytes go to the working file.
    std::string Container() const { return Disk(BackslashesToSlashes(m_container)); }
    std::string WorkingContainer() const { return Working(m_container); }
    // The form in which the target's messages name a member: the container's final path, a colon
    // between spaces, then the member name.
    std::string Label(const std::string& member) const { return Container() + " : " + member; }

    KVRTarget* m_target = nullptr;
    std::string m_container;
};

TEST(KVRTargetFlags, StoredExtensionsGetNoCompression)
{
    struct Case {
        const char* name;
        uint32_t flags;
    };
    // The match ignores case and needs the whole extension, so a.bikx and a.bi stay compressed.
    // The dot has to be in the last part of the path: dir.bik\file has its dot in the folder name
    // and gets 0x201, while dir\file.zip gets 1.
    const Case cases[] = {
        {"movie.bik", 1},    {"Movie.BIK", 1},   {"a.Kvr", 1},       {"x.avi", 1},     {"x.ZIP", 1},
        {"song.mP3", 1},     {"intro.smk", 1},   {"a.txt", 0x201},   {"noext", 0x201}, {"a.bikx", 0x201},
        {"a.bi", 0x201},     {"dir.bik\\file", 0x201}, {"dir\\file.zip", 1}, {"a.", 0x201},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KVRTarget::GetMemberCreateFlags(c.name), c.flags) << c.name;
}

TEST_F(KVRTargetTest, MembersReadBackThroughTheLibraryAndTheIndependentReader)
{
    Begin();
    const std::vector<uint8_t> text = Lines(300000);
    // The same compressible text as text.txt, under a name with a stored extension. That the
    // compressed flag is missing later therefore follows from the name and not from the data.
    const std::vector<uint8_t> movie = Lines(20000);
    std::vector<uint8_t> noise(70000);
    // Data that does not shrink, under a name without an extension. Compression is still asked
    // for, so the flag is expected on this member too.
    Tarvolin::Test::FillIncompressible(noise.data(), noise.size(), 7);
    ASSERT_EQ(Output("text.txt", text, 65536), Result());
    ASSERT_EQ(Output("movie.BIK", movie), Result());
    ASSERT_EQ(Output("noise", noise, 1000), Result());
    // Undeclared size: the first Write gives it.
    ASSERT_EQ(Output("late.dat", Bytes("sized by the write"), 0, "", KVRTarget::k_undeclaredSize), Result());
    // The container is the working file until the commit.
    EXPECT_FALSE(Exists(BackslashesToSlashes(m_container)));
    // Counts the bytes handed to Write, not the compressed bytes stored. The 18 is the length of
    // "sized by the write", so the sum is 300000 + 20000 + 70000 + 18 = 390018.
    EXPECT_EQ(m_target->GetWritten(), text.size() + movie.size() + noise.size() + 18);
    // The release closes the archive and has to come before the commit, which puts the finished
    // working file in its final place.
    ASSERT_EQ(Release(), Result());
    ASSERT_TRUE(Commit());

    const RepackTargetTest::ReadBack back = ReadArchive(Container(), {"text.txt", "movie.BIK", "noise", "late.dat"});
    ASSERT_TRUE(back.libraryOpened);
    ASSERT_TRUE(back.independentOk) << back.dump.error;
    EXPECT_EQ(back.contents.at("text.txt"), text);
    EXPECT_EQ(back.contents.at("movie.BIK"), movie);
    EXPECT_EQ(back.contents.at("noise"), noise);
    EXPECT_EQ(back.contents.at("late.dat"), Bytes("sized by the write"));
    struct Expect {
        const char* name;
        std::vector<uint8_t> data;
        bool compressed;
    };
    for (const Expect& e : {Expect{"text.txt", text, true}, Expect{"movie.BIK", movie, false},
                            Expect{"noise", noise, true}, Expect{"late.dat", Bytes("sized by the write"), true}}) {
        SCOPED_TRACE(e.name);
        const auto member = back.dump.members.find(e.name);
        ASSERT_NE(member, back.dump.members.end());
        EXPECT_EQ(member->second.data, e.data);
        // Compared as a yes or no, because the member's flags hold other bits beside this one.
        EXPECT_EQ((member->second.flags & k_compressedFlag) != 0, e.compressed);
        const ArchiveWriteTest::Dump::Attr* attr = AttrOf(back.dump, e.name);
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(attr->crc, Crc(e.data));
        EXPECT_EQ(attr->md5, Md5Hex(e.data));
    }
    // zlib shrank the text.
    const auto textBlock = back.dump.blocks[back.dump.members.at("text.txt").block];
    // A loose bound, 75000 bytes for 300000 of text, so the check does not depend on the exact
    // output of one zlib build.
    EXPECT_LT(textBlock.stored, text.size() / 4);
}

TEST_F(KVRTargetTest, ContainerGrowthIsCountedOnceAtTheRelease)
{
    // The ratio comes back through GetDiskSpaceFactor. 0.25 has an exact binary form, so comparing
    // floats for equality holds here.
    Begin("pack.KVR", "compression_ratio/0.25");
    EXPECT_EQ(m_target->GetDurationFactor(), 6.0f);
    EXPECT_EQ(m_target->GetDiskSpaceFactor(), 0.25f);
    EXPECT_TRUE(m_target->SupportsIncrementalWrite());
    EXPECT_EQ(m_target->ConflictCheck("member"), Result()); // members are not registered
    EXPECT_EQ(m_target->Preflight("member"), Result());
    ASSERT_EQ(Output("a.txt", Lines(5000)), Result());
    // Nothing flushed yet: no growth reported before the release.
    EXPECT_EQ(::InstallerState.m_bytesWritten, 0u);
    ASSERT_EQ(Release(), Result());
    struct stat info;
    ASSERT_EQ(::stat(WorkingContainer().c_str(), &info), 0);
    // The counter stood at 0 before the release, so equality with the whole file size shows that
    // the growth was added one time. The size includes the archive's own tables, not just the 5000
    // bytes of text, and is read from the working file because nothing was committed.
    EXPECT_EQ(::InstallerState.m_bytesWritten, uint64_t(info.st_size));
    EXPECT_GT(info.st_size, 0);
}

TEST_F(KVRTargetTest, ZeroByteOutputsAbortsAndDeletionMarkers)
{
    Begin();
    ASSERT_EQ(Output("kept.txt", Bytes("first")), Result());
    ASSERT_EQ(Output("replaced.txt", Bytes("old")), Result());
    ASSERT_EQ(Output("marked.txt", Bytes("old")), Result());
    ASSERT_EQ(Output("emptied.txt", Bytes("old")), Result());

    // An output with no data is an empty member: the older member goes.
    ASSERT_EQ(Output("emptied.txt", {}), Result());
    ASSERT_EQ(Output("empty.bik", {}, 0, "", KVRTarget::k_undeclaredSize), Result());
    // A marker at Open; the member of the first Write replaces it.
    ASSERT_EQ(Output("replaced.txt", Bytes("new"), 0, "delete_marker/1"), Result());
    // A marker with no data: the marker is the output. The library makes no
    // marker over a member of this archive: that output is an empty member.
    ASSERT_EQ(Output("fresh.txt", {}, 0, "delete_marker/yes"), Result());
    ASSERT_EQ(Output("marked.txt", {}, 0, "delete_marker/1"), Result());
    // An empty value is no option.
    ASSERT_EQ(Output("unmarked.txt", {}, 0, "delete_marker/"), Result());

    // Abort removes only what its output made.
    ASSERT_EQ(m_target->Open("kept.txt", "", 5, ""), Result());
    EXPECT_EQ(m_target->Abort(), Result());
    ASSERT_EQ(m_target->Open("partial.txt", "", 10, ""), Result());
    ASSERT_EQ(m_target->Write("12345", 5), Result());
    EXPECT_EQ(m_target->Abort(), Result());
    // All 5 declared bytes are written, so the member is complete in size, yet Abort still removes
    // it. Until Close the output can be taken back.
    ASSERT_EQ(m_target->Open("whole.txt", "", 5, ""), Result());
    ASSERT_EQ(m_target->Write("12345", 5), Result());
    EXPECT_EQ(m_target->Abort(), Result());
    ASSERT_EQ(Output("marked2.txt", Bytes("old")), Result());
    // The marker is asked for over a member that this archive already holds, where the library
    // makes none. Abort therefore has nothing of its own to remove and must leave the old member
    // alone.
    ASSERT_EQ(m_target->Open("marked2.txt", "", 3, "delete_marker/1"), Result());
    EXPECT_EQ(m_target->Abort(), Result());

    ASSERT_EQ(Release(), Result());
    ASSERT_TRUE(Commit());
    const RepackTargetTest::ReadBack back = ReadArchive(Container(), {"kept.txt", "replaced.txt", "emptied.txt", "marked2.txt"});
    ASSERT_TRUE(back.independentOk) << back.dump.error;
    const auto& members = back.dump.members;
    // A missing member gives 0, so a check that the marker bit is clear would pass for a member
    // that is not there. Those checks come with a test that the member exists. The check on
    // fresh.txt needs the bit set, so a missing member fails it.
    auto flags = [&](const char* name) { return members.count(name) ? members.at(name).flags : 0u; };
    EXPECT_EQ(back.contents.at("kept.txt"), Bytes("first"));
    EXPECT_EQ(back.contents.at("replaced.txt"), Bytes("new"));
    EXPECT_EQ(flags("replaced.txt") & k_markerFlag, 0u);
    EXPECT_EQ(back.contents.at("emptied.txt"), Bytes(""));
    ASSERT_TRUE(members.count("empty.bik"));
    EXPECT_EQ(members.at("empty.bik").data, Bytes(""));
    EXPECT_EQ(flags("empty.bik") & k_markerFlag, 0u);
    EXPECT_NE(flags("fresh.txt") & k_markerFlag, 0u);
    ASSERT_TRUE(members.count("marked.txt"));
    EXPECT_EQ(members.at("marked.txt").data, Bytes(""));
    EXPECT_EQ(flags("marked.txt") & k_markerFlag, 0u);
    // The aborted output made nothing: the older member stays.
    EXPECT_EQ(back.contents.at("marked2.txt"), Bytes("old"));
    ASSERT_TRUE(members.count("unmarked.txt"));
    EXPECT_EQ(flags("unmarked.txt") & k_markerFlag, 0u);
    EXPECT_FALSE(members.count("partial.txt"));
    EXPECT_FALSE(members.count("whole.txt"));
}

TEST_F(KVRTargetTest, WritesBeyondTheDeclaredSize)
{
    Begin();
    ASSERT_EQ(m_target->Open("four.txt", "", 4, ""), Result());
    EXPECT_EQ(m_target->Write("abc", 3), Result());
    // 3 + 2 is more than 4, so the whole Write is refused and not cut to the one byte that would
    // fit. Nothing of "de" is kept.
    EXPECT_EQ(m_target->Write("de", 2),
              Result(Result::ERROR, "<ErrorWriting" + Label("four.txt") +
                                        "> <ContactTechSupport> (KVRTarget::Write/overrun)"));
    // The refused Write left the count at 3, so one more byte fits and the member ends as "abcd".
    // The Close succeeds as well: an overrun does not spoil the output.
    EXPECT_EQ(m_target->Write("d", 1), Result());
    EXPECT_EQ(m_target->Close(), Result());
    // Undeclared: the first Write's size is the member's; a second overruns.
    ASSERT_EQ(m_target->Open("late.txt", "", KVRTarget::k_undeclaredSize, ""), Result());
    EXPECT_EQ(m_target->Write("0123456789", 10), Result());
    EXPECT_EQ(m_target->Write("x", 1).GetSeverity(), Result::ERROR);
    EXPECT_EQ(m_target->Close(), Result());
    // Fewer bytes than declared: the library drops the member.
    ASSERT_EQ(m_target->Open("short.txt", "", 10, ""), Result());
    EXPECT_EQ(m_target->Write("1234", 4), Result());
    EXPECT_EQ(m_target->Close(),
              Result(Result::ERROR, "<Error1006Closing" + Label("short.txt") +
                                        "> <ContactTechSupport> (KVRTarget::Close)"));
    // An empty name never makes a member.
    ASSERT_EQ(m_target->Open("", "", 1, ""), Result());
    // Open accepts the empty name and the failure shows at the first Write, where the archive
    // member would be made. The message puts <unknown> in the place of the name.
    EXPECT_EQ(m_target->Write("x", 1),
              Result(Result::ERROR, "<CouldntOpenFile<unknown>> <ContactTechSupport> (KVRTarget::Write/path)"));
    // The output is still open after the failed Write and has to end before the release. Its
    // result is not part of this test.
    m_target->Abort();
    ASSERT_EQ(Release(), Result());
    ASSERT_TRUE(Commit());
    const RepackTargetTest::ReadBack back = ReadArchive(Container(), {"four.txt", "late.txt", "short.txt"});
    ASSERT_TRUE(back.independentOk) << back.dump.error;
    EXPECT_EQ(back.contents.at("four.txt"), Bytes("abcd"));
    EXPECT_EQ(back.contents.at("late.txt"), Bytes("0123456789"));
    EXPECT_FALSE(back.contents.count("short.txt"));
}

TEST_F(KVRTargetTest, NondestructiveRunsAndDisabledCompressionStoreWithCRCOnly)
{
    struct Case {
        const char* label;
        const char* options;
        bool nondestructive;
    };
    const std::vector<uint8_t> text = Lines(40000);
    // Three ways to the same storage: the application's nondestructive option while the target's
    // own option is 0, the plain option, and a value of which the leading number counts, so "2x"
    // reads as 2 and disables compression.
    for (const Case c : {Case{"nondestructive", "disable_compression/0", true},
                         Case{"disable_compression", "disable_compression/1", false},
                         Case{"a number first", "disable_compression/2x", false}}) {
        SCOPED_TRACE(c.label);
        ::ConflictManager.Reset();
        // The loop shares one fixture, so the nondestructive option of the first case would
        // otherwise still be set for the other two. A container named after the label keeps their
        // files apart.
        m_app.options.clear();
        if (c.nondestructive)
            m_app.options[k_optionNondestructive] = "1";
        Begin(std::string(c.label) + ".KVR", c.options);
        // Asked of the two cases that set the target's own option. For the nondestructive case the
        // left side is already true and the target is not asked.
        EXPECT_TRUE(c.nondestructive || m_target->IsCompressionDisabled());
        ASSERT_EQ(Output("text.txt", text, 4096), Result());
        ASSERT_EQ(Release(), Result());
        ASSERT_TRUE(Commit());
        const RepackTargetTest::ReadBack back = ReadArchive(Container(), {"text.txt"});
        ASSERT_TRUE(back.independentOk) << back.dump.error;
        EXPECT_EQ(back.contents.at("text.txt"), text);
        const auto& member = back.dump.members.at("text.txt");
        // The flag asks for compression; with no steps the sectors are stored.
        EXPECT_EQ(back.dump.blocks[member.block].stored >= text.size(), true);
        const ArchiveWriteTest::Dump::Attr* attr = AttrOf(back.dump, "text.txt");
        ASSERT_NE(attr, nullptr);
        EXPECT_EQ(attr->crc, Crc(text));
        // The CRC is filled in as usual, while the MD5 reads back as 32 zero digits, which is how
        // a member stored without an MD5 looks in the dump.
        EXPECT_EQ(attr->md5, std::string(32, '0'));
    }
}

TEST_F(KVRTargetTest, AContainerThatIsNoArchiveFailsTheOpen)
{
    Begin();
    // Begin has already made the working file, and this replaces its contents before the first
    // Open. The failure then comes from that Open, which shows that the archive is opened on first
    // use and not in Begin.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(WorkingContainer(), "this is not an archive at all"));
    const Result opened = m_target->Open("a.txt", "", 1, "");
    EXPECT_EQ(opened, Result(Result::ERROR, "<CouldntOpenFile" + Container() +
                                                "> <ContactTechSupport> (KVRTarget::Open/KFile)"));
    // Set to a value other than 0, so the check below can tell an untouched output parameter from
    // one that was cleared on failure.
    ArchiveHandle archive = 5;
    EXPECT_EQ(m_target->GetKVRArchive(&archive).GetSeverity(), Result::ERROR);
    EXPECT_EQ(archive, 5u);
    // A target that never opened its container releases cleanly.
    EXPECT_EQ(Release(), Result());
    EXPECT_EQ(::InstallerState.m_bytesWritten, 0u);
}

TEST_F(KVRTargetTest, AnUnregisteredContainerIsNeverWritten)
{
    m_container = "Never.KVR";
    // Made by hand instead of through Begin, because Begin would register the container.
    // ConflictCheckContainer is left out on purpose.
    m_target = KVRTarget::Create(Key() + "\\Never.KVR", ConflictResolution(), &m_info, "");
    ASSERT_TRUE(CreateObjects());
    // Placed at the final path after CreateObjects. Open has to fail without falling back to this
    // file, and the contents are compared after the release.
    MakeFile("Never.KVR", "user file");
    EXPECT_EQ(m_target->Open("a.txt", "", 1, ""),
              Result(Result::ERROR, "<CouldntOpenFile" + Container() + "> <ContactTechSupport> (KVRTarget::Open)"));
    EXPECT_EQ(Release(), Result());
    EXPECT_EQ(Read("Never.KVR"), "user file");

    // A container name that climbs out of the target folder is refused at
    // registration and never opened.
    ::ConflictManager.Reset();
    const std::string outside = Disk() + "-outside.KVR";
    ASSERT_TRUE(Tarvolin::Test::WriteFile(outside, "outside"));
    // The last part of the target folder's path. With a folder /tmp/t1 the name ..\t1-outside.KVR
    // climbs to /tmp and comes down at /tmp/t1-outside.KVR, the very file written above. A refusal
    // therefore protects a file that exists.
    const std::string folderName = Disk().substr(Disk().rfind('/') + 1);
    m_target = KVRTarget::Create(Key() + "\\..\\" + folderName + "-outside.KVR", ConflictResolution(), &m_info, "");
    EXPECT_EQ(m_target->ConflictCheckContainer().GetSeverity(), Result::ERROR);
    ASSERT_TRUE(CreateObjects());
    EXPECT_EQ(m_target->Open("a.txt", "", 1, "").GetSeverity(), Result::ERROR);
    // With no output open, Write has to report an error as well, and the outside file must still
    // hold its text after the release.
    EXPECT_EQ(m_target->Write("a", 1).GetSeverity(), Result::ERROR);
    EXPECT_EQ(Release(), Result());
    EXPECT_EQ(Tarvolin::Test::ReadFile(outside), "outside");
    ::unlink(outside.c_str());
}

TEST_F(KVRTargetTest, TypeAndCreatorOfTheContainerAtTheRelease)
{
    Begin("typed.KVR", "type_and_creator/O!kvOvn!");
    // Each code packs four characters with the first in the highest byte: O!kv is 4F 21 6B 76 and
    // Ovn! is 4F 76 6E 21.
    EXPECT_EQ(m_target->GetTypeAndCreator(), TypeAndCreator(0x4F216B76, 0x4F766E21));
    ASSERT_EQ(Output("a.txt", Bytes("a")), Result());
    ASSERT_EQ(Release(), Result());
    ASSERT_TRUE(Commit());
    EXPECT_EQ(GetfattrHex(Container(), InstallerFile::k_typeAttribute), HexOf("O!kv"));
    EXPECT_EQ(GetfattrHex(Container(), InstallerFile::k_creatorAttribute), HexOf("Ovn!"));

    // Ignored: a value of another length; and a container never opened.
    ::ConflictManager.Reset();
    Begin("short.KVR", "type_and_creator/O!kv");
    // The value needs eight characters, four for each code. With four the option is dropped as a
    // whole, so not even the type is set, although O!kv alone would fill it.
    EXPECT_FALSE(m_target->GetTypeAndCreator().IsComplete());
    ASSERT_EQ(Output("a.txt", Bytes("a")), Result());
    ASSERT_EQ(Release(), Result());
    EXPECT_EQ(RepackTargetTest::ReadAttribute(WorkingContainer(), InstallerFile::k_typeAttribute), "<none>");
}

TEST_F(KVRTargetTest, ACancelledInstallStillClosesTheContainer)
{
    // A complete type and creator is given, so that the missing attribute after the release can be
    // put down to the cancel and not to an absent option.
    Begin("cancelled.KVR", "type_and_creator/O!kvOvn!");
    ASSERT_EQ(Output("a.txt", Lines(10000)), Result());
    ::InstallerEngine.Cancel();
    EXPECT_EQ(Release(), Result());
    // No growth reported, no Finder attributes; the archive is whole.
    EXPECT_EQ(::InstallerState.m_bytesWritten, 0u);
    EXPECT_EQ(RepackTargetTest::ReadAttribute(WorkingContainer(), InstallerFile::k_typeAttribute), "<none>");
    // Read from the working file, since a cancelled install is not committed here. Opening it
    // shows that the release still finished the archive's tables.
    const RepackTargetTest::ReadBack back = ReadArchive(WorkingContainer(), {"a.txt"});
    ASSERT_TRUE(back.independentOk) << back.dump.error;
    EXPECT_EQ(back.contents.at("a.txt"), Lines(10000));
}

TEST_F(KVRTargetTest, StoredMembersAreCopiedFromAnotherArchive)
{
    const std::string source = Disk("source.KVR");
    const std::string content(50000, 'c');
    ASSERT_TRUE(XMLTest::WriteArchive(source, {{"packed.txt", content}}, true));
    ArchiveHandle sourceArchive = 0;
    ASSERT_TRUE(KFileOpenArchive(source.c_str(), 8000, 0, &sourceArchive));
    Begin();
    ArchiveHandle handle = 0;
    ASSERT_EQ(m_target->GetKVRArchive(&handle), Result());
    EXPECT_NE(handle, 0u);
    // A second request must return the archive that is already open, not open the container again.
    ArchiveHandle again = 0;
    ASSERT_EQ(m_target->GetKVRArchive(&again), Result());
    EXPECT_EQ(again, handle);
    {
        // The block ends the life of this file before the source archive it was opened from is
        // closed.
        KVRFile file;
        ASSERT_EQ(file.OpenFromArchive("packed.txt", sourceArchive), Result());
        EXPECT_EQ(m_target->DoKVRCopy(file, "copied.txt"), Result());
        // A copy is counted by the member's unpacked size, 50000 bytes, just as Write counts its
        // input.
        EXPECT_EQ(m_target->GetWritten(), content.size());
        // The copy does not replace: a second copy of the name fails, naming
        // the library's error and the member.
        const Result twice = m_target->DoKVRCopy(file, "copied.txt");
        EXPECT_EQ(twice.GetSeverity(), Result::ERROR);
        // The library's last error is read before another archive call can replace it, so it is
        // still the number of the failed copy.
        EXPECT_EQ(twice.GetMessage(), "<Error" + std::to_string(KFileGetLastError()) + "Writing" +
                                          Label("copied.txt") + "> <ContactTechSupport> (KVRTarget::DoKVRCopy)");
    }
    KFileCloseArchive(sourceArchive);
    ASSERT_EQ(Release(), Result());
    ASSERT_TRUE(Commit());
    const RepackTargetTest::ReadBack back = ReadArchive(Container(), {"copied.txt"});
    ASSERT_TRUE(back.independentOk) << back.dump.error;
    EXPECT_EQ(back.contents.at("copied.txt"), Bytes(content));
    // The compressed flag of the source member comes along with the copy, and the CRC is still
    // that of the unpacked 50000 bytes.
    EXPECT_NE(back.dump.members.at("copied.txt").flags & k_compressedFlag, 0u);
    EXPECT_EQ(AttrOf(back.dump, "copied.txt")->crc, Crc(Bytes(content)));
}

// 64 MiB of stored members: the first flush comes with the Close after
// 64 MiB or more were written, and moves the byte counter by the growth of
// the container file.
TEST_F(KVRTargetTest, TheVerifiedFlushEvery64MiB)
{
    Begin("big.KVR", "disable_compression/1");
    const uint32_t mebibyte = 1u << 20;
    std::vector<uint8_t> piece(mebibyte);
    Tarvolin::Test::FillIncompressible(piece.data(), piece.size(), 3);
    // One byte below the threshold: 67108863.
    const uint32_t almost = 64 * mebibyte - 1;
    ASSERT_EQ(m_target->Open("first.bik", "", almost, ""), Result());
    // 63 full pieces and a last one of 1048575 bytes, which std::min cuts to what is left of the
    // declared size.
    for (uint32_t done = 0; done < almost; done += mebibyte)
        ASSERT_EQ(m_target->Write(piece.data(), std::min(mebibyte, almost - done)), Result());
    ASSERT_EQ(m_target->Close(), Result());
    EXPECT_EQ(::InstallerState.m_bytesWritten, 0u); // 64 MiB - 1: no flush
    // One more byte brings the total to exactly 64 MiB, so the Close of this tiny output does the
    // flush. The count runs across members and does not start again with each one.
    ASSERT_EQ(Output("second.bik", Bytes("x")), Result());
    const uint64_t afterFlush = ::InstallerState.m_bytesWritten;
    struct stat info;
    ASSERT_EQ(::stat(WorkingContainer().c_str(), &info), 0);
    // The flush must report at least the first member's stored bytes and no more than the file
    // holds. A range is used because the container also has bytes that belong to no member's data.
    EXPECT_GE(afterFlush, uint64_t(almost));
    EXPECT_LE(afterFlush, uint64_t(info.st_size));
    // Counting starts again after a flush, so this one byte is far from the next 64 MiB and must
    // leave the counter as it was.
    ASSERT_EQ(Output("third.bik", Bytes("y")), Result());
    EXPECT_EQ(::InstallerState.m_bytesWritten, afterFlush); // once only
    ASSERT_EQ(Release(), Result());
    ASSERT_EQ(::stat(WorkingContainer().c_str(), &info), 0);
    // The release adds just the growth since the flush. Adding the full size again would put the
    // counter well above the file size.
    EXPECT_EQ(::InstallerState.m_bytesWritten, uint64_t(info.st_size));
}

// A byte changed on disk between flushes: the read-back of the flush finds
// it.
TEST_F(KVRTargetTest, AByteChangedOnDiskFailsTheVerifiedFlush)
{
    Begin("verified.KVR", "disable_compression/1");
    const uint32_t mebibyte = 1u << 20;
    std::vector<uint8_t> piece(mebibyte);
    Tarvolin::Test::FillIncompressible(piece.data(), piece.size(), 5);
    // Exactly the threshold in one member, so its own Close runs the flush that reads the data
    // back.
    const uint32_t size = 64 * mebibyte;
    ASSERT_EQ(m_target->Open("big.bik", "", size, ""), Result());
    for (uint32_t done = 0; done < size; done += mebibyte) {
        ASSERT_EQ(m_target->Write(piece.data(), mebibyte), Result());
        // 17 MiB are written at this point and the changed byte is at 2 MiB + 77, about 15 MiB
        // behind the end of the data. Compression is off, so that place lies within the member's
        // stored bytes.
        if (done == 16 * mebibyte) {
            // Blocks well behind the four cached ones are on disk by now.
            const int fd = ::open(WorkingContainer().c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            uint8_t byte = 0;
            ASSERT_EQ(::pread(fd, &byte, 1, 2 * mebibyte + 77), 1);
            // Inverting all bits gives a different value whatever the byte was, so the change
            // cannot be lost by chance.
            byte ^= 0xFF;
            ASSERT_EQ(::pwrite(fd, &byte, 1, 2 * mebibyte + 77), 1);
            ::close(fd);
        }
    }
    const std::string working = WorkingContainer();
    EXPECT_EQ(m_target->Close(),
              Result(Result::ERROR, "<ErrorVerifying" + Container() + "onDisk/> <ContactTechSupport>"));
    // Growth is reported after the check, so a flush that fails must not move the counter.
    EXPECT_EQ(::InstallerState.m_bytesWritten, 0u);
    // The release flushes again and fails the same way.
    EXPECT_EQ(Release().GetSeverity(), Result::ERROR);
}

} // namespace

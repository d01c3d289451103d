// Creating archives and members: placement after user data, the empty
// archive, member names, replacing, the rules that keep members from
// overlapping or being left half written, file times, files on disk and in
// folder-backed archives, and the final hash table sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveWriteTestSupport.h"
#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileCopy.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileWrite.h"
#include "System/File/File.h"

using namespace ArchiveWriteTest;
using Tarvolin::IOUnit;

namespace {

using ArchiveWriteCreateTest = ArchiveTest::ArchiveFolderTest;

// A directory, a missing path or one that cannot be examined all count as absent. stat follows
// symbolic links, so a link to a regular file counts as present.
bool FileExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

TEST(ArchiveWriteHashSize, FinalSizeFollowsTheBlockCount)
{
    struct Case {
        uint32_t blocks, size;
    };
    // Small tables end up at most three quarters full: 12 blocks still fit 16 slots, 13 need 32.
    // At 65536 slots that limit no longer holds, since 50000 and 65535 blocks are above three
    // quarters (49152) and stay there. With 65536 blocks the table doubles, so none of the
    // expected tables is completely full.
    const Case cases[] = {{0, 4},          {2, 4},          {3, 4},          {4, 8},          {10, 16},
                          {12, 16},        {13, 32},        {32767, 65536},  {32768, 65536}, {40000, 65536},
                          {50000, 65536},  {65535, 65536},  {65536, 131072}, {70000, 131072}};
    for (const Case& c : cases) {
        EXPECT_EQ(Tarvolin::Kivra::FinalHashTableSize(c.blocks), c.size) << c.blocks;
    }
}

TEST_F(ArchiveWriteCreateTest, UserDataPlacesTheArchive)
{
    struct Case {
        uint32_t userData;
        uint64_t start;
    };
    // The start is the user data plus a 12-byte header, rounded up to a multiple of 512. 500 + 12
    // is exactly 512, while 501 + 12 = 513 moves on to 1024; 1012 and 1013 repeat the same step
    // one multiple later. Without user data there is no header and the archive starts at 0.
    const Case cases[] = {{0, 0}, {1, 512}, {500, 512}, {501, 1024}, {1012, 1024}, {1013, 1536}};
    for (const Case& c : cases) {
        const std::string path = Path("user" + std::to_string(c.userData) + ".kvr");
        const ArchiveHandle archive = CreateArchiveFile(path, c.userData);
        ASSERT_NE(archive, 0u);
        ASSERT_TRUE(WriteMember(archive, "a.txt", TextContent(100, 1), KFILE_CREATE_COMPRESSED));
        ASSERT_TRUE(KFileCloseArchive(archive));
        Dump dump;
        ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
        EXPECT_EQ(dump.header.start, c.start) << c.userData;
        const std::vector<uint8_t> bytes = ArchiveTest::ReadAll(path);
        // The header consists of four signature bytes, the user data size and the archive's
        // offset, 12 bytes in all. With no user data the file begins with the archive itself, so
        // these checks would read the wrong bytes.
        if (c.userData != 0) {
            ASSERT_GE(bytes.size(), 12u);
            EXPECT_EQ(std::memcmp(bytes.data(), "KVR\x1b", 4), 0);
            uint32_t size, offset;
            std::memcpy(&size, bytes.data() + 4, 4);
            std::memcpy(&offset, bytes.data() + 8, 4);
            EXPECT_EQ(size, c.userData);
            EXPECT_EQ(offset, c.start);
        }
        ArchiveHandle reopened = 0;
        // The library's own open has to find the archive behind the user data as well, so a start
        // that the independent reader accepts but the library misses still fails here.
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &reopened));
        std::vector<uint8_t> content;
        ASSERT_TRUE(LoadMember(reopened, "a.txt", &content));
        EXPECT_EQ(content, TextContent(100, 1));
        EXPECT_TRUE(KFileCloseArchive(reopened));
    }
}

TEST_F(ArchiveWriteCreateTest, EmptyArchiveHoldsOnlyTheSpecialMembers)
{
    const std::string path = Path("empty.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    // Until the close nothing is written.
    EXPECT_TRUE(ArchiveTest::ReadAll(path).empty());
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    // Two blocks, the listfile and the attributes, give the smallest table of four slots.
    EXPECT_EQ(dump.header.hashCount, 4u);
    ASSERT_EQ(dump.blocks.size(), 2u);
    EXPECT_TRUE(dump.listfile.empty());
    // Both names are counted before they are looked up with [], because [] would add a missing
    // name and the block index taken from it would mean nothing.
    ASSERT_EQ(dump.members.count("(listfile)"), 1u);
    ASSERT_EQ(dump.members.count("(attributes)"), 1u);
    const Dump::Block& listfile = dump.blocks[dump.members["(listfile)"].block];
    const Dump::Block& attributes = dump.blocks[dump.members["(attributes)"].block];
    // The listfile does not name the special members, so with no others its content is empty and
    // it takes no space in the archive.
    EXPECT_EQ(listfile.size, 0u);
    EXPECT_EQ(listfile.stored, 0u);
    EXPECT_EQ(attributes.size, 64u); // 8 + 28 x 2
    // The attributes hold one entry per block, including the block of the attributes member
    // itself, which is why its size above depends on a count of two.
    EXPECT_EQ(dump.attrs.size(), 2u);
    // Data, then the hash table, then the block table, which ends the file.
    EXPECT_EQ(dump.header.hashPosition, attributes.position + attributes.stored);
    // Four hash slots of 16 bytes put the block table 64 bytes after the hash table, and its two
    // entries of 16 bytes add another 32. The archive starts at offset 0 here, so its size and the
    // file's size must be equal.
    EXPECT_EQ(dump.header.blockPosition, dump.header.hashPosition + 4 * 16);
    EXPECT_EQ(dump.header.archiveSize, dump.header.blockPosition + 2 * 16);
    EXPECT_EQ(ArchiveTest::ReadAll(path).size(), dump.header.archiveSize);
}

TEST_F(ArchiveWriteCreateTest, MemberNamesAreNormalisedAndChecked)
{
    const std::string path = Path("names.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    IOUnit* file = nullptr;
    // Names the listfile could not hold as one line of their own: with a
    // line end, or empty (an empty line names nothing).
    for (const char* bad : {"line\nfeed", "carriage\rreturn", ""}) {
        EXPECT_FALSE(KFileCreateFile(archive, bad, 1, 0, &file)) << bad;
        EXPECT_EQ(file, nullptr);
    }
    EXPECT_FALSE(KFileCreateFile(archive, nullptr, 1, 0, &file));
    EXPECT_FALSE(KFileCreateFile(0, "x", 1, 0, &file));
    // A value that differs from a live handle by 0x10000 must not resolve to the same archive. The
    // error checked next is the one left by this call.
    EXPECT_FALSE(KFileCreateFile(archive + 0x10000, "x", 1, 0, &file));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_HANDLE);

    ASSERT_TRUE(WriteMember(archive, "a/b/c.txt", TextContent(10, 1), 0));
    // The stored name is what a later lookup finds, in any letter case.
    EXPECT_FALSE(WriteMember(archive, "A\\B/C.TXT", TextContent(10, 3), 0)) << "same name, other spelling";
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_ALREADY_EXISTS);
    // The error text repeats the name as the caller spelled it, not the stored form.
    EXPECT_EQ(ArchiveTest::LastErrorText(), "KFileCreateFile - KFILE_ERROR_ALREADY_EXISTS - A\\B/C.TXT");
    ASSERT_TRUE(KFileCloseArchive(archive));

    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    ASSERT_EQ(dump.listfile.size(), 1u);
    // Forward slashes are stored as backslashes, while the letter case given at creation is kept.
    EXPECT_EQ(dump.members.count("a\\b\\c.txt"), 1u);
    EXPECT_EQ(dump.members["a\\b\\c.txt"].data, TextContent(10, 1));
}

// Every member that creation accepts is found again by its name: in the
// archive being written, after it was written back (through the hash table
// and through the compact name index), and by the independent reader. A
// name is never cut to make it fit; one longer than a listfile line can
// hold (1023 characters) is refused, whatever the flags, and so is one
// that a view's folder makes too long.
TEST_F(ArchiveWriteCreateTest, EveryMemberNameCreatedIsFoundAgain)
{
    // The length is 100 + 1 + 100 + 1 + last, that is 202 + last: 57 gives 259, 58 gives 260, 98
    // gives 300, 821 gives 1023 and 822 gives 1024. No part between separators is shorter than 57
    // characters, so the total length is what varies.
    const auto nested = [](size_t last) {
        return std::string(100, 'd') + "\\" + std::string(100, 'e') + "\\" + std::string(last, 'f');
    };
    const std::vector<std::string> accepted = {nested(57), nested(58), nested(98), nested(821),
                                               std::string(1023, 'n')};
    const std::vector<std::string> refused = {nested(822), std::string(1024, 'n'), std::string(5000, 'n')};
    const uint32_t flagSets[] = {0, KFILE_CREATE_COMPRESSED, KFILE_CREATE_COMPRESSED | KFILE_CREATE_SINGLE_UNIT};
    for (const uint32_t flags : flagSets) {
        SCOPED_TRACE(flags);
        const std::string path = Path("long" + std::to_string(flags) + ".kvr");
        const ArchiveHandle archive = CreateArchiveFile(path);
        ASSERT_NE(archive, 0u);
        for (size_t i = 0; i < accepted.size(); ++i) {
            // The index is the seed, so the members differ in content, and two long names taken
            // for one another would show up when they are read back.
            ASSERT_TRUE(WriteMember(archive, accepted[i], TextContent(3000, uint32_t(i)), flags))
                << accepted[i].size();
            std::vector<uint8_t> read;
            EXPECT_TRUE(LoadMember(archive, accepted[i], &read)) << accepted[i].size();
        }
        for (const std::string& name : refused) {
            IOUnit* file = nullptr;
            // The replace flag makes a shortened name harmful rather than merely refused as a
            // duplicate: nested(822) cut to 1023 characters is nested(821), and 1024 times n cut
            // the same way is the last accepted name. Either member would be overwritten.
            EXPECT_FALSE(KFileCreateFile(archive, name.c_str(), 10, flags | KFILE_CREATE_REPLACE, &file))
                << name.size();
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_BAD_PATHNAME) << name.size();
            EXPECT_EQ(KFileFileExists(archive, name.c_str(), 0, nullptr), 0u);
            // Nothing of it was written under a shorter name either.
            const std::string cut = name.substr(0, 259);
            EXPECT_EQ(KFileFileExists(archive, cut.c_str(), 0, nullptr), cut == accepted[0] ? 1u : 0u);
        }
        ArchiveHandle view = 0;
        ASSERT_TRUE(KFileOpenArchiveView(archive, "Data/Sub", 0, &view));
        // The view's folder takes 9 characters with its separators, so 1014 times v makes a full
        // name of exactly 1023. One more v makes 1024, although the name passed in is itself well
        // under the limit.
        const std::string inView(1023 - std::strlen("Data\\Sub\\"), 'v');
        EXPECT_TRUE(WriteMember(view, inView, TextContent(100, 9), flags));
        IOUnit* file = nullptr;
        EXPECT_FALSE(KFileCreateFile(view, (inView + "v").c_str(), 10, flags, &file)) << "too long with the folder";
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_BAD_PATHNAME);
        EXPECT_TRUE(KFileCloseArchive(view));
        ASSERT_TRUE(KFileCloseArchive(archive));

        Dump dump;
        ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
        // Five accepted names and the one made through the view; none of the refused names may
        // appear.
        EXPECT_EQ(dump.listfile.size(), accepted.size() + 1);
        EXPECT_EQ(dump.members.count("Data\\Sub\\" + inView), 1u);
        for (const uint32_t openFlags : {0u, uint32_t(KFILE_OPEN_COMPACT)}) {
            SCOPED_TRACE(openFlags);
            ArchiveHandle reopened = 0;
            ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, openFlags, &reopened));
            for (size_t i = 0; i < accepted.size(); ++i) {
                EXPECT_EQ(dump.members[accepted[i]].data, TextContent(3000, uint32_t(i))) << accepted[i].size();
                std::vector<uint8_t> read;
                ASSERT_TRUE(LoadMember(reopened, accepted[i], &read)) << accepted[i].size();
                EXPECT_EQ(read, TextContent(3000, uint32_t(i))) << accepted[i].size();
            }
            {
                // The inner block ends the use of the record before the archive is closed.
                ArchiveTest::RecordUse record(reopened);
                // This shows that the two rounds really search in different ways. Without it, a
                // compact open that built no index could pass by falling back on the hash table.
                EXPECT_EQ(record->nameIndex != nullptr, openFlags == KFILE_OPEN_COMPACT);
            }
            EXPECT_TRUE(KFileCloseArchive(reopened));
        }
    }
}

// Names from outside (an install script, another archive) become member
// names only when no reader could unpack them outside the folder it
// unpacks into and a listfile line can carry them: creation, copies and
// deletion markers refuse the others, naming them, whatever the flags and
// also through a view.
TEST_F(ArchiveWriteCreateTest, MemberNamesThatWouldLeaveTheirFolderAreRefused)
{
    const std::string path = Path("safe.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    ArchiveHandle view = 0;
    ASSERT_TRUE(KFileOpenArchiveView(archive, "Data", 0, &view));
    ASSERT_TRUE(WriteMember(archive, "source.txt", TextContent(100, 1), 0));
    IOUnit* source = nullptr;
    ASSERT_EQ(KFileOpenFile(archive, "source.txt", 0, &source), 1u);
    // The refused kinds are a parent step at the start, in the middle or at the end, with either
    // slash; a leading slash of either kind; a single letter and colon, with or without a slash
    // after it; and control characters, including 0x7f.
    const std::string refused[] = {"..\\x",     "..\\..\\x", "a/../../x",  "a\\..",     "..",
                                   "\\rooted", "/abs/x",     "C:\\x",      "c:x",        "line\nfeed",
                                   "cr\rname",  "tab\tname",  "bell\x07",   "del\x7fname", "esc\x1b[2J"};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        // The name is judged as the caller gave it, before the view's folder is put in front.
        // Through the view, ..\x would still end inside the archive as Data\..\x, yet it is
        // refused all the same.
        for (const ArchiveHandle into : {archive, view}) {
            for (const uint32_t flags : {0u, uint32_t(KFILE_CREATE_COMPRESSED), uint32_t(KFILE_CREATE_REPLACE)}) {
                IOUnit* file = nullptr;
                EXPECT_FALSE(KFileCreateFile(into, name.c_str(), 10, flags, &file));
                EXPECT_EQ(file, nullptr);
                EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_BAD_PATHNAME);
                // For the view too the text ends in the bare name, without the Data folder.
                EXPECT_EQ(ArchiveTest::LastErrorText(), "KFileCreateFile - KFILE_ERROR_BAD_PATHNAME - " + name);
            }
            EXPECT_FALSE(KFileCopyFile(source, into, name.c_str(), 0));
            EXPECT_FALSE(KFileCreateDeleteMarker(into, name.c_str()));
        }
    }
    // Odd but harmless names stay members.
    const std::string kept[] = {"a..b", "...", "x.", ".hidden", "dir\\.\\f", "ab:c", "\xc3\xbc" "ber.txt", "sp ace"};
    for (const std::string& name : kept)
        EXPECT_TRUE(WriteMember(archive, name, TextContent(10, 2), 0)) << name;
    EXPECT_TRUE(KFileCloseFile(source));
    EXPECT_TRUE(KFileCloseArchive(view));
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    // The extra one is source.txt. None of the refused creations, copies or markers may have left
    // a name behind.
    EXPECT_EQ(dump.listfile.size(), std::size(kept) + 1);
    for (const std::string& name : kept)
        EXPECT_EQ(dump.members.count(name), 1u) << name;
}

// Flags whose members could not be read back are refused: the writer never
// enciphers (so neither enciphered nor key-adjusted members), and its
// compressed sectors carry a method byte, which only flag 0x200 announces
// (not the DCL-only flag 0x100, nor any other compression bit).
TEST_F(ArchiveWriteCreateTest, FlagsThatWouldNotReadBackAreRefused)
{
    const std::string path = Path("flags.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    // An allowed bit does not make up for a refused one: 0x00010200 and 0x00000300 both contain
    // 0x200 and must still fail.
    const uint32_t refused[] = {0x00010000, 0x00020000, 0x00030000, 0x00010200, 0x00000100, 0x00000300,
                                0x00000400, 0x01000100, 0x00080000};
    for (const uint32_t flags : refused) {
        SCOPED_TRACE(flags);
        IOUnit* file = nullptr;
        EXPECT_FALSE(KFileCreateFile(archive, "member", 5000, flags, &file));
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(KFileFileExists(archive, "member", 0, nullptr), 0u);
    }
    const std::vector<uint8_t> content = TextContent(5000, 4);
    // This is the name just refused nine times, created without the replace flag, so a refusal
    // that had reserved the name or left an entry would make this fail.
    ASSERT_TRUE(WriteMember(archive, "member", content, KFILE_CREATE_COMPRESSED));
    ASSERT_TRUE(WriteMember(archive, "single", content, KFILE_CREATE_COMPRESSED | KFILE_CREATE_SINGLE_UNIT));
    ASSERT_TRUE(KFileCloseArchive(archive));

    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    EXPECT_EQ(dump.listfile, (std::vector<std::string>{"member", "single"}));
    EXPECT_EQ(dump.members["member"].data, content);
    EXPECT_EQ(dump.members["single"].data, content);
}

TEST_F(ArchiveWriteCreateTest, ReplacingTakesANewBlockAndDropsTheOld)
{
    const std::string path = Path("replace.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    ASSERT_TRUE(WriteMember(archive, "same.txt", TextContent(5000, 1), KFILE_CREATE_COMPRESSED));
    ASSERT_TRUE(WriteMember(archive, "other.txt", TextContent(300, 2), 0));
    EXPECT_FALSE(WriteMember(archive, "same.txt", TextContent(10, 3), 0)) << "without the replace flag";
    ASSERT_TRUE(WriteMember(archive, "same.txt", TextContent(7000, 4), KFILE_CREATE_COMPRESSED | KFILE_CREATE_REPLACE));
    {
        // The tables are inspected before the close, because the close compacts the block table
        // and the freed entry can no longer be seen afterwards.
        ArchiveTest::RecordUse record(archive);
        // The entries are the old same.txt, other.txt and the new same.txt. The refused attempt
        // without the replace flag must not have added a fourth.
        EXPECT_EQ(record->blockEntries.size(), 3u) << "a new block entry";
        EXPECT_EQ(record->blockEntries[0].flags & 0x80000000u, 0u) << "the old one is free";
    }
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    // Two live members plus the listfile and the attributes.
    EXPECT_EQ(dump.blocks.size(), 4u) << "the freed block is compacted away";
    EXPECT_EQ(dump.listfile.size(), 2u);
    EXPECT_EQ(dump.members["same.txt"].data, TextContent(7000, 4));
    EXPECT_EQ(dump.members["other.txt"].data, TextContent(300, 2));
    EXPECT_EQ(dump.members["same.txt"].flags & KFILE_CREATE_REPLACE, 0u) << "the replace bit is not stored";
}

// A plain member replaced (or deleted) while its chain is still open keeps
// its region until the chain is released: the new member is placed behind
// it, and the old block stays free.
TEST_F(ArchiveWriteCreateTest, ReplacingAMemberStillBeingWrittenDoesNotOverlapIt)
{
    const std::string path = Path("overlap.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    const std::vector<uint8_t> oldContent(1000, 'o');
    const std::vector<uint8_t> newContent = TextContent(800, 5);
    IOUnit* old = nullptr;
    ASSERT_TRUE(KFileCreateFile(archive, "a.bin", uint32_t(oldContent.size()), 0, &old));
    ASSERT_TRUE(KFileWriteFile(old, oldContent.data(), 500));
    // The old chain has written 500 of its 1000 bytes at this point. If its region were handed out
    // again, the second half written below would land in the new member's data.
    ASSERT_TRUE(WriteMember(archive, "a.bin", newContent, KFILE_CREATE_REPLACE));
    IOUnit* deleted = nullptr;
    ASSERT_TRUE(KFileCreateFile(archive, "b.bin", 100, 0, &deleted));
    ASSERT_EQ(KFileDeleteFile(archive, "b.bin", 0), 1u);
    const std::vector<uint8_t> third = TextContent(300, 6);
    ASSERT_TRUE(WriteMember(archive, "c.bin", third, 0));
    // The old chains finish writing over their own regions only.
    ASSERT_TRUE(KFileWriteFile(old, oldContent.data() + 500, 500));
    EXPECT_TRUE(KFileCloseFile(old));
    const std::vector<uint8_t> filler(100, 'b');
    ASSERT_TRUE(KFileWriteFile(deleted, filler.data(), 100));
    EXPECT_TRUE(KFileCloseFile(deleted));
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    EXPECT_EQ(dump.listfile.size(), 2u);
    EXPECT_EQ(dump.members["a.bin"].data, newContent);
    EXPECT_EQ(dump.members["c.bin"].data, third);
    // Four members were created and two of them lost their blocks; with the listfile and the
    // attributes that makes four again. A release that brought its old block back to life would
    // raise the count.
    EXPECT_EQ(dump.blocks.size(), 4u) << "the replaced and the deleted block stay free";
}

TEST_F(ArchiveWriteCreateTest, EmptyMemberIsAlwaysPlain)
{
    const std::string path = Path("zero.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    IOUnit* file = nullptr;
    ASSERT_TRUE(KFileCreateFile(archive, "nothing", 0, KFILE_CREATE_COMPRESSED, &file));
    // A compressed member would forbid the next creation until released.
    IOUnit* second = nullptr;
    ASSERT_TRUE(KFileCreateFile(archive, "next", 0, 0, &second));
    EXPECT_TRUE(KFileCloseFile(second));
    EXPECT_TRUE(KFileCloseFile(file));
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    // The compression flag was given, yet nothing at all is stored, not even a table of sector
    // offsets.
    EXPECT_EQ(dump.blocks[dump.members["nothing"].block].stored, 0u);
    EXPECT_TRUE(dump.members["nothing"].data.empty());
}

// While a compressed member is written its data has no end yet: another
// member in the same archive would overlap it, so it is refused.
TEST_F(ArchiveWriteCreateTest, OneCompressedMemberAtATime)
{
    const std::string path = Path("busy.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    const std::vector<uint8_t> first = TextContent(20000, 1);
    IOUnit* open = nullptr;
    ASSERT_TRUE(KFileCreateFile(archive, "first.txt", uint32_t(first.size()), KFILE_CREATE_COMPRESSED, &open));
    ASSERT_TRUE(KFileWriteFile(open, first.data(), 10000));
    IOUnit* refused = nullptr;
    for (uint32_t flags : {0u, uint32_t(KFILE_CREATE_COMPRESSED)}) {
        EXPECT_FALSE(KFileCreateFile(archive, "second.txt", 100, flags, &refused)) << flags;
        EXPECT_EQ(refused, nullptr);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_OPERATION_FAILED);
    }
    // The refused creations must leave the open member as it was, so it goes on from byte 10000
    // and is later compared in full.
    ASSERT_TRUE(KFileWriteFile(open, first.data() + 10000, 10000));
    ASSERT_TRUE(KFileCloseFile(open));
    const std::vector<uint8_t> second = TextContent(9000, 2);
    ASSERT_TRUE(WriteMember(archive, "second.txt", second, KFILE_CREATE_COMPRESSED));
    // Plain members may be written side by side.
    IOUnit* a = nullptr;
    IOUnit* b = nullptr;
    // A plain member's stored size is known when it is created, so its region is fixed at once and
    // the next one can be placed behind it. Writing b before a shows that the order of the writes
    // does not matter.
    ASSERT_TRUE(KFileCreateFile(archive, "a.bin", 3, 0, &a));
    ASSERT_TRUE(KFileCreateFile(archive, "b.bin", 3, 0, &b));
    ASSERT_TRUE(KFileWriteFile(b, reinterpret_cast<const uint8_t*>("BBB"), 3));
    ASSERT_TRUE(KFileWriteFile(a, reinterpret_cast<const uint8_t*>("AAA"), 3));
    EXPECT_TRUE(KFileCloseFile(a));
    EXPECT_TRUE(KFileCloseFile(b));
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    EXPECT_EQ(dump.members["first.txt"].data, first);
    EXPECT_EQ(dump.members["second.txt"].data, second);
    EXPECT_EQ(dump.members["a.bin"].data, (std::vector<uint8_t>{'A', 'A', 'A'}));
    EXPECT_EQ(dump.members["b.bin"].data, (std::vector<uint8_t>{'B', 'B', 'B'}));
}

// A member released before all its bytes arrived is not left behind as a
// live entry that reads back broken: the release fails and the member goes.
TEST_F(ArchiveWriteCreateTest, UnfinishedMembersAreRemoved)
{
    struct Case {
        const char* label;
        uint32_t flags;
        uint32_t written;
    };
    const uint32_t size = 10000;
    // The label doubles as the member name, so labels must differ and be valid names. The cases
    // cover each storage form, and the one with 9999 of 10000 bytes shows that a single missing
    // byte is enough to fail.
    const Case cases[] = {
        {"plain, half", 0, size / 2},
        {"plain, nothing", 0, 0},
        {"sectored, half", KFILE_CREATE_COMPRESSED, size / 2},
        {"sectored, all but one byte", KFILE_CREATE_COMPRESSED, size - 1},
        {"single unit, half", KFILE_CREATE_COMPRESSED | KFILE_CREATE_SINGLE_UNIT, size / 2},
    };
    const std::string path = Path("unfinished.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    ASSERT_TRUE(WriteMember(archive, "kept.txt", TextContent(3000, 9), KFILE_CREATE_COMPRESSED));
    const std::vector<uint8_t> content = TextContent(size, 1);
    for (const Case& c : cases) {
        IOUnit* file = nullptr;
        ASSERT_TRUE(KFileCreateFile(archive, c.label, size, c.flags, &file)) << c.label;
        if (c.written != 0) {
            ASSERT_TRUE(KFileWriteFile(file, content.data(), c.written)) << c.label;
        }
        // The call returns false but still ends the use of the file; the pointer must not be used
        // or closed again.
        EXPECT_FALSE(KFileCloseFile(file)) << c.label;
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID) << c.label;
        EXPECT_EQ(KFileFileExists(archive, c.label, 0, nullptr), KFILE_FOUND_NOWHERE) << c.label;
        // The name can be written again, completely this time.
        ASSERT_TRUE(WriteMember(archive, std::string(c.label) + " again", content, c.flags)) << c.label;
    }
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    EXPECT_EQ(dump.listfile.size(), 1u + std::size(cases));
    EXPECT_EQ(dump.members["kept.txt"].data, TextContent(3000, 9));
    for (const Case& c : cases) {
        EXPECT_EQ(dump.members.count(c.label), 0u) << c.label;
        EXPECT_EQ(dump.members[std::string(c.label) + " again"].data, content) << c.label;
    }
    // One kept member, five complete ones and the two special members make eight; the five
    // unfinished members leave no block behind.
    EXPECT_EQ(dump.blocks.size(), 1u + std::size(cases) + 2) << "the removed blocks are compacted away";
}

TEST_F(ArchiveWriteCreateTest, ClosingTheArchiveFirstStillCompletesTheMember)
{
    const std::string path = Path("late.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    const std::vector<uint8_t> content = TextContent(50000, 3);
    IOUnit* file = nullptr;
    ASSERT_TRUE(KFileCreateFile(archive, "late.txt", uint32_t(content.size()), KFILE_CREATE_COMPRESSED, &file));
    ASSERT_TRUE(KFileWriteFile(file, content.data(), uint32_t(content.size())));
    // The member's use keeps the archive; its release writes it back.
    ASSERT_TRUE(KFileCloseArchive(archive));
    // This release is the last use, so the tables are written here and the file can be read
    // independently only after it. Its result therefore also tells whether the archive was written
    // back.
    ASSERT_TRUE(KFileCloseFile(file));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    EXPECT_EQ(dump.members["late.txt"].data, content);
}

TEST_F(ArchiveWriteCreateTest, FileTimesReachTheAttributes)
{
    const std::string path = Path("times.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    ASSERT_TRUE(KFileSetChecksumFlags(archive, 0)); // no checksum reports: only the final entry update
    // The values include 1 and the largest signed 64-bit number, so a time cut to 32 bits on its
    // way would be noticed.
    const uint64_t times[] = {1, 0x7FFFFFFFFFFFFFFFull, 814000000000000000ull};
    for (uint32_t i = 0; i < 3; ++i) {
        // The middle member is plain and the others are compressed, so the time has to arrive by
        // both ways of writing.
        ASSERT_TRUE(WriteMember(archive, "t" + std::to_string(i), TextContent(5000, i), i == 1 ? 0 : 0x200, 0,
                                times[i]));
    }
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    for (uint32_t i = 0; i < 3; ++i) {
        // Attribute entries are ordered by block, not by name, so the member's block number is the
        // index.
        EXPECT_EQ(uint64_t(dump.attrs[dump.members["t" + std::to_string(i)].block].time), times[i]) << i;
    }
    // A file on disk has no time to set.
    IOUnit* disk = nullptr;
    ASSERT_TRUE(KFileCreateFile(0, "loose.txt", 3, KFILE_CREATE_ON_DISK, &disk));
    EXPECT_FALSE(KFileSetFileTime(disk, 5));
    EXPECT_TRUE(KFileCloseFile(disk));
    EXPECT_FALSE(KFileSetFileTime(nullptr, 5));
}

// Lookups on other threads walk the tables of every open archive while
// members are created and the hash table grows: every change of the tables
// is made where those walks cannot see it half done.
TEST_F(ArchiveWriteCreateTest, LookupsOnOtherThreadsDuringCreationAndGrowth)
{
    const ArchiveHandle archive = CreateArchiveFile(Path("busy-lookups.kvr"));
    ASSERT_NE(archive, 0u);
    {
        // The tables are reset before the reader thread starts, so the reset itself does not run
        // against a lookup. With four slots to begin with, 3000 members force the table to grow
        // while the reader is walking it.
        ArchiveTest::RecordUse record(archive);
        Tarvolin::Kivra::ResetArchiveTables(record.get(), 4); // grows on the fifth member
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            ArchiveHandle found = 0;
            // Handle 0 searches the open archives and the next call names one archive, so both
            // ways of reaching the tables are exercised. The results are ignored, since m1 and m3
            // may or may not exist yet at that moment.
            KFileFileExists(0, "m3", 0, &found);
            KFileFileExists(archive, "m1", 0, &found);
        }
    });
    constexpr int k_members = 3000;
    // A failure is remembered instead of asserted inside the loop. An ASSERT would return from the
    // test while the thread is still joinable, and destroying a joinable std::thread ends the
    // whole process. The assertion therefore comes after the join.
    bool created = true;
    for (int i = 0; i < k_members && created; ++i) {
        IOUnit* file = nullptr;
        // The members have size 0, so no data is written and the loop spends its time on the table
        // changes the reader has to survive.
        created = KFileCreateFile(archive, ("m" + std::to_string(i)).c_str(), 0, 0, &file);
        if (created)
            created = KFileCloseFile(file);
    }
    stop = true;
    reader.join();
    ASSERT_TRUE(created);
    ArchiveHandle found = 0;
    EXPECT_NE(KFileFileExists(archive, ("m" + std::to_string(k_members - 1)).c_str(), 0, &found), 0u);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST_F(ArchiveWriteCreateTest, FilesOnDiskStayUnderTheBasePath)
{
    IOUnit* file = nullptr;
    // The folders sub and dir do not exist yet; the creation has to make them.
    ASSERT_TRUE(KFileCreateFile(0, "sub/dir/made.txt", 5, KFILE_CREATE_ON_DISK, &file));
    ASSERT_TRUE(KFileWriteFile(file, reinterpret_cast<const uint8_t*>("hello"), 5));
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_EQ(ArchiveTest::ReadAll(Path("sub/dir/made.txt")), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    // An existing file needs the replace flag, which truncates it.
    EXPECT_FALSE(KFileCreateFile(0, "sub/dir/made.txt", 1, KFILE_CREATE_ON_DISK, &file));
    // One byte is announced and none is written, yet the release succeeds and leaves an empty
    // file. Unlike a member of an archive, a file on disk is not held to its announced size.
    ASSERT_TRUE(KFileCreateFile(0, "sub/dir/made.txt", 1, KFILE_CREATE_ON_DISK | KFILE_CREATE_REPLACE, &file));
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_TRUE(ArchiveTest::ReadAll(Path("sub/dir/made.txt")).empty());
    // Names that would leave the base path are refused.
    const std::string outside = m_folder + "-outside.txt";
    for (const std::string& bad : {outside, std::string("../escape.txt"), std::string("sub/../../escape.txt"),
                                   std::string("sub\\..\\..\\escape.txt")}) {
        EXPECT_FALSE(KFileCreateFile(0, bad.c_str(), 1, KFILE_CREATE_ON_DISK, &file)) << bad;
        // The pointer still holds the unit closed above, so this also shows that a failing call
        // clears it.
        EXPECT_EQ(file, nullptr);
    }
    EXPECT_FALSE(FileExists(outside));
    EXPECT_FALSE(FileExists(m_folder + "/../escape.txt"));
}

TEST_F(ArchiveWriteCreateTest, FolderBackedArchivesCreateFilesInTheirFolder)
{
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0700), 0);
    ArchiveHandle folder = 0;
    ASSERT_TRUE(KFileOpenArchive(Path("folder").c_str(), 0, 0, &folder));
    IOUnit* file = nullptr;
    // No on-disk flag is needed, since the handle already stands for a folder. The backslash
    // separates folders here too, so the file lands in a new subfolder named in.
    ASSERT_TRUE(KFileCreateFile(folder, "in\\side.txt", 2, 0, &file));
    ASSERT_TRUE(KFileWriteFile(file, reinterpret_cast<const uint8_t*>("ok"), 2));
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_EQ(ArchiveTest::ReadAll(Path("folder/in/side.txt")), (std::vector<uint8_t>{'o', 'k'}));
    std::vector<uint8_t> read;
    ASSERT_TRUE(LoadMember(folder, "in\\side.txt", &read));
    EXPECT_EQ(read, (std::vector<uint8_t>{'o', 'k'}));
    for (const char* bad : {"../escape.txt", "/tmp/escape.txt", "a/../../escape.txt"}) {
        EXPECT_FALSE(KFileCreateFile(folder, bad, 1, 0, &file)) << bad;
    }
    // Both relative names, resolved from the folder, would end here, one level above it.
    EXPECT_FALSE(FileExists(Path("escape.txt")));
    EXPECT_TRUE(KFileCloseArchive(folder));
}

TEST_F(ArchiveWriteCreateTest, ViewsCreateMembersUnderTheirFolder)
{
    const std::string path = Path("view.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    ArchiveHandle view = 0;
    ASSERT_TRUE(KFileOpenArchiveView(archive, "Data/Sub", 5, &view));
    ASSERT_TRUE(WriteMember(view, "file.txt", TextContent(100, 1), KFILE_CREATE_COMPRESSED));
    std::vector<uint8_t> read;
    // Through the view the short name is enough for reading as well; the folder is added on lookup
    // just as on creation.
    ASSERT_TRUE(LoadMember(view, "file.txt", &read));
    EXPECT_EQ(read, TextContent(100, 1));
    EXPECT_TRUE(KFileCloseArchive(view));
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    ASSERT_EQ(dump.listfile.size(), 1u);
    EXPECT_EQ(dump.listfile[0], "Data\\Sub\\file.txt");
}

TEST_F(ArchiveWriteCreateTest, CreationSettingsAreChecked)
{
    Tarvolin::IOUnit* unit = CreateFileUnit(Path("settings.kvr"));
    ASSERT_NE(unit, nullptr);
    ArchiveHandle handle = 0;
    // The value 256 is a power of two and is still refused, so being one is not enough; 3000 and
    // 4095 are not powers of two.
    for (uint32_t bad : {0u, 256u, 4095u, 3000u}) {
        const ArchiveCreateSettings settings{bad, 0, 0};
        EXPECT_FALSE(KFileCreateArchive(unit, "x", 0, 0, &handle, &settings)) << bad;
    }
    EXPECT_EQ(KFileGetNextArchive(0), 0u);
    // A refused creation leaves the unit with the caller, who still has to release it.
    IOUnit::Release(unit);

    // A unit that cannot be written: the user header fails and nothing is
    // registered.
    ArchiveTest::WriteAll(Path("readonly.kvr"), {1, 2, 3});
    IOUnit* readOnly = Tarvolin::IOFileUnit::CreateStandalone(Path("readonly.kvr").c_str(), 0x1005);
    ASSERT_NE(readOnly, nullptr);
    // The 100 bytes of user data matter: they make the creation write a header at once, so the
    // failure appears here. An archive without user data writes nothing before its close, and the
    // unit's refusal would not show yet.
    EXPECT_FALSE(KFileCreateArchive(readOnly, "ro", 0, 100, &handle));
    EXPECT_EQ(KFileGetNextArchive(0), 0u);
    // One use is left, the test's own, so the release below gives up the last one. A use kept by
    // the failed record would leak the unit.
    EXPECT_EQ(readOnly->GetUseCount(), 1) << "the record's use of the unit went back";
    IOUnit::Release(readOnly);
}

} // namespace

// The write pipeline of compressed members: a member's chain is released
// before its last sectors are stored, the next member starts compressing
// meanwhile, and the archive still holds its members one after the other
// in the order they were made. Whatever looks at the archive first sees
// every member complete; a member whose sectors could not be stored is
// removed and makes the close fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveWriteTestSupport.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileRead.h"
#include "Packages/Kivra/KFileWrite.h"

using namespace ArchiveWriteTest;
using Tarvolin::IOUnit;

namespace {

// A unit over a file whose first write at one position fails.
class FailOnceUnit : public Tarvolin::IOUnitWithIdentifier<Tarvolin::IOUnitCode("tfw1")> {
public:
    FailOnceUnit(uint8_t ownsMemory, IOUnit* inner) : IOUnitWithIdentifier(ownsMemory, inner) {}
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override
    {
        const int64_t armed = m_position.load();
        if (armed >= 0 && offset == armed) {
            m_position.store(-1);
            m_failed.store(true);
            return false;
        }
        return m_inner->Write(buffer, offset, size);
    }
    void Arm(int64_t position) { m_position.store(position); }
    bool Failed() const { return m_failed.load(); }

private:
    std::atomic<int64_t> m_position{-1};
    std::atomic<bool> m_failed{false};
};

std::vector<uint8_t> Content(size_t size, uint32_t seed)
{
    // Text (compresses) with a stretch of noise (does not).
    std::vector<uint8_t> text = TextContent(size, seed);
    const std::vector<uint8_t> noise = NoiseContent(size / 5, seed);
    std::copy(noise.begin(), noise.end(), text.begin() + long(size / 3));
    return text;
}

using ArchiveWritePipelineTest = ArchiveTest::ArchiveFolderTest;

} // namespace

// Members written one after another in one call each, a plain member and
// a member written in small pieces among them, and lookups of members just
// released: the independent reader finds each member whole and the data of
// the members in the order they were created.
TEST_F(ArchiveWritePipelineTest, MembersStayInCreationOrderAndReadBackWhole)
{
    const std::string path = Path("order.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> members;
    for (uint32_t i = 0; i < 24; ++i) {
        const std::string name = "dir\\member" + std::to_string(i);
        members.emplace_back(name, Content(40000 + i * 3001, i + 1));
        const uint32_t flags = i == 7 ? 0 : KFILE_CREATE_COMPRESSED;
        const uint32_t piece = i == 11 ? 5000 : 0;
        ASSERT_TRUE(WriteMember(archive, name, members.back().second, flags, piece)) << name;
        if (i % 5 == 0) {
            // Looked up right after its release: complete already.
            std::vector<uint8_t> back;
            ASSERT_TRUE(LoadMember(archive, name, &back)) << name;
            EXPECT_EQ(back, members.back().second) << name;
        }
    }
    ASSERT_TRUE(KFileCloseArchive(archive));

    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    uint64_t previousEnd = 0;
    for (const auto& [name, content] : members) {
        SCOPED_TRACE(name);
        ASSERT_EQ(dump.members.count(name), 1u);
        const Dump::Member& member = dump.members[name];
        EXPECT_EQ(member.data, content);
        const Dump::Block& block = dump.blocks[member.block];
        EXPECT_GE(block.position, previousEnd) << "members overlap or are out of order";
        previousEnd = block.position + block.stored;
    }
}

// From another thread, lookups of the archive while members are written:
// every member they find is complete.
TEST_F(ArchiveWritePipelineTest, LookupsOnAnotherThreadSeeCompleteMembers)
{
    const std::string path = Path("threads.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    std::atomic<int> written{0};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            const int count = written.load();
            for (int i = 0; i < count; ++i) {
                std::vector<uint8_t> back;
                if (!LoadMember(archive, "m" + std::to_string(i), &back) || back != Content(30000, uint32_t(i)))
                    ++bad;
            }
        }
    });
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(WriteMember(archive, "m" + std::to_string(i), Content(30000, uint32_t(i)), KFILE_CREATE_COMPRESSED));
        written.store(i + 1);
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    EXPECT_EQ(dump.members.size(), 18u); // the 16, the listfile and the attributes
}

// A member replaced while the pipeline still stores it: the replacement is
// the member, and the replaced one's data is never taken for it.
TEST_F(ArchiveWritePipelineTest, MemberReplacedWhileStillBeingStored)
{
    const std::string path = Path("replace.kvr");
    const ArchiveHandle archive = CreateArchiveFile(path);
    ASSERT_NE(archive, 0u);
    const std::vector<uint8_t> first = Content(200000, 1);
    const std::vector<uint8_t> second = Content(150000, 2);
    ASSERT_TRUE(WriteMember(archive, "same", first, KFILE_CREATE_COMPRESSED));
    ASSERT_TRUE(WriteMember(archive, "same", second, KFILE_CREATE_COMPRESSED | KFILE_CREATE_REPLACE));
    ASSERT_TRUE(WriteMember(archive, "after", first, KFILE_CREATE_COMPRESSED));
    ASSERT_TRUE(KFileCloseArchive(archive));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    EXPECT_EQ(dump.members["same"].data, second);
    EXPECT_EQ(dump.members["after"].data, first);
    EXPECT_EQ(dump.blocks.size(), 4u) << "the replaced member's block is dropped";
}

// The sectors of a member that cannot be stored: the member's release
// cannot know yet, so the member is removed when the pipeline finds out,
// and the archive's close fails; the members before it are kept.
TEST_F(ArchiveWritePipelineTest, MemberThatCannotBeStoredIsRemovedAndTheCloseFails)
{
    const std::string path = Path("failing.kvr");
    IOUnit* file = CreateFileUnit(path);
    ASSERT_NE(file, nullptr);
    auto* failing = Tarvolin::IOUnitContainer::Construct<FailOnceUnit>(nullptr, file);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileCreateArchive(failing, path.c_str(), 0, 0, &archive));
    const std::vector<uint8_t> kept = Content(100000, 3);
    ASSERT_TRUE(WriteMember(archive, "kept", kept, KFILE_CREATE_COMPRESSED));
    ASSERT_TRUE(KFileFlushArchive(archive)); // "kept" is stored
    {
        ArchiveTest::RecordUse record(archive);
        Tarvolin::Mutex::ScopedLock hold(Tarvolin::Kivra::GetRegistryMutex());
        // The next member starts at the data end; its sector offset table is
        // the first thing written there.
        failing->Arm(int64_t(Tarvolin::Kivra::GetArchiveDataEnd(record.get())));
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(WriteMember(archive, "lost", Content(100000, 4), KFILE_CREATE_COMPRESSED));
    EXPECT_FALSE(KFileCloseArchive(archive));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failing->Failed());
    EXPECT_NE(err.find("\"lost\" was not completely written and is removed"), std::string::npos) << err;
    IOUnit::Release(failing);

    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    EXPECT_EQ(dump.members.count("lost"), 0u);
    EXPECT_EQ(dump.members["kept"].data, kept);
    EXPECT_EQ(dump.listfile, std::vector<std::string>{"kept"});
}

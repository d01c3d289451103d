// The sector read unit over a container that fails, and members read from
// several threads at once.
#include "ArchiveReadTestSupport.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "Packages/IOUnit/IOAlignUnit.h"
#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileSectorReadUnit.h"

using namespace ArchiveReadTest;
using Tarvolin::IOUnit;

namespace {

// Serves the stored bytes of a member; reads that reach past `failFrom`
// fail, as a container that cannot be read any further.
class StoredBytesUnit : public Tarvolin::IOUnitWithIdentifier<Tarvolin::IOUnitCode("tmem")> {
public:
    StoredBytesUnit(uint8_t ownsMemory, const std::vector<uint8_t>* bytes, uint64_t failFrom)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_bytes(bytes), m_failFrom(failFrom)
    {
    }
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        reads.fetch_add(1);
        if (offset < 0 || uint64_t(offset) + size > m_failFrom || uint64_t(offset) + size > m_bytes->size()) {
            if (bytesRead == nullptr || uint64_t(offset) + size > m_failFrom)
                return false;
            size = uint32_t(m_bytes->size() - std::min<uint64_t>(uint64_t(offset), m_bytes->size()));
        }
        std::memcpy(buffer, m_bytes->data() + offset, size);
        if (bytesRead != nullptr)
            *bytesRead = size;
        return true;
    }
    bool GetSize(uint64_t* size) override
    {
        *size = m_bytes->size();
        return true;
    }
    std::atomic<int> reads{0};

private:
    const std::vector<uint8_t>* m_bytes;
    uint64_t m_failFrom;
};

class SectorUnit : public ArchiveReadTestBase {
protected:
    // Writes a sectored zlib member of `size` bytes and answers its stored
    // bytes and flags.
    void StoredMember(size_t size, std::vector<uint8_t>* content, std::vector<uint8_t>* stored, uint32_t* flags)
    {
        *content = MixedContent(size, 77);
        const std::string data = DataFile("c.bin", *content);
        const std::string path = Archive(
            "s.kvr", R"({"files": [{"name": "m", "layout": "sectored", "method": 2, "data_file": )" + Quote(data) + "}]}");
        const ArchiveHandle archive = Open(path);
        IOUnit* file = nullptr;
        ASSERT_EQ(KFileOpenFile(archive, "m", 0, &file), 1u);
        const uint64_t offset = KFileGetFileArchiveOffset(file);
        const uint32_t storedSize = KFileGetFileCompressedSize(file);
        *flags = Tarvolin::AsKivraUnit(file)->GetFileFlags();
        KFileCloseFile(file);
        KFileCloseArchive(archive);
        const std::vector<uint8_t> all = ArchiveTest::ReadAll(path);
        stored->assign(all.begin() + std::streamoff(offset), all.begin() + std::streamoff(offset + storedSize));
    }
};

TEST_F(SectorUnit, ContainerFailingPartwayFailsTheParallelRead)
{
    std::vector<uint8_t> content, stored;
    uint32_t flags = 0;
    StoredMember(200 * 512, &content, &stored, &flags);
    for (uint64_t failFrom : {uint64_t(stored.size() / 3), uint64_t(stored.size() - 1), uint64_t(stored.size())}) {
        uint8_t owns = 0;
        void* piece = Tarvolin::IOUnitContainer::Allocate(nullptr, sizeof(StoredBytesUnit), &owns);
        auto* bottom = new (piece) StoredBytesUnit(owns, &stored, failFrom);
        IOUnit* unit = Tarvolin::IOKivraSectorReadUnit::Create(nullptr, uint32_t(content.size()),
                                                                uint32_t(stored.size()), 512, flags, 0, bottom);
        std::vector<uint8_t> out(content.size());
        const bool whole = failFrom == stored.size();
        EXPECT_EQ(unit->Read(out.data(), 0, uint32_t(out.size()), nullptr), whole) << failFrom;
        if (whole) {
            EXPECT_EQ(out, content);
        }
        // Misaligned reads, or reads that end inside a sector before the
        // end, are refused rather than overrunning the buffer.
        EXPECT_FALSE(unit->Read(out.data(), 100, 512, nullptr));
        EXPECT_FALSE(unit->Read(out.data(), 0, 700, nullptr));
        uint32_t got = 0;
        EXPECT_EQ(unit->Read(out.data(), 512 * 199, 4096, &got), whole); // the last sector, shortened to the end
        IOUnit::Release(unit);
    }
}

TEST_F(SectorUnit, TableLargerThanTheBytesBeneathIsRefusedUnread)
{
    // The tables claim 1 MiB of stored bytes for 200 KiB of content (a
    // table of 402 entries), but the unit beneath holds only 64 bytes: the
    // load fails without reading or sizing a table from the claim.
    const std::vector<uint8_t> stored(64, 0x11);
    uint8_t owns = 0;
    void* piece = Tarvolin::IOUnitContainer::Allocate(nullptr, sizeof(StoredBytesUnit), &owns);
    auto* bottom = new (piece) StoredBytesUnit(owns, &stored, ~uint64_t(0));
    IOUnit* unit = Tarvolin::IOKivraSectorReadUnit::Create(nullptr, 200 * 1024, 1 << 20, 512,
                                                            Tarvolin::Kivra::k_blockExists | 0x200, 0, bottom);
    std::vector<uint8_t> out(512);
    EXPECT_FALSE(unit->Read(out.data(), 0, 512, nullptr));
    EXPECT_EQ(bottom->reads.load(), 0);
    IOUnit::Release(unit);
}

TEST_F(SectorUnit, ThreadsReadMembersAtOnce)
{
    const std::vector<uint8_t> big = MixedContent(120000, 5);
    const std::vector<uint8_t> small = MixedContent(3000, 6);
    const std::string bigFile = DataFile("big.bin", big);
    const std::string smallFile = DataFile("small.bin", small);
    const ArchiveHandle archive = Open(Archive("t.kvr", R"({"attributes": true, "files": [
        {"name": "big", "layout": "sectored", "method": 2, "encipher": true, "data_file": )" + Quote(bigFile) + R"(},
        {"name": "small", "layout": "sectored", "method": 34, "data_file": )" + Quote(smallFile) + "}]}"));
    // One handle shared by every thread (read at explicit offsets), and
    // whole loads of both members, which compete for the worker pool.
    IOUnit* shared = nullptr;
    ASSERT_EQ(KFileOpenFile(archive, "big", 0, &shared), 1u);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                bool ok = false;
                const std::vector<uint8_t> got = LoadMember(archive, (t + round) % 2 ? "big" : "small", &ok);
                if (!ok || got != ((t + round) % 2 ? big : small))
                    failures.fetch_add(1);
                std::vector<uint8_t> piece(5000);
                const uint32_t offset = uint32_t((t * 7919 + round * 104729) % (big.size() - piece.size()));
                if (!shared->Read(piece.data(), offset, uint32_t(piece.size()), nullptr) ||
                    std::memcmp(piece.data(), big.data() + offset, piece.size()) != 0)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    KFileCloseFile(shared);
}

} // namespace

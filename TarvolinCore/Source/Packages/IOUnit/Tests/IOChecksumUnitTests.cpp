// The CRC-32 and MD5 checksum units, checked against python3's zlib and
// hashlib.
#include <gtest/gtest.h>

#include <cstdio>

#include "Packages/IOUnit/IOAlignUnit.h"
#include "Packages/IOUnit/IOChecksumUnit.h"
#include "Packages/IOUnit/IOWorkerPool.h"
#include "System/ErrorState.h"
#include "TestUnits.h"

using namespace Tarvolin;
using namespace IOUnitTest;

namespace {

// The callbacks get a pointer to this as their context, so it must outlive the unit. The call
// counts show that a checksum is delivered once, and verdict is what the callbacks answer.
struct Verdicts {
    int crcCalls = 0;
    uint32_t crc = 0;
    int md5Calls = 0;
    std::string md5;
    bool verdict = true;
};

bool OnCRC(void* context, uint32_t crc)
{
    auto* v = static_cast<Verdicts*>(context);
    ++v->crcCalls;
    v->crc = crc;
    // The answer becomes the result of the read or write that completed the range.
    return v->verdict;
}

bool OnMD5(void* context, const uint8_t digest[16])
{
    auto* v = static_cast<Verdicts*>(context);
    ++v->md5Calls;
    v->md5 = Tarvolin::Test::Hex(digest, 16);
    return v->verdict;
}

// CRC-32 (decimal) and MD5 (hex) of data, from python3.
std::pair<uint32_t, std::string> Reference(const std::vector<uint8_t>& data)
{
    // The data goes in through standard input, so its size is not bound by the limits of a command
    // line. The test needs python3 to be installed.
    Tarvolin::Test::ProgramOptions options;
    options.input.assign(data.begin(), data.end());
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(
        {"python3", "-c",
         "import sys,zlib,hashlib; d=sys.stdin.buffer.read(); print(zlib.crc32(d), hashlib.md5(d).hexdigest())"},
        options);
    EXPECT_EQ(run.exitCode, 0);
    const std::string& out = run.output;
    unsigned long crc = 0;
    // The width of 63 in the format leaves room for the terminating zero. If the program fails,
    // the checks record it and the caller gets 0 and an empty string.
    char md5[64] = {};
    EXPECT_EQ(std::sscanf(out.c_str(), "%lu %63s", &crc, md5), 2) << out;
    return {uint32_t(crc), md5};
}

IOUnit* CRCUnit(std::shared_ptr<Store> store, uint64_t length, Verdicts* verdicts)
{
    IOUnit* created = nullptr;
    IOUnit* unit = IOCRCChecksumUnit::Create(nullptr, length, &OnCRC, &created, MemoryUnit::Make(store));
    EXPECT_EQ(unit, created);
    // Has to be set before the first byte passes, as the callback gets this pointer once the range
    // is complete.
    static_cast<IOChecksumUnit*>(unit)->SetContext(verdicts);
    return unit;
}

} // namespace

TEST(IOChecksumUnit, NoCallbackOrNoInnerUnitMakesNoUnit)
{
    EXPECT_EQ(IOCRCChecksumUnit::Create(nullptr, 10, &OnCRC, nullptr, nullptr), nullptr);
    IOUnit* inner = MemoryUnit::Make(MakeStore(10));
    IOUnit* created = nullptr;
    // With no callback there is nothing to report to, so the inner unit itself comes back and
    // "created" stays untouched. The caller still owns the inner unit and releases it below.
    EXPECT_EQ(IOCRCChecksumUnit::Create(nullptr, 10, nullptr, &created, inner), inner);
    EXPECT_EQ(IOMD5ChecksumUnit::Create(nullptr, 10, nullptr, &created, inner), inner);
    EXPECT_EQ(created, nullptr);
    IOUnit::Release(inner);
}

TEST(IOChecksumUnit, InOrderReadsFinishOnceWithTheCallbacksVerdict)
{
    for (bool verdict : {true, false}) {
        // The store is longer than the checksummed range, so the reference must cover the first
        // 100 bytes only.
        auto store = MakeStore(150);
        Verdicts v;
        v.verdict = verdict;
        IOUnit* unit = CRCUnit(store, 100, &v);
        EXPECT_EQ(unit->GetIdentifier(), IOUnitCode("crc "));
        std::vector<uint8_t> buffer(100);
        ASSERT_TRUE(unit->Read(buffer.data(), 0, 50, nullptr));
        EXPECT_EQ(v.crcCalls, 0);
        // This read completes the range. The callback runs inside it, and a false verdict makes
        // the read fail although the inner unit delivered the bytes.
        EXPECT_EQ(unit->Read(buffer.data() + 50, 50, 50, nullptr), verdict);
        EXPECT_EQ(v.crcCalls, 1);
        EXPECT_EQ(v.crc, Reference(std::vector<uint8_t>(store->bytes.begin(), store->bytes.begin() + 100)).first);
        // Bytes that pass afterwards are not counted and finish nothing; a
        // failed verdict sticks, so a retried read cannot get them.
        EXPECT_EQ(unit->Read(buffer.data(), 0, 100, nullptr), verdict);
        uint32_t count = 0;
        EXPECT_EQ(unit->Read(buffer.data(), 10, 5, &count), verdict);
        EXPECT_EQ(v.crcCalls, 1);
        IOUnit::Release(unit);
    }
}

TEST(IOChecksumUnit, GapIsNotCountedUntilTheBytesComeInOrder)
{
    auto store = MakeStore(100);
    Verdicts v;
    IOUnit* unit = CRCUnit(store, 100, &v);
    std::vector<uint8_t> buffer(100);
    // Bytes 50 to 99 are delivered but cannot be hashed before 0 to 49, so the position stays 0.
    // The next read passes all 100 in order and completes the range.
    ASSERT_TRUE(unit->Read(buffer.data(), 50, 50, nullptr));
    EXPECT_EQ(static_cast<IOChecksumUnitInternal*>(unit)->GetPosition(), 0u);
    ASSERT_TRUE(unit->Read(buffer.data(), 0, 100, nullptr));
    EXPECT_EQ(v.crcCalls, 1);
    EXPECT_EQ(v.crc, Reference(store->bytes).first);
    IOUnit::Release(unit);

    // An incomplete range runs no callback, also not on release.
    Verdicts partial;
    unit = CRCUnit(store, 100, &partial);
    ASSERT_TRUE(unit->Read(buffer.data(), 0, 30, nullptr));
    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(partial.crcCalls, 0);
}

TEST(IOChecksumUnit, ClampsToTheRange)
{
    auto store = MakeStore(200);
    Verdicts v;
    IOUnit* unit = CRCUnit(store, 100, &v);
    std::vector<uint8_t> buffer(100);
    uint32_t count = 0;
    // Only 40 bytes are left in the range, so only 40 are asked of the inner unit, though it has
    // 140 from there on.
    ASSERT_TRUE(unit->Read(buffer.data(), 60, 80, &count));
    EXPECT_EQ(count, 40u);
    EXPECT_EQ(store->calls.back().size, 40u);
    // Emptied first, so that the null found after the failed read shows that it added no text.
    ErrorState::SetTexts(nullptr);
    EXPECT_FALSE(unit->Read(buffer.data(), 60, 80, nullptr));
    EXPECT_EQ(ErrorState::GetTexts(), nullptr);
    // Unlike the align unit at its size, a read at the end of the range is an error even with a
    // count.
    EXPECT_FALSE(unit->Read(buffer.data(), 100, 1, &count));
    EXPECT_EQ(ErrorState::GetCode(), 10u);
    ASSERT_NE(ErrorState::GetTexts(), nullptr);
    EXPECT_STREQ(ErrorState::GetTexts()->text, "IOChecksumUnit::Clamp - Range Error");
    // A write is not shortened: 95 + 10 passes 100, so all of it is refused.
    EXPECT_FALSE(unit->Write(buffer.data(), 95, 10));
    EXPECT_FALSE(unit->Read(buffer.data(), -1, 1, &count));
    EXPECT_FALSE(unit->SetSize(101));
    EXPECT_TRUE(unit->SetSize(100));
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    // The store began with 200 bytes; SetSize(100) was passed down and cut it.
    EXPECT_EQ(size, 100u);  // the inner unit's size
    IOUnit::Release(unit);
}

TEST(IOChecksumUnit, EmptyRangeNeverFinishes)
{
    auto store = MakeStore(10);
    Verdicts v;
    // The position equals the length from the start, yet that must not count as completing the
    // range: the callback runs for no call here.
    IOUnit* unit = CRCUnit(store, 0, &v);
    uint8_t byte = 0;
    uint32_t count = 0;
    EXPECT_FALSE(unit->Read(&byte, 0, 1, &count));
    EXPECT_FALSE(unit->Write(&byte, 0, 1));
    EXPECT_EQ(v.crcCalls, 0);
    IOUnit::Release(unit);
}

namespace {

// Writes data through CRC over MD5 over a memory unit in chunks of the
// given sizes; returns the verdicts.
Verdicts WriteThrough(const std::vector<uint8_t>& data, const std::vector<uint32_t>& chunks,
                      std::shared_ptr<Store> store)
{
    Verdicts v;
    IOUnit* md5 = IOMD5ChecksumUnit::Create(nullptr, data.size(), &OnMD5, nullptr, MemoryUnit::Make(store));
    static_cast<IOChecksumUnit*>(md5)->SetContext(&v);
    // The CRC unit takes over the MD5 unit, so one release below frees the whole chain. Each write
    // passes the CRC unit first, then the MD5 unit, then the store.
    IOUnit* crc = IOCRCChecksumUnit::Create(nullptr, data.size(), &OnCRC, nullptr, md5);
    static_cast<IOChecksumUnit*>(crc)->SetContext(&v);
    uint64_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        // The chunk sizes are used in turn, and the last chunk is cut to what is left.
        const uint32_t n = uint32_t(std::min<uint64_t>(chunks[i % chunks.size()], data.size() - at));
        EXPECT_TRUE(crc->Write(data.data() + at, int64_t(at), n));
        at += n;
    }
    // Comes before the return because both units hold a pointer to the local v.
    IOUnit::Release(crc);
    return v;
}

} // namespace

TEST(IOChecksumUnit, WritesAreHashedOnAWorkerOrOnTheCallingThread)
{
    std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
    uint64_t s = 1;
    for (auto& b : data) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the top byte, since the low bits of such a generator repeat after short periods.
        b = uint8_t(s >> 56);
    }
    const auto reference = Reference(data);
    IOWorkerPool* pool = IOChecksumUnit::GetWorkerPool();
    ASSERT_NE(pool, nullptr);
    for (bool poolBusy : {false, true}) {
        SCOPED_TRACE(poolBusy ? "no worker free" : "pooled worker");
        std::vector<IOWorkerPool::Worker*> held(pool->GetLimit());
        // Holding every worker leaves none for the units, so they must hash on the calling thread
        // and reach the same sums. The pool may hand out fewer than asked for, so the number it
        // returned is the number given back.
        const uint32_t taken = poolBusy ? pool->AcquireWorkers(pool->GetLimit(), held.data()) : 0;
        auto store = MakeStore(0);
        const Verdicts v = WriteThrough(data, {65536, 1, 300000, 4096 * 3 + 5}, store);
        if (taken) {
            pool->ReleaseWorkers(taken, held.data());
        } else {
            EXPECT_GE(pool->GetIdleCount(), 1u);  // a worker was made and given back
        }
        EXPECT_EQ(v.crcCalls, 1);
        EXPECT_EQ(v.md5Calls, 1);
        EXPECT_EQ(v.crc, reference.first);
        EXPECT_EQ(v.md5, reference.second);
        EXPECT_EQ(store->bytes, data);
    }
}

TEST(IOChecksumUnit, RewrittenAndFailedWritesAreCountedOnce)
{
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i ^ (i >> 3));
    auto store = MakeStore(0);
    Verdicts v;
    IOUnit* unit = CRCUnit(store, data.size(), &v);
    // The counted position goes 400, then 600 as only 400 to 599 of the overlapping write are new,
    // then 700 with the failed write. Its retry adds nothing, and neither does the write at 800.
    // The last write starts at 700 and completes the range.
    ASSERT_TRUE(unit->Write(data.data(), 0, 400));
    ASSERT_TRUE(unit->Write(data.data() + 200, 200, 400));  // overlaps what was counted
    store->failWrites = true;
    EXPECT_FALSE(unit->Write(data.data() + 600, 600, 100));  // counted all the same
    store->failWrites = false;
    ASSERT_TRUE(unit->Write(data.data() + 600, 600, 100));
    ASSERT_TRUE(unit->Write(data.data() + 800, 800, 200));   // a gap: not counted
    EXPECT_EQ(v.crcCalls, 0);
    ASSERT_TRUE(unit->Write(data.data() + 700, 700, 300));
    EXPECT_EQ(v.crcCalls, 1);
    EXPECT_EQ(v.crc, Reference(data).first);
    ASSERT_TRUE(unit->Write(data.data(), 0, 10));  // after the end: finishes nothing more
    EXPECT_EQ(v.crcCalls, 1);
    IOUnit::Release(unit);
}

TEST(IOChecksumUnit, FailedVerdictOnAWriteSticks)
{
    auto store = MakeStore(0);
    Verdicts v;
    v.verdict = false;
    IOUnit* unit = CRCUnit(store, 10, &v);
    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The completing write fails by the verdict. Later writes inside the range fail as well,
    // without asking the callback again.
    EXPECT_FALSE(unit->Write(data, 0, 10));
    EXPECT_FALSE(unit->Write(data, 0, 10));
    EXPECT_FALSE(unit->Write(data, 5, 5));
    EXPECT_EQ(v.crcCalls, 1);
    IOUnit::Release(unit);
}

// Member creation: the align unit gathers the bytes and writes them back on
// its flush. When that write-back fails and the flush is tried again, the
// checksum that the completing write counted still reaches the callback,
// once.
TEST(IOChecksumUnit, RetriedWriteBackStillDeliversTheChecksum)
{
    std::vector<uint8_t> data(700);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 31 + 7);
    auto store = MakeStore(0);
    Verdicts v;
    IOUnit* md5 = IOMD5ChecksumUnit::Create(nullptr, data.size(), &OnMD5, nullptr, MemoryUnit::Make(store));
    static_cast<IOChecksumUnit*>(md5)->SetContext(&v);
    IOUnit* crc = IOCRCChecksumUnit::Create(nullptr, data.size(), &OnCRC, nullptr, md5);
    static_cast<IOChecksumUnit*>(crc)->SetContext(&v);
    IOUnit* align = IOAlignUnit::Create(nullptr, 0, 512, 1, 1, 1, 1, 0, crc);
    ASSERT_NE(align, nullptr);
    // The first 512 bytes form a whole block and go straight down; the other 188 wait in the
    // cache. The checksum is therefore incomplete until a flush.
    ASSERT_TRUE(align->Write(data.data(), 0, uint32_t(data.size())));
    store->failWrites = true;
    // The checksum units count these 188 bytes although the store refuses them, but the callback
    // must wait for a write that succeeds.
    EXPECT_FALSE(align->Flush());
    EXPECT_EQ(v.crcCalls, 0);
    store->failWrites = false;
    // The retry brings only bytes that were already counted, and it must still deliver both
    // checksums. The second flush finds nothing dirty and must not deliver them again.
    EXPECT_TRUE(align->Flush());
    EXPECT_TRUE(align->Flush());
    EXPECT_EQ(v.crcCalls, 1);
    EXPECT_EQ(v.md5Calls, 1);
    const auto reference = Reference(data);
    EXPECT_EQ(v.crc, reference.first);
    EXPECT_EQ(v.md5, reference.second);
    EXPECT_EQ(store->bytes, data);
    EXPECT_TRUE(IOUnit::Release(align));
}

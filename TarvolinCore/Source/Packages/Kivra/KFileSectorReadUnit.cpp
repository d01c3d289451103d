// The sector read unit: sector tables, per-sector checksums, decipher,
// expansion by method byte or DCL, and large reads over the IO worker pool.
#include "Packages/Kivra/KFileSectorReadUnit.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Packages/IOUnit/IOWorkerPool.h"
#include "Packages/Kivra/Compression.h"
#include "Packages/Kivra/DCLExplode.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileFormat.h"
#include "System/Buffers.h"
#include "System/Checksum.h"
#include "System/ErrorState.h"
#include "System/Event.h"
#include "System/Memory.h"
#include "System/SystemInfo.h"

namespace Tarvolin {

namespace {

// Table state kept in entry 0 until the table is loaded.
constexpr uint32_t k_tableNotLoaded = 0xFFFFFFFEu;
// Also set by the constructor for a single unit it refuses. The state is final: once entry 0 holds
// it, Read returns false without trying the table again.
constexpr uint32_t k_tableFailed = 0xFFFFFFFFu;

class IOKivraSectorReadUnitInternal;

// One piece of a read, handled in two passes: ReadSectors fetches the stored bytes on the calling
// thread, then DecompressData turns them into content, on a worker or on the same thread. The
// Start fields keep the values from before pass 1, because pass 2 walks the runs again from the
// beginning while pass 1 has moved stagingNext, stagingRoom and output on.
struct SectorJob {
    IOKivraSectorReadUnitInternal* unit;
    uint32_t first;
    // One past the last sector, so a job covers first up to but not including end.
    uint32_t end;
    uint8_t* stagingStart;
    uint32_t stagingRoomStart;
    uint8_t* outputStart;
    uint32_t stagingRoom;
    uint8_t* stagingNext;
    uint8_t* output;
    // Starts at 0 and becomes 1 only when pass 2 succeeds, so a job whose pass 1 failed counts as
    // failed without further marking.
    uint8_t result;
};

// Presents a member's content as a read-only unit over its stored bytes. Read loads the sector
// table on first use, splits the request into jobs and runs both passes on each. Workers only look
// at the tables and at their own job's regions; the tables no longer change once they are loaded,
// so pass 2 takes no lock.
class IOKivraSectorReadUnitInternal : public IOKivraSectorReadUnit {
public:
    IOKivraSectorReadUnitInternal(uint8_t ownsMemory, IOUnit* inner, uint32_t fileSize, uint32_t storedSize,
                                  uint32_t sectorSize, uint32_t flags, uint32_t fileKey, bool singleUnit) noexcept
        : IOKivraSectorReadUnit(ownsMemory, inner), m_sectorSize(sectorSize), m_flags(flags), m_fileKey(fileKey),
          m_fileSize(fileSize), m_storedSize(storedSize)
    {
        // With 10000 bytes in sectors of 4096 the remainder is 1808, so there are 3 sectors and
        // the last holds 1808 bytes. A size that divides evenly ends in a full sector, not an
        // empty one. sectorSize must not be 0; both factories see to that.
        const uint32_t remainder = fileSize % sectorSize;
        m_lastSectorSize = remainder == 0 ? sectorSize : remainder;
        // Rounded up in 64 bits, since a file size near 4 GiB plus the sector size would wrap in
        // 32.
        m_sectorCount = uint32_t((uint64_t(fileSize) + sectorSize - 1) / sectorSize);
        if (singleUnit) {
            // A single unit has no table among its stored bytes, so a table for one sector is made
            // up here: it starts at 0 and ends at storedSize. LoadSectorTable therefore never runs
            // for it, and it has no checksums.
            m_offsets.Allocate(3);
            m_offsets.data[0] = 0;
            m_offsets.data[1] = storedSize;
            m_offsets.data[2] = storedSize;
            // A single unit stored in more bytes than its content cannot be
            // expanded: every read fails.
            if (storedSize > fileSize)
                m_offsets.data[0] = k_tableFailed;
        } else {
            // Until the table is loaded, entry 1 carries the stored size that LoadSectorTable uses
            // as the upper limit for offsets.
            m_offsets.Allocate(2);
            m_offsets.data[0] = k_tableNotLoaded;
            m_offsets.data[1] = storedSize;
        }
    }

    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const uint8_t*, int64_t, uint32_t) override { return false; }
    bool Flush() override { return true; }
    // The size of the expanded content, not of the stored bytes.
    bool GetSize(uint64_t* size) override
    {
        *size = m_fileSize;
        return true;
    }
    bool SetSize(uint64_t) override { return false; }

    static void DecompressJob(void* argument);
    bool ReadSectors(SectorJob* job);
    bool DecompressData(SectorJob* job);

private:
    bool LoadSectorTable();
    // Content length of a sector: the full sector size for all but the last one, which may be
    // shorter.
    uint32_t FullLength(uint32_t sector) const
    {
        return sector + 1 == m_sectorCount ? m_lastSectorSize : m_sectorSize;
    }
    uint32_t StoredLength(uint32_t sector) const { return m_offsets.data[sector + 1] - m_offsets.data[sector]; }
    // There is no flag per sector: one stored in exactly its content length is taken as it is,
    // even in a member flagged as compressed. Longer ones are refused when the table is built, so
    // a difference means shorter.
    bool IsCompressed(uint32_t sector) const { return StoredLength(sector) != FullLength(sector); }
    // Sectors in the run from first (below end) that are compressed, or
    // stored, as the first one is.
    uint32_t CountRun(uint32_t first, uint32_t end, bool compressed) const
    {
        uint32_t count = 0;
        while (first + count < end && IsCompressed(first + count) == compressed)
            ++count;
        return count;
    }
    // Only the last sector of a run can be short, so the others count in full. count must be at
    // least 1; CountRun gives that when it is asked for the first sector's own kind.
    uint64_t RunFullLength(uint32_t first, uint32_t count) const
    {
        return uint64_t(m_sectorSize) * (count - 1) + FullLength(first + count - 1);
    }
    bool Enciphered() const { return (m_flags & Kivra::k_blockEncipheredMask) != 0; }
    bool AllStored(uint32_t first, uint32_t end) const { return CountRun(first, end, false) == end - first; }
    bool DecipherAndCheck(uint8_t* bytes, uint32_t length, uint32_t sector) const;
    bool DecompressSectors(const uint8_t* stored, uint8_t* output, uint32_t first, uint32_t count) const;

    // Entry i is where sector i starts in the stored bytes, and the entry after the last sector is
    // where that one ends. One further entry marks the end of the checksum block, if there is one.
    InlineBuffer<uint32_t, 10> m_offsets;
    InlineBuffer<uint32_t, 8> m_checksums;
    bool m_hasChecksums = false;
    uint32_t m_sectorSize;
    uint32_t m_lastSectorSize = 0;
    uint32_t m_flags;
    uint32_t m_fileKey;
    uint32_t m_fileSize;
    uint32_t m_storedSize;
    uint32_t m_sectorCount = 0;
};

bool IOKivraSectorReadUnitInternal::LoadSectorTable()
{
    const uint32_t sectors = m_sectorCount;
    const uint64_t tableBytes = (uint64_t(sectors) + 2) * 4;
    // The table must fit the stored bytes before anything is allocated for
    // it: at least sectors + 1 entries. The stored size comes from the
    // archive's tables; the bytes the container really holds for the member
    // (the range beneath, cut at the container's end) bound it as well.
    if (m_inner == nullptr)
        return false;
    uint64_t available = m_storedSize;
    uint64_t innerSize = 0;
    if (m_inner->GetSize(&innerSize))
        available = std::min(available, innerSize);
    if ((uint64_t(sectors) + 1) * 4 > available)
        return false;
    // Taken out first, because the table read below overwrites entry 1.
    const uint32_t storedSize = m_offsets.data[1];
    uint32_t* offsets = m_offsets.Allocate(sectors + 2);
    uint32_t got = 0;
    // Asks for one entry more than is required, as the checksum entry may be absent. A shorter
    // count is accepted as long as the sectors + 1 needed entries arrived.
    if (!m_inner->Read(reinterpret_cast<uint8_t*>(offsets), 0, uint32_t(tableBytes), &got))
        return false;
    if (got < (uint64_t(sectors) + 1) * 4)
        return false;
    // Drops a partly read last word, since deciphering and the entry count work on whole words.
    got &= ~3u;
    // The table uses the key just below that of sector 0; sector i uses m_fileKey + i.
    if (Enciphered())
        Kivra::DecipherWords(offsets, got / 4, m_fileKey - 1);
    const bool hasChecksumEntry = got / 4 >= sectors + 2;
    // Gives the checksum block a length of 0, so the checks below end in a table without
    // checksums.
    if (!hasChecksumEntry)
        offsets[sectors + 1] = offsets[sectors];
    // Every sector's stored bytes lie inside the member and are not longer
    // than its content, so both read passes stay inside their regions.
    for (uint32_t i = 1; i <= sectors; ++i) {
        // Strictly rising offsets rule out sectors without bytes and keep the subtraction in
        // StoredLength from wrapping.
        if (offsets[i] <= offsets[i - 1] || offsets[i] > storedSize)
            return false;
        if (offsets[i] - offsets[i - 1] > FullLength(i - 1))
            return false;
    }
    // Where the first sector starts tells whether a checksum entry exists. With 3 sectors the
    // plain table takes 16 bytes: a first offset of 16 to 19 leaves no room for another entry, and
    // the extra word read was already sector data. An offset of 20 leaves room for it.
    const uint32_t plainTable = (sectors + 1) * 4;
    if (offsets[0] >= plainTable && offsets[0] <= plainTable + 3)
        return true; // no checksum entry
    if (offsets[sectors + 1] < offsets[sectors])
        return false;
    const uint32_t blockLength = offsets[sectors + 1] - offsets[sectors];
    if (blockLength == 0)
        return true;
    // The block is read into the checksum array itself, which holds 4 bytes per sector, so a
    // longer block would run past its end.
    if (uint64_t(blockLength) > uint64_t(sectors) * 4 || offsets[sectors + 1] > storedSize)
        return false;
    uint32_t* checksums = m_checksums.Allocate(sectors);
    auto* bytes = reinterpret_cast<uint8_t*>(checksums);
    if (!m_inner->Read(bytes, offsets[sectors], blockLength, nullptr))
        return false;
    uint32_t length = sectors * 4;
    // Expanded in place, and it must give exactly one checksum per sector. m_hasChecksums is set
    // only after that, so a partly filled array is never consulted.
    if (!System_KComp::Decompress(bytes, &length, bytes, blockLength) || length != sectors * 4)
        return false;
    m_hasChecksums = true;
    return true;
}

// Deciphers one sector in place, then checks it. The checksum covers the deciphered but still
// compressed bytes, so the order matters. Each sector has its own key, which lets workers handle
// sectors independently.
bool IOKivraSectorReadUnitInternal::DecipherAndCheck(uint8_t* bytes, uint32_t length, uint32_t sector) const
{
    if (Enciphered())
        Kivra::DecipherBytes(bytes, length, m_fileKey + sector);
    // A table value of 0 means the sector has no checksum. A computed 0 is therefore compared as
    // 0xFFFFFFFF.
    if (m_hasChecksums && m_checksums.data[sector] != 0) {
        uint32_t adler = Checksum::Adler32(bytes, length, 0);
        if (adler == 0)
            adler = 0xFFFFFFFFu;
        if (adler != m_checksums.data[sector])
            return false;
    }
    return true;
}

// Expands a run of adjacent compressed sectors one after the other. The input may lie in the tail
// of the output region: no sector is stored longer than its content, so output written for one
// sector never reaches the input of the next.
bool IOKivraSectorReadUnitInternal::DecompressSectors(const uint8_t* stored, uint8_t* output, uint32_t first,
                                                      uint32_t count) const
{
    // The stored bytes are deciphered in place: they are our own copy (the
    // staging buffer or the tail of the output region).
    uint8_t* input = const_cast<uint8_t*>(stored);
    for (uint32_t i = first; i < first + count; ++i) {
        const uint32_t storedLength = StoredLength(i);
        const uint32_t full = FullLength(i);
        if (!DecipherAndCheck(input, storedLength, i))
            return false;
        // Goes in as the room for this sector and comes back as the number of bytes produced.
        uint32_t produced = full;
        switch (m_flags & Kivra::k_blockCompressedMask) {
        case Kivra::k_blockCompressed:
            if (!System_KComp::Decompress(output, &produced, input, storedLength))
                return false;
            break;
        case Kivra::k_blockImploded: {
            // The explode stage reads its input as it writes: give it a copy
            // when the two overlap (a run read into its own output's tail).
            const uint8_t* source = input;
            ScopedArray<uint8_t> copy;
            if (input < output + full && output < input + storedLength) {
                copy.Allocate(storedLength);
                std::memcpy(copy.data, input, storedLength);
                source = copy.data;
            }
            if (!System_KComp::DecompressImplode(output, &produced, source, storedLength))
                return false;
            break;
        }
        default:
            return false;
        }
        // A sector that expands to less than its length would leave a gap in the caller's buffer
        // and shift nothing after it, so it fails the read.
        if (produced != full)
            return false;
        input += storedLength;
        output += full;
    }
    return true;
}

// Pass 1: fetches the job's stored bytes, one inner read per run of sectors of the same kind,
// which is possible because neighbouring sectors are adjacent in the stored bytes. Stored runs go
// straight to their final place; compressed ones go to staging while it has room.
bool IOKivraSectorReadUnitInternal::ReadSectors(SectorJob* job)
{
    uint32_t sector = job->first;
    while (sector < job->end) {
        const bool compressed = IsCompressed(sector);
        const uint32_t count = CountRun(sector, job->end, compressed);
        const uint32_t storedLength = m_offsets.data[sector + count] - m_offsets.data[sector];
        const uint64_t full = RunFullLength(sector, count);
        uint8_t* target;
        if (!compressed) {
            target = job->output;
        } else if (storedLength <= job->stagingRoom) {
            target = job->stagingNext;
            job->stagingNext += storedLength;
            job->stagingRoom -= storedLength;
        } else {
            // Without staging room the run is read into the end of its own output. Two sectors of
            // 4096 stored in 1000 bytes each have 8192 bytes of output, so the read starts at
            // 6192. Sector 0 then fills 0 to 4095, well before sector 1's input at 7192.
            target = job->output + (full - storedLength);
        }
        if (!m_inner->Read(target, m_offsets.data[sector], storedLength, nullptr))
            return false;
        job->output += full;
        sector += count;
    }
    return true;
}

// Pass 2: finds the bytes pass 1 placed by repeating its decisions from the same starting values.
// How runs are formed and the test against the staging room must stay identical in both passes, or
// this one reads from the wrong place.
bool IOKivraSectorReadUnitInternal::DecompressData(SectorJob* job)
{
    uint8_t* staging = job->stagingStart;
    uint32_t room = job->stagingRoomStart;
    uint8_t* output = job->outputStart;
    uint32_t sector = job->first;
    while (sector < job->end) {
        const bool compressed = IsCompressed(sector);
        const uint32_t count = CountRun(sector, job->end, compressed);
        const uint32_t storedLength = m_offsets.data[sector + count] - m_offsets.data[sector];
        const uint64_t full = RunFullLength(sector, count);
        if (compressed) {
            uint8_t* stored;
            if (storedLength <= room) {
                stored = staging;
                staging += storedLength;
                room -= storedLength;
            } else {
                stored = output + (full - storedLength);
            }
            if (!DecompressSectors(stored, output, sector, count))
                return false;
        } else if (Enciphered() || m_hasChecksums) {
            // Stored runs already lie in the caller's buffer, so they are deciphered and checked
            // right there.
            uint8_t* bytes = output;
            for (uint32_t i = sector; i < sector + count; ++i) {
                if (!DecipherAndCheck(bytes, FullLength(i), i))
                    return false;
                bytes += FullLength(i);
            }
        }
        output += full;
        sector += count;
    }
    return true;
}

void IOKivraSectorReadUnitInternal::DecompressJob(void* argument)
{
    auto* job = static_cast<SectorJob*>(argument);
    job->result = job->unit->DecompressData(job) ? 1 : 0;
}

bool IOKivraSectorReadUnitInternal::Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead)
{
    if (size == 0)
        return true;
    // The table is loaded by the first read that asks for any bytes, not when the unit is created.
    if (m_offsets.data[0] == k_tableNotLoaded) {
        if (!LoadSectorTable()) {
            // Drops whatever the failed load left behind. Later reads fail at the test below
            // without adding the error text again.
            m_offsets.Resize(2);
            m_offsets.data[0] = k_tableFailed;
            ErrorState::AddText(0, "LoadSectorTable failed", ErrorState::k_categoryArchive);
            return false;
        }
    }
    if (m_offsets.data[0] == k_tableFailed)
        return false;
    if (offset < 0)
        return false;
    const uint32_t start = uint32_t(offset);
    // Summed in 64 bits, as start plus size can pass 4 GiB. A read beyond the end is shortened
    // only if the caller can learn the count through bytesRead; otherwise it fails.
    if (uint64_t(start) + size > m_fileSize) {
        if (bytesRead == nullptr)
            return false;
        size = start >= m_fileSize ? 0 : m_fileSize - start;
        if (size == 0) {
            *bytesRead = 0;
            return true;
        }
    }
    // Only whole sectors (or up to the end of the file) at a sector
    // boundary: anything else would write past the caller's buffer.
    if (start % m_sectorSize != 0 || (size % m_sectorSize != 0 && start + size != m_fileSize))
        return false;
    const uint32_t first = start / m_sectorSize;
    // Rounded up so that a short last sector is included: in a file of 10000 bytes with sectors of
    // 4096, a read of 1808 at 8192 gives first 2 and end 3.
    const uint32_t end = uint32_t((uint64_t(start) + size + m_sectorSize - 1) / m_sectorSize);
    const uint32_t n = end - first;

    IOWorkerPool::Worker* workers[k_sectorMaximumPieces];
    uint32_t granted = 0;
    IOWorkerPool* pool = nullptr;
    // Sectors stored as they are, not enciphered, need only their checksums,
    // which take a fraction of the time their read takes: handing them to
    // workers would cost more than it saves.
    if (n > k_sectorParallelThreshold && (Enciphered() || !AllStored(first, end))) {
        const uint32_t cpus = std::max<uint32_t>(1, System::GetCpuCount());
        // Dividing by 4 gives every piece at least four sectors.
        const uint32_t pieces = std::min({cpus, n / 4, k_sectorMaximumPieces});
        if (pieces > 1) {
            pool = &Kivra::GetArchiveWorkerPool();
            // One worker fewer than pieces, since the calling thread handles the last piece
            // itself. The split below follows the number granted, not the number asked for.
            granted = pool->AcquireWorkers(pieces - 1, workers);
        }
    }
    // Only compressed runs are staged: a read of stored sectors needs none.
    const uint32_t storedTotal = m_offsets.data[end] - m_offsets.data[first];
    // The total also counts stored sectors in the range, so it is an upper limit of what staging
    // can need. Runs that do not fit use the tail of their output.
    const uint32_t stagingSize = AllStored(first, end) ? 0 : std::min(k_sectorStagingSize, storedTotal);
    // Not cleared: pass 1 fills every byte that pass 2 reads.
    const std::unique_ptr<uint8_t[]> staging(stagingSize != 0 ? new uint8_t[stagingSize] : nullptr);

    SectorJob jobs[k_sectorMaximumPieces];
    bool posted[k_sectorMaximumPieces] = {};
    const uint32_t pieceCount = granted + 1;
    uint32_t sector = first;
    uint8_t* stagingNext = staging.get();
    uint32_t room = stagingSize;
    uint8_t* output = buffer;
    for (uint32_t i = 0; i < pieceCount; ++i) {
        // The first pieces take the remainder: 18 sectors in 4 pieces become 5, 5, 4 and 4.
        const uint32_t length = n / pieceCount + (i < n % pieceCount ? 1 : 0);
        SectorJob& job = jobs[i];
        job = SectorJob{this, sector, sector + length, stagingNext, room, output, room, stagingNext, output, 0};
        const bool read = ReadSectors(&job);
        // The next piece starts where this one stopped, in staging and in the output. Its pass 1
        // can thus run while a worker still expands this piece, as their regions do not overlap.
        stagingNext = job.stagingNext;
        room = job.stagingRoom;
        output = job.output;
        sector += length;
        if (!read)
            continue;
        // The last piece, and any piece that could not be posted, is expanded here.
        if (i < granted && IOWorkerPool::Worker::Post(workers[i], &DecompressJob, &job))
            posted[i] = true;
        else
            DecompressJob(&job);
    }
    // Only workers that got a job signal their completion.
    for (uint32_t i = 0; i < granted; ++i)
        if (posted[i])
            IOWorkerPool::Worker::Wait(workers[i]);
    // Comes after the waits and before the results are examined: jobs and staging belong to this
    // call, so no worker may still use them when it returns, even on failure.
    if (pool != nullptr && granted > 0)
        pool->ReleaseWorkers(granted, workers);
    for (uint32_t i = 0; i < pieceCount; ++i) {
        if (jobs[i].result == 0) {
            ErrorState::AddText(0, "ReadSectors/DecompressData failed", ErrorState::k_categoryArchive);
            return false;
        }
    }
    if (bytesRead != nullptr)
        *bytesRead = size;
    return true;
}

} // namespace

// An empty file needs no sector unit, so the chain continues with inner itself; a null inner is
// passed on as null.
IOUnit* IOKivraSectorReadUnit::Create(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize,
                                      uint32_t sectorSize, uint32_t flags, uint32_t fileKey, IOUnit* inner)
{
    if (inner == nullptr || fileSize == 0)
        return inner;
    // The constructor divides by the sector size.
    if (sectorSize == 0)
        sectorSize = 1;
    return IOUnitContainer::Construct<IOKivraSectorReadUnitInternal>(container, inner, fileSize, storedSize,
                                                                     sectorSize, flags, fileKey, false);
}

// The whole content is treated as one sector, so the file size serves as the sector size. The
// early return for an empty file also keeps that size from being 0.
IOUnit* IOKivraSectorReadUnit::CreateSingleUnit(IOUnitContainer* container, uint32_t fileSize,
                                                uint32_t storedSize, uint32_t flags, uint32_t fileKey,
                                                IOUnit* inner)
{
    if (inner == nullptr || fileSize == 0)
        return inner;
    return IOUnitContainer::Construct<IOKivraSectorReadUnitInternal>(container, inner, fileSize, storedSize,
                                                                     fileSize, flags, fileKey, true);
}

// The concrete class is visible only in this source file, so code that sizes a container for a
// chain has to ask here.
uint32_t IOKivraSectorReadUnit::ContainerSize()
{
    return sizeof(IOKivraSectorReadUnitInternal);
}

} // namespace Tarvolin

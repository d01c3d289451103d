// The sector write unit of compressed archive members.
#include "Packages/Kivra/KFileSectorWriteUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Packages/IOUnit/IOWorkerPool.h"
#include "Packages/Kivra/KFileArchive.h"
#include "System/Buffers.h"
#include "System/Checksum.h"
#include "System/ErrorState.h"
#include "System/SystemInfo.h"

namespace Tarvolin {

namespace {

// A write of more than this many sectors is spread over IO workers.
constexpr uint32_t k_parallelThreshold = 7;
// At most this many threads (the caller included) compress one write, each
// with at least k_sectorsPerThread sectors.
constexpr uint32_t k_maximumThreads = 8;
constexpr uint32_t k_sectorsPerThread = 4;
// Output buffers up to this size live in the write's frame.
constexpr uint32_t k_inlineOutputSize = 4096;
// The one step the sector checksum block is compressed with.
const CompressionStep k_checksumBlockStep{k_compressionSparse, 0};

class IOKivraSectorWriteUnitInternal;

// What one compression job works on: a run of consecutive sectors.
struct SectorWriteJob {
    // Each job reads and writes only its own slice of the input, output, offset and checksum
    // arrays, so the jobs need no lock among themselves.
    IOKivraSectorWriteUnitInternal* unit;
    const uint8_t* input;
    uint8_t* output;
    uint32_t sectorSize;
    uint32_t byteCount;
    // These entries first receive stored lengths. Write turns them into offsets once the job is
    // finished.
    uint32_t* nextOffset; // the offset-table entry after the job's first sector
    uint32_t* checksum;   // the job's first checksum entry; null for a single unit
    uint8_t done;         // 1 when every sector of the job compressed
};

class IOKivraSectorWriteUnitInternal final : public IOKivraSectorWriteUnit {
public:
    IOKivraSectorWriteUnitInternal(uint8_t ownsMemory, IOUnit* inner, uint32_t fileSize, uint32_t sectorCount,
                                   uint32_t sectorSize, const StepList* steps, Callback callback,
                                   IOUnit** created) noexcept
        : IOKivraSectorWriteUnit(ownsMemory, inner), m_fileSize(fileSize), m_sectorCount(sectorCount),
          m_sectorSize(sectorSize), m_callback(callback)
    {
        if (steps != nullptr)
            m_steps = *steps;
        // The table has one entry per sector plus two for the end of the last sector and the end
        // of the checksum block. Entry 0 is the table's own byte size, because the first sector is
        // stored right behind it: 3 sectors give 5 entries, so sector 0 starts at 20.
        if (sectorCount != 0) {
            m_sectorChecksums.assign(sectorCount, 0);
            m_sectorOffsets.assign(size_t(sectorCount) + 2, 0);
            m_sectorOffsets[0] = (sectorCount + 2) * 4;
        }
        if (created != nullptr)
            *created = this;
    }

    bool Read(uint8_t*, int64_t, uint32_t, uint32_t*) override { return false; }
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override;
    // Reports the plain bytes accepted so far. The product overshoots when the last sector is
    // short, hence the clamp: 3 sectors of 4096 for a 10000-byte file give 12288, reported as
    // 10000.
    bool GetSize(uint64_t* size) override
    {
        *size = std::min<uint64_t>(uint64_t(m_nextSector) * m_sectorSize, m_fileSize);
        return true;
    }
    bool SetSize(uint64_t) override { return false; }
    // Releasing a member whose last sector never arrived is a failure: the
    // member is incomplete and its chain's release says so.
    bool OnRelease() override { return m_complete; }

    void SetContext(void* context) override { m_context = context; }
    bool IsComplete() const override { return m_complete; }

    static void CompressSectorRun(void* argument);

private:
    bool IsSingleUnit() const { return m_sectorCount == 0; }
    bool FinishMember(uint32_t end);

    uint32_t m_fileSize;
    uint32_t m_sectorCount; // 0 for a single-unit member
    // Stays 0 for a sector whose compression asked for no checksum, and is empty for a single-unit
    // member.
    StdVector<uint32_t> m_sectorChecksums;
    // Set by whichever job first needs a checksum, and decides whether FinishMember writes a
    // checksum block at all.
    std::atomic<uint8_t> m_hasChecksums{0};
    // Entries up to m_nextSector hold final offsets; the next write continues from the last of
    // them.
    StdVector<uint32_t> m_sectorOffsets;
    // Equals the file size for a single-unit member, and is never 0 because Write divides by it.
    uint32_t m_sectorSize;
    uint32_t m_nextSector = 0;
    StepList m_steps;
    Callback m_callback;
    void* m_context = nullptr;
    bool m_complete = false;
};

// Compresses a run of sectors one by one and packs the results back to back in the job's output.
// It runs on a worker or on the writing thread. A sector that fails ends the run with done still
// 0, which is how Write learns of it.
void IOKivraSectorWriteUnitInternal::CompressSectorRun(void* argument)
{
    auto* job = static_cast<SectorWriteJob*>(argument);
    IOKivraSectorWriteUnitInternal* unit = job->unit;
    const uint8_t* input = job->input;
    uint8_t* output = job->output;
    uint32_t left = job->byteCount;
    while (left != 0) {
        const uint32_t length = std::min(left, job->sectorSize);
        // Goes in as the plain length and comes back as the stored length, which then advances the
        // output position.
        uint32_t stored = length;
        uint8_t needsChecksum = 0;
        if (!System_KComp::Compress(output, &stored, &needsChecksum, input, length, uint32_t(unit->m_steps.size()),
                                    unit->m_steps.data()))
            return;
        if (job->checksum != nullptr) {
            if (needsChecksum != 0) {
                // The sum starts from 0, so it can come out as 0, the value that marks an
                // unchecked sector. 0xFFFFFFFF can stand in for it because both halves of a real
                // Adler-32 stay below 65521.
                uint32_t adler = Checksum::Adler32(output, stored, 0);
                if (adler == 0)
                    adler = 0xFFFFFFFFu;
                *job->checksum = adler;
                // Relaxed order is enough: the flag only goes from 0 to 1, and FinishMember reads
                // it after Write has waited for the workers.
                unit->m_hasChecksums.store(1, std::memory_order_relaxed);
            }
            ++job->checksum;
        }
        *job->nextOffset++ = stored;
        input += length;
        output += stored;
        left -= length;
    }
    job->done = 1;
}

// Checks that the range is the next one due, compresses it in up to k_maximumThreads jobs, then
// writes the results in file order on the calling thread. m_nextSector moves only when every job
// and every inner write succeeded.
bool IOKivraSectorWriteUnitInternal::Write(const uint8_t* buffer, int64_t offset, uint32_t size)
{
    if (size == 0)
        return true;
    // Only the low 32 bits of the offset count: a member is below 4 GiB.
    const uint32_t start = uint32_t(uint64_t(offset));
    // The sum is taken in 64 bits so that a start near 4 GiB cannot wrap past the test.
    if (uint64_t(start) + size > m_fileSize)
        return false;
    // This also refuses data after the last sector, since a start inside the file always lies in a
    // sector below the final count.
    if (start / m_sectorSize != m_nextSector)
        return false;
    // A write must start on its sector and, unless it ends the file, cover
    // whole sectors: a piece of a sector would be stored as the whole.
    if (start % m_sectorSize != 0 || (size % m_sectorSize != 0 && start + size != m_fileSize))
        return false;

    // Rounds up so a short last sector counts: 10000 bytes in sectors of 4096 make 3.
    const uint32_t n = uint32_t((uint64_t(size) + m_sectorSize - 1) / m_sectorSize);
    uint32_t wanted = 0;
    if (n > k_parallelThreshold) {
        // A reported count of 0 would make the minimum below 0, and subtracting 1 would wrap to a
        // huge request.
        const uint32_t cpus = std::max<uint32_t>(1, System::GetCpuCount());
        // The caller is one of the threads, hence the minus 1: 8 sectors on 16 processors allow 2
        // threads, so one worker is asked for.
        wanted = std::min({n / k_sectorsPerThread, cpus, k_maximumThreads}) - 1;
    }
    IOWorkerPool::Worker* workers[k_maximumThreads];
    IOWorkerPool* pool = nullptr;
    uint32_t granted = 0;
    if (wanted > 0) {
        pool = &Kivra::GetArchiveWorkerPool();
        granted = pool->AcquireWorkers(wanted, workers);
    }

    uint8_t inlineOutput[k_inlineOutputSize];
    ScopedArray<uint8_t> heapOutput;
    uint8_t* output = inlineOutput;
    // The output is as large as the input, so each job can write at the same position its input
    // has and the runs cannot overlap.
    if (size > k_inlineOutputSize) {
        heapOutput.Allocate(size);
        output = heapOutput.data;
    }

    // A single-unit member keeps its one offset pair here.
    uint32_t singleOffsets[2] = {0, 0};
    // Entry 0 here is the final start offset of this write's first sector, left by the constructor
    // or by the previous write.
    uint32_t* offsets = IsSingleUnit() ? singleOffsets : m_sectorOffsets.data() + m_nextSector;

    SectorWriteJob jobs[k_maximumThreads];
    uint32_t jobSectors[k_maximumThreads];
    // The split follows the workers actually granted, so a busy pool only means fewer and longer
    // jobs.
    const uint32_t jobCount = granted + 1;
    uint32_t consumed = 0;
    uint32_t sector = 0; // relative to m_nextSector
    for (uint32_t i = 0; i < jobCount; ++i) {
        // The remainder goes to the first jobs, one sector each: 10 sectors over 3 jobs become 4,
        // 3 and 3.
        jobSectors[i] = n / jobCount + (i < n % jobCount ? 1 : 0);
        // Only the last job can be cut short here, when the file ends inside its final sector.
        const uint32_t bytes =
            uint32_t(std::min<uint64_t>(uint64_t(jobSectors[i]) * m_sectorSize, uint64_t(size) - consumed));
        jobs[i] = SectorWriteJob{this,
                                 buffer + consumed,
                                 output + consumed,
                                 m_sectorSize,
                                 bytes,
                                 offsets + sector + 1,
                                 IsSingleUnit() ? nullptr : m_sectorChecksums.data() + m_nextSector + sector,
                                 0};
        consumed += bytes;
        sector += jobSectors[i];
    }
    // Jobs 1..k on the workers, job 0 here.
    bool posted[k_maximumThreads] = {};
    for (uint32_t i = 1; i < jobCount; ++i)
        posted[i] = IOWorkerPool::Worker::Post(workers[i - 1], &CompressSectorRun, &jobs[i]);
    CompressSectorRun(&jobs[0]);
    // Jobs that could not be posted are done here, so each job has run or is running before the
    // results are collected.
    for (uint32_t i = 1; i < jobCount; ++i)
        if (!posted[i])
            CompressSectorRun(&jobs[i]);

    bool ok = true;
    sector = 0;
    // The loop goes on after a failure because posted jobs still use the job array and output
    // buffer of this call; returning before they are waited for would leave them writing to dead
    // memory.
    for (uint32_t i = 0; i < jobCount; ++i) {
        if (i > 0 && posted[i])
            IOWorkerPool::Worker::Wait(workers[i - 1]);
        if (!ok)
            continue;
        if (jobs[i].done == 0) {
            ok = false;
            continue;
        }
        // Stored lengths become offsets.
        uint64_t running = offsets[sector];
        // Adds up the lengths in place: a start of 20 with lengths 100 and 50 becomes 20, 120,
        // 170. Jobs must be taken in order, as each one starts from the end offset of the one
        // before.
        for (uint32_t k = 1; k <= jobSectors[i]; ++k) {
            running += offsets[sector + k];
            // Offsets are stored in 32 bits, so a member whose stored form grows beyond that fails
            // instead of wrapping.
            if (running > UINT32_MAX) {
                ok = false;
                break;
            }
            offsets[sector + k] = uint32_t(running);
        }
        if (!ok)
            continue;
        const uint32_t first = offsets[sector];
        const uint32_t last = offsets[sector + jobSectors[i]];
        // The sectors of a job lie packed in its output, so one write stores the whole run.
        if (last > first && !m_inner->Write(jobs[i].output, int64_t(first), last - first))
            ok = false;
        sector += jobSectors[i];
    }
    if (pool != nullptr && granted > 0)
        pool->ReleaseWorkers(granted, workers);
    if (!ok) {
        ErrorState::AddText(0, "IOKivraSectorWriteUnit - sector compression or write failed",
                            ErrorState::k_categoryArchive);
        return false;
    }

    m_nextSector += n;
    const uint32_t total = IsSingleUnit() ? 1 : m_sectorCount;
    if (m_nextSector < total)
        return true;
    return FinishMember(IsSingleUnit() ? singleOffsets[1] : m_sectorOffsets[m_sectorCount]);
}

// Runs once, after the last sector. The end passed in is where the stored sectors stop, and the
// checksum block, if there is one, is placed there.
bool IOKivraSectorWriteUnitInternal::FinishMember(uint32_t end)
{
    if (!IsSingleUnit()) {
        if (m_hasChecksums.load() != 0) {
            // The block is compressed over itself, which destroys the checksums; nothing reads
            // them afterwards.
            uint8_t* block = reinterpret_cast<uint8_t*>(m_sectorChecksums.data());
            const uint32_t blockSize = m_sectorCount * 4;
            uint32_t length = blockSize;
            uint8_t needsChecksum = 0;
            if (!System_KComp::Compress(block, &length, &needsChecksum, block, blockSize, 1, &k_checksumBlockStep))
                return false;
            if (uint64_t(end) + length > UINT32_MAX || !m_inner->Write(block, int64_t(end), length))
                return false;
            end += length;
        }
        // Without a checksum block this repeats the entry before it, giving the block a length of
        // 0.
        m_sectorOffsets[m_sectorCount + 1] = end;
        // The table goes out last, into the space kept at offset 0, because its entries are known
        // only now.
        if (!m_inner->Write(reinterpret_cast<const uint8_t*>(m_sectorOffsets.data()), 0,
                            uint32_t(m_sectorOffsets.size() * 4)))
            return false;
    }
    // Set only after every write succeeded and before the callback, so the callback already sees
    // IsComplete return true.
    m_complete = true;
    if (m_callback != nullptr)
        m_callback(m_context, end);
    return true;
}

} // namespace

IOUnit* IOKivraSectorWriteUnit::Create(IOUnitContainer* container, const StepList* steps, uint32_t fileSize,
                                       uint32_t sectorSize, Callback callback, IOUnit** created, IOUnit* inner)
{
    if (inner == nullptr || fileSize == 0)
        return inner;
    if (sectorSize == 0)
        sectorSize = 1;
    // A file size above 0 gives at least one sector, which leaves a count of 0 free to mark a
    // single-unit member.
    const uint32_t sectorCount = uint32_t((uint64_t(fileSize) + sectorSize - 1) / sectorSize);
    return IOUnitContainer::Construct<IOKivraSectorWriteUnitInternal>(container, inner, fileSize, sectorCount,
                                                                      sectorSize, steps, callback, created);
}

IOUnit* IOKivraSectorWriteUnit::CreateSingleUnit(IOUnitContainer* container, const StepList* steps,
                                                 uint32_t fileSize, Callback callback, IOUnit** created,
                                                 IOUnit* inner)
{
    if (inner == nullptr || fileSize == 0 || steps == nullptr || steps->empty())
        return inner;
    // With the sector size equal to the file size, Write accepts just one call that covers the
    // whole file from offset 0.
    return IOUnitContainer::Construct<IOKivraSectorWriteUnitInternal>(container, inner, fileSize, 0u, fileSize,
                                                                      steps, callback, created);
}

uint32_t IOKivraSectorWriteUnit::ContainerSize()
{
    return sizeof(IOKivraSectorWriteUnitInternal);
}

} // namespace Tarvolin

// The write pipeline of an archive's compressed members.
#include "Packages/Kivra/KFileWritePipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "Packages/IOUnit/IOWorkerPool.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileLookup.h"
#include "Packages/Kivra/KFileSectorWriteUnit.h"
#include "System/Checksum.h"
#include "System/ErrorState.h"
#include "System/Mutex.h"
#include "System/String.h"

namespace Tarvolin::Kivra {

namespace {

// A job compresses this many bytes of sectors (at least one sector).
constexpr uint32_t k_batchBytes = 16384;
// A write of this many sectors or fewer is compressed on the writing
// thread: it would keep no worker busy for long.
constexpr uint32_t k_inlineSectorLimit = 7;
// Bytes handed over but not yet written beyond which a writer waits.
constexpr uint64_t k_inFlightLimit = 32u << 20;
// The one step the sector checksum block is compressed with.
const CompressionStep k_checksumBlockStep{k_compressionSparse, 0};

// Pipelines holding members, over all archives.
std::atomic<int32_t> s_busyPipelines{0};

} // namespace

// A run of consecutive sectors of one member, compressed as one job.
struct PipelineBatch {
    PipelinedMember* member = nullptr;
    uint32_t firstSector = 0;
    uint32_t sectorCount = 0;
    // Plain bytes this batch covers. It is also the size of output, which is enough because each
    // sector is compressed with its own plain length as the capacity.
    uint32_t bytes = 0;
    uint8_t* input = nullptr;  // owned copy while queued
    uint8_t* output = nullptr; // the stored sectors, one after another
    // Stored length of each sector in output. WriteBatchLocked adds these up to get the offsets,
    // since the sectors' final place isn't known while they are compressed.
    StdVector<uint32_t> stored;
    StdVector<uint32_t> checksums;
    bool hasChecksums = false;
    // The store of 1 or 2 is the last thing done to a batch while it is compressed. From then on
    // the retiring thread may write and free it.
    std::atomic<uint8_t> state{0}; // 0 waiting, 1 compressed, 2 failed

    // Frees input as well, so a batch that merely borrowed the caller's bytes must have input set
    // back to null first (see Submit).
    ~PipelineBatch()
    {
        Memory::Free(input);
        Memory::Free(output);
    }
};

// One member from Begin until PopMemberLocked frees it. The sizes and steps are fixed in Begin, so
// workers read them without a lock; the batches, the base and the flags change under the
// pipeline's m_mutex.
struct PipelinedMember {
    uint32_t blockIndex = 0;
    uint32_t fileSize = 0;
    uint32_t sectorSize = 0;
    uint32_t sectorCount = 0;
    StdVector<CompressionStep> steps;
    // sectorCount + 2 entries, relative to base: the start of each sector, the end of the last
    // one, and the end of the checksum block behind it.
    StdVector<uint32_t> offsets;   // the sector offset table
    StdVector<uint32_t> checksums; // per sector
    bool hasChecksums = false;
    uint32_t submitted = 0; // sectors handed over (the writing thread only)
    // Absolute position in the archive's unit where the offset table goes. It is valid once
    // baseKnown is set, which for a member queued behind others happens when it reaches the front.
    uint64_t base = 0;
    bool baseKnown = false;
    bool released = false; // the member's chain is gone
    bool complete = false; // every sector was handed over
    bool failed = false;
    std::deque<PipelineBatch*, Memory::Allocator<PipelineBatch*>> batches; // not yet written
    StdString name;
};

// Compression runs in parallel, but writing is strictly in member and sector order: RetireLocked
// takes finished batches off the front under m_mutex. Workers take m_queueMutex and not m_mutex,
// so a thread may wait for a batch while holding m_mutex. The order is m_mutex first, then
// m_queueMutex or the registry mutex.
class ArchiveWritePipeline {
public:
    struct Failure {
        StdString name;
        uint32_t blockIndex;
    };

    explicit ArchiveWritePipeline(KArchive* record) : m_record(record) {}
    ~ArchiveWritePipeline()
    {
        m_mutex.Destroy();
        m_queueMutex.Destroy();
    }

    // A new member at the end of the pipeline; *position is where its data
    // starts when nothing is ahead of it, else a provisional value.
    PipelinedMember* Begin(uint32_t fileSize, uint32_t sectorSize, const StdVector<CompressionStep>& steps,
                           const char* name, uint64_t* position);
    // Gives the member its block (after its entry was added).
    void SetBlock(PipelinedMember* member, uint32_t blockIndex)
    {
        Mutex::ScopedLock hold(m_mutex);
        member->blockIndex = blockIndex;
    }
    // Forgets a member that never got its chain.
    void Abandon(PipelinedMember* member);
    bool Submit(PipelinedMember* member, const uint8_t* buffer, uint32_t start, uint32_t size);
    void Release(PipelinedMember* member, bool complete);
    void Drain(StdVector<Failure>* failures);
    // Reads the atomic count, so a caller that walks the archives needs no m_mutex for it.
    bool HasMembers() { return m_memberCount.load() != 0; }

private:
    void RetireLocked(bool wait);
    void WriteBatchLocked(PipelinedMember* member, PipelineBatch* batch);
    void FinishMemberLocked(PipelinedMember* member);
    void PushMemberLocked(PipelinedMember* member);
    void PopMemberLocked();
    bool WriteUnit(const uint8_t* data, uint64_t position, uint32_t length);

    void Enqueue(PipelineBatch* batch);
    void WaitFor(PipelineBatch* batch);
    void StartWorkersLocked();
    void StopWorkers();
    static void Compress(PipelineBatch* batch);
    void Run(PipelineBatch* batch);
    static void WorkerLoop(void* argument);

    KArchive* m_record;
    Mutex m_mutex; // members, their batches, retirement
    std::deque<PipelinedMember*, Memory::Allocator<PipelinedMember*>> m_members;
    std::atomic<uint32_t> m_memberCount{0};
    uint64_t m_nextBase = 0; // where the member after the last completed one starts
    // Plain, uncompressed bytes of the batches in m_members. Submit adds them and RetireLocked
    // takes them off; compared with k_inFlightLimit.
    uint64_t m_inFlight = 0;
    // Members that could not be stored. They stay here until a Drain that is given a list collects
    // them.
    StdVector<Failure> m_failures;

    Mutex m_queueMutex; // the job queue and the batches' states
    std::condition_variable_any m_queueReady;
    std::condition_variable_any m_batchDone;
    std::deque<PipelineBatch*, Memory::Allocator<PipelineBatch*>> m_queue;
    bool m_stopping = false;
    IOWorkerPool* m_pool = nullptr;
    StdVector<IOWorkerPool::Worker*> m_workers;
};

// --- members -------------------------------------------------------------------------

PipelinedMember* ArchiveWritePipeline::Begin(uint32_t fileSize, uint32_t sectorSize,
                                             const StdVector<CompressionStep>& steps, const char* name,
                                             uint64_t* position)
{
    auto* member = new (Memory::Allocate(sizeof(PipelinedMember))) PipelinedMember();
    member->fileSize = fileSize;
    member->sectorSize = sectorSize;
    // Rounded up in 64 bits, so a size near 4 GiB doesn't wrap. With 4096-byte sectors, 10000
    // bytes give 14095 / 4096 = 3 sectors.
    member->sectorCount = uint32_t((uint64_t(fileSize) + sectorSize - 1) / sectorSize);
    member->steps = steps;
    member->offsets.assign(size_t(member->sectorCount) + 2, 0);
    // The first sector follows the table itself. For 3 sectors the table has 5 entries of 4 bytes,
    // so sector 0 starts at offset 20. Later entries are filled in as batches are written.
    member->offsets[0] = (member->sectorCount + 2) * 4;
    member->checksums.assign(member->sectorCount, 0);
    member->name = name != nullptr ? name : "";
    Mutex::ScopedLock hold(m_mutex);
    uint64_t end;
    {
        Mutex::ScopedLock registry(GetRegistryMutex());
        end = GetArchiveDataEnd(m_record);
        // Members still being written may reach beyond the data end known from the tables. The new
        // member must start behind them, and dataEnd is raised so that later callers see the same
        // end.
        if (m_record->membersBeingWritten > 0 && m_record->writtenRegionEnd > end) {
            end = m_record->writtenRegionEnd;
            m_record->dataEnd = end;
        }
    }
    if (m_members.empty()) {
        // Nothing ahead: the member starts at the data end, taken while no
        // other member can be completed.
        member->base = end;
        member->baseKnown = true;
    }
    *position = end;
    PushMemberLocked(member);
    return member;
}

void ArchiveWritePipeline::PushMemberLocked(PipelinedMember* member)
{
    m_members.push_back(member);
    // s_busyPipelines counts pipelines and not members, so it changes only when this count leaves
    // zero here or returns to zero in PopMemberLocked.
    if (m_memberCount.fetch_add(1) == 0)
        s_busyPipelines.fetch_add(1);
}

void ArchiveWritePipeline::PopMemberLocked()
{
    PipelinedMember* member = m_members.front();
    m_members.pop_front();
    // RetireLocked has emptied this deque before it calls. Batches and members were built with
    // placement new, hence the explicit destructor calls before the memory is freed.
    for (PipelineBatch* batch : member->batches) {
        batch->~PipelineBatch();
        Memory::Free(batch);
    }
    member->~PipelinedMember();
    Memory::Free(member);
    if (m_memberCount.fetch_sub(1) == 1)
        s_busyPipelines.fetch_sub(1);
}

// Treated like a chain released too early: the member leaves once it reaches the front, its region
// goes to the next member, and no failure is recorded. The member may be freed before this
// returns.
void ArchiveWritePipeline::Abandon(PipelinedMember* member)
{
    Mutex::ScopedLock hold(m_mutex);
    member->released = true;
    member->complete = false;
    RetireLocked(false);
}

// Cuts the bytes into batches, has them compressed here or by workers, and writes whatever is
// ready at the front. True means the bytes were accepted; a sector that later fails to compress or
// write shows up in Drain.
bool ArchiveWritePipeline::Submit(PipelinedMember* member, const uint8_t* buffer, uint32_t start, uint32_t size)
{
    if (size == 0)
        return true;
    const uint32_t sectorSize = member->sectorSize;
    // Sectors must arrive in order without gaps or repeats. With 4096-byte sectors and 3 already
    // submitted, start must be exactly 12288.
    if (uint64_t(start) + size > member->fileSize || start % sectorSize != 0 || start / sectorSize != member->submitted)
        return false;
    // Whole sectors, but for the last one of the member.
    if (size % sectorSize != 0 && start + size != member->fileSize)
        return false;
    const uint32_t sectors = uint32_t((uint64_t(size) + sectorSize - 1) / sectorSize);
    const bool inline_ = sectors <= k_inlineSectorLimit;
    // With 4096-byte sectors a batch holds 4 of them. A sector larger than k_batchBytes would give
    // 0 by division and so gets a batch of its own.
    const uint32_t perBatch = std::max<uint32_t>(1, k_batchBytes / sectorSize);

    StdVector<PipelineBatch*> made;
    uint32_t consumed = 0;
    for (uint32_t sector = 0; sector < sectors; sector += perBatch) {
        auto* batch = new (Memory::Allocate(sizeof(PipelineBatch))) PipelineBatch();
        batch->member = member;
        batch->firstSector = member->submitted + sector;
        batch->sectorCount = std::min(perBatch, sectors - sector);
        // The last batch may end in a partial sector: for 10000 bytes in three 4096-byte sectors
        // this is min(12288, 10000) = 10000.
        batch->bytes = uint32_t(std::min<uint64_t>(uint64_t(batch->sectorCount) * sectorSize, size - consumed));
        batch->output = static_cast<uint8_t*>(Memory::Allocate(batch->bytes));
        batch->stored.assign(batch->sectorCount, 0);
        batch->checksums.assign(batch->sectorCount, 0);
        if (inline_) {
            // Compressed here, straight from the caller's bytes.
            batch->input = const_cast<uint8_t*>(buffer + consumed);
            Compress(batch);
            // The bytes belong to the caller; left in place, the pointer would be freed by the
            // batch's destructor.
            batch->input = nullptr;
        } else {
            // Compressed later: the caller's bytes are not ours to keep.
            batch->input = static_cast<uint8_t*>(Memory::Allocate(batch->bytes));
            std::memcpy(batch->input, buffer + consumed, batch->bytes);
        }
        consumed += batch->bytes;
        made.push_back(batch);
    }
    // Raised after the loop, because the batches' firstSector values are counted from the old
    // value.
    member->submitted += sectors;

    // Taken only now, so inline compression and the copying above don't hold up other users of the
    // pipeline.
    Mutex::ScopedLock hold(m_mutex);
    for (PipelineBatch* batch : made) {
        // Appended in sector order before a worker can get the batch. This order, and not the
        // order in which compression finishes, decides where the sectors go in the archive.
        member->batches.push_back(batch);
        m_inFlight += batch->bytes;
    }
    if (!inline_) {
        StartWorkersLocked();
        for (PipelineBatch* batch : made)
            Enqueue(batch);
    }
    RetireLocked(false);
    // A writer far ahead of the compression waits for it.
    while (m_inFlight > k_inFlightLimit && !m_members.empty()) {
        PipelinedMember* front = m_members.front();
        // The front member has nothing queued and its chain is still open, so there is no batch to
        // wait for and waiting could not lower m_inFlight.
        if (front->batches.empty())
            break;
        // Waiting for the very first batch is what helps: later ones can't be written, or taken
        // off m_inFlight, before it.
        WaitFor(front->batches.front());
        RetireLocked(false);
    }
    return true;
}

// The member may be finished and freed inside this call, so the caller must not use the pointer
// afterwards.
void ArchiveWritePipeline::Release(PipelinedMember* member, bool complete)
{
    Mutex::ScopedLock hold(m_mutex);
    member->released = true;
    member->complete = complete;
    RetireLocked(false);
}

// Stores everything handed over so far, waiting for unfinished batches. Without a list the
// failures are kept for a later call. The workers go back to the pool only when no member is left.
void ArchiveWritePipeline::Drain(StdVector<Failure>* failures)
{
    {
        Mutex::ScopedLock hold(m_mutex);
        RetireLocked(true);
        if (failures != nullptr) {
            for (Failure& failure : m_failures)
                failures->push_back(failure);
            m_failures.clear();
        }
        if (!m_members.empty())
            return; // a member whose chain is still open keeps the workers
    }
    StopWorkers();
}

// --- retirement: writing in file order ----------------------------------------------

bool ArchiveWritePipeline::WriteUnit(const uint8_t* data, uint64_t position, uint32_t length)
{
    if (length == 0)
        return true;
    if (position > uint64_t(INT64_MAX) || m_record->unit == nullptr)
        return false;
    return m_record->unit->Write(data, int64_t(position), length);
}

// Writes from the front for as long as it can go on. Without wait it stops at the first batch not
// yet compressed; in both modes it stops at a member whose chain is still open, because members
// behind it can't know their base yet.
void ArchiveWritePipeline::RetireLocked(bool wait)
{
    while (!m_members.empty()) {
        PipelinedMember* member = m_members.front();
        if (!member->baseKnown) {
            // This member was queued behind another, and FinishMemberLocked of that one has just
            // left its end, or its unused base, in m_nextBase.
            member->base = m_nextBase;
            member->baseKnown = true;
        }
        while (!member->batches.empty()) {
            PipelineBatch* batch = member->batches.front();
            if (batch->state.load() == 0) {
                if (!wait)
                    return;
                WaitFor(batch);
            }
            WriteBatchLocked(member, batch);
            member->batches.pop_front();
            m_inFlight -= batch->bytes;
            batch->~PipelineBatch();
            Memory::Free(batch);
        }
        if (!member->released)
            return; // more sectors may come
        FinishMemberLocked(member);
        PopMemberLocked();
    }
}

void ArchiveWritePipeline::WriteBatchLocked(PipelinedMember* member, PipelineBatch* batch)
{
    if (batch->state.load() != 1)
        member->failed = true;
    // Once a member has failed, its remaining batches are still taken off the queue but no longer
    // written.
    if (member->failed)
        return;
    // Stored lengths become offsets: this batch's sectors follow the ones
    // already written.
    const uint32_t first = batch->firstSector;
    // The previous batch left its end in this entry. With offsets[0] = 20 and stored lengths 1000,
    // 900 and 500, the following entries become 1020, 1920 and 2420. The sum is 64-bit so that
    // passing the 32-bit limit of the table is noticed.
    uint64_t running = member->offsets[first];
    for (uint32_t k = 0; k < batch->sectorCount; ++k) {
        running += batch->stored[k];
        if (running > UINT32_MAX) {
            member->failed = true;
            return;
        }
        member->offsets[size_t(first) + k + 1] = uint32_t(running);
        member->checksums[size_t(first) + k] = batch->checksums[k];
    }
    member->hasChecksums = member->hasChecksums || batch->hasChecksums;
    const uint32_t start = member->offsets[first];
    // Sectors go behind the room left for the offset table, which is written last, when its
    // entries are known.
    if (!WriteUnit(batch->output, member->base + start, uint32_t(running) - start))
        member->failed = true;
}

// Completes the member on disk in the order checksum block, offset table, block entry, and sets
// where the next member starts. A member that was unfinished or failed gives its region back by
// leaving m_nextBase at its own base.
void ArchiveWritePipeline::FinishMemberLocked(PipelinedMember* member)
{
    if (!member->complete) {
        // Its chain was released before every sector arrived: the member
        // unit removes it; the region is free for the next member.
        m_nextBase = member->base;
        return;
    }
    uint32_t end = member->offsets[member->sectorCount];
    if (!member->failed && member->hasChecksums) {
        // Compressed in place, so the plain checksums are gone afterwards. The block is written
        // directly behind the last sector.
        auto* block = reinterpret_cast<uint8_t*>(member->checksums.data());
        const uint32_t blockSize = member->sectorCount * 4;
        uint32_t length = blockSize;
        uint8_t needsChecksum = 0;
        if (!System_KComp::Compress(block, &length, &needsChecksum, block, blockSize, 1, &k_checksumBlockStep) ||
            uint64_t(end) + length > UINT32_MAX || !WriteUnit(block, member->base + end, length))
            member->failed = true;
        else
            end += length;
    }
    if (!member->failed) {
        // Without a checksum block this equals the entry before it, so the last two entries tell
        // whether a block exists. If sectors end at 2420 and the block takes 12 bytes, the entry
        // is 2432.
        member->offsets[size_t(member->sectorCount) + 1] = end;
        if (!WriteUnit(reinterpret_cast<const uint8_t*>(member->offsets.data()), member->base,
                       uint32_t(member->offsets.size() * 4)))
            member->failed = true;
    }
    if (member->failed) {
        // The block index is kept with the name so that DrainArchiveWrites can tell this member
        // from a newer one of the same name.
        m_failures.push_back(Failure{member->name, member->blockIndex});
        m_nextBase = member->base;
        return;
    }
    {
        // The member's place and stored size reach its block entry, unless
        // it was replaced or removed while it was written.
        Mutex::ScopedLock registry(GetRegistryMutex());
        BlockEntry entry;
        if (GetBlockEntry(&entry, m_record, member->blockIndex) && (entry.flags & k_blockExists) != 0) {
            entry.position = member->base;
            // Offsets count from base, so the end offset is also the stored size, table and
            // checksum block included.
            entry.storedSize = end;
            SetBlockEntry(m_record, member->blockIndex, entry);
            // The all-ones value is a marker and not a position; taking the maximum with it would
            // be meaningless, so it stays as it is.
            if (m_record->dataEnd != ~uint64_t(0))
                m_record->dataEnd = std::max(m_record->dataEnd, member->base + end);
        }
    }
    // Applies even when the block entry was gone: the bytes are on disk, and the next member goes
    // behind them.
    m_nextBase = member->base + end;
}

// --- the job queue ---------------------------------------------------------------------

void ArchiveWritePipeline::Compress(PipelineBatch* batch)
{
    // Touches nothing but the batch and the member's fixed steps and sector size, which is why it
    // can run on a worker without m_mutex.
    PipelinedMember* member = batch->member;
    const uint8_t* input = batch->input;
    uint8_t* output = batch->output;
    uint32_t left = batch->bytes;
    for (uint32_t k = 0; k < batch->sectorCount; ++k) {
        const uint32_t length = std::min(left, member->sectorSize);
        // In: the room allowed for this sector; out: the bytes used. The sum can't outgrow output,
        // since each sector is limited to its plain length.
        uint32_t stored = length;
        uint8_t needsChecksum = 0;
        if (!System_KComp::Compress(output, &stored, &needsChecksum, input, length,
                                    uint32_t(member->steps.size()), member->steps.data())) {
            batch->state.store(2);
            return;
        }
        if (needsChecksum != 0) {
            uint32_t adler = Checksum::Adler32(output, stored, 0);
            // Zero in the checksum list stands for a sector without a checksum, so a real sum of
            // zero is stored as all ones.
            if (adler == 0)
                adler = 0xFFFFFFFFu;
            batch->checksums[k] = adler;
            batch->hasChecksums = true;
        }
        batch->stored[k] = stored;
        input += length;
        output += stored;
        left -= length;
    }
    batch->state.store(1);
}

// The batch must not be touched after Compress returns: its state is set by then, and a thread in
// RetireLocked may already have freed it.
void ArchiveWritePipeline::Run(PipelineBatch* batch)
{
    Compress(batch);
    {
        // Taking the queue's lock orders the batch's results before anyone
        // who sees its state and waits under that lock.
        std::lock_guard<Mutex> hold(m_queueMutex);
    }
    // Since the lock was taken after the state was set, this can't fall between a waiter's look at
    // the state and its going to sleep, which would leave it asleep.
    m_batchDone.notify_all();
}

void ArchiveWritePipeline::Enqueue(PipelineBatch* batch)
{
    if (m_workers.empty()) {
        Run(batch); // no worker to be had: compressed here
        return;
    }
    {
        std::lock_guard<Mutex> hold(m_queueMutex);
        m_queue.push_back(batch);
    }
    m_queueReady.notify_one();
}

// Called with m_mutex held. The waiting thread works through the queue itself, so it gets on even
// when the workers are busy.
void ArchiveWritePipeline::WaitFor(PipelineBatch* batch)
{
    std::unique_lock<Mutex> hold(m_queueMutex);
    while (batch->state.load() == 0) {
        if (!m_queue.empty()) {
            // Rather than wait, compress what is queued.
            PipelineBatch* next = m_queue.front();
            m_queue.pop_front();
            // Run takes this lock itself, and the workers must be able to reach the queue during
            // the compression.
            hold.unlock();
            Run(next);
            hold.lock();
            continue;
        }
        // The queue is empty and the batch still unfinished, so a worker has it; its Run wakes
        // this thread.
        m_batchDone.wait(hold);
    }
}

void ArchiveWritePipeline::StartWorkersLocked()
{
    // Workers are kept from one Submit to the next, until a Drain finds no member left.
    if (!m_workers.empty() || m_pool != nullptr)
        return;
    m_pool = &GetArchiveWorkerPool();
    StdVector<IOWorkerPool::Worker*> workers(m_pool->GetLimit());
    const uint32_t granted = m_pool->AcquireWorkers(uint32_t(workers.size()), workers.data());
    {
        std::lock_guard<Mutex> hold(m_queueMutex);
        // Still true from an earlier StopWorkers; new workers would then leave as soon as they
        // found the queue empty.
        m_stopping = false;
    }
    for (uint32_t i = 0; i < granted; ++i) {
        if (IOWorkerPool::Worker::Post(workers[i], &WorkerLoop, this))
            m_workers.push_back(workers[i]);
        else
            m_pool->ReleaseWorkers(1, &workers[i]);
    }
    // With no worker to be had, the cleared pool lets the next large Submit ask again; until then
    // Enqueue compresses on the calling thread.
    if (m_workers.empty())
        m_pool = nullptr;
}

void ArchiveWritePipeline::StopWorkers()
{
    if (m_workers.empty())
        return;
    {
        std::lock_guard<Mutex> hold(m_queueMutex);
        m_stopping = true;
    }
    m_queueReady.notify_all();
    // The loops use this object, so each must have ended before its worker goes back to the pool.
    // They finish what is queued first.
    for (IOWorkerPool::Worker* worker : m_workers)
        IOWorkerPool::Worker::Wait(worker);
    m_pool->ReleaseWorkers(uint32_t(m_workers.size()), m_workers.data());
    m_workers.clear();
    m_pool = nullptr;
}

void ArchiveWritePipeline::WorkerLoop(void* argument)
{
    auto* self = static_cast<ArchiveWritePipeline*>(argument);
    for (;;) {
        PipelineBatch* batch = nullptr;
        {
            std::unique_lock<Mutex> hold(self->m_queueMutex);
            // A stop request alone doesn't end the loop: queued batches are still taken, and it
            // returns only once the queue is empty.
            self->m_queueReady.wait(hold, [self] { return self->m_stopping || !self->m_queue.empty(); });
            if (self->m_queue.empty())
                return; // stopping, and nothing left
            batch = self->m_queue.front();
            self->m_queue.pop_front();
        }
        self->Run(batch);
    }
}

// --- the unit ----------------------------------------------------------------------------

namespace {

// The unit at which a member's chain enters the pipeline. It takes whole sectors in order, passes
// them to Submit instead of the unit below, and on release tells the pipeline whether the member
// is complete.
class IOKivraPipelinedSectorWriteUnitInternal final : public IOKivraSectorWriteUnit {
public:
    IOKivraPipelinedSectorWriteUnitInternal(uint8_t ownsMemory, IOUnit* inner, ArchiveWritePipeline* pipeline,
                                            PipelinedMember* member,
                                            IOKivraPipelinedSectorWriteUnit::SubmittedCallback submitted) noexcept
        : IOKivraSectorWriteUnit(ownsMemory, inner), m_pipeline(pipeline), m_member(member), m_submitted(submitted),
          m_fileSize(member->fileSize)
    {
    }

    bool Read(uint8_t*, int64_t, uint32_t, uint32_t*) override { return false; }
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override
    {
        if (m_member == nullptr)
            return false;
        if (!m_pipeline->Submit(m_member, buffer, uint32_t(uint64_t(offset)), size))
            return false;
        // Submit takes a non-empty piece only at the next expected sector, so the end of the piece
        // is also the number of bytes handed over.
        m_handedOver = std::min<uint64_t>(uint64_t(uint32_t(uint64_t(offset))) + size, m_fileSize);
        return true;
    }
    bool GetSize(uint64_t* size) override
    {
        *size = m_handedOver;
        return true;
    }
    bool SetSize(uint64_t) override { return false; }
    // Every sector handed over: the member is complete as far as its chain
    // goes (the pipeline stores it).
    bool OnRelease() override
    {
        const bool complete = m_handedOver == m_fileSize;
        if (m_member != nullptr) {
            // Called before Release, and only for a complete member. The sectors may not be on
            // disk yet at this point.
            if (complete && m_submitted != nullptr)
                m_submitted(m_context);
            m_pipeline->Release(m_member, complete);
            // Release may have freed the member; the null makes a later Write fail instead of
            // using it.
            m_member = nullptr;
        }
        return complete;
    }
    void SetContext(void* context) override { m_context = context; }
    bool IsComplete() const override { return m_handedOver == m_fileSize; }

private:
    ArchiveWritePipeline* m_pipeline;
    PipelinedMember* m_member;
    IOKivraPipelinedSectorWriteUnit::SubmittedCallback m_submitted;
    void* m_context = nullptr;
    uint64_t m_handedOver = 0;
    // Copied from the member, because it is still compared after the member may have been freed.
    uint32_t m_fileSize;
};

} // namespace

IOUnit* IOKivraPipelinedSectorWriteUnit::Create(IOUnitContainer* container, KArchive* record,
                                                PipelinedMember* member, SubmittedCallback submitted,
                                                IOUnit** created, IOUnit* inner)
{
    // When something needed is missing, the chain is handed back as it was and *created is left
    // untouched.
    if (inner == nullptr || record == nullptr || record->writePipeline == nullptr || member == nullptr)
        return inner;
    IOUnit* unit = IOUnitContainer::Construct<IOKivraPipelinedSectorWriteUnitInternal>(
        container, inner, record->writePipeline, member, submitted);
    if (created != nullptr)
        *created = unit;
    return unit;
}

// The unit's class is private to this file, so code that sizes a container gets its size through
// this function.
uint32_t IOKivraPipelinedSectorWriteUnit::ContainerSize()
{
    return sizeof(IOKivraPipelinedSectorWriteUnitInternal);
}

// --- the record's pipeline ------------------------------------------------------------

bool MemberGoesThroughPipeline(const KArchive* record, uint32_t fileSize, uint32_t flags)
{
    // An empty member has no sectors, and a single-unit one has no sector table, so neither fits
    // the batches.
    if (fileSize == 0 || (flags & k_blockCompressed) == 0 || (flags & k_blockSingleUnit) != 0)
        return false;
    if (record->header.formatVersion == 0 || record->compressionSteps.empty() || record->sectorSize == 0)
        return false;
    // Each step must be one of the listed methods; a single other one sends the member through its
    // own chain.
    for (const CompressionStep& step : record->compressionSteps) {
        switch (step.method) {
        case k_compressionZlib:
        case k_compressionImplode:
        case k_compressionBzip2:
        case k_compressionLzma:
        case k_compressionSparse:
        case k_compressionSparseZlib:
        case k_compressionSparseBzip2:
            break;
        default:
            return false;
        }
    }
    return true;
}

PipelinedMember* BeginPipelinedMember(KArchive* record, uint32_t fileSize, const char* name, uint64_t* position)
{
    // Made with the archive's first pipelined member and kept for later ones until
    // DestroyWritePipeline. Begin copies the steps, so changing the archive's compression
    // afterwards doesn't affect this member.
    if (record->writePipeline == nullptr)
        record->writePipeline = new (Memory::Allocate(sizeof(ArchiveWritePipeline))) ArchiveWritePipeline(record);
    return record->writePipeline->Begin(fileSize, record->sectorSize, record->compressionSteps, name, position);
}

void SetPipelinedMemberBlock(KArchive* record, PipelinedMember* member, uint32_t blockIndex)
{
    record->writePipeline->SetBlock(member, blockIndex);
}

void AbandonPipelinedMember(KArchive* record, PipelinedMember* member)
{
    record->writePipeline->Abandon(member);
}

bool DrainArchiveWrites(KArchive* record, bool lockHeld)
{
    ArchiveWritePipeline* pipeline = record->writePipeline;
    if (pipeline == nullptr)
        return true;
    StdVector<ArchiveWritePipeline::Failure> failures;
    // Removing failed members needs the archive's lock. Without it the failures stay in the
    // pipeline for a later call that holds it, and this call returns true.
    pipeline->Drain(lockHeld ? &failures : nullptr);
    // Stays set, so that WriteArchiveChanges still reports a failure found by an earlier drain.
    if (!failures.empty())
        record->pipelineFailed = 1;
    for (const ArchiveWritePipeline::Failure& failure : failures) {
        // The member's sectors could not be stored: it goes, as a member
        // whose chain was released unfinished does.
        const int32_t slot = FindHashEntry(record, failure.name.c_str(), nullptr);
        bool ours = false;
        {
            Mutex::ScopedLock hold(GetRegistryMutex());
            // The name may have been given to a newer member in the meantime. Only a slot that
            // still points to the failed member's block is removed.
            ours = slot >= 0 && record->hashTable[size_t(slot)].blockIndex == failure.blockIndex;
        }
        if (ours)
            RemoveHashEntry(record, failure.name.c_str(), slot);
        Debug::Printf(&Debug::Output, "KFileCreateFile: \"%s\" was not completely written and is removed\n",
                      failure.name.c_str());
        ReportArchiveError(KFILE_ERROR_FILE_INVALID, "KFileCloseFile", failure.name.c_str());
    }
    return failures.empty();
}

void DrainAllArchiveWrites()
{
    // Spares the walk over the open archives when no pipeline holds a member.
    if (s_busyPipelines.load() == 0)
        return;
    StdVector<KArchive*> busy;
    ForEachArchive([&busy](KArchive* record) {
        if (record->writePipeline != nullptr && record->writePipeline->HasMembers()) {
            // The use keeps the record alive between the walk and its drain; ReleaseArchiveUse
            // below gives it back.
            AddArchiveUse(record);
            busy.push_back(record);
        }
        return true;
    });
    for (KArchive* record : busy) {
        DrainArchiveWrites(record, false);
        ReleaseArchiveUse(record);
    }
}

void DestroyWritePipeline(KArchive* record)
{
    ArchiveWritePipeline* pipeline = record->writePipeline;
    if (pipeline == nullptr)
        return;
    // The queued batches and the workers refer to the pipeline, so they must be finished before it
    // is destroyed. This needs the members' chains to be released, as Drain keeps the workers
    // while one is open.
    pipeline->Drain(nullptr);
    record->writePipeline = nullptr;
    pipeline->~ArchiveWritePipeline();
    Memory::Free(pipeline);
}

} // namespace Tarvolin::Kivra

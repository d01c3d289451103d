// The checksum units: a running CRC-32 or MD5 over [0, length), in order.
#include "Packages/IOUnit/IOChecksumUnit.h"

#include <atomic>

#include "Packages/IOUnit/IOWorkerPool.h"
#include "System/Checksum.h"
#include "System/ErrorState.h"

namespace Tarvolin {

namespace {

// Passes reads and writes to an inner unit while feeding the bytes of [0, m_length) to a running
// CRC-32 or MD5. Reads count their bytes after the inner read returns, through Account; writes
// count from m_position on, on a borrowed worker when one is free. Both advance m_position, and
// reaching m_length leads to RunFinish, whose callback verdict becomes the result of the call. The
// worker pool comes from an installed getter, or from a pool made here.
std::atomic<IOChecksumUnit::WorkerPoolSource> s_workerPoolSource{nullptr};

IOWorkerPool* OwnWorkerPool()
{
    // Made on first use; kept until the process ends (its idle workers only
    // wait on their events).
    static IOWorkerPool* pool = new IOWorkerPool();
    return pool;
}

struct CountJobRecord {
    IOChecksumUnitInternal* unit;
    const uint8_t* bytes;
    uint32_t count;
};

// Create of both checksum units: nothing is made without a callback or an
// inner unit, and the inner unit is answered unchanged.
template <typename Unit>
IOUnit* CreateChecksumUnit(IOUnitContainer* container, uint64_t length, typename Unit::Callback callback,
                           IOUnit** created, IOUnit* inner)
{
    // On this path *created is not written, so a caller that reads it afterwards must have set it
    // beforehand.
    if (callback == nullptr || inner == nullptr)
        return inner;
    IOUnit* unit = IOUnitContainer::Construct<Unit>(container, inner, length, callback);
    if (created != nullptr)
        *created = unit;
    return unit;
}

} // namespace

void IOChecksumUnit::SetWorkerPoolSource(WorkerPoolSource source)
{
    s_workerPoolSource.store(source, std::memory_order_release);
}

IOWorkerPool* IOChecksumUnit::GetWorkerPool()
{
    // The acquire load pairs with the release store in SetWorkerPoolSource, so whatever was set up
    // before installing the getter is visible here. A getter that returns null also falls back to
    // the own pool.
    WorkerPoolSource source = s_workerPoolSource.load(std::memory_order_acquire);
    IOWorkerPool* pool = source != nullptr ? source() : nullptr;
    return pool != nullptr ? pool : OwnWorkerPool();
}

bool IOChecksumUnitInternal::Clamp(int64_t offset, uint32_t* size, const uint32_t* bytesRead)
{
    // A negative offset fails before the cast, which would turn it into a huge unsigned value.
    if (offset < 0)
        return false;
    const uint64_t start = uint64_t(offset);
    if (start + *size <= m_length)
        return true;
    // Only a start at or past the end records a range error. A transfer that merely crosses the
    // end is shortened if the caller can learn the real count through bytesRead, and fails
    // otherwise: with length 100, 30 bytes at 80 become 20. Writes pass null, so they are never
    // shortened.
    if (start >= m_length) {
        ErrorState::SetCode(ErrorState::k_rangeError);
        ErrorState::AddText(ErrorState::k_rangeError, "IOChecksumUnit::Clamp - Range Error",
                            ErrorState::k_categoryCore);
        return false;
    }
    if (bytesRead == nullptr)
        return false;
    *size = uint32_t(m_length - start);
    return true;
}

bool IOChecksumUnitInternal::Account(const uint8_t* buffer, uint64_t offset, uint32_t count)
{
    if (offset > m_position)
        return true;  // a gap: those bytes are never counted
    if (offset + count <= m_position)
        return true;  // all counted already
    // Only the uncounted tail is added. With m_position 100, a read of 50 bytes at 80 skips 20,
    // counts 30 and moves the position to 130.
    const uint32_t skip = uint32_t(m_position - offset);
    Update(buffer + skip, count - skip);
    m_position += count - skip;
    if (m_position == m_length)
        return RunFinish();
    return true;
}

bool IOChecksumUnitInternal::RunFinish()
{
    // Cleared before the callback runs, so that a failed verdict does not leave a second Finish
    // due.
    m_finishDue = 0;
    if (Finish())
        return true;
    m_failedVerdict = 1;
    return false;
}

void IOChecksumUnitInternal::CountJob(void* argument)
{
    auto* job = static_cast<CountJobRecord*>(argument);
    job->unit->Update(job->bytes, job->count);
    job->unit->m_position += job->count;
}

bool IOChecksumUnitInternal::Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead)
{
    if (m_failedVerdict || !Clamp(offset, &size, bytesRead))
        return false;
    // The inner read must come first, since the bytes to count are in the buffer only afterwards.
    // A short read counts just the bytes reported.
    if (!m_inner->Read(buffer, offset, size, bytesRead))
        return false;
    return Account(buffer, uint64_t(offset), bytesRead != nullptr ? *bytesRead : size);
}

bool IOChecksumUnitInternal::Write(const uint8_t* buffer, int64_t offset, uint32_t size)
{
    if (m_failedVerdict || !Clamp(offset, &size, nullptr))
        return false;
    const uint64_t start = uint64_t(offset);
    bool written;
    // True only when the write covers the next uncounted byte. A retry of bytes already counted,
    // or a write beyond a gap, takes the plain path below and leaves the checksum alone.
    if (start <= m_position && m_position < start + size) {
        // Count the bytes from m_position on while the write goes on.
        const uint32_t skip = uint32_t(m_position - start);
        // The job lives on this stack frame and points into the caller's buffer, so Wait has to
        // return before this method does. Until then the worker owns m_position and the checksum
        // state.
        CountJobRecord job{this, buffer + skip, size - skip};
        IOWorkerPool* pool = GetWorkerPool();
        IOWorkerPool::Worker* worker = nullptr;
        if (pool->AcquireWorkers(1, &worker) == 1) {
            if (IOWorkerPool::Worker::Post(worker, &CountJob, &job)) {
                written = m_inner->Write(buffer, offset, size);
                IOWorkerPool::Worker::Wait(worker);
            } else {
                CountJob(&job);
                written = m_inner->Write(buffer, offset, size);
            }
            pool->ReleaseWorkers(1, &worker);
        } else {
            CountJob(&job);
            written = m_inner->Write(buffer, offset, size);
        }
        // Safe to read m_position only here, after Wait or the inline CountJob. The flag is kept
        // in the unit so that it survives a failed inner write.
        if (m_position == m_length)
            m_finishDue = 1;
    } else {
        written = m_inner->Write(buffer, offset, size);
    }
    if (!written)
        return false;  // bytes already counted stay counted
    // Finish runs once: on the first write that succeeds once the range is
    // complete (normally the one whose bytes completed it).
    if (m_finishDue)
        return RunFinish();
    return true;
}

bool IOChecksumUnitInternal::SetSize(uint64_t size)
{
    // Growth past the checked range is refused. A smaller size is passed on, but m_length and
    // m_position stay as they are.
    if (size > m_length)
        return false;
    return m_inner->SetSize(size);
}

void IOCRCChecksumUnit::Update(const uint8_t* bytes, uint32_t count)
{
    // The previous result is the seed of the next call, so pieces added in order give the CRC of
    // the whole range.
    m_crc = Checksum::CRC32(bytes, count, m_crc);
}

bool IOCRCChecksumUnit::Finish()
{
    return m_callback(m_context, m_crc);
}

void IOMD5ChecksumUnit::Update(const uint8_t* bytes, uint32_t count)
{
    MD5::Update(&m_md5, bytes, count);
}

bool IOMD5ChecksumUnit::Finish()
{
    // The digest lives only for the duration of the callback, which must copy it to keep it.
    uint8_t digest[MD5::kDigestSize];
    MD5::Final(&m_md5, digest);
    return m_callback(m_context, digest);
}

IOUnit* IOCRCChecksumUnit::Create(IOUnitContainer* container, uint64_t length, Callback callback,
                                  IOUnit** created, IOUnit* inner)
{
    return CreateChecksumUnit<IOCRCChecksumUnit>(container, length, callback, created, inner);
}

IOUnit* IOMD5ChecksumUnit::Create(IOUnitContainer* container, uint64_t length, Callback callback,
                                  IOUnit** created, IOUnit* inner)
{
    return CreateChecksumUnit<IOMD5ChecksumUnit>(container, length, callback, created, inner);
}

} // namespace Tarvolin

// Checksum units ('crc '): bytes pass to or from the unit beneath while a
// running checksum (CRC-32 or MD5) is computed over the range [0, length)
// of the unit, in order and never looking back. When the last byte of the
// range has passed, the result goes to a callback, whose verdict is the
// result of the read or write that completed the range. Bytes that arrive
// out of order are not counted (the checksum then never completes).
//
// A failed verdict sticks: every later read and write through the unit
// fails too, so a caller that retries cannot get the bytes that failed the
// check. A write that completes the range but fails in the unit beneath
// leaves the callback due; it runs on the next write that succeeds (the
// align unit above retries a failed write-back on its next flush), so a
// retried write never loses the checksum.
//
// On writes the checksum runs on a pooled IO worker while the calling thread
// writes the bytes on; without a free worker the calling thread does both.
#pragma once

#include "Packages/IOUnit/IOUnit.h"
#include "System/MD5.h"

namespace Tarvolin {

class IOWorkerPool;

class IOChecksumUnit : public IOUnitWithIdentifier<IOUnitCode("crc ")> {
public:
    // Stores the word handed to the callback (null until set).
    virtual void SetContext(void* context) = 0;
    // Adds bytes to the running checksum.
    virtual void Update(const uint8_t* bytes, uint32_t count) = 0;
    // Hands the result to the callback; the callback's verdict.
    virtual bool Finish() = 0;

    // Where the units borrow workers. The archive library installs the
    // getter of its module state's pool (which makes that state ready);
    // until then, or after null is installed, a pool of this library's own,
    // made on first use and kept until the process ends, serves.
    using WorkerPoolSource = IOWorkerPool* (*)();
    static void SetWorkerPoolSource(WorkerPoolSource source);
    static IOWorkerPool* GetWorkerPool();

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// The shared behaviour of both kinds: clamping to the range, the in-order
// accounting and the write that counts on a worker.
class IOChecksumUnitInternal : public IOChecksumUnit {
public:
    IOChecksumUnitInternal(uint8_t ownsMemory, IOUnit* inner, uint64_t length) noexcept
        : IOChecksumUnit(ownsMemory, inner), m_length(length)
    {
    }

    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override;
    bool SetSize(uint64_t size) override;
    void SetContext(void* context) override { m_context = context; }

    uint64_t GetPosition() const noexcept { return m_position; }
    uint64_t GetLength() const noexcept { return m_length; }

protected:
    // Limits a transfer to the range; false when it cannot be served.
    bool Clamp(int64_t offset, uint32_t* size, const uint32_t* bytesRead);
    // Counts the bytes of [offset, offset + count) not yet counted.
    bool Account(const uint8_t* buffer, uint64_t offset, uint32_t count);
    // Runs Finish and remembers a failed verdict.
    bool RunFinish();

    uint64_t m_position = 0;
    uint64_t m_length;
    void* m_context = nullptr;
    // The range is complete and Finish has yet to run (a write reached the
    // end, but the unit beneath refused it).
    uint8_t m_finishDue = 0;
    // Finish gave a failed verdict: every later read and write fails.
    uint8_t m_failedVerdict = 0;

private:
    static void CountJob(void* argument);
};

class IOCRCChecksumUnit : public IOChecksumUnitInternal {
public:
    using Callback = bool (*)(void* context, uint32_t crc);

    // With a null callback or a null inner unit returns the inner unit
    // unchanged and makes nothing; else builds the unit over the inner unit,
    // stores its address in *created when given, and returns it.
    static IOUnit* Create(IOUnitContainer* container, uint64_t length, Callback callback,
                          IOUnit** created, IOUnit* inner);
    static uint32_t ContainerSize() { return sizeof(IOCRCChecksumUnit); }

    IOCRCChecksumUnit(uint8_t ownsMemory, IOUnit* inner, uint64_t length, Callback callback) noexcept
        : IOChecksumUnitInternal(ownsMemory, inner, length), m_callback(callback)
    {
    }

    void Update(const uint8_t* bytes, uint32_t count) override;
    bool Finish() override;

private:
    Callback m_callback;
    uint32_t m_crc = 0;
};

class IOMD5ChecksumUnit : public IOChecksumUnitInternal {
public:
    using Callback = bool (*)(void* context, const uint8_t digest[16]);

    // As IOCRCChecksumUnit::Create, with an MD5 unit.
    static IOUnit* Create(IOUnitContainer* container, uint64_t length, Callback callback,
                          IOUnit** created, IOUnit* inner);
    static uint32_t ContainerSize() { return sizeof(IOMD5ChecksumUnit); }

    IOMD5ChecksumUnit(uint8_t ownsMemory, IOUnit* inner, uint64_t length, Callback callback) noexcept
        : IOChecksumUnitInternal(ownsMemory, inner, length), m_callback(callback)
    {
    }

    void Update(const uint8_t* bytes, uint32_t count) override;
    bool Finish() override;

private:
    Callback m_callback;
    MD5::Context m_md5;
};

} // namespace Tarvolin

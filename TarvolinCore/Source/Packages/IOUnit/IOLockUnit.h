// Lock unit ('lock'): a recursive core mutex around every call to the unit
// beneath. It guards only calls that pass through it: a call that reaches
// the inner unit by another path (OnRelease during a release) is not covered.
#pragma once

#include "Packages/IOUnit/IOUnit.h"
#include "System/Mutex.h"

namespace Tarvolin {

class IOLockUnit : public IOUnitWithIdentifier<IOUnitCode("lock")> {
protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// Locks the mutex m_mutex points at around every forwarded call (also
// unlocking when the call ends by an exception).
class IOLockUnitInternal : public IOLockUnit {
public:
    IOLockUnitInternal(uint8_t ownsMemory, IOUnit* inner, Mutex* mutex) noexcept
        : IOLockUnit(ownsMemory, inner), m_mutex(mutex)
    {
    }

    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override;
    bool Flush() override;
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    File::FileHandle GetFileHandle() override;

protected:
    Mutex* m_mutex;
};

// The kind that is created: a lock unit with a mutex of its own, which lives
// exactly as long as the unit.
class IOOwnedLockUnitInternal : public IOLockUnitInternal {
public:
    // Null for a null inner unit. The u32 is ignored (callers pass 0).
    static IOUnit* Create(IOUnitContainer* container, uint32_t ignored, IOUnit* inner);
    // Bytes to list in IOUnitContainer::Create for one lock unit.
    static uint32_t ContainerSize() { return sizeof(IOOwnedLockUnitInternal); }

    IOOwnedLockUnitInternal(uint8_t ownsMemory, IOUnit* inner) noexcept;
    ~IOOwnedLockUnitInternal() override;

private:
    Mutex m_ownMutex;
};

} // namespace Tarvolin

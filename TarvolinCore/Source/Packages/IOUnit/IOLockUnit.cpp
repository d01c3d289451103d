// The lock unit: a recursive mutex around every forwarded call.
#include "Packages/IOUnit/IOLockUnit.h"

namespace Tarvolin {

// Serialises calls to the inner unit by holding one mutex for the whole of each forwarded call and
// returning the inner result unchanged. The scoped lock is released only after the inner call has
// returned.
bool IOLockUnitInternal::Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead)
{
    Mutex::ScopedLock lock(*m_mutex);
    return m_inner->Read(buffer, offset, size, bytesRead);
}

bool IOLockUnitInternal::Write(const uint8_t* buffer, int64_t offset, uint32_t size)
{
    Mutex::ScopedLock lock(*m_mutex);
    return m_inner->Write(buffer, offset, size);
}

bool IOLockUnitInternal::Flush()
{
    Mutex::ScopedLock lock(*m_mutex);
    return m_inner->Flush();
}

bool IOLockUnitInternal::GetSize(uint64_t* size)
{
    Mutex::ScopedLock lock(*m_mutex);
    return m_inner->GetSize(size);
}

bool IOLockUnitInternal::SetSize(uint64_t size)
{
    Mutex::ScopedLock lock(*m_mutex);
    return m_inner->SetSize(size);
}

// Only the lookup is locked; later use of the returned handle does not go through this mutex.
File::FileHandle IOLockUnitInternal::GetFileHandle()
{
    Mutex::ScopedLock lock(*m_mutex);
    return m_inner->GetFileHandle();
}

// The base constructor runs before m_ownMutex is constructed, so it may only store the address and
// must not lock it.
IOOwnedLockUnitInternal::IOOwnedLockUnitInternal(uint8_t ownsMemory, IOUnit* inner) noexcept
    : IOLockUnitInternal(ownsMemory, inner, &m_ownMutex)
{
}

IOOwnedLockUnitInternal::~IOOwnedLockUnitInternal()
{
    m_ownMutex.Destroy();
}

IOUnit* IOOwnedLockUnitInternal::Create(IOUnitContainer* container, uint32_t, IOUnit* inner)
{
    if (inner == nullptr)
        return nullptr;
    return IOUnitContainer::Construct<IOOwnedLockUnitInternal>(container, inner);
}

} // namespace Tarvolin

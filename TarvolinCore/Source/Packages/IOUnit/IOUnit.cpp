// The IO unit base: forwarders, chain release, containers.
#include "Packages/IOUnit/IOUnit.h"

#include <cstring>

#include "System/Memory.h"

namespace Tarvolin {

// Links units into a chain, takes the chain apart and carves one memory block into units. The
// forwarders call through m_inner without a null test, so the innermost unit must override
// whatever can be called on it. The ownership flag from IOUnitContainer::Allocate is kept in the
// unit and later tells Release whether to free that unit's memory.
bool IOUnit::Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead)
{
    return m_inner->Read(buffer, offset, size, bytesRead);
}

bool IOUnit::Write(const uint8_t* buffer, int64_t offset, uint32_t size)
{
    return m_inner->Write(buffer, offset, size);
}

bool IOUnit::Flush()
{
    return m_inner->Flush();
}

bool IOUnit::GetSize(uint64_t* size)
{
    return m_inner->GetSize(size);
}

bool IOUnit::SetSize(uint64_t size)
{
    return m_inner->SetSize(size);
}

File::FileHandle IOUnit::GetFileHandle()
{
    return m_inner->GetFileHandle();
}

IOUnit::~IOUnit() = default;

bool IOUnit::OnRelease()
{
    return true;
}

bool IOUnit::Release(IOUnit* unit)
{
    // 1. Lower the counts from the outer end; every unit that reaches 0 runs
    //    its OnRelease while the whole chain still exists.
    bool result = true;
    IOUnit* firstStaying = nullptr;
    for (IOUnit* u = unit; u != nullptr; u = u->m_inner) {
        // fetch_sub returns the old count, so the extra 1 gives the new one. A count of 2 drops to
        // 1 and ends the walk: that unit still holds its reference to the units beneath, whose
        // counts must stay as they are.
        if (u->m_useCount.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) {
            firstStaying = u;
            break;
        }
        if (!u->OnRelease())
            result = false;
    }
    // 2. Destroy those units, outermost first.
    IOUnit* u = unit;
    while (u != nullptr && u != firstStaying) {
        // Both members are read before the destructor ends the object's life.
        IOUnit* inner = u->m_inner;
        const uint8_t owns = u->m_ownsMemory;
        u->~IOUnit();
        if (owns)
            Memory::Free(u, 0, __FILE__, __LINE__, "IOUnit");
        u = inner;
    }
    return result;
}

void IOUnit::AddRef(IOUnit* unit)
{
    // Relaxed order is enough because the caller already holds a use, so the count cannot reach 0
    // meanwhile.
    unit->m_useCount.fetch_add(1, std::memory_order_relaxed);
}

IOUnitContainer IOUnitContainer::CreateFromList(const uint32_t* sizes)
{
    size_t total = 0;
    // With 16-byte alignment, sizes 40 and 100 take 48 and 112, a total of 160. Allocate rounds
    // the same way, so the listed pieces fit exactly.
    for (const uint32_t* s = sizes; *s != 0; ++s)
        total += RoundUp(*s);
    IOUnitContainer container;
    uint8_t* block = static_cast<uint8_t*>(
        Memory::Allocate(total, Memory::k_zeroFill, __FILE__, __LINE__, "IOUnitContainer"));
    container.next = block;
    container.start = block;
    container.end = block + total;
    container.owns = 1;
    return container;
}

void* IOUnitContainer::Allocate(IOUnitContainer* container, uint32_t size, uint8_t* ownsMemory)
{
    const size_t piece = RoundUp(size);
    if (container != nullptr && container->next != nullptr &&
        static_cast<size_t>(container->end - container->next) >= piece) {
        void* result = container->next;
        container->next += piece;
        *ownsMemory = container->owns;
        // Clearing the flag leaves exactly one unit to free the block.
        container->owns = 0;
        return result;
    }
    *ownsMemory = 1;
    return Memory::Allocate(size, Memory::k_zeroFill, __FILE__, __LINE__, "IOUnit");
}

void IOUnitContainer::GiveBack(IOUnitContainer* container, void* piece, uint32_t size,
                               uint8_t ownsMemory)
{
    uint8_t* bytes = static_cast<uint8_t*>(piece);
    // Tested before the free below, while the piece still belongs to the block.
    const bool inBlock = container != nullptr && container->start != nullptr &&
                         bytes >= container->start && bytes < container->end;
    if (ownsMemory) {
        Memory::Free(piece, 0, __FILE__, __LINE__, "IOUnit");
        if (inBlock) {
            container->next = container->start = container->end = nullptr;
            container->owns = 0;
        }
        return;
    }
    // Only the newest piece ends at next. It is zeroed again because Allocate promises zero-filled
    // memory.
    if (inBlock && bytes + RoundUp(size) == container->next) {
        container->next = bytes;
        std::memset(bytes, 0, RoundUp(size));
    }
}

void IOUnitContainer::Discard(IOUnitContainer* container)
{
    if (container == nullptr || container->start == nullptr)
        return;
    if (container->owns)
        Memory::Free(container->start, 0, __FILE__, __LINE__, "IOUnitContainer");
    container->next = container->start = container->end = nullptr;
    container->owns = 0;
}

bool KFileWriteFile(IOUnit* archiveFileUnit, const uint8_t* data, uint32_t size)
{
    auto* holder = dynamic_cast<IOWritePosition*>(archiveFileUnit);
    if (holder == nullptr)
        return false;
    const uint32_t position = holder->m_writePosition;
    // The sum is taken in 64 bits: from position 0xFFFFFFF0, 0x0F bytes pass and 0x10 are refused.
    if (uint64_t(position) + size > 0xFFFFFFFFull)
        return false;  // the position is 32-bit; it must not wrap
    if (!archiveFileUnit->Write(data, int64_t(position), size))
        return false;
    holder->m_writePosition = position + size;
    return true;
}

} // namespace Tarvolin

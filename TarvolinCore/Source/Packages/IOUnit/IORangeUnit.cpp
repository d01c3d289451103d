// The range unit: a fixed window [start, end) of the unit beneath.
#include "Packages/IOUnit/IORangeUnit.h"

#include <algorithm>

namespace Tarvolin {

// Presents the bytes [m_start, m_end) of an inner unit as a unit whose offsets begin at 0. Reads
// and writes are checked against the window's length and then shifted by m_start. Create rejects a
// negative or reversed window, and the unsigned length arithmetic in the methods relies on that.
class IORangeUnitInternal final : public IORangeUnit {
public:
    IORangeUnitInternal(uint8_t ownsMemory, IOUnit* inner, int64_t start, int64_t end) noexcept
        : IORangeUnit(ownsMemory, inner), m_start(start), m_end(end)
    {
    }

    // Offsets inside the window are compared with its length, so that no
    // sum can overflow.
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        if (offset < 0)
            return false;
        const uint64_t length = uint64_t(m_end - m_start);
        const uint64_t within = uint64_t(offset);
        if (within + size <= length)
            return m_inner->Read(buffer, m_start + offset, size, bytesRead);
        // A read crossing the end is shortened only if bytesRead can report it. In window [100,
        // 150), 20 bytes at 40 become 10 bytes at inner offset 140.
        if (within >= length || bytesRead == nullptr)
            return false;
        return m_inner->Read(buffer, m_start + offset, uint32_t(length - within), bytesRead);
    }

    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override
    {
        if (offset < 0 || uint64_t(offset) + size > uint64_t(m_end - m_start))
            return false;
        return m_inner->Write(buffer, m_start + offset, size);
    }

    bool GetSize(uint64_t* size) override
    {
        // The size is the part of the window the inner unit really covers: for window [100, 150),
        // inner sizes 90, 120 and 500 give 0, 20 and 50.
        uint64_t s = 0;
        if (!m_inner->GetSize(&s))
            return false;
        *size = s <= uint64_t(m_start) ? 0 : std::min(s, uint64_t(m_end)) - uint64_t(m_start);
        return true;
    }

    // The window is fixed, so only its own length is accepted, and the inner unit is not called.
    bool SetSize(uint64_t size) override { return size == uint64_t(m_end - m_start); }

    int64_t GetStart() const { return m_start; }
    int64_t GetEnd() const { return m_end; }

private:
    int64_t m_start;
    int64_t m_end;
};

IOUnit* IORangeUnit::Create(IOUnitContainer* container, int64_t start, int64_t end, IOUnit* inner)
{
    if (inner == nullptr)
        return nullptr;
    if (start > end || start < 0) {
        // A bad window still consumes the inner unit, so the caller must not use or release it
        // afterwards.
        IOUnit::Release(inner);
        return nullptr;
    }
    return IOUnitContainer::Construct<IORangeUnitInternal>(container, inner, start, end);
}

uint32_t IORangeUnit::ContainerSize()
{
    return sizeof(IORangeUnitInternal);
}

bool IORangeUnit::GetWindow(IOUnit* unit, int64_t* start, int64_t* end)
{
    const auto* range = dynamic_cast<const IORangeUnitInternal*>(unit);
    if (range == nullptr)
        return false;
    *start = range->GetStart();
    *end = range->GetEnd();
    return true;
}

} // namespace Tarvolin

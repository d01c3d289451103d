// The verify unit: remembers a check value for every block written and
// reads them all back on Flush.
#include "Packages/IOUnit/IOVerifyUnit.h"

#include <algorithm>

#include "System/Buffers.h"
#include "System/Checksum.h"
#include "System/Memory.h"

namespace Tarvolin {

namespace {

// The read-back buffer is aligned like the align unit's buffers, for reads
// from a file opened without the system's cache.
constexpr uintptr_t k_readBackAlignment = 4096;

uint32_t CheckValue(const uint8_t* bytes, uint32_t count)
{
    return Checksum::Adler32(bytes, count, 0);
}

} // namespace

class IOVerifyUnitInternal final : public IOVerifyUnit {
public:
    // One bit per block, the most significant bit for the group's first.
    struct PendingGroup {
        uint32_t mask = 0;
        uint32_t values[32] = {};
    };

    IOVerifyUnitInternal(uint8_t ownsMemory, IOUnit* inner, int64_t base, uint32_t blockSize,
                         uint64_t innerSize) noexcept
        : IOVerifyUnit(ownsMemory, inner), m_base(base), m_blockSize(blockSize), m_size(innerSize)
    {
    }

    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override;
    bool Flush() override;
    bool GetSize(uint64_t* size) override
    {
        *size = m_size;
        return true;
    }
    bool SetSize(uint64_t size) override;

private:
    void MarkPending(uint64_t block, uint32_t value);
    // Drops every pending mark of a block at or after `first`.
    void DropFrom(uint64_t first);
    // The block holding the unit's last byte when that block is partial: a
    // value taken over its bytes no longer matches once the unit grows past it.
    void DropPartialLastBlock(uint64_t newSize);

    StdVector<PendingGroup> m_pending;
    int64_t m_base;
    uint32_t m_blockSize;
    uint64_t m_size;
};

void IOVerifyUnitInternal::MarkPending(uint64_t block, uint32_t value)
{
    const uint64_t group = block / 32;
    if (group >= m_pending.size()) {
        uint64_t count = std::max<uint64_t>(m_pending.size(), 1);
        while (count <= group)
            count *= 2;
        m_pending.resize(size_t(count));
    }
    PendingGroup& g = m_pending[size_t(group)];
    g.mask |= 0x80000000u >> (block % 32);
    g.values[block % 32] = value;
}

void IOVerifyUnitInternal::DropFrom(uint64_t first)
{
    const uint64_t group = first / 32;
    for (uint64_t g = group; g < m_pending.size(); ++g) {
        if (g == group) {
            const uint32_t bit = uint32_t(first % 32);
            // Keep the bits of blocks before `first`.
            m_pending[size_t(g)].mask &= bit == 0 ? 0u : ~(0xFFFFFFFFu >> bit);
        } else {
            m_pending[size_t(g)].mask = 0;
        }
    }
}

void IOVerifyUnitInternal::DropPartialLastBlock(uint64_t newSize)
{
    if (newSize <= m_size || m_size <= uint64_t(m_base))
        return;
    const uint64_t end = m_size - uint64_t(m_base);
    if (end % m_blockSize == 0)
        return;
    const uint64_t block = end / m_blockSize;
    const uint64_t group = block / 32;
    if (group < m_pending.size())
        m_pending[size_t(group)].mask &= ~(0x80000000u >> (block % 32));
}

bool IOVerifyUnitInternal::Write(const uint8_t* buffer, int64_t offset, uint32_t size)
{
    if (offset < m_base || uint64_t(offset - m_base) % m_blockSize != 0)
        return false;
    const uint64_t start = uint64_t(offset);
    const uint64_t end = start + size;
    if (end < m_size) {
        if (size % m_blockSize != 0)
            return false;
    } else {
        DropPartialLastBlock(end);
        m_size = end;
    }
    if (!m_inner->Write(buffer, offset, size))
        return false;
    uint64_t block = uint64_t(offset - m_base) / m_blockSize;
    for (uint32_t done = 0; done < size; ++block) {
        const uint32_t count = std::min(m_blockSize, size - done);
        MarkPending(block, CheckValue(buffer + done, count));
        done += count;
    }
    return true;
}

bool IOVerifyUnitInternal::Flush()
{
    if (!m_inner->Flush())
        return false;
    InlineBuffer<uint8_t, 20479> work;
    work.Allocate(m_blockSize + uint32_t(k_readBackAlignment - 1));
    const uintptr_t raw = reinterpret_cast<uintptr_t>(work.data);
    uint8_t* aligned = reinterpret_cast<uint8_t*>((raw + k_readBackAlignment - 1) &
                                                  ~(k_readBackAlignment - 1));
    for (size_t g = 0; g < m_pending.size(); ++g) {
        PendingGroup& group = m_pending[g];
        while (group.mask != 0) {
            const uint32_t bit = uint32_t(__builtin_clz(group.mask));
            const uint64_t block = uint64_t(g) * 32 + bit;
            const uint64_t offset = uint64_t(m_base) + block * m_blockSize;
            // A block past the end cannot be read back; it was cut away.
            if (offset < m_size) {
                const uint32_t count = uint32_t(std::min<uint64_t>(m_blockSize, m_size - offset));
                if (!m_inner->Read(aligned, int64_t(offset), count, nullptr))
                    return false;
                if (CheckValue(aligned, count) != group.values[bit])
                    return false;
            }
            group.mask &= ~(0x80000000u >> bit);
        }
    }
    return true;
}

bool IOVerifyUnitInternal::SetSize(uint64_t size)
{
    if (size == m_size)
        return true;
    DropPartialLastBlock(size);
    const uint64_t first = size <= uint64_t(m_base) ? 0 : (size - uint64_t(m_base)) / m_blockSize;
    DropFrom(first);
    m_size = size;
    return m_inner->SetSize(size);
}

IOUnit* IOVerifyUnit::Create(IOUnitContainer* container, int64_t base, uint32_t blockSize, IOUnit* inner)
{
    if (inner == nullptr)
        return nullptr;
    uint64_t innerSize = 0;
    // The read-back buffer holds a block and its alignment slack in 32 bits.
    if (blockSize == 0 || blockSize > 0xFFFFFFFFu - (k_readBackAlignment - 1) || base < 0 ||
        !inner->GetSize(&innerSize)) {
        IOUnit::Release(inner);
        return nullptr;
    }
    return IOUnitContainer::Construct<IOVerifyUnitInternal>(container, inner, base, blockSize, innerSize);
}

IOUnit* IOVerifyUnit::CreateStandalone(int64_t base, uint32_t blockSize, IOUnit* inner)
{
    return Create(nullptr, base, blockSize, inner);
}

uint32_t IOVerifyUnit::ContainerSize()
{
    return sizeof(IOVerifyUnitInternal);
}

} // namespace Tarvolin

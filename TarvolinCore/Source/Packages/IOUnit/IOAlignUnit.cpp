// The align unit: whole, aligned block transfers through a write-back cache.
#include "Packages/IOUnit/IOAlignUnit.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "System/Buffers.h"
#include "System/ErrorState.h"
#include "System/Memory.h"

namespace Tarvolin {

namespace {

// The largest offset any unit can address (offsets are signed 64-bit).
constexpr uint64_t k_maxOffset = uint64_t(std::numeric_limits<int64_t>::max());

// Records the error for reads that start before the phase or past the size. Write refuses bad
// offsets without recording anything.
void RangeError()
{
    ErrorState::SetCode(ErrorState::k_rangeError);
    ErrorState::AddText(ErrorState::k_rangeError, "IOAlignUnit::Read - Range Error",
                        ErrorState::k_categoryCore);
}

} // namespace

// Partial blocks go through the cached slots, while runs of whole blocks pass directly between the
// caller's buffer and the inner unit. The slots are kept with the most recently used first, so
// GetBlock reuses the last one. Each direct transfer must first deal with cached copies in its
// range: a read writes dirty ones back, a write throws them away.
class IOAlignUnitInternal final : public IOAlignUnit {
public:
    // A dirty record holds bytes the inner unit does not have yet. The buffer pointer travels with
    // its record when slots are reordered, so a slot's index says nothing about where its bytes
    // lie.
    struct BlockRecord {
        int64_t offset = -1;  // start of the cached block in the inner unit; -1 empty
        uint8_t dirty = 0;
        uint8_t* buffer = nullptr;
    };

    IOAlignUnitInternal(uint8_t ownsMemory, IOUnit* inner, uint64_t phase, uint64_t innerSize,
                        uint32_t blockSize, uint32_t slotCount, uint8_t wholeRuns, uint8_t exactSize,
                        uint32_t bufferAlignment, uint8_t noWriteBackBeforeDirectWrite)
        : IOAlignUnit(ownsMemory, inner),
          m_phase(phase),
          m_innerExtent(std::min(innerSize, k_maxOffset)),
          m_blockSize(blockSize),
          m_wholeRuns(wholeRuns),
          m_exactSize(exactSize),
          m_bufferAlignment(bufferAlignment == 0 ? 1 : bufferAlignment),
          m_noWriteBackBeforeDirectWrite(noWriteBackBeforeDirectWrite)
    {
        // With phase 0, blocks of 512 and an inner size of 1000, the rest is 488 and the size
        // becomes 1024. m_innerExtent stays at 1000, so the added 24 bytes read as zeros and are
        // not asked of the inner unit.
        m_size = innerSize;
        // Without exact size the size covers whole blocks; a size too large
        // to round (unknown, or past the largest offset) stays as it is.
        if (!exactSize && innerSize > phase && innerSize <= k_maxOffset) {
            const uint64_t rest = (innerSize - phase) % blockSize;
            if (rest != 0)
                m_size = innerSize + (blockSize - rest);
        }
        m_slots.Allocate(slotCount);
    }

    // Only frees memory; writing dirty blocks back is the work of OnRelease.
    ~IOAlignUnitInternal() override { FreeBuffers(); }

    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override;
    bool Flush() override;
    bool GetSize(uint64_t* size) override
    {
        *size = m_size;
        return true;
    }
    bool SetSize(uint64_t size) override;
    bool OnRelease() override;

private:
    // The offset must not be below the phase, or the unsigned subtraction wraps. With phase 100
    // and blocks of 512, offset 700 gives 600 / 512 = 1 and so the block start 612.
    uint64_t BlockStart(uint64_t offset) const
    {
        return (offset - m_phase) / m_blockSize * m_blockSize + m_phase;
    }

    void MakeBuffers();
    void FreeBuffers();
    void MoveToFront(uint32_t i);
    void Invalidate(uint32_t i);
    bool WriteBack(BlockRecord& slot);
    bool WriteBackAll();
    // Writes back every dirty slot whose block starts in [from, to).
    bool WriteBackRange(uint64_t from, uint64_t to);
    uint8_t* GetBlock(uint64_t blockStart, bool markDirty);
    // Reads [position, position + count) from the inner unit, bytes at or
    // past the inner extent as zeros.
    bool ReadInner(uint8_t* buffer, uint64_t position, uint32_t count);

    uint64_t m_phase;
    // The size callers see. It grows as soon as bytes enter the cache, so it can run ahead of
    // m_innerExtent, which moves only when bytes reach the inner unit.
    uint64_t m_size = 0;
    uint64_t m_innerExtent;
    uint32_t m_blockSize;
    uint8_t m_wholeRuns;
    uint8_t m_exactSize;
    uint32_t m_bufferAlignment;
    uint8_t m_noWriteBackBeforeDirectWrite;
    InlineBuffer<BlockRecord, 1> m_slots;
    uint8_t* m_buffers = nullptr;
    void* m_bufferBlock = nullptr;
};

// Called on the first cached access, so a unit that moves only whole blocks never allocates. A
// non-null m_bufferBlock is the sign, here and elsewhere, that the slots have buffers.
void IOAlignUnitInternal::MakeBuffers()
{
    if (m_bufferBlock != nullptr)
        return;
    // The extra alignment - 1 bytes leave space to round the start up. With alignment 16, a start
    // of 1003 becomes 1018 / 16 * 16 = 1008. The unrounded pointer is kept because it is the one
    // that must be freed.
    const size_t bytes = size_t(m_slots.count) * m_blockSize + (m_bufferAlignment - 1);
    m_bufferBlock = Memory::Allocate(bytes, 0, __FILE__, __LINE__, "IOAlignUnit");
    const uintptr_t start = reinterpret_cast<uintptr_t>(m_bufferBlock);
    const uintptr_t aligned = (start + (m_bufferAlignment - 1)) / m_bufferAlignment * m_bufferAlignment;
    m_buffers = reinterpret_cast<uint8_t*>(aligned);
    for (uint32_t i = 0; i < m_slots.count; ++i) {
        m_slots[i].offset = -1;
        m_slots[i].dirty = 0;
        m_slots[i].buffer = m_buffers + size_t(i) * m_blockSize;
    }
}

void IOAlignUnitInternal::FreeBuffers()
{
    if (m_bufferBlock == nullptr)
        return;
    Memory::Free(m_bufferBlock, 0, __FILE__, __LINE__, "IOAlignUnit");
    m_bufferBlock = nullptr;
    m_buffers = nullptr;
    for (uint32_t i = 0; i < m_slots.count; ++i)
        m_slots[i] = BlockRecord();
}

// Slots before i each move one place back and keep their order: A B C with i = 2 becomes C A B.
void IOAlignUnitInternal::MoveToFront(uint32_t i)
{
    std::rotate(m_slots.data, m_slots.data + i, m_slots.data + i + 1);
}

// Drops the block without writing it, dirty bytes included, and puts the slot last so that
// GetBlock reuses it next.
void IOAlignUnitInternal::Invalidate(uint32_t i)
{
    m_slots[i].offset = -1;
    m_slots[i].dirty = 0;
    std::rotate(m_slots.data + i, m_slots.data + i + 1, m_slots.data + m_slots.count);
}

bool IOAlignUnitInternal::WriteBack(BlockRecord& slot)
{
    if (!slot.dirty)
        return true;
    const uint64_t offset = uint64_t(slot.offset);
    if (offset >= m_size) {
        // The whole block lies past the size (it was cut away): nothing of
        // it belongs to the unit any more.
        slot.dirty = 0;
        return true;
    }
    // Only bytes inside the size are written with exact size on: a 512-byte block at 512 with size
    // 700 writes 188. With it off, the remaining 324 bytes are zeroed and the whole block goes
    // out.
    uint64_t n = std::min<uint64_t>(m_blockSize, m_size - offset);
    if (!m_exactSize) {
        std::memset(slot.buffer + n, 0, m_blockSize - n);
        n = m_blockSize;
    }
    // Keeps the end of the write within a signed 64-bit offset.
    n = std::min(n, k_maxOffset - offset);
    // On failure the slot stays dirty, so its bytes remain cached and a later write-back can try
    // again.
    if (!m_inner->Write(slot.buffer, int64_t(offset), uint32_t(n)))
        return false;
    m_innerExtent = std::max(m_innerExtent, offset + n);
    slot.dirty = 0;
    return true;
}

bool IOAlignUnitInternal::WriteBackAll()
{
    if (m_bufferBlock == nullptr)
        return true;
    // Sorting makes the inner unit receive the blocks in rising order, with empty slots first. It
    // also replaces the order of use, so afterwards the slot with the highest offset is the next
    // one GetBlock gives up.
    std::stable_sort(m_slots.data, m_slots.data + m_slots.count,
                     [](const BlockRecord& a, const BlockRecord& b) { return a.offset < b.offset; });
    bool result = true;
    // One failed block does not stop the others from being written; the failure is only reported
    // at the end.
    for (uint32_t i = 0; i < m_slots.count; ++i) {
        if (!WriteBack(m_slots[i]))
            result = false;
    }
    return result;
}

// Makes the inner unit current before a direct read of the range. Unlike WriteBackAll it stops at
// the first failure and leaves the slot order alone.
bool IOAlignUnitInternal::WriteBackRange(uint64_t from, uint64_t to)
{
    if (m_bufferBlock == nullptr)
        return true;
    for (uint32_t i = 0; i < m_slots.count; ++i) {
        BlockRecord& slot = m_slots[i];
        if (slot.offset >= 0 && uint64_t(slot.offset) >= from && uint64_t(slot.offset) < to &&
            !WriteBack(slot))
            return false;
    }
    return true;
}

bool IOAlignUnitInternal::ReadInner(uint8_t* buffer, uint64_t position, uint32_t count)
{
    uint32_t present = 0;
    // With an extent of 1000, reading 1024 bytes at 512 takes 488 from the inner unit and fills
    // 536 with zeros. At or past the extent the inner unit is not called at all.
    if (position < m_innerExtent)
        present = uint32_t(std::min<uint64_t>(count, m_innerExtent - position));
    if (present != 0 && !m_inner->Read(buffer, int64_t(position), present, nullptr))
        return false;
    if (present < count)
        std::memset(buffer + present, 0, count - present);
    return true;
}

// Returns the cached block, loading it if needed, with its slot moved to the front; null when the
// write-back or the load fails. The pointer holds only until the slot is reused, so callers copy
// at once. With markDirty the slot is marked before the caller has changed the bytes.
uint8_t* IOAlignUnitInternal::GetBlock(uint64_t blockStart, bool markDirty)
{
    MakeBuffers();
    for (uint32_t i = 0; i < m_slots.count; ++i) {
        if (m_slots[i].offset >= 0 && uint64_t(m_slots[i].offset) == blockStart) {
            MoveToFront(i);
            if (markDirty)
                m_slots[0].dirty = 1;
            return m_slots[0].buffer;
        }
    }
    const uint32_t victim = m_slots.count - 1;
    BlockRecord& slot = m_slots[victim];
    // A failed write-back leaves the old block cached and dirty, so nothing is lost to make room
    // for the new one.
    if (!WriteBack(slot))
        return nullptr;
    // The load overwrites the buffer, so the slot must stop naming its old block first. If the
    // load fails, the slot stays empty instead of offering mixed bytes as valid.
    slot.offset = -1;
    if (!ReadInner(slot.buffer, blockStart, m_blockSize))
        return nullptr;
    slot.offset = int64_t(blockStart);
    MoveToFront(victim);
    if (markDirty)
        m_slots[0].dirty = 1;
    return m_slots[0].buffer;
}

// A null bytesRead asks for all or nothing: a read that would run past the end fails. Otherwise
// the read is shortened at the end and the count reported.
bool IOAlignUnitInternal::Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead)
{
    if (offset < 0 || uint64_t(offset) < m_phase) {
        RangeError();
        return false;
    }
    const uint64_t start = uint64_t(offset);
    // The sum cannot wrap, as the offset is below 2^63 and the size has 32 bits. This test
    // precedes the one for empty reads, so with a null bytesRead even an empty read past the size
    // fails.
    if (bytesRead == nullptr && start + size > m_size)
        return false;
    if (size == 0) {
        if (bytesRead != nullptr)
            *bytesRead = 0;
        return true;
    }
    if (start >= m_size) {
        // Starting exactly at the end is an ordinary end of data with a count of 0; starting
        // beyond it is a range error.
        if (start == m_size) {
            if (bytesRead != nullptr)
                *bytesRead = 0;
            return true;
        }
        RangeError();
        return false;
    }
    // Nothing lies at or past the largest offset, also when the size is
    // unknown (all ones) or was rounded up past it.
    const uint64_t end = std::min(m_size, k_maxOffset);
    if (bytesRead == nullptr && start + size > end)
        return false;
    const uint32_t n = uint32_t(std::min<uint64_t>(size, end - start));
    // Reached only with a non-null bytesRead, since the check above has already failed a null one
    // that would come up short.
    if (n == 0) {
        *bytesRead = 0;
        return true;
    }
    uint8_t* out = buffer;
    uint64_t cur = start;
    uint32_t rem = n;

    // Head: the part of a block that the read starts inside.
    const uint64_t head = BlockStart(start);
    // With phase 0 and blocks of 512, reading 1500 bytes at 700 takes 324 from the cached block at
    // 512, then 1024 directly from 1024 on, and leaves 152 for the block at 2048.
    if (start != head) {
        const uint32_t within = uint32_t(start - head);
        const uint32_t take = std::min<uint32_t>(n, m_blockSize - within);
        const uint8_t* block = GetBlock(head, false);
        if (block == nullptr)
            return false;
        std::memcpy(out, block + within, take);
        out += take;
        cur = head + m_blockSize;
        rem = n - take;
    }

    if (rem != 0) {
        // The whole blocks and the partial last one then go in a single request, and no slot is
        // given up for the tail.
        if (m_wholeRuns && m_exactSize && cur + rem == m_size) {
            // A read to the end goes to the inner unit directly.
            if (!WriteBackRange(cur, m_size) || !ReadInner(out, cur, rem))
                return false;
            rem = 0;
        } else {
            if (rem >= m_blockSize) {
                const uint32_t whole = rem / m_blockSize * m_blockSize;
                // Without this the direct read would miss newer bytes that are still only in the
                // cache.
                if (!WriteBackRange(cur, cur + whole))
                    return false;
                // Whole runs go as one request, otherwise each block is its own. Either way the
                // loop ends with less than one block remaining.
                const uint32_t chunk = m_wholeRuns ? whole : m_blockSize;
                do {
                    if (!ReadInner(out, cur, chunk))
                        return false;
                    out += chunk;
                    cur += chunk;
                    rem -= chunk;
                } while (chunk <= rem);
            }
            if (rem != 0) {
                if (m_exactSize && cur + rem == m_size) {
                    // cur is a block start here, so the one-byte range picks out just the slot
                    // that holds this last block.
                    if (!WriteBackRange(cur, cur + 1) || !ReadInner(out, cur, rem))
                        return false;
                } else {
                    // A tail that ends inside a block is cached, so a following read that
                    // continues there finds it without another inner request.
                    const uint8_t* block = GetBlock(cur, false);
                    if (block == nullptr)
                        return false;
                    std::memcpy(out, block, rem);
                }
            }
        }
    }
    if (bytesRead != nullptr)
        *bytesRead = n;
    return true;
}

// Success means the bytes were taken, not that all have reached the inner unit: partial blocks
// wait in the cache, and their write error can surface in a later call that writes them back.
bool IOAlignUnitInternal::Write(const uint8_t* buffer, int64_t offset, uint32_t size)
{
    if (offset < 0 || uint64_t(offset) < m_phase)
        return false;
    if (size == 0)
        return true;  // nothing to write: neither the cache nor the size changes
    const uint64_t start = uint64_t(offset);
    if (start + size > k_maxOffset)
        return false;
    const uint8_t* in = buffer;
    uint64_t cur = start;
    uint32_t rem = size;

    const uint64_t head = BlockStart(start);
    if (start != head) {
        const uint32_t within = uint32_t(start - head);
        const uint32_t take = std::min<uint32_t>(size, m_blockSize - within);
        // The block is loaded first so that the bytes around the written part survive when it is
        // written back whole.
        uint8_t* block = GetBlock(head, true);
        if (block == nullptr)
            return false;
        std::memcpy(block + within, in, take);
        // The size must grow before the slot can be written back, since WriteBack cuts at the size
        // and drops a block that starts at or past it.
        m_size = std::max(m_size, start + take);
        in += take;
        cur = head + m_blockSize;
        rem = size - take;
    }

    if (rem >= m_blockSize) {
        const uint32_t whole = rem / m_blockSize * m_blockSize;
        // Cached copies of these blocks are superseded, dirty bytes and all.
        if (m_bufferBlock != nullptr) {
            // Walks downwards because Invalidate shifts later slots one place forward: the one
            // that lands on i has already been checked.
            for (uint32_t i = m_slots.count; i-- > 0;) {
                const int64_t o = m_slots[i].offset;
                if (o >= 0 && uint64_t(o) >= cur && uint64_t(o) < cur + whole)
                    Invalidate(i);
            }
        }
        // Pending blocks, including the head just changed, reach the inner unit before the direct
        // write. With the flag set they stay cached until their slot is reused or a flush or
        // release writes them.
        if (!m_noWriteBackBeforeDirectWrite && !WriteBackAll())
            return false;
        const uint32_t chunk = m_wholeRuns ? whole : m_blockSize;
        do {
            if (!m_inner->Write(in, int64_t(cur), chunk))
                return false;
            in += chunk;
            cur += chunk;
            rem -= chunk;
            // Both marks advance with each chunk, so after a failure they still cover the chunks
            // that were written.
            m_size = std::max(m_size, cur);
            m_innerExtent = std::max(m_innerExtent, cur);
        } while (chunk <= rem);
    }

    if (rem != 0) {
        uint8_t* block = GetBlock(cur, true);
        if (block == nullptr)
            return false;
        std::memcpy(block, in, rem);
        m_size = std::max(m_size, cur + rem);
    }
    return true;
}

bool IOAlignUnitInternal::Flush()
{
    // The inner unit is flushed even when a write-back failed, so the blocks that did get through
    // are still pushed on.
    const bool written = WriteBackAll();
    const bool flushed = m_inner->Flush();
    return written && flushed;
}

bool IOAlignUnitInternal::SetSize(uint64_t size)
{
    if (m_bufferBlock != nullptr && size < m_size) {
        // Blocks wholly past the new size are dropped; the block holding the
        // new end keeps only the bytes before it.
        for (uint32_t i = m_slots.count; i-- > 0;) {
            const int64_t o = m_slots[i].offset;
            if (o < 0)
                continue;
            // Cutting to 700 drops a cached block at 1024 and zeroes the last 324 bytes of the one
            // at 512. Otherwise the old bytes would show again if the unit later grew.
            if (uint64_t(o) >= size)
                Invalidate(i);
            else if (uint64_t(o) + m_blockSize > size)
                std::memset(m_slots[i].buffer + (size - uint64_t(o)), 0,
                            size_t(uint64_t(o) + m_blockSize - size));
        }
    }
    // Growing leaves m_innerExtent where it was, so the added range reads as zeros without a call
    // to the inner unit.
    m_size = size;
    // The inner unit is cut (or extended with zeros) to the new size, so the
    // bytes it holds end there at most.
    m_innerExtent = std::min(m_innerExtent, size);
    return m_inner->SetSize(size);
}

// The buffers are freed even when a write-back fails, so the returned result is the last word on
// those bytes.
bool IOAlignUnitInternal::OnRelease()
{
    const bool result = WriteBackAll();
    FreeBuffers();
    return result;
}

IOUnit* IOAlignUnit::Create(IOUnitContainer* container, int64_t baseOffset, uint32_t blockSize,
                            uint32_t slotCount, uint8_t wholeRuns, uint8_t exactSize,
                            uint32_t bufferAlignment, uint8_t noWriteBackBeforeDirectWrite,
                            IOUnit* inner)
{
    if (inner == nullptr)
        return nullptr;
    uint64_t innerSize = 0;
    // Past the null check the inner unit belongs to this call, so a failure has to release it.
    if (!inner->GetSize(&innerSize)) {
        IOUnit::Release(inner);
        return nullptr;
    }
    // Zero is raised to one for both values: the block size is a divisor, and GetBlock takes the
    // last slot as count - 1.
    if (blockSize == 0)
        blockSize = 1;
    if (slotCount == 0)
        slotCount = 1;
    // The block origin lies in [0, block size) whatever the sign of the base.
    int64_t phase = baseOffset % int64_t(blockSize);
    // The remainder takes the sign of the base: -100 with blocks of 512 gives -100, and adding 512
    // makes the phase 412.
    if (phase < 0)
        phase += blockSize;
    return IOUnitContainer::Construct<IOAlignUnitInternal>(
        container, inner, uint64_t(phase), innerSize, blockSize, slotCount, wholeRuns, exactSize,
        bufferAlignment, noWriteBackBeforeDirectWrite);
}

// Uses no container and sets the last flag, so direct writes do not first write back the other
// cached blocks.
IOUnit* IOAlignUnit::CreateStandalone(int64_t baseOffset, uint32_t blockSize, uint32_t slotCount,
                                      uint8_t wholeRuns, uint8_t exactSize, uint32_t bufferAlignment,
                                      IOUnit* inner)
{
    return Create(nullptr, baseOffset, blockSize, slotCount, wholeRuns, exactSize, bufferAlignment, 1,
                  inner);
}

// Covers the object itself; the block buffers are allocated apart from it by MakeBuffers.
uint32_t IOAlignUnit::ContainerSize()
{
    return sizeof(IOAlignUnitInternal);
}

} // namespace Tarvolin

// IO units: reference-counted, chainable readers and writers at 64-bit
// offsets, identified by a four-character code.
//
// Almost every unit works through the unit beneath it (its inner unit), so
// units stack into a chain whose innermost member is a file unit. A chain is
// held through a pointer to its outermost unit and released once with
// IOUnit::Release: every OnRelease of the units whose use count reaches 0
// runs first (outermost first, while the whole chain still exists), then
// those units are destroyed, outermost first.
//
// Units of one chain may share one memory block (IOUnitContainer). Every
// unit is placed in memory from IOUnitContainer::Allocate and is destroyed
// only through IOUnit::Release, never with delete.
//
// Results are booleans; a unit that wants to say why records it in the
// calling thread's error state (System/ErrorState.h). Nothing here throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "System/File/File.h"

namespace Tarvolin {

// Four-character code of a unit class: the first character in the most
// significant byte, as in IOUnitCode("alig").
constexpr uint32_t IOUnitCode(const char (&text)[5])
{
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

class IOUnit {
public:
    // The use count starts at 1, held by the creator. The inner unit's
    // reference passes to this unit.
    IOUnit(uint8_t ownsMemory, IOUnit* inner) noexcept
        : m_inner(inner), m_ownsMemory(ownsMemory), m_useCount(1)
    {
    }
    IOUnit(const IOUnit&) = delete;
    IOUnit& operator=(const IOUnit&) = delete;

    // The unit's four-character code.
    virtual uint32_t GetIdentifier() = 0;

    // Reads size bytes at offset. With bytesRead given a unit may deliver
    // fewer bytes where the data ends, stores the count and succeeds; with
    // bytesRead null the caller needs exactly size bytes and a unit that
    // cannot deliver them fails. A negative offset is an error.
    // The base forwards every operation to the inner unit.
    virtual bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead);
    virtual bool Write(const uint8_t* buffer, int64_t offset, uint32_t size);
    virtual bool Flush();
    virtual bool GetSize(uint64_t* size);
    virtual bool SetSize(uint64_t size);
    // The file-stack handle at the bottom of the chain.
    virtual File::FileHandle GetFileHandle();
    // Frees only what the class itself holds; never touches the inner unit.
    virtual ~IOUnit();
    // Runs during the chain's release while every unit still exists (an
    // outer unit can still write through the units beneath it).
    virtual bool OnRelease();

    // Ends one use of a chain from its outer end. Walks inward lowering use
    // counts until a unit stays in use; runs OnRelease on every unit whose
    // count reached 0 (all of them, also after a failure), then destroys
    // those units outermost first. True when every OnRelease that ran
    // returned true. unit must not be null.
    static bool Release(IOUnit* unit);
    // Adds one use (atomically): for a unit that must outlive the chain it
    // is handed into.
    static void AddRef(IOUnit* unit);

    IOUnit* GetInner() const noexcept { return m_inner; }
    int32_t GetUseCount() const noexcept { return m_useCount.load(std::memory_order_acquire); }
    uint8_t OwnsMemory() const noexcept { return m_ownsMemory; }

protected:
    IOUnit* m_inner;
    uint8_t m_ownsMemory;
    std::atomic<int32_t> m_useCount;
};

// Base of every concrete unit class: answers GetIdentifier with its code.
template <uint32_t Identifier>
class IOUnitWithIdentifier : public IOUnit {
public:
    static constexpr uint32_t k_identifier = Identifier;
    uint32_t GetIdentifier() override { return Identifier; }

protected:
    using IOUnit::IOUnit;
};

// One memory block shared by the units of one chain. Create it with the
// sizes of every unit that will be taken from it (the ContainerSize of each
// unit class), then hand its address to the unit Create functions, innermost
// unit first: the first piece owns the block, and since a chain is destroyed
// outermost first the block goes back after every other unit in it.
//
// Pieces are aligned for any object (16 bytes on x86-64). A piece that does
// not fit what remains of the block gets a block of its own (and owns it), so
// a miscounted container never overruns its block.
struct IOUnitContainer {
    uint8_t* next = nullptr;   // next free byte of the block
    uint8_t* start = nullptr;  // the block
    uint8_t* end = nullptr;    // end of the block
    uint8_t owns = 0;         // 1 until the first piece has been taken

    static constexpr uint32_t k_pieceAlignment = alignof(std::max_align_t);

    static constexpr size_t RoundUp(size_t size)
    {
        return (size + k_pieceAlignment - 1) & ~size_t(k_pieceAlignment - 1);
    }

    // One zero-filled block for the listed sizes, each rounded up to the
    // piece alignment; the list ends with 0 (or with its last element).
    template <class... Sizes>
    static IOUnitContainer Create(Sizes... sizes)
    {
        const uint32_t list[] = {static_cast<uint32_t>(sizes)..., 0u};
        return CreateFromList(list);
    }
    // The same from a 0-terminated array.
    static IOUnitContainer CreateFromList(const uint32_t* sizes);

    // The next piece of the container's block (zero-filled), with
    // *ownsMemory 1 for the first piece only; without a container a
    // zero-filled block of its own with *ownsMemory 1.
    static void* Allocate(IOUnitContainer* container, uint32_t size, uint8_t* ownsMemory);

    // Hands back a piece whose unit could not be built. A piece that owns
    // its memory is freed; when that was the container's block, the
    // container hands out blocks of their own from then on, so a builder
    // that carries on never touches freed memory. The last piece taken from
    // the container otherwise goes back to it.
    static void GiveBack(IOUnitContainer* container, void* piece, uint32_t size, uint8_t ownsMemory);

    // Frees the block of a container from which no piece was taken.
    static void Discard(IOUnitContainer* container);

    // Allocate, then construct T (ownsMemory, args...) in the piece.
    template <class T, class... Args>
    static T* Construct(IOUnitContainer* container, Args&&... args)
    {
        uint8_t ownsMemory = 0;
        void* piece = Allocate(container, sizeof(T), &ownsMemory);
        return new (piece) T(ownsMemory, std::forward<Args>(args)...);
    }
};

// Units with a sequential 32-bit write position (the archive file unit)
// derive from this as well, so that KFileWriteFile can find the position.
class IOWritePosition {
public:
    uint32_t m_writePosition = 0;

protected:
    ~IOWritePosition() = default;
};

// Write (data, position, size) at the unit's 32-bit write position (the
// upper half of the offset is 0); on success the position moves on by size,
// on failure it stays. False for a unit without a write position.
bool KFileWriteFile(IOUnit* archiveFileUnit, const uint8_t* data, uint32_t size);

} // namespace Tarvolin

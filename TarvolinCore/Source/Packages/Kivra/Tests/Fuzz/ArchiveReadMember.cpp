// Fuzz target: reading a member's stored bytes through the sector read unit
// and the align unit above it, as a member chain does.
//
// Input: byte 0 selects the layout and flags, bytes 1-3 the file size (low
// 24 bits), byte 4 the sector shift (0 or 1), bytes 5-8 the file key; the
// rest is the member's stored data.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Packages/IOUnit/IOAlignUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileSectorReadUnit.h"
#include "System/ErrorState.h"

namespace {

using Tarvolin::IOUnit;

// The stored bytes, read-only.
class MemoryUnit : public Tarvolin::IOUnitWithIdentifier<Tarvolin::IOUnitCode("fmem")> {
public:
    MemoryUnit(uint8_t ownsMemory, const uint8_t* data, size_t size)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_data(data), m_size(size)
    {
    }
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        if (offset < 0)
            return false;
        const uint64_t start = uint64_t(offset);
        uint64_t available = start >= m_size ? 0 : m_size - start;
        if (available < size) {
            if (bytesRead == nullptr)
                return false;
            size = uint32_t(available);
        }
        if (size != 0)
            std::memcpy(buffer, m_data + start, size);
        if (bytesRead != nullptr)
            *bytesRead = size;
        return true;
    }
    bool Write(const uint8_t*, int64_t, uint32_t) override { return false; }
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override
    {
        *size = m_size;
        return true;
    }
    bool SetSize(uint64_t) override { return false; }

private:
    const uint8_t* m_data;
    size_t m_size;
};

const uint32_t k_flagChoices[8] = {
    Tarvolin::Kivra::k_blockCompressed,
    Tarvolin::Kivra::k_blockImploded,
    Tarvolin::Kivra::k_blockCompressed | Tarvolin::Kivra::k_blockEnciphered,
    Tarvolin::Kivra::k_blockCompressed | Tarvolin::Kivra::k_blockSectorChecksums,
    Tarvolin::Kivra::k_blockImploded | Tarvolin::Kivra::k_blockEnciphered | Tarvolin::Kivra::k_blockKeyAdjusted,
    Tarvolin::Kivra::k_blockEnciphered,
    0x400, // a compression flag neither method knows
    Tarvolin::Kivra::k_blockCompressed | Tarvolin::Kivra::k_blockEnciphered | Tarvolin::Kivra::k_blockSectorChecksums,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    Tarvolin::ErrorState::EnableTexts(false);
    const bool single = (data[0] & 0x80) != 0;
    const uint32_t flags = k_flagChoices[data[0] & 7] | (single ? Tarvolin::Kivra::k_blockSingleUnit : 0);
    const uint32_t fileSize = (uint32_t(data[1]) | (uint32_t(data[2]) << 8) | (uint32_t(data[3]) << 16)) & 0x3FFFF;
    const uint32_t sectorSize = 512u << (data[4] & 1);
    uint32_t key;
    std::memcpy(&key, data + 5, 4);
    const uint8_t* stored = data + 9;
    const size_t storedSize = size - 9;

    uint8_t owns = 0;
    void* piece = Tarvolin::IOUnitContainer::Allocate(nullptr, sizeof(MemoryUnit), &owns);
    IOUnit* unit = new (piece) MemoryUnit(owns, stored, storedSize);
    if (single)
        unit = Tarvolin::IOKivraSectorReadUnit::CreateSingleUnit(nullptr, fileSize, uint32_t(storedSize), flags,
                                                                 key, unit);
    else
        unit = Tarvolin::IOKivraSectorReadUnit::Create(nullptr, fileSize, uint32_t(storedSize), sectorSize, flags,
                                                       key, unit);
    unit = Tarvolin::IOAlignUnit::Create(nullptr, 0, single ? fileSize : sectorSize, 1, single ? 0 : 1,
                                         single ? 0 : 1, 1, 1, unit);
    if (unit == nullptr)
        return 0;
    std::vector<uint8_t> buffer(fileSize + 16);
    uint32_t got = 0;
    unit->Read(buffer.data(), 0, fileSize + 1, &got);
    // A read in the middle, of an odd size, and one past the end.
    unit->Read(buffer.data(), fileSize / 3, fileSize / 2 + 1, &got);
    unit->Read(buffer.data(), int64_t(fileSize) + 10, 5, &got);
    IOUnit::Release(unit);
    Tarvolin::ErrorState::EnableTexts(true);
    return 0;
}

// Loading the member "(attributes)" into an archive's block entries.
#include "Packages/Kivra/KFileAttributes.h"

#include <cstring>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileFormat.h"
#include "System/Buffers.h"

namespace Tarvolin::Kivra {

namespace {

uint32_t Read32(const uint8_t* p)
{
    // Builds the value byte by byte, so neither host byte order nor alignment matters: bytes 01 02
    // 00 00 give 0x201. The caller must have four readable bytes at p.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

void SetBlockEntryCRC(KArchive* record, uint32_t blockIndex, uint32_t crc)
{
    SetBlockEntryAttributes(record, blockIndex, nullptr, &crc, nullptr);
}

void SetBlockEntryFileTime(KArchive* record, uint32_t blockIndex, uint32_t low, uint32_t high)
{
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    const int64_t time = int64_t((uint64_t(high) << 32) | low);
    SetBlockEntryAttributes(record, blockIndex, &time, nullptr, nullptr);
}

void SetBlockEntryFlag(KArchive* record, uint32_t blockIndex, uint8_t flag)
{
    if (record->packedBlockInfo != nullptr || blockIndex >= record->blockEntries.size())
        return; // compact mode keeps no flag byte
    record->blockEntries[blockIndex].flagByte = flag;
}

bool LoadArchiveAttributes(KArchive* record)
{
    IOUnit* file = nullptr;
    if (OpenOwnMember(record, k_attributesName, &file) != 0)
        return false;
    const uint32_t n = GetBlockCount(record);
    uint64_t size = 0;
    if (!file->GetSize(&size))
        size = 0xFFFFFFFFu;
    // Nor a size that the member's stored bytes cannot deliver: nothing of
    // that size is allocated for a read that would fail.
    if (size < 8 || size > uint64_t(n) * k_attributesBytesPerBlockLimit + 8 || !FileSizeIsDeliverable(file)) {
        IOUnit::Release(file);
        return false;
    }
    ScopedArray<uint8_t> bytes;
    bytes.Allocate(uint32_t(size));
    const bool read = file->Read(bytes.data, 0, uint32_t(size), nullptr);
    // Released before the result is looked at, so a failed read drops the unit too.
    IOUnit::Release(file);
    if (!read)
        return false;
    const uint32_t flags = Read32(bytes.data + 4);
    // With 10 blocks and all three flags this is 40 + 80 + 160 = 280 bytes. The 64-bit factors
    // keep a large block count from wrapping.
    const uint64_t expected = ((flags & k_attributesCRC32) != 0 ? 4ull * n : 0) +
                              ((flags & k_attributesFileTime) != 0 ? 8ull * n : 0) +
                              ((flags & k_attributesMD5) != 0 ? 16ull * n : 0);
    const uint64_t length = size - 8;
    const bool unknownBits = (flags & ~(k_attributesCRC32 | k_attributesFileTime | k_attributesMD5)) != 0;
    // Extra bytes are accepted only with an unknown flag bit set. For 10 blocks, flags 1 needs
    // exactly 40 bytes after the header, while flags 9 allows more, and the rest is ignored.
    if (expected > length || (expected != length && !unknownBits))
        return false;
    // All checks are done by now, so a refusal leaves the entries untouched. The pointer runs on
    // through the three loops, whose order must therefore match the file layout.
    const uint8_t* p = bytes.data + 8;
    if ((flags & k_attributesCRC32) != 0) {
        for (uint32_t i = 0; i < n; ++i, p += 4)
            SetBlockEntryCRC(record, i, Read32(p));
    }
    if ((flags & k_attributesFileTime) != 0) {
        for (uint32_t i = 0; i < n; ++i, p += 8)
            SetBlockEntryFileTime(record, i, Read32(p), Read32(p + 4));
    }
    if ((flags & k_attributesMD5) != 0) {
        for (uint32_t i = 0; i < n; ++i, p += 16)
            SetBlockEntryDigest(record, i, p);
    }
    // Runs whichever arrays were present.
    for (uint32_t i = 0; i < n; ++i)
        SetBlockEntryFlag(record, i, 0);
    return true;
}

} // namespace Tarvolin::Kivra

// The member "(attributes)": per-block CRC-32 values, file times and MD5
// digests, loaded into the block entries when an archive's tables load.
//
// Layout (little-endian; n = the archive's block count):
//   0  u32 version (100 in files this system writes; not checked)
//   4  u32 flags: 1 CRC-32 array, 2 file-time array, 4 MD5 array
//   8  u32[n] CRC-32 (flag 1), then u64[n] file times (flag 2), then
//      16-byte MD5 digests [n] (flag 4), without gaps.
#pragma once

#include <cstdint>

#include "Packages/Kivra/KFileArchive.h"

namespace Tarvolin::Kivra {

constexpr uint32_t k_attributesVersion = 100;
constexpr uint32_t k_attributesCRC32 = 1;
constexpr uint32_t k_attributesFileTime = 2;
constexpr uint32_t k_attributesMD5 = 4;
// An attributes file may hold at most this many bytes per block beyond its
// 8-byte header; a larger one is refused before it is read.
constexpr uint32_t k_attributesBytesPerBlockLimit = 512;

// Reads "(attributes)" of the archive into its block entries. False (and
// nothing stored) when it is missing, unreadable, too short or too long,
// or when the arrays its flags announce do not fit its length.
bool LoadArchiveAttributes(KArchive* record);

// The setters: plain entries always; in compact mode only what the open
// flags keep (0x80 CRC-32, 0x100 file times, 0x40 MD5; no flag byte).
void SetBlockEntryCRC(KArchive* record, uint32_t blockIndex, uint32_t crc);
void SetBlockEntryFileTime(KArchive* record, uint32_t blockIndex, uint32_t low, uint32_t high);
void SetBlockEntryFlag(KArchive* record, uint32_t blockIndex, uint8_t flag);
// SetBlockEntryDigest is in KFileArchive.h.

} // namespace Tarvolin::Kivra

// The patch applier: turns a source file into a target file with a patch
// from a patch archive, or takes the target whole out of the patch.
//
// Patch data, little-endian:
//   0  u16  header size, must be 24
//   2  u8   version, must be 4
//   3  u8   flags: the payload kind
//             1  copy: the target's bytes from offset 24
//             2  difference: BSDIFF40 with uncompressed blocks (below)
//             4  packed difference: the same, run-length packed (below)
//            16  Ogg Vorbis sound data, decoded to a WAV image
//   4  u32  CRC-32 (zlib, seed 0) of the whole source
//   8  u32  source size
//  12  u32  target size
//  16  8 bytes not read
//  24  payload
//
// The difference payload is BSDIFF40 with these changes: its three length
// fields (control block, diff block, new size) are 8 bytes of which only the
// low 4 are read, every integer (those lengths and the three members of a
// control triple) is 32-bit sign-magnitude (bit 31 the sign), a control
// triple is 12 bytes {x: bytes from the diff block added to the source,
// y: bytes from the extra block, z: move in the source}, and the blocks are
// stored uncompressed:
//   24 "BSDIFF40", 32 control length, 40 diff length, 48 new size,
//   56 control block, then the diff block, then the extra block up to the
//   end of the patch.
// The packed payload holds at 24 the u32 raw length of the unpacked patch
// (its 24-byte header included) and from 28 on a run-length code of the
// unpacked bytes from offset 24: a code byte c with bit 7 set is followed by
// (c & 0x7F) + 1 literal bytes, one with bit 7 clear stands for
// (c & 0x7F) + 1 zero bytes.
//
// Every size in a patch is checked against the patch's own length before
// anything is allocated for it, and every read and write stays inside its
// block, the patch and the target: a short or lying patch is refused, never
// read past its end, never a huge allocation and never a target with bytes
// the patch did not set.
#pragma once

#include <cstdint>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/Engine/StackBuffer.h"

namespace CMUpdate {

constexpr uint32_t k_patchHeaderSize = 24;
constexpr uint8_t k_patchVersion = 4;
constexpr uint8_t k_patchFlagCopy = 1;
constexpr uint8_t k_patchFlagBSDiff = 2;
constexpr uint8_t k_patchFlagPackedBSDiff = 4;
constexpr uint8_t k_patchFlagOgg = 16;

// Applies one patch into out (which must hold neither the patch nor the
// source). name is the patch's path as the script gives it, shown in the
// messages. sourceCRC is the CRC-32 the archive records for the source, or
// 0 when it is not known (the applier then computes it). The source is only
// looked at for the difference payloads: its length must equal the header's
// source size and its CRC the header's source CRC.
//
// SUCCESS, or ERROR "{ErrorApplyingPatch%s} " (with name) followed by the
// localised detail:
//   "(Invalid header: size %d, version %d.)"  (also for a patch shorter
//       than its header)
//   "(Truncated copy payload: target size %d, payload size %d.)"
//   "(Invalid source file size: expected %d, actual %d.)"
//   "(CRC mismatch: expected 0x%08x, actual 0x%08x.)"
//   "(Unknown flags: %d.)"
//   "(PTCApply_BSDiff flunked.)"  (any malformed difference payload, a
//       header-only difference patch with a target size above 0 among them)
// each followed by " {ContactTechSupport} (CMUpdate::PTCApply)", or the Ogg
// decoder's error for flags 16. After an ERROR the content of out is
// undefined and must not be written anywhere.
Result PTCApply(const char* name, const uint8_t* patch, uint32_t patchLength, StackBuffer<4194304>* out,
                const uint8_t* source, uint32_t sourceLength, uint32_t sourceCRC);

// The most target bytes a flags-2 or flags-4 patch can describe: the sizes
// of its diff and extra blocks together, read from its own header (for the
// packed form from the first unpacked bytes, without unpacking the rest).
// False when the payload's sizes cannot be those of a valid patch.
bool PTCDescribedTargetSize(const uint8_t* patch, uint32_t patchLength, uint32_t* targetSize);

} // namespace CMUpdate

// Applies a flags-2 or flags-4 patch: newData has newSize bytes, all of which
// a valid patch sets. False for a malformed patch (shorter than 32 bytes,
// packed data that does not unpack, or what PTCApplyBSDiff40 refuses).
bool PTCApply_BSDiff(const uint8_t* patch, uint32_t patchLength, uint8_t* newData, uint32_t newSize,
                     const uint8_t* oldData, uint32_t oldSize);

// Unpacks a flags-4 patch: a new block (Tarvolin::Memory::Allocate, freed by
// the caller with Tarvolin::Memory::Free) of the raw length, holding the
// patch's header with flags 2 and the expanded code; *length becomes the
// raw length. Null (and *length unchanged) when the patch is shorter than
// 28 bytes, the raw length is below 24 or above what the code can expand to
// (128 bytes per code byte), a literal run reaches past the end of the
// patch, or the code does not fill the raw length exactly. A run longer than
// the room left is cut to that room.
uint8_t* PTCUnpackRLE(const uint8_t* patch, uint32_t* length);

// Applies an unpacked (flags 2) patch; false at the first rule it breaks:
// shorter than 56 bytes, flags not 2, no "BSDIFF40", a negative length, a
// new size other than newSize, blocks that do not fit the patch, a control
// triple read past its block, a negative x or y, a copy past its block or
// past the new size, or a block not used up to its last byte at the end.
// Source positions outside the source add nothing to the diff bytes.
bool PTCApplyBSDiff40(const uint8_t* patch, uint32_t patchLength, uint8_t* newData, uint32_t newSize,
                      const uint8_t* oldData, uint32_t oldSize);

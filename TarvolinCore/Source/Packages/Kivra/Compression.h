#pragma once
// The compression dispatch: the one place where the archive library
// compresses and expands blocks (file sectors, single-unit files, sector
// checksum blocks, compressed hash and block tables).
//
// A compressed block is a method byte followed by the codec's output:
//   0x02 zlib              0x20 sparse
//   0x08 DCL implode       0x22 sparse, then zlib (expanded zlib, then sparse)
//   0x10 bzip2             0x30 sparse, then bzip2 (expanded bzip2, then sparse)
//   0x12 LZMA
// Every other value is unknown to both directions. A block whose length
// equals its content length is stored as it is (a compressed block is always
// at least one byte shorter than its content).

#include <cstdint>

// Method byte values.
constexpr uint8_t k_compressionZlib = 0x02;
constexpr uint8_t k_compressionImplode = 0x08;
constexpr uint8_t k_compressionBzip2 = 0x10;
constexpr uint8_t k_compressionLzma = 0x12;
constexpr uint8_t k_compressionSparse = 0x20;
constexpr uint8_t k_compressionSparseZlib = 0x22;
constexpr uint8_t k_compressionSparseBzip2 = 0x30;

// One alternative of a compression list: a method byte and a parameter
// handed to every compression stage of the method (only zlib uses it:
// 1 level 9, 2 level 1, anything else the default level).
struct CompressionStep {
    uint8_t method;
    uint8_t parameter;
};
static_assert(sizeof(CompressionStep) == 2);

// Stage functions of the codecs.
using CompressionStageFunction = void (*)(uint8_t* destination, uint32_t* length,
                                          const uint8_t* source, uint32_t sourceLength,
                                          uint32_t* extra, uint8_t parameter);
using ExpansionStageFunction = bool (*)(uint8_t* destination, uint32_t* length,
                                        const uint8_t* source, uint32_t sourceLength);

// The single-stage methods with their stage functions, in the order
// sparse, zlib, DCL implode, bzip2, LZMA.
struct CompressionMethodEntry {
    uint8_t method;
    CompressionStageFunction compress;
    ExpansionStageFunction expand;
};
extern const CompressionMethodEntry CompressionMethodTable[5];

// Category of the dispatch's text records in the per-thread error state (the
// archive library's).
constexpr uint32_t k_compressionErrorCategory = 4;

namespace System_KComp {

// Size up to which the dispatch's scratch space lives in the call's frame.
constexpr uint32_t k_inlineScratchSize = 16384;

// Expands a block. *length holds the destination's capacity on entry and the
// result's length on success. Source and destination may be the same buffer
// or overlap. False when the capacity is below the source length, the source
// is empty, the method byte is unknown (recorded as "System_KComp::Decompress
// - Unrecognized Compression Type" with the byte as code, category 4), or a
// stage fails. A capacity equal to the source length means a stored block:
// it is copied as it is. The produced length is not compared with anything:
// callers that expect an exact length check it. Never writes past the
// capacity.
bool Decompress(uint8_t* destination, uint32_t* length, const uint8_t* source,
                uint32_t sourceLength);

// Compresses a block with each step of the list as an alternative over the
// unchanged source and keeps the smallest result (a later candidate of equal
// length wins); the source itself is the first "best" (stored, no method
// byte). *length holds the destination's capacity on entry and the result's
// length on success. *needsChecksum is 0 when the result is zlib, bzip2 or
// LZMA data (they carry their own check), otherwise 1. A step count of 0
// stores the source. Source and destination may be the same buffer or
// overlap. False when a step's method byte is unknown (recorded as
// "System_KComp::Compress - Unrecognized Compression Type", code = the byte,
// category 4; no length stored) or when the result would not fit the
// capacity (nothing written then).
bool Compress(uint8_t* destination, uint32_t* length, uint8_t* needsChecksum,
              const uint8_t* source, uint32_t sourceLength, uint32_t stepCount,
              const CompressionStep* steps);

// Whether a block can expand to a given length, told without expanding it
// where the codec's own limits allow: for the callers that are about to
// make a buffer of a length an archive's tables claim (a table, a single
// unit, a sector), so that a claim the stored bytes cannot back is refused
// before anything of its size is allocated.
enum class ExpansionVerdict {
    possible,        // Decompress may give exactly that length
    impossible,      // it cannot: the block is too short for it, or damaged
    needsWholeBlock, // the bytes at hand are too few to tell
};
// head holds the first headLength bytes of a block of sourceLength bytes.
// Zlib, LZMA and DCL blocks are judged by their codec's largest expansion
// ratio, sparse blocks by the content length they begin with; a bzip2
// block (and the two-stage methods) claiming more than
// k_expansionCheckThreshold is expanded once without keeping the result,
// which needs the whole block.
ExpansionVerdict JudgeExpansion(const uint8_t* head, uint32_t headLength, uint32_t sourceLength,
                                uint64_t length);
// JudgeExpansion with the whole block: true only when possible.
bool MayExpandTo(const uint8_t* source, uint32_t sourceLength, uint64_t length);
// The same for DCL-imploded data without a method byte (the sectors of
// members with the DCL-only flag).
bool MayExplodeTo(uint32_t sourceLength, uint64_t length);
// Lengths up to this are taken on the ratio bounds alone (a buffer of this
// size is made without a closer look).
constexpr uint64_t k_expansionCheckThreshold = 16u << 20;

// Finds the single-stage entry of a method, or null.
const CompressionMethodEntry* FindSingleStageMethod(uint8_t method);

} // namespace System_KComp

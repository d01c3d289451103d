#include "Packages/Kivra/Compression.h"

#include "Packages/Kivra/Codecs.h"
#include "Packages/Kivra/DCLExplode.h"
#include "Packages/Kivra/SparseCodec.h"

#include "System/Buffers.h"
#include "System/ErrorState.h"
#include "System/Memory.h"

#include <cstring>

const CompressionMethodEntry CompressionMethodTable[5] = {
    {k_compressionSparse, System_KComp::CompressSparse, System_KComp::DecompressSparse},
    {k_compressionZlib, System_KComp::CompressZlib, System_KComp::DecompressZlib},
    {k_compressionImplode, System_KComp::CompressImplode, System_KComp::DecompressImplode},
    {k_compressionBzip2, System_KComp::CompressBzip2, System_KComp::DecompressBzip2},
    {k_compressionLzma, System_KComp::CompressLzma, System_KComp::DecompressLzma},
};

namespace {

// A method's stages in compression order (expansion runs them backwards).
struct MethodStages {
    uint32_t count = 0;
    const CompressionMethodEntry* stage[2] = {nullptr, nullptr};
};

bool FindStages(uint8_t method, MethodStages& stages)
{
    if (const CompressionMethodEntry* single = System_KComp::FindSingleStageMethod(method)) {
        stages.count = 1;
        stages.stage[0] = single;
        return true;
    }
    uint8_t second;
    switch (method) {
    case k_compressionSparseZlib:
        second = k_compressionZlib;
        break;
    case k_compressionSparseBzip2:
        second = k_compressionBzip2;
        break;
    default:
        return false;
    }
    stages.count = 2;
    stages.stage[0] = System_KComp::FindSingleStageMethod(k_compressionSparse);
    stages.stage[1] = System_KComp::FindSingleStageMethod(second);
    return true;
}

bool Overlaps(const void* a, size_t aLength, const void* b, size_t bLength)
{
    auto x = reinterpret_cast<uintptr_t>(a);
    auto y = reinterpret_cast<uintptr_t>(b);
    return aLength != 0 && bLength != 0 && x < y + bLength && y < x + aLength;
}

void RecordUnknownMethod(const char* text, uint8_t method)
{
    Tarvolin::ErrorState::AddText(method, text, k_compressionErrorCategory);
}

using ScratchSpace = InlineBuffer<uint8_t, System_KComp::k_inlineScratchSize>;

// Scratch space of Compress beyond what a 32-bit count can describe (several
// candidates of a source of more than 1 GiB), from the core allocator.
struct LargeScratch {
    uint8_t* data = nullptr;
    uint8_t* Allocate(uint64_t bytes)
    {
        data = static_cast<uint8_t*>(Tarvolin::Memory::Allocate(static_cast<size_t>(bytes), 0, __FILE__,
                                                                __LINE__, "System_KComp::Compress"));
        return data;
    }
    ~LargeScratch() { Tarvolin::Memory::Free(data, 0, __FILE__, __LINE__, "System_KComp::Compress"); }
};

} // namespace

namespace {

// The most each codec's data can give per byte. Deflate codes a 258-byte
// copy in no fewer than two bits. An LZMA symbol gives at most 273 bytes for
// at least 14 decisions of probability 2017/2048 or less (0.022 bits each),
// under 7100 bytes per byte. A sparse control byte gives at most 130 zero
// bytes. A DCL copy of 518 bytes takes at least 22 bits.
constexpr uint64_t k_deflateRatio = 1032;
constexpr uint64_t k_lzmaRatio = 7200;
constexpr uint64_t k_lzmaSlack = 4096; // the range coder's first bytes, rounding
constexpr uint64_t k_sparseRatio = 130;
constexpr uint64_t k_dclRatio = 200;
constexpr uint64_t k_dclSlack = 1024;
// The LZMA block header of the glue, and the sparse block's length prefix.
constexpr uint32_t k_lzmaBlockHeader = 14;
constexpr uint32_t k_sparseLengthBytes = 4;

uint32_t BigEndian32(const uint8_t* bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

System_KComp::ExpansionVerdict Verdict(bool possible)
{
    return possible ? System_KComp::ExpansionVerdict::possible : System_KComp::ExpansionVerdict::impossible;
}

} // namespace

namespace System_KComp {

ExpansionVerdict JudgeExpansion(const uint8_t* head, uint32_t headLength, uint32_t sourceLength, uint64_t length)
{
    if (sourceLength == 0 || length < sourceLength || length > UINT32_MAX)
        return ExpansionVerdict::impossible;
    if (length == sourceLength)
        return ExpansionVerdict::possible; // stored as it is
    if (headLength == 0 || head == nullptr)
        return ExpansionVerdict::needsWholeBlock;
    const bool whole = headLength >= sourceLength;
    const uint64_t payload = sourceLength - 1;
    const uint8_t* data = head + 1;
    switch (head[0]) {
    case k_compressionZlib:
        return Verdict(length <= k_deflateRatio * payload);
    case k_compressionLzma:
        return Verdict(payload > k_lzmaBlockHeader &&
                       length <= k_lzmaRatio * (payload - k_lzmaBlockHeader) + k_lzmaSlack);
    case k_compressionImplode:
        return Verdict(length <= k_dclRatio * payload + k_dclSlack);
    case k_compressionSparse:
        if (payload <= k_sparseLengthBytes)
            return ExpansionVerdict::impossible;
        if (headLength < 1 + k_sparseLengthBytes)
            return ExpansionVerdict::needsWholeBlock;
        return Verdict(BigEndian32(data) == length && length <= k_sparseRatio * (payload - k_sparseLengthBytes));
    case k_compressionBzip2:
    case k_compressionSparseZlib:
    case k_compressionSparseBzip2:
        break;
    default:
        return ExpansionVerdict::impossible;
    }
    // Codecs whose ratio bound is too wide to be of use: small claims are
    // taken as they are, larger ones are looked at.
    if (length <= k_expansionCheckThreshold)
        return ExpansionVerdict::possible;
    if (!whole)
        return ExpansionVerdict::needsWholeBlock;
    const uint32_t codecLength = sourceLength - 1;
    if (head[0] == k_compressionBzip2)
        return Verdict(MeasureBzip2(data, codecLength, length) == int64_t(length));
    // Sparse data after a first stage: it begins with its content length.
    uint8_t prefix[k_sparseLengthBytes];
    const bool peeked = head[0] == k_compressionSparseZlib
                            ? PeekZlib(data, codecLength, prefix, sizeof prefix)
                            : PeekBzip2(data, codecLength, prefix, sizeof prefix);
    return Verdict(peeked && BigEndian32(prefix) == length);
}

bool MayExpandTo(const uint8_t* source, uint32_t sourceLength, uint64_t length)
{
    return JudgeExpansion(source, sourceLength, sourceLength, length) == ExpansionVerdict::possible;
}

bool MayExplodeTo(uint32_t sourceLength, uint64_t length)
{
    if (sourceLength == 0 || length < sourceLength || length > UINT32_MAX)
        return false;
    return length == sourceLength || length <= k_dclRatio * sourceLength + k_dclSlack;
}

const CompressionMethodEntry* FindSingleStageMethod(uint8_t method)
{
    for (const CompressionMethodEntry& entry : CompressionMethodTable)
        if (entry.method == method)
            return &entry;
    return nullptr;
}

bool Decompress(uint8_t* destination, uint32_t* length, const uint8_t* source,
                uint32_t sourceLength)
{
    const uint32_t capacity = *length;
    if (capacity < sourceLength || sourceLength == 0)
        return false;
    if (capacity == sourceLength) {
        // Stored as it is.
        if (destination != source)
            std::memmove(destination, source, sourceLength);
        return true;
    }

    const uint8_t method = source[0];
    MethodStages stages;
    if (!FindStages(method, stages)) {
        RecordUnknownMethod("System_KComp::Decompress - Unrecognized Compression Type", method);
        return false;
    }

    const uint8_t* input = source + 1;
    uint32_t inputLength = sourceLength - 1;

    ScratchSpace scratch;
    uint8_t* scratchData = nullptr;
    if (stages.count == 2 || Overlaps(destination, capacity, input, inputLength))
        scratchData = scratch.Allocate(capacity);

    for (uint32_t done = 0; done < stages.count; ++done) {
        const CompressionMethodEntry* stage = stages.stage[stages.count - 1 - done];
        const uint32_t toRun = stages.count - done; // this stage included
        uint8_t* target = (toRun % 2 == 1) ? destination : scratchData;
        if (Overlaps(target, capacity, input, inputLength))
            target = target == destination ? scratchData : destination;
        uint32_t produced = capacity;
        if (!stage->expand(target, &produced, input, inputLength))
            return false;
        input = target;
        inputLength = produced;
    }

    if (input != destination && inputLength > 0)
        std::memmove(destination, input, inputLength);
    *length = inputLength;
    return true;
}

bool Compress(uint8_t* destination, uint32_t* length, uint8_t* needsChecksum,
              const uint8_t* source, uint32_t sourceLength, uint32_t stepCount,
              const CompressionStep* steps)
{
    *needsChecksum = 0;
    const uint32_t capacity = *length;

    if (stepCount == 0) {
        if (sourceLength > capacity)
            return false;
        if (destination != source && sourceLength > 0)
            std::memmove(destination, source, sourceLength);
        *length = sourceLength;
        *needsChecksum = 1;
        return true;
    }

    // Candidate buffers, each of the source length: the destination when it
    // does not overlap the source (and can hold a block of that length), and
    // one scratch buffer for each further need: the source overlapping the
    // destination, more than one step, a two-stage step (its intermediate
    // result). A candidate never goes into the buffer that holds the best
    // result so far, nor into the source.
    bool hasTwoStage = false;
    for (uint32_t i = 0; i < stepCount; ++i)
        hasTwoStage = hasTwoStage || steps[i].method == k_compressionSparseZlib ||
                      steps[i].method == k_compressionSparseBzip2;
    const bool destinationUsable =
        capacity >= sourceLength && !Overlaps(destination, sourceLength, source, sourceLength);
    const uint32_t candidateSlots = stepCount > 1 ? 2 : 1;
    const uint32_t scratchSlots = candidateSlots - (destinationUsable ? 1 : 0) + (hasTwoStage ? 1 : 0);

    ScratchSpace scratch;
    LargeScratch large;
    uint8_t* scratchData = nullptr;
    const uint64_t scratchBytes = uint64_t{scratchSlots} * sourceLength;
    if (scratchBytes > UINT32_MAX)
        scratchData = large.Allocate(scratchBytes); // more than a 32-bit count can hold
    else if (scratchBytes > 0)
        scratchData = scratch.Allocate(static_cast<uint32_t>(scratchBytes));
    uint8_t* slots[2] = {nullptr, nullptr};
    uint32_t nextScratch = 0;
    for (uint32_t i = 0; i < candidateSlots; ++i)
        slots[i] = (i == 0 && destinationUsable) ? destination
                                                 : scratchData + size_t{sourceLength} * nextScratch++;
    uint8_t* intermediate = hasTwoStage ? scratchData + size_t{sourceLength} * nextScratch : nullptr;

    const uint8_t* best = source;
    uint32_t bestLength = sourceLength;
    uint8_t bestMethod = 0;

    for (uint32_t i = 0; i < stepCount; ++i) {
        MethodStages stages;
        if (!FindStages(steps[i].method, stages)) {
            RecordUnknownMethod("System_KComp::Compress - Unrecognized Compression Type", steps[i].method);
            return false;
        }
        uint8_t* candidate = slots[0] == best ? slots[1] : slots[0];

        const uint8_t* input = source;
        uint32_t inputLength = sourceLength;
        bool gained = true;
        for (uint32_t s = 0; s < stages.count && gained; ++s) {
            // Each stage must come out shorter than its input minus one.
            if (inputLength < 2) {
                gained = false;
                break;
            }
            const bool last = s + 1 == stages.count;
            uint8_t* output = last ? candidate + 1 : intermediate;
            const uint32_t stageCapacity = inputLength - 1;
            uint32_t produced = stageCapacity;
            uint32_t extra = 0;
            stages.stage[s]->compress(output, &produced, input, inputLength, &extra, steps[i].parameter);
            if (produced >= stageCapacity) {
                gained = false;
                break;
            }
            input = output;
            inputLength = produced;
        }
        if (!gained)
            continue;
        candidate[0] = steps[i].method;
        const uint32_t candidateLength = inputLength + 1;
        if (candidateLength <= bestLength) {
            best = candidate;
            bestLength = candidateLength;
            bestMethod = steps[i].method;
        }
    }

    // A result longer than the capacity fails, also when it is the source
    // already sitting in the destination: the length handed back never
    // exceeds the capacity.
    if (bestLength > capacity)
        return false;
    if (best != destination && bestLength > 0)
        std::memmove(destination, best, bestLength);
    *length = bestLength;
    *needsChecksum = (bestMethod == k_compressionZlib || bestMethod == k_compressionBzip2 ||
                      bestMethod == k_compressionLzma)
                         ? 0
                         : 1;
    return true;
}

} // namespace System_KComp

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

namespace System_KComp {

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

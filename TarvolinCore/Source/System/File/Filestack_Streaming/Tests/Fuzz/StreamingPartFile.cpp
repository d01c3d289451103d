// ".part" files as a disk may hold them after anything at all happened:
// the input is the file, served from memory by a layer of its own. The
// manifest's size and fileversion are taken from the header (size cut to
// 64 blocks) so that most inputs pass the header checks and reach the
// table. Whatever the parse keeps must be sound: every Stored block lies
// whole in the data area, on its own block boundary, and the file ends
// right after the stored blocks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "System/ErrorState.h"
#include "System/File/FileStack.h"
#include "System/File/Filestack_Streaming/PartStorage.h"

namespace {

using Tarvolin::File::FileStackLayer;
using Tarvolin::File::FileStackRequest;

std::vector<uint8_t> g_image;

bool Fail(FileStackLayer*, FileStackRequest*)
{
    return false;
}

bool ReadAt(FileStackLayer*, FileStackRequest* request)
{
    const uint64_t offset = request->offset;
    uint32_t count = 0;
    if (offset < g_image.size())
        count = uint32_t(std::min<uint64_t>(request->count, g_image.size() - offset));
    std::memcpy(request->buffer, g_image.data() + offset, count);
    request->count = count;
    return true;
}

bool WriteAt(FileStackLayer*, FileStackRequest* request)
{
    const uint64_t end = request->offset + request->count;
    if (end > (8u << 20))
        return false;
    if (end > g_image.size())
        g_image.resize(end);
    std::memcpy(g_image.data() + request->offset, request->buffer, request->count);
    return true;
}

bool SetEndOfFile(FileStackLayer*, FileStackRequest* request)
{
    if (request->offset > (8u << 20))
        return false;
    g_image.resize(request->offset);
    return true;
}

FileStackLayer* MemoryLayer()
{
    static FileStackLayer layer = [] {
        FileStackLayer made{};
        made.identity = &made;
        for (auto& slot : made.slots)
            slot = Fail;
        made.slots[Tarvolin::File::FileStackSlotIndex(Tarvolin::File::FileStackOp::ReadAt)] = ReadAt;
        made.slots[Tarvolin::File::FileStackSlotIndex(Tarvolin::File::FileStackOp::WriteAt)] = WriteAt;
        made.slots[Tarvolin::File::FileStackSlotIndex(Tarvolin::File::FileStackOp::SetEndOfFile)] = SetEndOfFile;
        return made;
    }();
    return &layer;
}

uint64_t U64(const uint8_t* at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = StartStreamingStorage();
    if (!started)
        std::abort();
    g_image.assign(data, data + size);
    uint64_t fileSize = 5 * kStreamingBlockSize + 100;
    std::string version = "v1";
    if (size >= kPartHeaderSize) {
        fileSize = U64(data + 40) % (64 * kStreamingBlockSize + 1);
        version.assign(reinterpret_cast<const char*>(data + 4), strnlen(reinterpret_cast<const char*>(data + 4), 31));
    }

    StreamedFile file;
    file.key = "/fuzz";
    file.fileversion = version.c_str();
    file.size = fileSize;
    file.blocks.resize(StreamingBlockCount(fileSize));
    Tarvolin::File::FileHandle handle =
        CreateStreamingHandleRecord("/fuzz", MemoryLayer(), "/fuzz", &file, fileSize);
    GetStreamingHandleData(handle)->partInfo.size = size;
    const bool parsed = ParsePartFile(MemoryLayer(), handle);
    if (parsed) {
        const uint64_t dataStart = PartDataStart(file.blocks.size());
        uint64_t stored = 0;
        std::vector<bool> taken;
        for (const StreamBlock& block : file.blocks) {
            if (block.state == kBlockMissing && block.storagePosition == 0)
                continue;
            if (block.state != kBlockStored)
                std::abort();
            const uint64_t position = block.storagePosition;
            if (position < dataStart || (position - dataStart) % kStreamingBlockSize != 0)
                std::abort();
            const uint64_t slot = (position - dataStart) / kStreamingBlockSize;
            if (slot >= taken.size())
                taken.resize(slot + 1);
            if (taken[slot])
                std::abort();
            taken[slot] = true;
            ++stored;
        }
        if (file.storageEnd != dataStart + stored * kStreamingBlockSize || g_image.size() != file.storageEnd ||
            taken.size() > stored)
            std::abort();
    }
    ReleaseStreamedHandle(handle);
    Tarvolin::ErrorState::SetTexts(nullptr);
    return 0;
}

// The file unit: unit calls as file-stack calls on one owned handle.
#include "Packages/IOUnit/IOFileUnit.h"

#include <algorithm>
#include <limits>

#include "Packages/IOUnit/IOLockUnit.h"
#include "Packages/IOUnit/IORangeUnit.h"
#include "System/File/PosixLayer.h"

namespace Tarvolin {

// Serves positional reads, writes and size changes from one open file handle, and finds where a
// chain's bytes lie in a plain file. Create opens the handle and gives it to the new unit, which
// closes it in OnRelease. FindPlainBytes walks from an outer unit inward, translating a window
// through each range unit until it reaches a file unit, and gives up at the first unit that is
// neither known nor listed.
class IOCoreFileUnit final : public IOFileUnit {
public:
    IOCoreFileUnit(uint8_t ownsMemory, File::FileHandle file) noexcept
        : IOFileUnit(ownsMemory, nullptr), m_file(file)
    {
    }

    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        // A negative offset would reach the file stack as "the current
        // position"; it is an error here.
        if (offset < 0) {
            if (bytesRead != nullptr)
                *bytesRead = 0;
            return false;
        }
        // With bytesRead a short read succeeds, but zero bytes count as failure, which is how the
        // end of the file shows.
        if (bytesRead != nullptr) {
            *bytesRead = size;
            return File::ReadAt(m_file, buffer, uint64_t(offset), bytesRead) && *bytesRead != 0;
        }
        // Without bytesRead the caller could not notice a short read, so anything but the full
        // size fails.
        uint32_t count = size;
        return File::ReadAt(m_file, buffer, uint64_t(offset), &count) && count == size;
    }

    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override
    {
        if (offset < 0)
            return false;
        uint32_t count = size;
        return File::WriteAt(m_file, buffer, uint64_t(offset), &count) && count == size;
    }

    bool Flush() override { return File::Flush(m_file); }

    bool GetSize(uint64_t* size) override
    {
        *size = File::PeekFileInfo(m_file)->size;
        return true;
    }

    bool SetSize(uint64_t size) override { return File::SetEndOfFile(m_file, size, File::kSeekBegin); }

    File::FileHandle GetFileHandle() override { return m_file; }

    bool OnRelease() override
    {
        // The member is cleared before closing, so a second call returns false instead of closing
        // the handle twice.
        File::FileHandle file = m_file;
        m_file = nullptr;
        return file != nullptr && File::Close(file);
    }

private:
    File::FileHandle m_file;
};

IOUnit* IOFileUnit::Create(IOUnitContainer* container, const char* path, File::OpenMode mode)
{
    uint8_t ownsMemory = 0;
    // Memory is taken before the file is opened, so a failed open only has to hand back raw
    // memory; no unit has been constructed yet.
    void* piece = IOUnitContainer::Allocate(container, sizeof(IOCoreFileUnit), &ownsMemory);
    File::FileHandle file = nullptr;
    if (!File::Open(path, mode, &file)) {
        IOUnitContainer::GiveBack(container, piece, sizeof(IOCoreFileUnit), ownsMemory);
        return nullptr;
    }
    return new (piece) IOCoreFileUnit(ownsMemory, file);
}

IOUnit* IOFileUnit::CreateStandalone(const char* path, File::OpenMode mode)
{
    return Create(nullptr, path, mode);
}

uint32_t IOFileUnit::ContainerSize()
{
    return sizeof(IOCoreFileUnit);
}

bool IOFileUnit::FindPlainBytes(IOUnit* unit, const uint32_t* passThrough, uint32_t passThroughCount,
                                int* descriptor, int64_t* start, int64_t* end)
{
    // The window is always expressed in the offsets of the unit being visited, and starts as
    // everything from 0 up. The outputs are written only on success.
    int64_t windowStart = 0;
    int64_t windowEnd = std::numeric_limits<int64_t>::max();
    for (IOUnit* at = unit; at != nullptr; at = at->GetInner()) {
        const uint32_t identifier = at->GetIdentifier();
        if (identifier == IOFileUnit::k_identifier) {
            auto* file = dynamic_cast<IOCoreFileUnit*>(at);
            const auto* record = file != nullptr ? reinterpret_cast<const File::PosixFileRecord*>(file->GetFileHandle())
                                                 : nullptr;
            if (record == nullptr || record->upperRecord != nullptr || record->fd < 0)
                return false;
            *descriptor = record->fd;
            *start = windowStart;
            *end = windowEnd;
            return true;
        }
        if (identifier == IORangeUnit::k_identifier) {
            int64_t rangeStart = 0;
            int64_t rangeEnd = 0;
            if (!IORangeUnit::GetWindow(at, &rangeStart, &rangeEnd))
                return false;
            // The outer window, moved into this one and cut at its end.
            const int64_t length = rangeEnd - rangeStart;
            // A window that starts past this range's end is refused; one starting exactly at the
            // end goes on as an empty window.
            if (windowStart > length)
                return false;
            // The end is cut before shifting. For range [10, 50) over range [100, 130), the first
            // step gives [10, 50) and the second gives 100 + min(50, 30) = 130 and 100 + 10 = 110,
            // so [110, 130).
            windowEnd = rangeStart + std::min(windowEnd, length);
            windowStart += rangeStart;
            continue;
        }
        if (identifier == IOLockUnit::k_identifier)
            continue;
        if (std::find(passThrough, passThrough + passThroughCount, identifier) == passThrough + passThroughCount)
            return false;
    }
    // The chain ended without a file unit.
    return false;
}

} // namespace Tarvolin

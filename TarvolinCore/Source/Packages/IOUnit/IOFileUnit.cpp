// The file unit: unit calls as file-stack calls on one owned handle.
#include "Packages/IOUnit/IOFileUnit.h"

namespace Tarvolin {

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
        if (bytesRead != nullptr) {
            *bytesRead = size;
            return File::ReadAt(m_file, buffer, uint64_t(offset), bytesRead) && *bytesRead != 0;
        }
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

} // namespace Tarvolin

#include <cstring>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileRead.h"
#include "Shared/Version/ComponentFinder.h"

namespace Version {

bool ReadArchiveComponentDescription(const std::string& archivePath, const std::string& memberName,
                                     std::string& text)
{
    text.clear();
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(archivePath.c_str(), 0, 0, &archive))
        return false;
    // The member's size is checked before anything is allocated for it; a
    // missing, empty, unreadable or oversized member leaves the text empty.
    Tarvolin::IOUnit* file = nullptr;
    if (KFileOpenFile(archive, memberName.c_str(), 0, &file) != 0 && file != nullptr) {
        uint64_t size = 0;
        if (file->GetSize(&size) && size > 0 && size <= k_maximumDescriptionSize) {
            std::vector<uint8_t> bytes(static_cast<size_t>(size));
            uint32_t read = 0;
            if (KFileReadFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &read) &&
                read == bytes.size()) {
                const char* begin = reinterpret_cast<const char*>(bytes.data());
                text.assign(begin, strnlen(begin, bytes.size()));  // to the first zero byte
            }
        }
        KFileCloseFile(file);
    }
    KFileCloseArchive(archive);
    return true;
}

} // namespace Version

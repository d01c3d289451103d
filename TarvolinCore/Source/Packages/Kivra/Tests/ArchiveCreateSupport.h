// Creating a new archive on a new file with the archive writer, for the
// archive writer tests and for other tests and benchmarks that need an
// archive written by the library. Needs no test framework.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
// KFileWrite.h needs the archive record declared first.
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/Compression.h"
#include "Packages/Kivra/KFileCopy.h"
#include "Packages/Kivra/KFileWrite.h"

namespace ArchiveWriteTest {

// Opens (creating or truncating) a file as a read-write unit.
inline Tarvolin::IOUnit* CreateFileUnit(const std::string& path)
{
    return Tarvolin::IOFileUnit::CreateStandalone(path.c_str(), 0x407);
}

// A new archive on a new file (0 when that fails); the archive holds its own
// reference on the unit.
inline ArchiveHandle CreateArchiveFile(const std::string& path, uint32_t userDataSize = 0,
                                       const ArchiveCreateSettings* settings = nullptr)
{
    Tarvolin::IOUnit* unit = CreateFileUnit(path);
    if (unit == nullptr)
        return 0;
    ArchiveHandle handle = 0;
    const bool created = KFileCreateArchive(unit, path.c_str(), 0, userDataSize, &handle, settings);
    Tarvolin::IOUnit::Release(unit);
    return created ? handle : 0;
}

// How WriteMembers stores an archive's members.
struct MemberForm {
    bool compress = false;  // zlib sectors
    uint32_t checksums = 0; // KFILE_CHECKSUM_CRC32 and/or KFILE_CHECKSUM_MD5
    std::vector<std::string> deleteMarkers = {};
};

// A new archive at path with the members (pairs of a name and its bytes, in
// any byte container), in order, then the delete markers. True when every
// step and the final write-back on close succeeded.
template <class Members>
bool WriteMembers(const std::string& path, const Members& members, const MemberForm& form)
{
    const ArchiveHandle archive = CreateArchiveFile(path);
    if (archive == 0)
        return false;
    bool ok = KFileSetChecksumFlags(archive, form.checksums);
    if (form.compress) {
        const CompressionStep step = {k_compressionZlib, 1};
        ok = KFileSetArchiveCompression(archive, 1, &step) && ok;
    }
    for (const auto& [name, bytes] : members) {
        Tarvolin::IOUnit* file = nullptr;
        if (!KFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(bytes.size()),
                             form.compress ? KFILE_CREATE_COMPRESSED : 0, &file)) {
            ok = false;
            continue;
        }
        if (!bytes.empty())
            ok = KFileWriteFile(file, reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<uint32_t>(bytes.size())) && ok;
        ok = KFileCloseFile(file) && ok;
    }
    for (const std::string& name : form.deleteMarkers)
        ok = KFileCreateDeleteMarker(archive, name.c_str()) && ok;
    return KFileCloseArchive(archive) && ok;
}

} // namespace ArchiveWriteTest

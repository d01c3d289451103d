// Creating a new archive on a new file with the archive writer, for the
// archive writer tests and for other tests and benchmarks that need an
// archive written by the library. Needs no test framework.
#pragma once

#include <cstdint>
#include <string>

#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
// KFileWrite.h needs the archive record declared first.
#include "Packages/Kivra/KFileArchive.h"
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

} // namespace ArchiveWriteTest

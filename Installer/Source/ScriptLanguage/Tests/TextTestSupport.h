// Helpers of the result, text-utility, line-IO and install-file tests beyond
// the shared ones of TestSupport/TestSupport.h (private temporary folders,
// whole files, outside programs): sparse files.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "TestSupport/TestSupport.h"

namespace TextTestSupport {

// A sparse file of the given size (nothing but a hole).
inline bool MakeSparseFile(const std::string& path, uint64_t size)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return ok;
}

} // namespace TextTestSupport

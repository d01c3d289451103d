/*
 * Copies the host name into the caller's buffer as a terminated text, cut to fit, with a fixed
 * placeholder when the name cannot be read or is empty.
 */
#include "System/MachineName.h"

#include <cstring>
#include <unistd.h>

namespace Tarvolin::System {

// The computer's name on this platform is its host name.
char* GetMachineName(char* buffer, std::uint32_t size)
{
    if (buffer == nullptr || size == 0)
        return buffer;
    char name[256];
    const char* text = "<unknown>";
    if (gethostname(name, sizeof(name)) == 0) {
        // A name cut by gethostname may arrive without a terminator.
        name[sizeof(name) - 1] = '\0';
        if (name[0] != '\0')
            text = name;
    }
    std::size_t length = std::strlen(text);
    if (length > size - 1)
        length = size - 1;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return buffer;
}

} // namespace Tarvolin::System

// Numbers in operation attributes, read like atoi: leading white space, an
// optional sign, then decimal digits up to the first other character; no
// digits give 0. A number beyond the 32-bit range is held at its nearest
// end instead of being undefined.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

inline int32_t ReadAttributeNumber(const std::string& text)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

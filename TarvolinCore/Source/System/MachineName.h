#pragma once

#include <cstdint>

namespace Tarvolin::System {

// The computer's name: at most size - 1 characters and a NUL, "<unknown>"
// when the system gives none. Nothing is written for a null buffer or a size
// of 0. Returns buffer.
char* GetMachineName(char* buffer, std::uint32_t size);

} // namespace Tarvolin::System

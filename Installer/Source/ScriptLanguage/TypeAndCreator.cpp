/*
 * Converts between four-character codes and 32-bit integers by shifting, so the result does not
 * depend on the machine's byte order.
 */
#include "Installer/Source/ScriptLanguage/TypeAndCreator.h"

uint32_t TypeAndCreator::PackCode(const char* characters)
{
    // Unsigned bytes keep characters from 0x80 up from sign-extending over the others; "O!kv"
    // gives 0x4F216B76.
    const auto* bytes = reinterpret_cast<const unsigned char*>(characters);
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
           uint32_t(bytes[3]);
}

std::string TypeAndCreator::UnpackCode(uint32_t code)
{
    const char characters[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    // The explicit length keeps zero bytes in the text.
    return std::string(characters, 4);
}

bool TypeAndCreator::FromText(const std::string& text, TypeAndCreator* out)
{
    if (text.size() != 8 || out == nullptr)
        return false;
    out->type = PackCode(text.data());
    out->creator = PackCode(text.data() + 4);
    return true;
}

// TypeAndCreator: a file's Finder type and creator, two four-character codes
// held as host-order 32-bit integers whose most significant byte is the
// code's first character. In memory it is the 8-byte argument of
// InstallerFile::SetTypeAndCreator: the type, then the creator.
//
// The repack targets read it from the "type_and_creator" option, whose value
// is exactly 8 characters: the type's four, then the creator's four, each
// counted as an unsigned byte ("O!kvOvn!" is type 'O!kv', creator 'Ovn!').
#pragma once

#include <cstdint>
#include <string>

struct TypeAndCreator {
    uint32_t type = 0;
    uint32_t creator = 0;

    TypeAndCreator() = default;
    TypeAndCreator(uint32_t typeCode, uint32_t creatorCode) : type(typeCode), creator(creatorCode) {}

    // The codes of an 8-character text; false (and *out unchanged) for a
    // text of any other length.
    static bool FromText(const std::string& text, TypeAndCreator* out);
    // A four-character code from four bytes, the first in the most
    // significant byte.
    static uint32_t PackCode(const char* characters);
    // The four characters of a code, the most significant byte first.
    static std::string UnpackCode(uint32_t code);

    // Both codes are non-zero (the archive target sets nothing otherwise).
    bool IsComplete() const { return type != 0 && creator != 0; }

    bool operator==(const TypeAndCreator&) const = default;
};

static_assert(sizeof(TypeAndCreator) == 8, "the 8-byte argument of InstallerFile::SetTypeAndCreator");

// The public key that verifies the signatures of the patch archives, as the
// text of the script symbol PublicKey: the three fields the "signature"
// attribute of an "archive" element reads, split at '/' (modulus, exponent,
// extra text). Each key field holds two hexadecimal digits per byte, least
// significant byte first, as the archive operation hands the bytes to the
// signature check. For the 2048-bit key with a four-byte exponent the text
// is 512 upper-case digits, "/", 8 upper-case digits and "/ARCHIVE": 529
// characters.
//
// The key is the archive library's trusted key, a build setting
// (KFileSignatureSettings.h; a release build names the header of its own
// key in TARVOLIN_SIGNATURE_KEY_FILE), so the script names the key that the
// archives of a patch are signed with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The extra text the patch archives are signed with.
inline constexpr const char* k_patchArchiveSignatureText = "ARCHIVE";

// The PublicKey text of the current key (the build's, or a test's).
std::string GetPatchArchiveKeyText();

// modulus hex "/" exponent hex "/ARCHIVE", upper-case digits, bytes in the
// order given (least significant first).
std::string FormatPatchArchiveKeyText(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                                      size_t exponentLength);

// Tests only: replaces the key by one a test made and signs with; an empty
// modulus puts the build's key back.
void SetPatchArchiveKeyForTests(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent);

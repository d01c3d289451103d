// The key replacement installers are signed with, kept in this one place:
// the public half that the prepatch step checks a downloaded archive
// against. It is the self-update's own key, not the archive library's
// built-in one, and its signed data end with the self-update's text
// (Tarvolin::Kivra::k_signatureSelfUpdateExtraText, seven characters). The
// private half never enters the source tree.
//
// The build names the header that defines the key in
// TARVOLIN_SELFUPDATE_KEY_FILE (a release build: the publisher's public
// half; a test build: the public half of the key it made). The header
// defines, inside this namespace:
//   constexpr uint32_t k_selfUpdateModulusLength;       // bytes (256 for 2048 bits)
//   inline constexpr uint8_t k_selfUpdateModulus[];     // least significant byte first
//   constexpr uint32_t k_selfUpdateExponentLength;
//   inline constexpr uint8_t k_selfUpdateExponent[];    // least significant byte first
// Without it no key is trusted.
#pragma once

#include <cstdint>

namespace Vrenn {

#if defined(TARVOLIN_SELFUPDATE_KEY_FILE)
#include TARVOLIN_SELFUPDATE_KEY_FILE
#else
constexpr uint32_t k_selfUpdateModulusLength = 0;
inline constexpr uint8_t k_selfUpdateModulus[1] = {0};
constexpr uint32_t k_selfUpdateExponentLength = 0;
inline constexpr uint8_t k_selfUpdateExponent[1] = {0};
#endif

} // namespace Vrenn

// The strong signature check: whether an open archive carries a valid RSA
// signature over the SHA-1 digest of its bytes (plus an optional extra
// text), kept in a block right behind the archive's end:
//
//   offset 0, 4 bytes: the marker, the little-endian value 0x5349474E
//   offset 4, K bytes: the signature, an unsigned integer, least
//                      significant byte first (K = the modulus length)
//
// The signature raised to the public exponent modulo the modulus must give
// the expected block (K bytes, least significant first): bytes 0 to 19 the
// SHA-1 digest of the signed data, bytes 20 to K - 2 the fill value, byte
// K - 1 the end value (KFileSignatureSettings.h, which also holds the
// built-in key). The signer builds the same block and applies its private
// key to it without any padding.
#pragma once

#include <cstdint>

#include "Packages/Kivra/KFile.h"
#include "System/SHA1.h"

// Results of KFileAuthenticateArchiveEx.
constexpr uint32_t KFILE_AUTH_NOT_CHECKED = 0;     // the check did not run
constexpr uint32_t KFILE_AUTH_NOT_AUTHENTICATED = 1;
constexpr uint32_t KFILE_AUTH_AUTHENTICATED = 5;

// Checks the archive's strong signature with the key given as little-endian
// byte strings (modulus of K bytes, exponent of its own length); when
// neither a modulus (pointer and length both non-zero) nor an exponent is
// given, the built-in key is used. extra (may be null) is appended to the
// signed data without its NUL. *result (may be null) receives one of the
// results above; true only for KFILE_AUTH_AUTHENTICATED.
//
// Not checked (result 0, false): an unknown handle, a folder-backed
// archive, a new or changed archive (it is written back without its
// signature), a missing or short signature block, and a key the check
// refuses (a modulus shorter than the expected block's 21 bytes, longer
// than k_signatureMaximumKeyBytes, or of value zero; an exponent longer
// than k_signatureMaximumKeyBytes): last error
// KFILE_ERROR_INVALID_PARAMETER. A view is checked as its base archive.
// A wrong marker or a mismatch gives result 1, last error
// KFILE_ERROR_NOT_AUTHENTICATED.
bool KFileAuthenticateArchiveEx(ArchiveHandle archive, uint32_t* result, const uint8_t* modulus,
                                uint32_t modulusLength, const uint8_t* exponent,
                                uint32_t exponentLength, const char* extra);

namespace Tarvolin {

class BigNumber;

// An RSA public key: {modulus, exponent}, created and deleted together.
struct RsaPublicKey {
    BigNumber* modulus = nullptr;
    BigNumber* exponent = nullptr;

    static RsaPublicKey* New();
    static void Delete(RsaPublicKey* key); // null accepted
    // Loads both numbers from little-endian byte strings.
    static void Load(RsaPublicKey* key, const uint8_t* modulus, uint32_t modulusLength,
                     const uint8_t* exponent, uint32_t exponentLength);
    // Replaces the k bytes (least significant first) by
    // (value ^ exponent) mod modulus, k bytes. False (bytes unchanged) when
    // the modulus is zero.
    static bool Apply(RsaPublicKey* key, uint8_t* bytes, uint32_t k);
};

namespace Kivra {

// Size of the marker in front of the signature.
constexpr uint32_t k_signatureMarkerSize = 4;
// The marker: the bytes 'N', 'G', 'I', 'S' in file order.
constexpr uint32_t k_signatureMarker = 0x5349474E;
// The expected block's digest bytes plus its end byte: the shortest modulus
// the check accepts.
constexpr uint32_t k_signatureMinimumKeyBytes = 21;
// The longest modulus (and exponent) the check accepts: 32768-bit keys.
// Keys come from install scripts, so their size is bounded before anything
// is allocated for them.
constexpr uint32_t k_signatureMaximumKeyBytes = 4096;

// The running state of one check: every byte but the newest N = K + 4 goes
// into the SHA-1; the newest N are held back, so that after the whole
// archive, the extra text and the signature block have been fed in, the
// held bytes are the signature block.
struct SignatureHash {
    uint32_t k = 0;              // modulus length in bytes
    uint32_t exponentLength = 0;
    uint32_t heldCount = 0;
    uint32_t holdSize = 0;       // N = K + 4
    uint8_t* held = nullptr;     // N bytes, zeroed at creation
    SHA1::Context sha1;

    // Null when k is outside [k_signatureMinimumKeyBytes,
    // k_signatureMaximumKeyBytes] or the exponent is longer than
    // k_signatureMaximumKeyBytes.
    static SignatureHash* Create(uint32_t k, uint32_t exponentLength);
    static void Update(SignatureHash* state, const uint8_t* bytes, uint32_t length);
    // Checks the held block against the digest with the key (modulus of K
    // bytes, exponent of the state's exponent length); frees the state in
    // every case. False for a null state.
    static bool Verify(SignatureHash* state, const uint8_t* modulus, const uint8_t* exponent);
    // Frees a state without verifying (null accepted).
    static void Destroy(SignatureHash* state);
};

} // namespace Kivra
} // namespace Tarvolin

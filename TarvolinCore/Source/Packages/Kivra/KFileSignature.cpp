/*
 * Checks the RSA signature stored behind an archive's data. KFileAuthenticateArchiveEx settles the
 * key, then streams the archive's bytes, an optional extra string and the trailing block, in that
 * order, through a SignatureHash. The hash always holds back the newest bytes, so at the end it
 * has digested everything except the marker and signature. Verify applies the public key to that
 * signature and compares the result with a block built from the digest. A SignatureHash serves one
 * check: Create, Update in stream order, then Verify, which also frees it.
 */
#include "Packages/Kivra/KFileSignature.h"

#include <cstring>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileBigNumber.h"
#include "Packages/Kivra/KFileSignatureSettings.h"
#include "System/Memory.h"

namespace Tarvolin {

// --- RsaPublicKey -------------------------------------------------------------

RsaPublicKey* RsaPublicKey::New()
{
    // The key owns both numbers. It is built by placement new in Memory's storage, so Delete must
    // run the destructor itself and then hand the storage back.
    void* memory = Memory::Allocate(sizeof(RsaPublicKey));
    RsaPublicKey* key = new (memory) RsaPublicKey();
    key->modulus = BigNumber::New();
    key->exponent = BigNumber::New();
    return key;
}

void RsaPublicKey::Delete(RsaPublicKey* key)
{
    if (key == nullptr)
        return;
    BigNumber::Delete(key->modulus);
    BigNumber::Delete(key->exponent);
    key->~RsaPublicKey();
    Memory::Free(key);
}

void RsaPublicKey::Load(RsaPublicKey* key, const uint8_t* modulus, uint32_t modulusLength,
                        const uint8_t* exponent, uint32_t exponentLength)
{
    BigNumber::FromBytes(key->modulus, modulus, modulus != nullptr ? modulusLength : 0);
    BigNumber::FromBytes(key->exponent, exponent, exponent != nullptr ? exponentLength : 0);
}

// Raises the number in bytes to the key's exponent modulo its modulus and writes it back over the
// same k bytes. When PowMod fails, the buffer is left as it was.
bool RsaPublicKey::Apply(RsaPublicKey* key, uint8_t* bytes, uint32_t k)
{
    BigNumber* value = BigNumber::New();
    BigNumber::FromBytes(value, bytes, k);
    const bool applied = BigNumber::PowMod(value, value, key->exponent, key->modulus);
    // Padding to the full k bytes lets the caller compare a fixed width even when the result is a
    // small number.
    if (applied)
        BigNumber::ToBytesPadded(value, bytes, k);
    BigNumber::Delete(value);
    return applied;
}

namespace Kivra {

// --- SignatureHash -------------------------------------------------------------

SignatureHash* SignatureHash::Create(uint32_t k, uint32_t exponentLength)
{
    if (k < k_signatureMinimumKeyBytes || k > k_signatureMaximumKeyBytes ||
        exponentLength > k_signatureMaximumKeyBytes)
        return nullptr;
    void* memory = Memory::Allocate(sizeof(SignatureHash));
    SignatureHash* state = new (memory) SignatureHash();
    state->k = k;
    state->exponentLength = exponentLength;
    state->holdSize = k + k_signatureMarkerSize;
    // Zero-filled because Verify reads the marker bytes before it looks at how many bytes are
    // held.
    state->held = static_cast<uint8_t*>(Memory::Allocate(state->holdSize, Memory::k_zeroFill));
    SHA1::Init(&state->sha1);
    return state;
}

// Keeps the last holdSize bytes of the stream in held and hashes whatever they push out, so
// heldCount never exceeds holdSize.
void SignatureHash::Update(SignatureHash* state, const uint8_t* bytes, uint32_t length)
{
    if (state == nullptr || length == 0)
        return;
    const uint32_t n = state->holdSize;
    if (length < n) {
        // Only the overflow is hashed, oldest bytes first: with room for 260, 200 held and 100
        // arriving, 40 are hashed, 160 move to the front and 260 end up held.
        if (state->heldCount + length > n) {
            const uint32_t excess = state->heldCount + length - n;
            SHA1::Update(&state->sha1, state->held, excess);
            std::memmove(state->held, state->held + excess, state->heldCount - excess);
            state->heldCount -= excess;
        }
        std::memcpy(state->held + state->heldCount, bytes, length);
        state->heldCount += length;
        return;
    }
    // The new piece alone fills the hold, so all held bytes are hashed first, then the piece
    // except its last n bytes. The order matters, as the digest depends on it.
    SHA1::Update(&state->sha1, state->held, state->heldCount);
    SHA1::Update(&state->sha1, bytes, length - n);
    std::memcpy(state->held, bytes + (length - n), n);
    state->heldCount = n;
}

void SignatureHash::Destroy(SignatureHash* state)
{
    if (state == nullptr)
        return;
    Memory::Free(state->held);
    state->~SignatureHash();
    Memory::Free(state);
}

// Frees the state on success and failure alike, so the caller must not use or destroy it
// afterwards.
bool SignatureHash::Verify(SignatureHash* state, const uint8_t* modulus, const uint8_t* exponent)
{
    if (state == nullptr)
        return false;
    const uint32_t k = state->k;
    bool verified = false;
    const uint8_t* held = state->held;
    // Puts the marker together from its lowest byte up, so the result does not depend on the
    // machine's byte order.
    const uint32_t marker = uint32_t(held[0]) | (uint32_t(held[1]) << 8) | (uint32_t(held[2]) << 16) |
                            (uint32_t(held[3]) << 24);
    if (state->heldCount == state->holdSize && marker == k_signatureMarker) {
        uint8_t* expected = static_cast<uint8_t*>(Memory::Allocate(k));
        uint8_t* signature = static_cast<uint8_t*>(Memory::Allocate(k));
        // The expected block is the 20-byte SHA-1 digest, then fill bytes, then one end byte. The
        // fill comes first and Final writes the digest over its start.
        std::memset(expected, k_signatureFillValue, k - 1);
        expected[k - 1] = k_signatureEndValue;
        SHA1::Final(&state->sha1, expected);
        // Apply overwrites its input, so it works on a copy of the held signature.
        std::memcpy(signature, held + k_signatureMarkerSize, k);
        RsaPublicKey* key = RsaPublicKey::New();
        RsaPublicKey::Load(key, modulus, k, exponent, state->exponentLength);
        verified = RsaPublicKey::Apply(key, signature, k) && std::memcmp(signature, expected, k) == 0;
        RsaPublicKey::Delete(key);
        Memory::Free(signature);
        Memory::Free(expected);
    }
    Destroy(state);
    return verified;
}

} // namespace Kivra
} // namespace Tarvolin

using namespace Tarvolin;
using namespace Tarvolin::Kivra;

namespace {

// Size of the pieces the archive is hashed in.
constexpr uint32_t k_signatureReadSize = 65536;

bool IsAllZero(const uint8_t* bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

} // namespace

bool KFileAuthenticateArchiveEx(ArchiveHandle archive, uint32_t* result, const uint8_t* modulus,
                                uint32_t modulusLength, const uint8_t* exponent,
                                uint32_t exponentLength, const char* extra)
{
    if (result != nullptr)
        *result = KFILE_AUTH_NOT_CHECKED;
    const bool modulusGiven = modulus != nullptr && modulusLength != 0;
    const bool exponentGiven = exponent != nullptr && exponentLength != 0;
    // The built-in key is used only when neither half is given. A single missing half becomes
    // length 0 and is never filled from the built-in key.
    if (!modulusGiven && !exponentGiven) {
        modulus = k_builtInModulus;
        modulusLength = k_builtInModulusLength;
        exponent = k_builtInExponent;
        exponentLength = k_builtInExponentLength;
    } else {
        if (!modulusGiven)
            modulusLength = 0;
        if (!exponentGiven)
            exponentLength = 0;
    }
    // A key that cannot describe the expected block, that is beyond what the
    // check takes, or whose modulus is 0 is refused before anything is read.
    if (modulusLength < k_signatureMinimumKeyBytes || modulusLength > k_signatureMaximumKeyBytes ||
        exponentLength > k_signatureMaximumKeyBytes || IsAllZero(modulus, modulusLength)) {
        ReportArchiveError(KFILE_ERROR_INVALID_PARAMETER, "KFileAuthenticateArchiveEx");
        return false;
    }

    ArchiveLock lock(archive);
    if (!lock)
        return false;
    // A view reads its base's bytes: the signature is its base's.
    if (lock->IsView())
        lock.Reset(lock->base);
    KArchive* record = lock.Get();
    // These refusals leave the result at KFILE_AUTH_NOT_CHECKED, which tells them apart from a
    // signature that did not match.
    if (record == nullptr || record->unit == nullptr || record->writeBack != nullptr)
        return false;

    SignatureHash* state = SignatureHash::Create(modulusLength, exponentLength);
    if (state == nullptr)
        return false;
    IOUnit* unit = record->unit;
    const uint64_t start = record->archiveStart;
    const uint64_t end = record->archiveEnd;
    uint8_t* buffer = static_cast<uint8_t*>(Memory::Allocate(k_signatureReadSize));
    for (uint64_t position = start; position < end; position += k_signatureReadSize) {
        // The last piece is cut to what remains: 150000 bytes are read as 65536, 65536 and 18928.
        const uint32_t size = uint32_t(end - position < k_signatureReadSize ? end - position : k_signatureReadSize);
        // A failed read ends the hashing; the digest then does not match.
        if (position > uint64_t(INT64_MAX) || !unit->Read(buffer, int64_t(position), size, nullptr))
            break;
        SignatureHash::Update(state, buffer, size);
    }
    Memory::Free(buffer);
    // The string is hashed without its terminating zero. It must come before the block, since the
    // hold has to end up with the marker and signature alone.
    if (extra != nullptr)
        SignatureHash::Update(state, reinterpret_cast<const uint8_t*>(extra), uint32_t(std::strlen(extra)));

    const uint32_t blockSize = modulusLength + k_signatureMarkerSize;
    uint8_t* block = static_cast<uint8_t*>(Memory::Allocate(blockSize));
    // The block lies directly behind the archive's end, outside the range hashed above. If it
    // cannot be read, the state is destroyed here because Verify is not reached.
    if (end > uint64_t(INT64_MAX) || !unit->Read(block, int64_t(end), blockSize, nullptr)) {
        Memory::Free(block);
        SignatureHash::Destroy(state);
        return false;
    }
    // The block is exactly as long as the hold, so this pushes all earlier bytes into the digest
    // and none of its own.
    SignatureHash::Update(state, block, blockSize);
    Memory::Free(block);

    if (SignatureHash::Verify(state, modulus, exponent)) {
        if (result != nullptr)
            *result = KFILE_AUTH_AUTHENTICATED;
        return true;
    }
    if (result != nullptr)
        *result = KFILE_AUTH_NOT_AUTHENTICATED;
    ReportArchiveError(KFILE_ERROR_NOT_AUTHENTICATED, "KFileAuthenticateArchiveEx");
    return false;
}

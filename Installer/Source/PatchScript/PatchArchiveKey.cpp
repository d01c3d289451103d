/*
 * Builds the PublicKey text from whichever key is current. A test's key sits in one process-wide
 * holder behind a mutex; while its modulus is empty, the built-in constants of the archive library
 * are used instead. Both cases end in the same formatter, so a test's text differs from the
 * build's in the key digits alone.
 */
#include "Installer/Source/PatchScript/PatchArchiveKey.h"

#include <mutex>

#include "Packages/Kivra/KFileSignatureSettings.h"

namespace {

static_assert(Tarvolin::Kivra::k_builtInModulusLength == 256,
              "the patch archives are verified with a 2048-bit key");
static_assert(Tarvolin::Kivra::k_builtInExponentLength == 4, "the key's exponent takes four bytes");

struct TestKey {
    std::mutex lock;
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
};

TestKey& GetTestKey()
{
    static TestKey s_key;
    return s_key;
}

void AppendHex(std::string& text, const uint8_t* bytes, size_t count)
{
    static const char k_digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        // The high half of a byte comes first, so 0x1F gives "1F", although the bytes themselves
        // run from the least significant up.
        text += k_digits[bytes[i] >> 4];
        text += k_digits[bytes[i] & 15];
    }
}

} // namespace

std::string FormatPatchArchiveKeyText(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                                      size_t exponentLength)
{
    std::string text;
    // Two digits per byte, two slashes and the seven letters of the extra text: 2 * (256 + 4) + 2
    // + 7 = 529 for the built-in key.
    text.reserve(2 * (modulusLength + exponentLength) + 2 + 7);
    AppendHex(text, modulus, modulusLength);
    text += '/';
    AppendHex(text, exponent, exponentLength);
    text += '/';
    text += k_patchArchiveSignatureText;
    return text;
}

std::string GetPatchArchiveKeyText()
{
    TestKey& key = GetTestKey();
    {
        // Held until the text is built, because the formatter reads straight from vectors that
        // SetPatchArchiveKeyForTests may reassign.
        std::lock_guard<std::mutex> hold(key.lock);
        if (!key.modulus.empty())
            return FormatPatchArchiveKeyText(key.modulus.data(), key.modulus.size(), key.exponent.data(),
                                             key.exponent.size());
    }
    return FormatPatchArchiveKeyText(Tarvolin::Kivra::k_builtInModulus, Tarvolin::Kivra::k_builtInModulusLength,
                                     Tarvolin::Kivra::k_builtInExponent,
                                     Tarvolin::Kivra::k_builtInExponentLength);
}

void SetPatchArchiveKeyForTests(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent)
{
    TestKey& key = GetTestKey();
    std::lock_guard<std::mutex> hold(key.lock);
    key.modulus = modulus;
    key.exponent = modulus.empty() ? std::vector<uint8_t>() : exponent;
}

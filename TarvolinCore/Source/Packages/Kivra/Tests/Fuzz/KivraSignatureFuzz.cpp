// The signature check's parts on arbitrary bytes: the running state over
// input cut into arbitrary pieces, verification with an arbitrary key and
// block, and the big-number division and exponentiation, whose results are
// checked against each other (q * m + r = a with r < m).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Packages/Kivra/KFileBigNumber.h"
#include "Packages/Kivra/KFileSignature.h"

using Tarvolin::BigNumber;
using namespace Tarvolin::Kivra;

namespace {

struct Input {
    const uint8_t* data;
    size_t size;

    uint32_t Take(uint32_t bytes)
    {
        uint32_t value = 0;
        for (uint32_t i = 0; i < bytes && size > 0; ++i, ++data, --size)
            value |= uint32_t(*data) << (8 * i);
        return value;
    }
    const uint8_t* TakeBytes(uint32_t* length)
    {
        if (*length > size)
            *length = uint32_t(size);
        const uint8_t* start = data;
        data += *length;
        size -= *length;
        return start;
    }
};

void CheckDivision(const uint8_t* a, uint32_t aLength, const uint8_t* m, uint32_t mLength)
{
    BigNumber* x = BigNumber::New();
    BigNumber* y = BigNumber::New();
    BigNumber* q = BigNumber::New();
    BigNumber* r = BigNumber::New();
    BigNumber::FromBytes(x, a, aLength);
    BigNumber::FromBytes(y, m, mLength);
    if (BigNumber::DivMod(q, r, x, y)) {
        if (BigNumber::Compare(r, y) >= 0)
            abort();
        // q * m + r must give a back.
        BigNumber* back = BigNumber::New();
        BigNumber::Multiply(back->value, q->value, y->value, back->scratch);
        BigNumber::Digits sum;
        uint64_t carry = 0;
        const uint32_t size = back->value.Size() > r->value.Size() ? back->value.Size() : r->value.Size();
        for (uint32_t i = 0; i < size; ++i) {
            const uint64_t s = uint64_t(back->value.Get(i)) + r->value.Get(i) + carry;
            sum.Set(i, uint32_t(s));
            carry = s >> 32;
        }
        if (carry != 0)
            sum.Set(size, uint32_t(carry));
        if (BigNumber::Compare(sum, x->value) != 0)
            abort();
        // The exponentiation with the same numbers stays below m.
        if (BigNumber::PowMod(r, x, q, y) && BigNumber::Compare(r, y) >= 0)
            abort();
        BigNumber::Delete(back);
    } else if (!y->value.IsZero()) {
        abort();
    }
    for (BigNumber* n : {x, y, q, r})
        BigNumber::Delete(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input input{data, size};
    const uint32_t mode = input.Take(1);
    if (mode % 2 == 0) {
        uint32_t aLength = input.Take(1) % 160;
        const uint8_t* a = input.TakeBytes(&aLength);
        uint32_t mLength = input.Take(1) % 96;
        const uint8_t* m = input.TakeBytes(&mLength);
        CheckDivision(a, aLength, m, mLength);
        return 0;
    }
    // K from 0 to 300 (refused below 21), a short exponent, the modulus,
    // then the signed stream in pieces of arbitrary lengths.
    const uint32_t k = input.Take(2) % 301;
    const uint32_t exponentLength = input.Take(1) % 5;
    SignatureHash* state = SignatureHash::Create(k, exponentLength);
    if (state == nullptr)
        return 0;
    uint32_t length = exponentLength;
    const uint8_t* exponent = input.TakeBytes(&length);
    uint8_t exponentCopy[4] = {};
    std::memcpy(exponentCopy, exponent, length);
    uint32_t modulusLength = k;
    const uint8_t* modulusBytes = input.TakeBytes(&modulusLength);
    uint8_t* modulus = static_cast<uint8_t*>(calloc(k, 1));
    std::memcpy(modulus, modulusBytes, modulusLength);
    while (input.size > 0) {
        uint32_t piece = input.Take(2) % 700;
        const uint8_t* bytes = input.TakeBytes(&piece);
        SignatureHash::Update(state, bytes, piece);
    }
    SignatureHash::Verify(state, modulus, exponentCopy);
    free(modulus);
    return 0;
}

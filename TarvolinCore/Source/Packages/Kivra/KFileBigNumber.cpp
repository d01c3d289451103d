/*
 * Does arithmetic on unsigned integers of arbitrary size, held as arrays of 32-bit digits with the
 * least significant first. The calls on whole numbers pass their digit records on to overloads
 * that do the work: PowMod is built on Square, MulMod and DivMod, and DivMod on shifts,
 * MultiplyDigit and Subtract. Temporaries come from a fixed stack of records inside the result
 * number, so one number must not be the result of two calls at the same time. A record's offset
 * says where digit 0 lies in its array, which lets DivMod slide a window over its remainder
 * without copying.
 */
#include "Packages/Kivra/KFileBigNumber.h"

#include <algorithm>
#include <new>

namespace Tarvolin {

namespace {

// Scratch records taken for a scope and given back at its end.
class ScratchScope {
public:
    explicit ScratchScope(BigNumber::Scratch& scratch) : m_scratch(scratch) {}
    // Give only lowers the stack's count, so scopes must end in the reverse order of their start,
    // as nested calls do.
    ~ScratchScope() { m_scratch.Give(m_taken); }
    ScratchScope(const ScratchScope&) = delete;
    ScratchScope& operator=(const ScratchScope&) = delete;

    BigNumber::Digits* Take()
    {
        ++m_taken;
        return m_scratch.Take();
    }

private:
    BigNumber::Scratch& m_scratch;
    uint32_t m_taken = 0;
};

uint32_t LeadingZeros(uint32_t value)
{
    // The builtin is undefined for 0, hence the separate case.
    return value == 0 ? 32 : uint32_t(__builtin_clz(value));
}

} // namespace

// --- Digits -----------------------------------------------------------------

uint32_t BigNumber::Digits::Size() const
{
    // An offset beyond the array counts as an empty number instead of wrapping around.
    return digits.size() > offset ? uint32_t(digits.size() - offset) : 0;
}

uint32_t BigNumber::Digits::SignificantSize() const
{
    // Ignores zero digits at the top without removing them: 5, 0, 0 has size 1. Sizes can
    // therefore be compared even for untrimmed records.
    uint32_t size = Size();
    while (size > 0 && digits[offset + size - 1] == 0)
        --size;
    return size;
}

uint32_t BigNumber::Digits::Get(uint32_t i) const
{
    const size_t index = size_t(offset) + i;
    // Digits past the end read as 0. Subtract, ShiftRight and DivMod rely on this when they read
    // above an operand's top digit.
    return index < digits.size() ? digits[index] : 0;
}

void BigNumber::Digits::Set(uint32_t i, uint32_t value)
{
    const size_t index = size_t(offset) + i;
    if (index >= digits.size())
        digits.resize(index + 1, 0);
    digits[index] = value;
}

void BigNumber::Digits::Trim()
{
    // Stops at the offset, so digits below a window survive even when the window itself becomes
    // zero.
    while (digits.size() > offset && digits.back() == 0)
        digits.pop_back();
}

bool BigNumber::Digits::IsZero() const
{
    return SignificantSize() == 0;
}

void BigNumber::Digits::SetDigit(uint32_t value)
{
    digits.clear();
    offset = 0;
    // Zero is kept as an empty array, the same form Trim leaves at offset 0.
    if (value != 0)
        digits.push_back(value);
}

void BigNumber::Digits::Assign(const Digits& other)
{
    // Self-assignment only drops the digits below the offset: 7, 8, 9 with offset 1 becomes 8, 9
    // with offset 0. The copy below would resize the array before reading from it.
    if (&other == this) {
        if (offset != 0) {
            digits.erase(digits.begin(), digits.begin() + std::min<size_t>(offset, digits.size()));
            offset = 0;
        }
        Trim();
        return;
    }
    const uint32_t size = other.SignificantSize();
    digits.resize(size);
    for (uint32_t i = 0; i < size; ++i)
        digits[i] = other.digits[other.offset + i];
    offset = 0;
}

// --- Scratch ----------------------------------------------------------------

BigNumber::Digits* BigNumber::Scratch::Take()
{
    // PowMod with an aliased result goes deepest: it holds four records, MulMod one more and
    // DivMod four, nine at once. A new temporary on that path raises the capacity needed.
    if (count >= k_capacity)
        Debug::FatalError("BigNumber: scratch stack exhausted");
    Digits* record = &records[count++];
    // Only the offset is reset. The digits still hold what the last user left, so a taker must
    // clear, assign or fully overwrite them before reading.
    record->offset = 0;
    return record;
}

void BigNumber::Scratch::Give(uint32_t n)
{
    count = n > count ? 0 : count - n;
}

// --- numbers ------------------------------------------------------------------

BigNumber* BigNumber::New()
{
    void* memory = Memory::Allocate(sizeof(BigNumber));
    // Constructed in place in memory from Memory::Allocate, so it must be ended through Delete,
    // which runs the destructor and frees by hand, and not with a delete expression.
    return new (memory) BigNumber();
}

void BigNumber::Delete(BigNumber* number)
{
    if (number == nullptr)
        return;
    number->~BigNumber();
    Memory::Free(number);
}

void BigNumber::FromBytes(BigNumber* number, const uint8_t* bytes, uint32_t n)
{
    Digits& value = number->value;
    value.offset = 0;
    // Rounds up to whole digits: 5 bytes take 2 digits, and byte 4 becomes the low byte of digit
    // 1. Bytes come least significant first.
    value.digits.assign((size_t(n) + 3) / 4, 0);
    for (uint32_t i = 0; i < n; ++i)
        value.digits[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    value.Trim();
}

void BigNumber::ToBytes(const BigNumber* number, uint8_t* buffer, uint32_t capacity, uint32_t* written)
{
    const Digits& value = number->value;
    const uint32_t size = value.SignificantSize();
    uint32_t length = 0;
    if (size > 0) {
        const uint32_t top = value.Get(size - 1);
        // Counts only the bytes the value needs: 0x10000 has 15 leading zeros, so (32 - 15 + 7) /
        // 8 = 3 bytes. Zero needs none.
        length = (size - 1) * 4 + (32 - LeadingZeros(top) + 7) / 8;
    }
    // A value too long for the buffer loses its high bytes, and the written count reports the
    // shortened length.
    if (length > capacity)
        length = capacity;
    for (uint32_t i = 0; i < length; ++i)
        buffer[i] = uint8_t(value.Get(i / 4) >> (8 * (i % 4)));
    if (written != nullptr)
        *written = length;
}

void BigNumber::ToBytesPadded(const BigNumber* number, uint8_t* buffer, uint32_t length)
{
    uint32_t written = 0;
    ToBytes(number, buffer, length, &written);
    // Bytes are least significant first, so zeros at the end pad without changing the value.
    for (uint32_t i = written; i < length; ++i)
        buffer[i] = 0;
}

void BigNumber::SetOne(BigNumber* number)
{
    number->value.SetDigit(1);
}

int BigNumber::Compare(const BigNumber* a, const BigNumber* b)
{
    return Compare(a->value, b->value);
}

bool BigNumber::DivMod(BigNumber* quotient, BigNumber* remainder, const BigNumber* a, const BigNumber* m)
{
    if (quotient != nullptr && quotient == remainder)
        return false;
    // The operands are const, so the scratch records come from whichever result is given. With
    // neither, the call just tells whether the divisor is nonzero.
    BigNumber* owner = quotient != nullptr ? quotient : remainder;
    if (owner == nullptr)
        return !m->value.IsZero();
    return DivMod(quotient != nullptr ? &quotient->value : nullptr,
                  remainder != nullptr ? &remainder->value : nullptr, a->value, m->value, owner->scratch);
}

bool BigNumber::MulMod(BigNumber* r, const BigNumber* a, const BigNumber* b, const BigNumber* m)
{
    return MulMod(r->value, a->value, b->value, m->value, r->scratch);
}

bool BigNumber::PowMod(BigNumber* r, const BigNumber* b, const BigNumber* e, const BigNumber* m)
{
    return PowMod(r->value, b->value, e->value, m->value, r->scratch);
}

// --- digit records --------------------------------------------------------------

int BigNumber::Compare(const Digits& a, const Digits& b)
{
    const uint32_t sizeA = a.SignificantSize();
    const uint32_t sizeB = b.SignificantSize();
    if (sizeA != sizeB)
        return sizeA > sizeB ? 1 : -1;
    for (uint32_t i = sizeA; i-- > 0;) {
        const uint32_t x = a.Get(i), y = b.Get(i);
        if (x != y)
            return x > y ? 1 : -1;
    }
    return 0;
}

void BigNumber::Subtract(Digits& r, const Digits& a, const Digits& b)
{
    // Index by index: every digit is read before the same index of r is
    // written, so r may be a or b.
    const uint32_t size = a.SignificantSize();
    uint32_t borrow = 0;
    for (uint32_t i = 0; i < size; ++i) {
        // Needs a >= b, as the last borrow is dropped. When a step goes below zero the 64-bit
        // difference wraps and bit 32 is set: 3 - 5 stores 0xFFFFFFFE and borrows 1.
        const uint64_t difference = uint64_t(a.Get(i)) - b.Get(i) - borrow;
        borrow = uint32_t(difference >> 32) & 1;
        r.Set(i, uint32_t(difference));
    }
    // Cuts off old digits of r above the result. Digits below its offset stay, which DivMod needs
    // for the part of the remainder not yet reached.
    r.digits.resize(size_t(r.offset) + size, 0);
    r.Trim();
}

void BigNumber::Multiply(Digits& r, const Digits& a, const Digits& b, Scratch& scratch)
{
    ScratchScope scope(scratch);
    // The product is built in a separate record, so r may be a or b.
    Digits& product = *scope.Take();
    const uint32_t sizeA = a.SignificantSize();
    const uint32_t sizeB = b.SignificantSize();
    product.offset = 0;
    product.digits.assign(size_t(sizeA) + sizeB, 0);
    for (uint32_t i = 0; i < sizeA; ++i) {
        const uint64_t x = a.Get(i);
        uint64_t carry = 0;
        for (uint32_t j = 0; j < sizeB; ++j) {
            // Cannot overflow: (2^32 - 1)^2 plus two more values of at most 2^32 - 1 is at most
            // 2^64 - 1.
            const uint64_t sum = x * b.Get(j) + product.digits[i + j] + carry;
            product.digits[i + j] = uint32_t(sum);
            carry = sum >> 32;
        }
        // Earlier rows reached no further than digit i + sizeB - 1, so this digit is still 0 and a
        // plain store is enough.
        product.digits[i + sizeB] = uint32_t(carry);
    }
    product.Trim();
    // Swap the arrays: r gets the product, the scratch record keeps r's old
    // array for the next use.
    r.digits.swap(product.digits);
    r.offset = 0;
}

// Saves nearly half the multiplications by computing each mixed product once and doubling it. For
// digits 3, 2 the cross product 6 becomes 12 in digit 1, then 9 and 4 are added at digits 0 and 2,
// giving 9, 12, 4.
void BigNumber::Square(Digits& r, const Digits& a, Scratch& scratch)
{
    ScratchScope scope(scratch);
    Digits& product = *scope.Take();
    const uint32_t size = a.SignificantSize();
    product.offset = 0;
    product.digits.assign(size_t(size) * 2, 0);
    // Cross products a[i] * a[j], i < j, once each.
    for (uint32_t i = 0; i < size; ++i) {
        const uint64_t x = a.Get(i);
        uint64_t carry = 0;
        for (uint32_t j = i + 1; j < size; ++j) {
            const uint64_t sum = x * a.Get(j) + product.digits[i + j] + carry;
            product.digits[i + j] = uint32_t(sum);
            carry = sum >> 32;
        }
        product.digits[i + size] = uint32_t(carry);
    }
    // Twice the cross products, plus the squares.
    uint32_t shiftedOut = 0;
    // No bit is lost at the top, because twice the cross products is at most the full square,
    // which fits in 2 * size digits.
    for (size_t k = 0; k < product.digits.size(); ++k) {
        const uint32_t digit = product.digits[k];
        product.digits[k] = (digit << 1) | shiftedOut;
        shiftedOut = digit >> 31;
    }
    uint64_t carry = 0;
    for (uint32_t i = 0; i < size; ++i) {
        const uint64_t x = a.Get(i);
        const uint64_t square = x * x;
        // The low and high halves of the square are added separately, since adding a whole 64-bit
        // square to a digit and a carry could overflow.
        uint64_t sum = uint64_t(product.digits[2 * i]) + uint32_t(square) + carry;
        product.digits[2 * i] = uint32_t(sum);
        sum = uint64_t(product.digits[2 * i + 1]) + (square >> 32) + (sum >> 32);
        product.digits[2 * i + 1] = uint32_t(sum);
        carry = sum >> 32;
    }
    product.Trim();
    r.digits.swap(product.digits);
    r.offset = 0;
}

void BigNumber::MultiplyDigit(Digits& r, const Digits& a, uint32_t d)
{
    const uint32_t size = a.SignificantSize();
    uint64_t carry = 0;
    for (uint32_t i = 0; i < size; ++i) {
        const uint64_t sum = uint64_t(a.Get(i)) * d + carry;
        // Digit i of a has been read by now, so r may be a.
        r.Set(i, uint32_t(sum));
        carry = sum >> 32;
    }
    // Old digits of r must go before the carry is stored as the new top digit.
    r.digits.resize(size_t(r.offset) + size, 0);
    if (carry != 0)
        r.Set(size, uint32_t(carry));
    r.Trim();
}

void BigNumber::ShiftLeft(Digits& r, const Digits& a, uint32_t bits)
{
    const uint32_t size = a.SignificantSize();
    if (size == 0) {
        r.digits.resize(r.offset);
        return;
    }
    const uint32_t whole = bits / 32;
    const uint32_t part = bits % 32;
    // One digit more than the whole shift needs, for bits pushed out of the top digit. Trim
    // removes it when it stays 0.
    const uint32_t resultSize = size + whole + 1;
    // From the top down: digit i + whole (and i + whole + 1) is written only
    // after digits i and above of a have been read, so r may be a.
    const uint32_t top = a.Get(size - 1);
    // The case part == 0 is apart because shifting a 32-bit value by 32 is undefined.
    r.Set(resultSize - 1, part == 0 ? 0 : top >> (32 - part));
    for (uint32_t i = size; i-- > 0;) {
        const uint32_t high = a.Get(i);
        const uint32_t low = i > 0 ? a.Get(i - 1) : 0;
        r.Set(i + whole, part == 0 ? high : (high << part) | (low >> (32 - part)));
    }
    // Cleared last, as these may be digits of a that the loop above still had to read.
    for (uint32_t i = 0; i < whole; ++i)
        r.Set(i, 0);
    r.digits.resize(size_t(r.offset) + resultSize, 0);
    r.Trim();
}

void BigNumber::ShiftRight(Digits& r, const Digits& a, uint32_t bits)
{
    const uint32_t size = a.SignificantSize();
    const uint32_t whole = bits / 32;
    const uint32_t part = bits % 32;
    if (whole >= size) {
        r.digits.resize(r.offset);
        return;
    }
    const uint32_t resultSize = size - whole;
    // From the bottom up: digit i is written after digits i + whole and
    // i + whole + 1 of a have been read, so r may be a.
    for (uint32_t i = 0; i < resultSize; ++i) {
        const uint32_t low = a.Get(i + whole);
        const uint32_t high = a.Get(i + whole + 1);
        r.Set(i, part == 0 ? low : (low >> part) | (high << (32 - part)));
    }
    r.digits.resize(size_t(r.offset) + resultSize, 0);
    r.Trim();
}

// Schoolbook division from the top digit down. The running remainder stays below d, so each
// partial quotient fits in 32 bits. The quotient may be a. A zero divisor returns 0 and leaves the
// quotient as it was.
uint32_t BigNumber::DivideByDigit(Digits& quotient, const Digits& a, uint32_t d)
{
    if (d == 0)
        return 0;
    const uint32_t size = a.SignificantSize();
    uint64_t remainder = 0;
    for (uint32_t i = size; i-- > 0;) {
        const uint64_t current = (remainder << 32) | a.Get(i);
        quotient.Set(i, uint32_t(current / d));
        remainder = current % d;
    }
    quotient.digits.resize(size_t(quotient.offset) + size, 0);
    quotient.Trim();
    return uint32_t(remainder);
}

bool BigNumber::DivMod(Digits* quotient, Digits* remainder, const Digits& a, const Digits& m, Scratch& scratch)
{
    const uint32_t sizeM = m.SignificantSize();
    if (sizeM == 0 || (quotient != nullptr && quotient == remainder))
        return false;
    const uint32_t sizeA = a.SignificantSize();
    if (sizeA < sizeM) {
        // The remainder is copied before the quotient is cleared, since the quotient may be the
        // same record as a.
        if (remainder != nullptr)
            remainder->Assign(a);
        if (quotient != nullptr)
            quotient->SetDigit(0);
        return true;
    }
    ScratchScope scope(scratch);
    if (sizeM == 1) {
        Digits& q = *scope.Take();
        q.digits.clear();
        const uint32_t rest = DivideByDigit(q, a, m.Get(0));
        if (remainder != nullptr)
            remainder->SetDigit(rest);
        if (quotient != nullptr) {
            quotient->digits.swap(q.digits);
            quotient->offset = 0;
        }
        return true;
    }

    Digits& u = *scope.Take(); // the remainder, worked on through windows
    Digits& v = *scope.Take(); // the divisor, normalised
    Digits& t = *scope.Take(); // estimate times divisor
    Digits& q = *scope.Take(); // the quotient
    // Shifts the divisor until its top bit is set; a top digit of 0x00010000 gives 15. Shifting
    // both operands alike leaves the quotient unchanged and scales the remainder by 2^shift, which
    // is undone at the end.
    const uint32_t shift = LeadingZeros(m.Get(sizeM - 1));
    u.offset = 0;
    u.digits.clear();
    v.offset = 0;
    v.digits.clear();
    ShiftLeft(u, a, shift);
    ShiftLeft(v, m, shift);
    const uint32_t n = sizeM;
    // Rounding the divisor's top digit up makes each estimate err only downwards, so the
    // subtraction cannot go below zero. With v = 0x80000000, 0 at the top and a window of 1, 0, 0
    // (most significant first), the estimate is 1 where 2 is right, and the correcting loop adds
    // the other 1.
    const uint64_t divisor = uint64_t(v.Get(n - 1)) + 1; // at most 2^32
    const uint32_t sizeU = u.SignificantSize();
    const uint32_t steps = sizeU - n + 1; // sizeU >= n
    q.offset = 0;
    q.digits.assign(steps, 0);
    for (uint32_t j = steps; j-- > 0;) {
        // The window: u from digit j up, below B * v.
        u.offset = j;
        const uint64_t top = (uint64_t(u.Get(n)) << 32) | u.Get(n - 1);
        uint64_t estimate = top / divisor;
        if (estimate > 0xFFFFFFFFu)
            estimate = 0xFFFFFFFFu;
        uint32_t digit = uint32_t(estimate);
        if (digit != 0) {
            t.offset = 0;
            MultiplyDigit(t, v, digit);
            Subtract(u, u, t);
        }
        // The estimate is never too large and falls short by a few at most.
        while (Compare(u, v) >= 0) {
            Subtract(u, u, v);
            ++digit;
        }
        q.digits[j] = digit;
    }
    // Back to the start of the array, so that u is the whole scaled remainder and not just the
    // last window.
    u.offset = 0;
    u.Trim();
    q.Trim();
    // The results are written only now, after the last use of the operands, so they may be the
    // same records as a or m.
    if (remainder != nullptr) {
        remainder->offset = 0;
        ShiftRight(*remainder, u, shift);
    }
    if (quotient != nullptr) {
        quotient->digits.swap(q.digits);
        quotient->offset = 0;
    }
    return true;
}

bool BigNumber::MulMod(Digits& r, const Digits& a, const Digits& b, const Digits& m, Scratch& scratch)
{
    if (m.IsZero())
        return false;
    ScratchScope scope(scratch);
    Digits& product = *scope.Take();
    Multiply(product, a, b, scratch);
    return DivMod(nullptr, &r, product, m, scratch);
}

// Takes the exponent two bits at a time from the top: each pair squares the result twice, then
// multiplies by b, b^2 or b^3. For e = 13, binary 11 01, the result goes from b^3 to b^12 to b^13.
// An exponent of 0 gives 1, or 0 when the modulus is 1.
bool BigNumber::PowMod(Digits& r, const Digits& b, const Digits& e, const Digits& m, Scratch& scratch)
{
    if (m.IsZero())
        return false;
    const uint32_t sizeE = e.SignificantSize();
    const bool modulusIsOne = m.SignificantSize() == 1 && m.Get(0) == 1;
    if (sizeE == 0) {
        r.SetDigit(modulusIsOne ? 0 : 1);
        return true;
    }
    ScratchScope scope(scratch);
    Digits* powers[4] = {nullptr, scope.Take(), scope.Take(), scope.Take()};
    // The base is stored unreduced; this is fine because every product made with it is reduced by
    // MulMod.
    powers[1]->Assign(b);
    Square(*powers[2], b, scratch);
    DivMod(nullptr, powers[2], *powers[2], m, scratch);
    MulMod(*powers[3], *powers[2], b, m, scratch);
    // The result builds up in a record of its own when r is an operand.
    const bool aliased = &r == &b || &r == &e || &r == &m;
    Digits& result = aliased ? *scope.Take() : r;
    result.SetDigit(1);
    bool started = false;
    for (uint32_t i = sizeE; i-- > 0;) {
        const uint32_t digit = e.Get(i);
        for (int bit = 30; bit >= 0; bit -= 2) {
            const uint32_t w = (digit >> bit) & 3;
            // Skips the zero pairs at the top of the highest digit, which would only square 1.
            // Later zero pairs must still square.
            if (!started) {
                if (w == 0)
                    continue;
                started = true;
            }
            Square(result, result, scratch);
            // Reducing after each squaring keeps the result below m, so the numbers do not grow
            // with the exponent.
            DivMod(nullptr, &result, result, m, scratch);
            Square(result, result, scratch);
            DivMod(nullptr, &result, result, m, scratch);
            if (w != 0)
                MulMod(result, result, *powers[w], m, scratch);
        }
    }
    // Copied out before the scope ends and its record can be taken again.
    if (aliased)
        r.Assign(result);
    return true;
}

} // namespace Tarvolin

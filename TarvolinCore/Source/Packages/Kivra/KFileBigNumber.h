// Small unsigned big-number arithmetic for the strong signature check: just
// what an RSA public-key operation needs (modular exponentiation with the
// division behind it), over 32-bit digits.
//
// A value is a Digits record: a growable array of 32-bit digits, least
// significant first, and an offset. The number a record stands for is made
// of the elements at index offset and above (digit i is element offset + i);
// reading a digit beyond the array gives 0, writing one first grows the
// array with zero digits, and trimming drops zero digits from the top down
// to the offset. The offset lets the division work on the upper part of a
// remainder in place.
//
// Each BigNumber carries a scratch stack of 16 digit records. An operation
// takes the temporaries it needs from the top of the scratch stack it is
// given (the one of the number that receives the result) and gives them
// back before it returns, so after the first exponentiation has grown them
// the arrays are reused instead of allocated again. The stack depth an
// operation needs is fixed by the code (one exponentiation uses at most 9
// records), not by its operands; running out is a programming error and
// stops the process.
//
// Results may be one of the operands unless an operation says otherwise.
// Operations that can fail (a zero modulus or divisor) return false and
// leave their results unchanged. Nothing here throws or reads or writes
// outside the arrays.
#pragma once

#include <cstdint>

#include "System/Memory.h"

namespace Tarvolin {

class BigNumber {
public:
    struct Digits {
        StdVector<uint32_t> digits;
        uint32_t offset = 0;

        // Number of digits from the offset up (trailing zero digits count
        // until trimmed).
        uint32_t Size() const;
        // Size without zero digits at the top.
        uint32_t SignificantSize() const;
        uint32_t Get(uint32_t i) const;
        void Set(uint32_t i, uint32_t value);
        // Drops zero digits from the top down to the offset.
        void Trim();
        bool IsZero() const;
        // Makes the record hold value with offset 0.
        void SetDigit(uint32_t value);
        // Makes the record hold the number of another record, offset 0.
        void Assign(const Digits& other);
    };

    struct Scratch {
        static constexpr uint32_t k_capacity = 16;
        Digits records[k_capacity];
        uint32_t count = 0;

        // The next free record (offset 0, value kept from its last use).
        Digits* Take();
        // Gives back the n records taken last.
        void Give(uint32_t n);
    };

    Digits value;
    Scratch scratch;

    // A number of value 0 with an empty scratch stack.
    static BigNumber* New();
    // Null accepted.
    static void Delete(BigNumber* number);

    // --- operations on numbers (temporaries from the result's stack) -----

    // Byte i goes into digit i / 4 at bit 8 * (i mod 4).
    static void FromBytes(BigNumber* number, const uint8_t* bytes, uint32_t n);
    // The bytes, least significant first, without the zero bytes above the
    // highest non-zero byte, at most capacity of them.
    static void ToBytes(const BigNumber* number, uint8_t* buffer, uint32_t capacity, uint32_t* written);
    // ToBytes, then zeros up to length.
    static void ToBytesPadded(const BigNumber* number, uint8_t* buffer, uint32_t length);
    static void SetOne(BigNumber* number);
    // 1, 0 or -1.
    static int Compare(const BigNumber* a, const BigNumber* b);
    // quotient and remainder of a / m; either may be null, they must not be
    // the same number. False when m is 0.
    static bool DivMod(BigNumber* quotient, BigNumber* remainder, const BigNumber* a, const BigNumber* m);
    // r = a * b mod m. False when m is 0.
    static bool MulMod(BigNumber* r, const BigNumber* a, const BigNumber* b, const BigNumber* m);
    // r = b ^ e mod m. False when m is 0. e = 0 gives 1 mod m (1, or 0 for
    // m = 1).
    static bool PowMod(BigNumber* r, const BigNumber* b, const BigNumber* e, const BigNumber* m);

    // --- operations on digit records --------------------------------------

    // The highest differing digit decides: 1, 0 or -1.
    static int Compare(const Digits& a, const Digits& b);
    // r = a - b digit by digit with borrow; a must not be below b (when it
    // is, the result is a - b modulo 2 ^ (32 * digits of a)). r keeps its
    // offset, so r = a with a window subtracts in place.
    static void Subtract(Digits& r, const Digits& a, const Digits& b);
    // r = a * b, schoolbook over 32-bit digits with 64-bit sums. r gets
    // offset 0.
    static void Multiply(Digits& r, const Digits& a, const Digits& b, Scratch& scratch);
    // r = a * a, each cross product computed once and added twice.
    static void Square(Digits& r, const Digits& a, Scratch& scratch);
    // r = a * d. r keeps its offset.
    static void MultiplyDigit(Digits& r, const Digits& a, uint32_t d);
    // r = a shifted by a number of bits. r keeps its offset.
    static void ShiftLeft(Digits& r, const Digits& a, uint32_t bits);
    static void ShiftRight(Digits& r, const Digits& a, uint32_t bits);
    // quotient = a / d, one 64-by-32-bit division per digit from the top;
    // answers the remainder. d must not be 0 (answers 0, quotient
    // unchanged).
    static uint32_t DivideByDigit(Digits& quotient, const Digits& a, uint32_t d);
    // Long division. quotient and remainder may be null, not the same
    // record. False when m is 0.
    static bool DivMod(Digits* quotient, Digits* remainder, const Digits& a, const Digits& m, Scratch& scratch);
    static bool MulMod(Digits& r, const Digits& a, const Digits& b, const Digits& m, Scratch& scratch);
    // Left to right with 2-bit windows over e.
    static bool PowMod(Digits& r, const Digits& b, const Digits& e, const Digits& m, Scratch& scratch);
};

} // namespace Tarvolin

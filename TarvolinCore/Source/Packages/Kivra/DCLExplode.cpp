#include "Packages/Kivra/DCLExplode.h"

#include "Packages/Kivra/DCLTables.h"

#include <cstring>

namespace {

constexpr uint32_t k_windowSize = 4096;
constexpr uint32_t k_endLength = 519;

// Canonical decoding tables of one of the three fixed codes: how many
// symbols have each length, and the symbols sorted by (length, value).
template <int MaxLength, int Symbols>
struct CanonicalCode {
    uint16_t count[MaxLength + 1];
    uint16_t symbol[Symbols];

    constexpr CanonicalCode(const uint8_t (&lengths)[Symbols]) : count{}, symbol{}
    {
        for (int s = 0; s < Symbols; ++s)
            ++count[lengths[s]];
        count[0] = 0;
        int next = 0;
        for (int len = 1; len <= MaxLength; ++len)
            for (int s = 0; s < Symbols; ++s)
                if (lengths[s] == len)
                    symbol[next++] = static_cast<uint16_t>(s);
    }
};

constexpr CanonicalCode<13, 256> k_literalCode(Dcl::k_literalLengths);
constexpr CanonicalCode<7, 16> k_lengthCode(Dcl::k_lengthLengths);
constexpr CanonicalCode<8, 64> k_distanceCode(Dcl::k_distanceLengths);

// All decoder state; lives on DclExplode's stack.
struct State {
    DclInputCallback input = nullptr;
    void* inputContext = nullptr;
    DclOutputCallback output = nullptr;
    void* outputContext = nullptr;
    const uint8_t* in = nullptr; // current input buffer
    uint32_t inLeft = 0;         // bytes left in it
    uint32_t bitBuffer = 0;
    uint32_t bitCount = 0;
    bool inputEnded = false;
    uint32_t windowFill = 0;   // bytes in the window not yet handed out
    bool firstWindow = true;   // until the window has been filled once
    uint8_t window[k_windowSize]; // only the bytes already decoded are ever read
};

// Makes at least `need` bits available (need <= 24). False when the input
// ended; the callback is never asked again after it reported the end.
bool NeedBits(State& s, uint32_t need)
{
    while (s.bitCount < need) {
        if (s.inLeft == 0) {
            if (s.inputEnded)
                return false;
            const uint8_t* buffer = nullptr;
            uint32_t got = s.input(s.inputContext, &buffer);
            if (got == 0 || buffer == nullptr) {
                s.inputEnded = true;
                return false;
            }
            s.in = buffer;
            s.inLeft = got;
        }
        s.bitBuffer |= static_cast<uint32_t>(*s.in++) << s.bitCount;
        --s.inLeft;
        s.bitCount += 8;
    }
    return true;
}

// Reads `n` bits (n <= 16), low bit first. False when the input ended.
bool GetBits(State& s, uint32_t n, uint32_t& value)
{
    if (!NeedBits(s, n))
        return false;
    value = s.bitBuffer & ((1u << n) - 1u);
    s.bitBuffer >>= n;
    s.bitCount -= n;
    return true;
}

// Reads one symbol of a canonical code: each bit is inverted and appended as
// the new lowest bit of the code so far. The three codes are complete, so
// every bit sequence names a symbol.
template <int MaxLength, int Symbols>
bool Decode(State& s, const CanonicalCode<MaxLength, Symbols>& code, uint32_t& symbol)
{
    int32_t value = 0;
    int32_t first = 0; // first code of the current length
    int32_t index = 0; // index of that code's symbol
    for (int len = 1; len <= MaxLength; ++len) {
        uint32_t bit;
        if (!GetBits(s, 1, bit))
            return false;
        value |= static_cast<int32_t>(bit ^ 1u);
        int32_t count = code.count[len];
        if (value - first < count) {
            symbol = code.symbol[index + (value - first)];
            return true;
        }
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    return false; // not reached with complete codes
}

// Hands the window's pending bytes to the output callback.
bool Flush(State& s)
{
    uint32_t n = s.windowFill;
    s.windowFill = 0;
    if (n == 0)
        return true;
    return s.output(s.outputContext, s.window, n) == 0;
}

// Stores one byte; a full window goes to the output. False when the output
// asked to stop.
bool Put(State& s, uint8_t byte)
{
    s.window[s.windowFill++] = byte;
    if (s.windowFill == k_windowSize) {
        s.firstWindow = false;
        return Flush(s);
    }
    return true;
}

} // namespace

int DclExplode(DclInputCallback input, void* inputContext, DclOutputCallback output,
               void* outputContext)
{
    State s;
    s.input = input;
    s.inputContext = inputContext;
    s.output = output;
    s.outputContext = outputContext;

    uint32_t literalMode, dictionaryBits;
    if (!GetBits(s, 8, literalMode) || !GetBits(s, 8, dictionaryBits))
        return k_dclResultInputEnded;
    if (literalMode > 1)
        return k_dclResultBadLiteralMode;
    if (dictionaryBits < 4 || dictionaryBits > 6)
        return k_dclResultBadDictionary;

    // The input ended early: hand over what was decoded, then report it.
    const auto ended = [&s]() {
        Flush(s);
        return k_dclResultInputEnded;
    };

    for (;;) {
        uint32_t isCopy;
        if (!GetBits(s, 1, isCopy))
            return ended();
        if (!isCopy) {
            uint32_t literal;
            if (literalMode == 0 ? !GetBits(s, 8, literal) : !Decode(s, k_literalCode, literal))
                return ended();
            if (!Put(s, static_cast<uint8_t>(literal)))
                return k_dclResultOutputStopped;
            continue;
        }

        uint32_t lengthSymbol, extra;
        if (!Decode(s, k_lengthCode, lengthSymbol))
            return ended();
        if (!GetBits(s, Dcl::k_lengthExtraBits[lengthSymbol], extra))
            return ended();
        uint32_t length = Dcl::k_lengthBase[lengthSymbol] + extra;
        if (length == k_endLength)
            break;

        uint32_t distanceSymbol, low;
        uint32_t k = length == 2 ? 2 : dictionaryBits;
        if (!Decode(s, k_distanceCode, distanceSymbol) || !GetBits(s, k, low))
            return ended();
        uint32_t distance = (distanceSymbol << k) + low + 1;
        if (s.firstWindow && distance > s.windowFill)
            return k_dclResultBadDistance;

        // Copy within the window, wrapping around its end; overlapping copies
        // repeat the pattern. The window keeps the bytes it handed out, so a
        // distance back across a flush still finds them.
        uint32_t from = (s.windowFill + k_windowSize - distance) % k_windowSize;
        while (length-- > 0) {
            uint8_t byte = s.window[from];
            from = (from + 1) % k_windowSize;
            if (!Put(s, byte))
                return k_dclResultOutputStopped;
        }
    }
    return Flush(s) ? k_dclResultOk : k_dclResultOutputStopped;
}

uint32_t DclExplodeReadInput(void* context, const uint8_t** buffer)
{
    auto* c = static_cast<DclBufferContext*>(context);
    if (c->sourceGiven || c->sourceLength == 0)
        return 0;
    c->sourceGiven = true;
    *buffer = c->source;
    return c->sourceLength;
}

uint32_t DclExplodeWriteOutput(void* context, const uint8_t* data, uint32_t length)
{
    auto* c = static_cast<DclBufferContext*>(context);
    if (length > c->capacity - c->written)
        return 1;
    std::memcpy(c->destination + c->written, data, length);
    c->written += length;
    return 0;
}

namespace System_KComp {

bool DecompressImplode(uint8_t* destination, uint32_t* length, const uint8_t* source,
                       uint32_t sourceLength)
{
    DclBufferContext context;
    context.destination = destination;
    context.capacity = *length;
    context.source = source;
    context.sourceLength = sourceLength;
    if (DclExplode(DclExplodeReadInput, &context, DclExplodeWriteOutput, &context) != k_dclResultOk)
        return false;
    *length = context.written;
    return true;
}

void CompressImplode(uint8_t*, uint32_t* length, const uint8_t*, uint32_t sourceLength,
                     uint32_t* extra, uint8_t)
{
    *length = sourceLength;
    *extra = 0;
}

} // namespace System_KComp

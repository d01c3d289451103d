#pragma once
// Decoder of the DCL implode format (method byte 0x08 of the compression
// dispatch, and the sectors of members stored with the DCL-only flag), and
// the two dispatch stages of that method.
//
// Stream layout: byte 0 is the literal mode (0: literals are 8 raw bits,
// 1: literals are coded), byte 1 the dictionary bits (4, 5 or 6: a window of
// 1024, 2048 or 4096 bytes); then a bit stream read from the low end of each
// byte first, made of literals and copies over three fixed Huffman codes.
//
// The decoder keeps its whole state, including its 4096-byte window, on the
// stack, takes all input through an input callback and hands all output to
// an output callback, once per 4096 bytes and once at the end.

#include <cstdint>

// Result codes of DclExplode.
constexpr int k_dclResultOk = 0;              // the end code was reached
constexpr int k_dclResultOutputStopped = 1;   // the output callback asked to stop
constexpr int k_dclResultInputEnded = 2;      // the input callback had no more input
constexpr int k_dclResultBadLiteralMode = -1; // byte 0 not 0 or 1
constexpr int k_dclResultBadDictionary = -2;  // byte 1 not 4, 5 or 6
constexpr int k_dclResultBadDistance = -3;    // a copy reaches before the start of the output

// Input callback: stores in *buffer the address of the next bytes and
// returns how many there are; 0 means no more input.
using DclInputCallback = uint32_t (*)(void* context, const uint8_t** buffer);
// Output callback: receives the next decoded bytes; returns 0 to go on,
// anything else to stop the decoder.
using DclOutputCallback = uint32_t (*)(void* context, const uint8_t* data, uint32_t length);

// Decodes one DCL implode stream. Returns one of the k_dclResult codes.
// At the end code, and when the input ends early, the bytes not yet handed
// over go to the output callback before the return; a bad distance returns
// at once. Once the input callback has reported the end it is not asked
// again. Every item takes at least one bit, so finite input always ends it.
int DclExplode(DclInputCallback input, void* inputContext, DclOutputCallback output,
               void* outputContext);

// Context of the two buffer callbacks below: a source buffer read once, and a
// destination buffer with a capacity that is never passed.
struct DclBufferContext {
    uint8_t* destination = nullptr;
    uint32_t written = 0;
    uint32_t capacity = 0;
    const uint8_t* source = nullptr;
    uint32_t sourceLength = 0;
    bool sourceGiven = false; // set once the source has been handed out
};

// Hands out the whole source on the first request and reports the end of
// input (0) on every later one, so a stream that runs past its end fails
// cleanly instead of reading the source again.
uint32_t DclExplodeReadInput(void* context, const uint8_t** buffer);
// Appends to the destination; when the bytes would pass the capacity it
// writes nothing and asks to stop.
uint32_t DclExplodeWriteOutput(void* context, const uint8_t* data, uint32_t length);

namespace System_KComp {

// Expansion stage of method 0x08 (also what the sector reader runs for
// members stored with the DCL-only flag): DclExplode over the source into the
// destination. True only when the stream ended with its end code; *length
// (the capacity on entry) then holds the bytes produced.
bool DecompressImplode(uint8_t* destination, uint32_t* length, const uint8_t* source,
                       uint32_t sourceLength);

// Compression stage of method 0x08. This system writes no imploded data:
// the stage always reports no gain (*length = source length, *extra = 0).
void CompressImplode(uint8_t* destination, uint32_t* length, const uint8_t* source,
                     uint32_t sourceLength, uint32_t* extra, uint8_t parameter);

} // namespace System_KComp

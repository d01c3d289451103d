#pragma once
// The sparse codec (method byte 0x20, and the first compression stage of the
// methods 0x22 and 0x30): a run-length code for data with many zero bytes.
//
// Block layout (after the method byte): the content length as 4 bytes,
// most significant first; then control bytes until the block ends. A control
// byte c with bit 0x80 set is followed by (c & 0x7F) + 1 literal bytes
// (1 to 128); one without it stands for (c & 0x7F) + 3 zero bytes (3 to 130).
// Runs are clamped to the content length: the encoder's last control byte
// may announce more bytes than remain.
//
// Both stages run in one pass and allocate nothing.

#include <cstdint>

namespace System_KComp {

// Expansion stage. Fails when the source is shorter than 5 bytes, when the
// content length is larger than the capacity (*length on entry), when a
// literal run reads past the end of the source, or when the runs end before
// they have produced the whole content length (no stale bytes are ever
// reported as data). On success *length is the content length.
bool DecompressSparse(uint8_t* destination, uint32_t* length, const uint8_t* source,
                      uint32_t sourceLength);

// Compression stage. Every emission must end before the capacity (*length on
// entry; at least one byte of it stays unused); when one does not fit, the
// stage stops and leaves *length unchanged, which the dispatch takes as no
// gain. The parameter and extra are not used.
void CompressSparse(uint8_t* destination, uint32_t* length, const uint8_t* source,
                    uint32_t sourceLength, uint32_t* extra, uint8_t parameter);

} // namespace System_KComp

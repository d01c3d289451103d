#!/usr/bin/env python3
"""Turns a BSDIFF40 patch as bsdiff writes it into the installer's patch forms.

Written from the description of both layouts alone; it shares no code with
the applier, so a misreading on either side shows up as a failed test.

Usage: PatchFormatConverter.py OLD BSDIFF DIFF_OUT PACKED_OUT
       PatchFormatConverter.py --trivial NEW BSDIFF_OUT

The second form writes, in bsdiff's own form, the patch that takes all of
NEW from the extra block (no control triple for an empty NEW), for the file
pairs bsdiff itself refuses (it cannot map an empty file).

bsdiff's form: "BSDIFF40", three 8-byte integers (control block length and
diff block length as stored, i.e. bzip2-compressed, then the new size), the
three bzip2 blocks; integers are 64-bit sign-magnitude (bit 63 the sign) and
a control triple is three of them.

Written forms, both after the 24-byte header (u16 24, u8 version 4, u8
flags, u32 CRC-32 of OLD, u32 size of OLD, u32 new size, 8 bytes unused):
  DIFF_OUT   flags 2: "BSDIFF40", three 8-byte length fields whose low 4
             bytes hold 32-bit sign-magnitude values (the high 4 bytes get
             junk that a reader must ignore), control triples of three
             4-byte sign-magnitude values, and the blocks uncompressed.
  PACKED_OUT flags 4: u32 raw length (24 + the flags-2 payload), then the
             flags-2 payload in run-length code: c < 0x80 stands for c + 1
             zero bytes, c >= 0x80 is followed by c - 0x7F literal bytes.
"""
import bz2
import re
import struct
import sys
import zlib


def off_in(data, at):
    value = struct.unpack_from('<Q', data, at)[0]
    magnitude = value & 0x7FFFFFFFFFFFFFFF
    return -magnitude if value >> 63 else magnitude


def sign_magnitude32(value):
    if abs(value) > 0x7FFFFFFF:
        raise SystemExit('value %d does not fit 31 bits' % value)
    return struct.pack('<I', (0x80000000 | -value) if value < 0 else value)


def length_field(value, junk):
    return sign_magnitude32(value) + junk


def run_length(payload):
    out = bytearray()

    def literals(chunk):
        for i in range(0, len(chunk), 128):
            piece = chunk[i:i + 128]
            out.append(0x80 | (len(piece) - 1))
            out.extend(piece)

    at = 0
    for zeros in re.finditer(rb'\x00{2,}', payload):
        literals(payload[at:zeros.start()])
        n = zeros.end() - zeros.start()
        while n > 0:
            run = min(n, 128)
            out.append(run - 1)
            n -= run
        at = zeros.end()
    literals(payload[at:])
    return bytes(out)


def off_out(value):
    return struct.pack('<Q', (1 << 63) | -value if value < 0 else value)


def write_trivial(new_path, out_path):
    new = open(new_path, 'rb').read()
    control = off_out(0) + off_out(len(new)) + off_out(0) if new else b''
    blocks = [bz2.compress(control), bz2.compress(b''), bz2.compress(new)]
    with open(out_path, 'wb') as f:
        f.write(b'BSDIFF40' + off_out(len(blocks[0])) + off_out(len(blocks[1])) + off_out(len(new)))
        f.write(b''.join(blocks))


def header(flags, old, new_size):
    return struct.pack('<HBBIII', 24, 4, flags, zlib.crc32(old) & 0xFFFFFFFF, len(old), new_size) + b'\xee' * 8


def main():
    if len(sys.argv) == 4 and sys.argv[1] == '--trivial':
        write_trivial(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    old = open(sys.argv[1], 'rb').read()
    patch = open(sys.argv[2], 'rb').read()
    if patch[:8] != b'BSDIFF40':
        raise SystemExit('not a BSDIFF40 patch')
    control_stored = off_in(patch, 8)
    diff_stored = off_in(patch, 16)
    new_size = off_in(patch, 24)
    at = 32
    control = bz2.decompress(patch[at:at + control_stored])
    at += control_stored
    diff = bz2.decompress(patch[at:at + diff_stored])
    at += diff_stored
    extra = bz2.decompress(patch[at:])

    triples = bytearray()
    for i in range(0, len(control), 24):
        for j in range(3):
            triples += sign_magnitude32(off_in(control, i + 8 * j))

    junk = b'\x5a\xa5\x00\x80'
    payload = (b'BSDIFF40' + length_field(len(triples), junk) + length_field(len(diff), junk) +
               length_field(new_size, junk) + bytes(triples) + diff + extra)
    with open(sys.argv[3], 'wb') as f:
        f.write(header(2, old, new_size) + payload)
    with open(sys.argv[4], 'wb') as f:
        f.write(header(4, old, new_size) + struct.pack('<I', 24 + len(payload)) + run_length(payload))


if __name__ == '__main__':
    main()

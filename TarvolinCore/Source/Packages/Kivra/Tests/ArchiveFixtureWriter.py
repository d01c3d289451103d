#!/usr/bin/env python3
"""Writes Kivra archive fixtures for the archive tests.

This writer is written from the description of the archive layout alone and
shares no code with the library: the tests read what it writes with the
library's reader, so a misreading on either side shows up as a failure.

Usage: ArchiveFixtureWriter.py OUTPUT JSON

JSON is a list of segments written one after another:
  {"junk": N}                    N bytes that hold no magic
  {"user_header": HEX, "offset": K}
                                 a user header with the given user data;
                                 the archive header offset is K, or by
                                 default the first multiple of 512 that is
                                 at least 12 + the data size (the next
                                 archive segment is placed there)
  {"archive": {...}}             an archive, starting at the next multiple
                                 of 512 of the container (or at "at")
Archive keys:
  version (0|1), sector_shift, hash_count,
  compress: false, true or "zlib" (method byte 0x02), "bzip2" (0x10) or
           "lzma" (0x12: a filter byte 0 and a .lzma stream),
  files: [{name, data (text), locale, platform, high (bits 32-47 of the
           stored position, version 1: written to the extended table),
           flags (block flags; default 0x80000000), delete (bool: the slot
           becomes deleted, the block loses 0x80000000)}],
  v0_tail: HEX written right after a version 0 header (12 bytes),
  hash_count_field / block_count_field / hash_pos_field / block_pos_field:
           override the header field with a raw value,
  trailing: N bytes of zeros after the tables.
"""
import bz2
import json
import lzma
import os
import struct
import sys
import zlib

# The shared layout code sits beside this script, which is run by path from
# any working folder; no byte-code is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ArchiveFixtureFormat import (  # noqa: E402
    BLOCK_TABLE_KEY, HASH_TABLE_KEY, M32, encipher, free_slot, name_hash)


def compress_table(plain, method):
    if method in (True, 'zlib'):
        return bytes([0x02]) + zlib.compress(plain, 9)
    if method == 'bzip2':
        return bytes([0x10]) + bz2.compress(plain, 9)
    if method == 'lzma':
        return bytes([0x12, 0]) + lzma.compress(plain, format=lzma.FORMAT_ALONE)
    raise SystemExit('unknown table compression %r' % (method,))


def store_table(plain, key, compress):
    # As the library's writer does: the compressed form only when it is
    # smaller (a reader takes a table of its plain size as plain).
    stored = plain
    if compress:
        compressed = compress_table(plain, compress)
        if len(compressed) < len(plain):
            stored = compressed
    return encipher(stored, key)


def write_archive(out, layout):
    start = len(out)
    version = layout.get('version', 1)
    header_size = 32 if version == 0 else 44
    out += bytes(header_size)
    if version == 0 and 'v0_tail' in layout:
        out += bytes.fromhex(layout['v0_tail'])
    files = layout.get('files', [])
    hash_count = layout.get('hash_count', 16)
    blocks = []
    for f in files:
        data = f.get('data', '').encode('latin-1')
        position = len(out) - start
        out += data
        flags = f.get('flags', 0x80000000)
        if f.get('delete'):
            flags &= ~0x80000000
        blocks.append((position, len(data), len(data), flags, f.get('high', 0)))
    slots = [None] * hash_count
    for index, f in enumerate(files):
        name = f['name']
        slot = free_slot(slots, name)
        block = 0xFFFFFFFE if f.get('delete') else index
        slots[slot] = (name_hash(name, 1), name_hash(name, 2), f.get('locale', 0),
                       f.get('platform', 0), block)
    hash_plain = b''.join(
        struct.pack('<IIHBBI', *(s[:4]), 0, s[4]) if s is not None else b'\xff' * 16
        for s in slots)
    block_plain = b''.join(struct.pack('<IIII', b[0] & M32, b[1], b[2], b[3]) for b in blocks)
    compress = layout.get('compress', False)
    hash_position = len(out) - start
    out += store_table(hash_plain, HASH_TABLE_KEY, compress)
    block_position = len(out) - start
    if blocks:
        out += store_table(block_plain, BLOCK_TABLE_KEY, compress)
    extended_position = 0
    if version != 0 and any(b[4] for b in blocks):
        extended_position = len(out) - start
        out += b''.join(struct.pack('<H', b[4]) for b in blocks)
    archive_size = len(out) - start
    out += bytes(layout.get('trailing', 0))
    fields = {
        'hash_pos': layout.get('hash_pos_field', hash_position),
        'block_pos': layout.get('block_pos_field', block_position),
        'hash_count': layout.get('hash_count_field', hash_count),
        'block_count': layout.get('block_count_field', len(blocks)),
    }
    header = b'KVR\x1a' + struct.pack('<IIHHIIII', header_size, archive_size, version,
                                      layout.get('sector_shift', 3), fields['hash_pos'] & M32,
                                      fields['block_pos'] & M32, fields['hash_count'],
                                      fields['block_count'])
    if version != 0:
        header += struct.pack('<QHH', extended_position, fields['hash_pos'] >> 32,
                              fields['block_pos'] >> 32)
    out[start:start + header_size] = header


def main():
    output, segments = sys.argv[1], json.loads(sys.argv[2])
    out = bytearray()
    pending_user = None
    for segment in segments:
        if 'junk' in segment:
            out += bytes((0x30 + i % 40) for i in range(segment['junk']))
        elif 'user_header' in segment:
            data = bytes.fromhex(segment['user_header'])
            offset = segment.get('offset', (12 + len(data) + 511) // 512 * 512)
            pending_user = len(out) + offset
            out += b'KVR\x1b' + struct.pack('<II', len(data), offset) + data
        elif 'archive' in segment:
            layout = segment['archive']
            if pending_user is not None:
                at = pending_user
                pending_user = None
            else:
                at = layout.get('at', (len(out) + 511) // 512 * 512)
            if at < len(out):
                raise SystemExit('archive would overlap what precedes it')
            out += bytes(at - len(out))
            write_archive(out, layout)
    with open(output, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()

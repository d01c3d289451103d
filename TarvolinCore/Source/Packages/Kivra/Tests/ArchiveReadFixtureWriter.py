#!/usr/bin/env python3
"""Writes Kivra archives with members of every kind for the read tests.

Written from the description of the archive layout alone; it shares no code
with the library. Its cipher and name hashes come from ArchiveFixtureFormat.py
beside it, shared with ArchiveFixtureWriter.py; this script adds the member
layouts: sectors, codecs, encipherment, sector checksums, listfile and
attributes. The codecs are Python's own zlib, bz2 and lzma modules; the
sparse and DCL implode encoders below are small ones of our own.

Usage: ArchiveReadFixtureWriter.py OUTPUT JSON

JSON object:
  version (0|1, default 1), sector_shift (default 0: 512-byte sectors),
  hash_count (default 16), junk (bytes of other data before the archive,
  which then starts at the next multiple of 512),
  listfile: true (default; every file name, CR LF after each), false, or a
            text written as it is,
  attributes: false (default), true (flags 7), or an object with
            flags, version, crc (map of file name to a CRC-32 to write
            instead of the real one), extra (bytes of zeros appended),
            time (map of file name to a file time), truncate (bytes
            cut off the end),
  files: list of members:
    name; data_file (content read from this path) or data (text);
    layout: "plain" (default), "single" or "sectored";
    method: method byte put in front of compressed sectors (flag 0x200),
            or "dcl" (flag 0x100, no method byte); none: not compressed;
    encipher (bool), adjust_key (bool);
    checksums (bool): per-sector Adler-32 block and flag 0x04000000;
    checksum_entry (bool, default true): the table has its last entry;
    sector_zero_checksum: list of sectors whose checksum is written as 0;
    table: map of entry index to a value written instead (before
           encipherment);
    checksum_values: map of sector to a checksum written instead;
    corrupt: list of [offset, xor] applied to the stored bytes last;
    flags: block flags written instead of the computed ones;
    or_flags: bits added to the computed flags;
    stored_size / file_size: values written instead into the block table;
    marker (bool): a deletion marker (flag 0x02000000, no content);
    free (bool): the block is written without flag 0x80000000;
    block_of: the name's hash entry points at the block of this other file.
"""
import bz2
import hashlib
import json
import lzma
import os
import re
import struct
import sys
import zlib

# The shared layout code sits beside this script, which is run by path from
# any working folder; no byte-code is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ArchiveFixtureFormat import (  # noqa: E402
    BLOCK_TABLE_KEY, HASH_TABLE_KEY, M32, encipher, free_slot, name_hash)


def file_key(name, flags, relative_position, file_size):
    base = name.replace('/', '\\').split('\\')[-1]
    key = name_hash(base, 3)
    if flags & 0x00020000:
        key = ((key + (relative_position & M32)) & M32) ^ file_size
    return key


# --- codecs -----------------------------------------------------------------


def sparse_encode(data):
    out = bytearray(struct.pack('>I', len(data)))

    def literals(chunk):
        for i in range(0, len(chunk), 128):
            piece = chunk[i:i + 128]
            out.append(0x80 | (len(piece) - 1))
            out.extend(piece)

    # Runs of three zero bytes or more become zero runs of 3 to 130 bytes;
    # everything else is literal runs of 1 to 128 bytes.
    position = 0
    for run in re.finditer(rb'\x00{3,}', data):
        literals(data[position:run.start()])
        full, rest = divmod(run.end() - run.start(), 130)
        out.extend(bytes([127]) * full)
        if rest >= 3:
            out.append(rest - 3)
        else:
            literals(bytes(rest))
        position = run.end()
    literals(data[position:])
    return bytes(out)


def canonical(lengths):
    codes = {}
    code = 0
    previous = 0
    for length in range(1, 17):
        for symbol, l in enumerate(lengths):
            if l != length:
                continue
            if previous:
                code = (code + 1) << (length - previous)
            previous = length
            codes[symbol] = (code, length)
    return codes


LENGTH_CODES = canonical([2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7])
DISTANCE_CODES = canonical([2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                            6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7] +
                           [7] * 16 + [8] * 16)
LENGTH_BASE = [3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264]
LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8]


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.value = 0
        self.count = 0

    def bits(self, value, count):  # low bit first
        for i in range(count):
            self.value |= ((value >> i) & 1) << self.count
            self.count += 1
            if self.count == 8:
                self.out.append(self.value)
                self.value = 0
                self.count = 0

    def code(self, code):  # most significant code bit first, inverted
        bits, length = code
        for i in range(length - 1, -1, -1):
            self.bits(((bits >> i) & 1) ^ 1, 1)

    def finish(self):
        if self.count:
            self.out.append(self.value)
        return bytes(self.out)


def dcl_encode(data, dictionary_bits=6):
    """Literals uncoded; greedy copies of 3 to 518 bytes, found through the
    last positions of each 3-byte prefix."""
    window = 1 << (dictionary_bits + 6)
    w = BitWriter()
    out_header = bytes([0, dictionary_bits])
    recent = {}

    def remember(position):
        if position + 3 <= len(data):
            chain = recent.setdefault(data[position:position + 3], [])
            chain.append(position)
            if len(chain) > 16:
                del chain[0]

    i = 0
    while i < len(data):
        best_length, best_distance = 0, 0
        for start in reversed(recent.get(data[i:i + 3], [])):
            distance = i - start
            if distance > window:
                break
            length = 0
            while (i + length < len(data) and length < 518 and
                   data[i + length] == data[i + length - distance]):
                length += 1
            if length > best_length:
                best_length, best_distance = length, distance
                if length == 518:
                    break
        if best_length >= 3:
            symbol = next(s for s in range(16)
                          if LENGTH_BASE[s] <= best_length < LENGTH_BASE[s] + (1 << LENGTH_EXTRA[s]))
            w.bits(1, 1)
            w.code(LENGTH_CODES[symbol])
            w.bits(best_length - LENGTH_BASE[symbol], LENGTH_EXTRA[symbol])
            d = best_distance - 1
            w.code(DISTANCE_CODES[d >> dictionary_bits])
            w.bits(d & ((1 << dictionary_bits) - 1), dictionary_bits)
            for p in range(i, i + best_length):
                remember(p)
            i += best_length
        else:
            w.bits(0, 1)
            w.bits(data[i], 8)
            remember(i)
            i += 1
    w.bits(1, 1)
    w.code(LENGTH_CODES[15])
    w.bits(255, 8)
    return out_header + w.finish()


def compress(data, method):
    """The compressed form of data, or None when it is not smaller."""
    if method == 'dcl':
        out = dcl_encode(data)
    elif method == 0x02:
        out = bytes([0x02]) + zlib.compress(data, 9)
    elif method == 0x10:
        out = bytes([0x10]) + bz2.compress(data, 9)
    elif method == 0x12:
        out = bytes([0x12, 0]) + lzma.compress(data, format=lzma.FORMAT_ALONE)
    elif method == 0x20:
        out = bytes([0x20]) + sparse_encode(data)
    elif method in (0x22, 0x30):
        # Each stage must shrink its input, as the library's compressor
        # demands: the expansion of the second stage has only the content's
        # length of room.
        sparse = sparse_encode(data)
        if len(sparse) >= len(data) - 1:
            return None
        second = zlib.compress(sparse, 9) if method == 0x22 else bz2.compress(sparse, 9)
        if len(second) >= len(sparse) - 1:
            return None
        out = bytes([method]) + second
    else:
        out = bytes([method]) + data[: max(0, len(data) - 2)]
    return out if len(out) < len(data) else None


# --- members ----------------------------------------------------------------


def member_flags(f):
    flags = 0x80000000
    layout = f.get('layout', 'plain')
    method = f.get('method')
    if method == 'dcl':
        flags |= 0x100
    elif method is not None:
        flags |= 0x200
    if f.get('encipher'):
        flags |= 0x10000
        if f.get('adjust_key'):
            flags |= 0x20000
    if layout == 'single':
        flags |= 0x01000000
    if f.get('checksums'):
        flags |= 0x04000000
    if f.get('marker'):
        flags = 0x80000000 | 0x02000000
    if f.get('free'):
        flags &= ~0x80000000
    flags |= f.get('or_flags', 0)
    return f.get('flags', flags)


def build_member(f, data, flags, relative_position, sector_size):
    layout = f.get('layout', 'plain')
    method = f.get('method')
    key = file_key(f['name'], flags, relative_position, len(data)) if flags & 0x000F0000 else 0
    if f.get('marker'):
        return b''
    if layout == 'plain':
        return data
    if layout == 'single':
        stored = (compress(data, method) if method is not None else None) or data
        if flags & 0x000F0000:
            stored = encipher(stored, key)
        return apply_corruption(f, stored)
    sectors = [data[i:i + sector_size] for i in range(0, len(data), sector_size)]
    stored_sectors = []
    for s in sectors:
        c = compress(s, method) if method is not None else None
        stored_sectors.append(c if c is not None else s)
    checksums = []
    for index, s in enumerate(stored_sectors):
        value = zlib.adler32(s, 0) & M32
        if value == 0:
            value = M32
        if index in f.get('sector_zero_checksum', []):
            value = 0
        checksums.append(value)
    for index, value in f.get('checksum_values', {}).items():
        checksums[int(index)] = value
    entries = len(sectors) + (2 if f.get('checksum_entry', True) else 1)
    offsets = []
    position = entries * 4
    for s in stored_sectors:
        offsets.append(position)
        position += len(s)
    offsets.append(position)
    checksum_block = b''
    if f.get('checksums'):
        plain = b''.join(struct.pack('<I', c) for c in checksums)
        sparse = bytes([0x20]) + sparse_encode(plain)
        checksum_block = sparse if len(sparse) < len(plain) else plain
    if entries == len(sectors) + 2:
        offsets.append(position + len(checksum_block))
    for index, value in f.get('table', {}).items():
        offsets[int(index)] = value & M32
    table = b''.join(struct.pack('<I', o) for o in offsets)
    if flags & 0x000F0000:
        table = encipher(table, (key - 1) & M32)
        stored_sectors = [encipher(s, (key + i) & M32) for i, s in enumerate(stored_sectors)]
    return apply_corruption(f, table + b''.join(stored_sectors) + checksum_block)


def apply_corruption(f, stored):
    stored = bytearray(stored)
    for offset, value in f.get('corrupt', []):
        stored[offset] ^= value
    return bytes(stored)


def store_table(plain, key):
    return encipher(plain, key)


def main():
    output, request = sys.argv[1], json.loads(sys.argv[2])
    out = bytearray()
    junk = request.get('junk', 0)
    if junk:
        out += bytes((0x30 + i % 40) for i in range(junk))
        out += bytes((-len(out)) % 512)
    start = len(out)
    version = request.get('version', 1)
    header_size = 32 if version == 0 else 44
    sector_size = 512 << request.get('sector_shift', 0)
    out += bytes(header_size)
    files = list(request.get('files', []))
    contents = []
    for f in files:
        if 'data_file' in f:
            with open(f['data_file'], 'rb') as stream:
                contents.append(stream.read())
        else:
            contents.append(f.get('data', '').encode('latin-1'))
    listfile = request.get('listfile', True)
    if listfile is not False:
        text = listfile if isinstance(listfile, str) else ''.join(
            f['name'] + '\r\n' for f in files if not f.get('unlisted'))
        files.append({'name': '(listfile)'})
        contents.append(text.encode('latin-1'))
    attributes = request.get('attributes', False)
    if attributes:
        files.append({'name': '(attributes)'})
        contents.append(b'')  # filled in below: its size depends on the block count
    blocks = []
    attribute_index = None
    for index, (f, data) in enumerate(zip(files, contents)):
        if f['name'] == '(attributes)':
            attribute_index = index
            blocks.append(None)
            continue
        position = len(out) - start
        flags = member_flags(f)
        stored = build_member(f, data, flags, position, sector_size)
        out += stored
        blocks.append([position, f.get('stored_size', len(stored)), f.get('file_size', len(data)), flags])
    if attribute_index is not None:
        a = attributes if isinstance(attributes, dict) else {}
        aflags = a.get('flags', 7)
        n = len(files)
        crcs, times, digests = [], [], []
        for f, data in zip(files, contents):
            special = f['name'] == '(attributes)'
            crc = 0 if special else zlib.crc32(data) & M32
            crc = a.get('crc', {}).get(f['name'], crc)
            crcs.append(crc)
            times.append(0 if special else a.get('time', {}).get(f['name'], 0x01D9000000000000 + len(data)))
            digests.append(bytes(16) if special else hashlib.md5(data).digest())
        body = struct.pack('<II', a.get('version', 100), aflags)
        if aflags & 1:
            body += b''.join(struct.pack('<I', c) for c in crcs)
        if aflags & 2:
            body += b''.join(struct.pack('<Q', t) for t in times)
        if aflags & 4:
            body += b''.join(digests)
        body += bytes(a.get('extra', 0))
        if a.get('truncate'):
            body = body[:-a['truncate']]
        position = len(out) - start
        out += body
        blocks[attribute_index] = [position, len(body), len(body), 0x80000000]
    hash_count = request.get('hash_count', 16)
    slots = [None] * hash_count
    for index, f in enumerate(files):
        name = f['name']
        slot = free_slot(slots, name)
        block = index
        if 'block_of' in f:
            block = next(i for i, other in enumerate(files) if other['name'] == f['block_of'])
        slots[slot] = (name_hash(name, 1), name_hash(name, 2), block)
    hash_plain = b''.join(
        struct.pack('<IIHBBI', s[0], s[1], 0, 0, 0, s[2]) if s is not None else b'\xff' * 16 for s in slots)
    block_plain = b''.join(struct.pack('<IIII', b[0] & M32, b[1] & M32, b[2] & M32, b[3] & M32) for b in blocks)
    hash_position = len(out) - start
    out += store_table(hash_plain, HASH_TABLE_KEY)
    block_position = len(out) - start
    if blocks:
        out += store_table(block_plain, BLOCK_TABLE_KEY)
    archive_size = len(out) - start
    header = b'KVR\x1a' + struct.pack('<IIHHIIII', header_size, archive_size, version,
                                      request.get('sector_shift', 0), hash_position, block_position,
                                      hash_count, len(blocks))
    if version != 0:
        header += struct.pack('<QHH', 0, 0, 0)
    out[start:start + header_size] = header
    with open(output, 'wb') as stream:
        stream.write(out)


if __name__ == '__main__':
    main()

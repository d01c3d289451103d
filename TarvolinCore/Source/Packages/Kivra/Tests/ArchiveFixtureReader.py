#!/usr/bin/env python3
"""Reads a Kivra archive and dumps what it holds, for the archive writer tests.

Written from the description of the archive layout alone, sharing no code
with the library (the name hashes and the cipher come from
ArchiveFixtureFormat.py beside it, shared with the fixture writers): the
tests compare its dump of archives that the library wrote with what the
library's own reader reports, so a misreading or a miswriting on either side
shows up.

Usage: ArchiveFixtureReader.py ARCHIVE

Prints one line per fact, fields separated by single spaces, names and
contents in hex ("-" for empty):
  header START SIZE ARCHIVE_SIZE VERSION SECTOR_SHIFT HASH_POS BLOCK_POS
         HASH_COUNT BLOCK_COUNT EXTENDED_POS HASH_STORED_SIZE
  block POSITION STORED SIZE FLAGS        (per block, positions relative)
  used N                                  (used hash slots)
  listfile NAME                           (per line of "(listfile)")
  attributes VERSION FLAGS                (when "(attributes)" exists)
  attr INDEX CRC TIME MD5                 (per block)
  member NAME BLOCK FLAGS DATA            (every listed name and the
                                           special members)
Exits with 1 (and a message on standard error) when the archive is damaged:
a table or a member that cannot be read, a sector checksum or a CRC-32 that
does not match.
"""
import bz2
import hashlib
import lzma
import mmap
import os
import struct
import sys
import zlib

# The shared layout code sits beside this script, which is run by path from
# any working folder; no byte-code is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ArchiveFixtureFormat import BLOCK_TABLE_KEY, HASH_TABLE_KEY, M32, decipher, name_hash  # noqa: E402

FLAG_EXISTS = 0x80000000
FLAG_SECTOR_CHECKSUMS = 0x04000000
FLAG_SINGLE_UNIT = 0x01000000
FLAG_ENCIPHERED = 0x000F0000
FLAG_STORED_MASK = 0x000FFF00


class Damaged(Exception):
    pass


def adler32_from_zero(data):
    # Adler-32 started from the value 0 instead of the usual 1.
    return zlib.adler32(data, 0) & M32


def expand_sparse(block):
    if len(block) < 4:
        raise Damaged('sparse block too short')
    length = struct.unpack_from('>I', block, 0)[0]
    out = bytearray()
    i = 4
    while i < len(block) and len(out) < length:
        control = block[i]
        i += 1
        if control & 0x80:
            count = (control & 0x7F) + 1
            out += block[i:i + count]
            i += count
        else:
            out += bytes((control & 0x7F) + 3)
    if len(out) < length:
        raise Damaged('sparse block ends early')
    return bytes(out[:length])


def expand_lzma(block, content_length):
    if len(block) < 14 or block[0] != 0 or block[1] > 224:
        raise Damaged('bad LZMA header')
    p = block[1]
    lc, lp, pb = p % 9, (p // 9) % 5, p // 45
    dictionary = struct.unpack_from('<I', block, 2)[0]
    filters = [{'id': lzma.FILTER_LZMA1, 'lc': lc, 'lp': lp, 'pb': pb,
                'dict_size': max(dictionary, 4096)}]
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=filters)
    return decoder.decompress(block[14:], max_length=content_length)


def expand(block, content_length):
    """A stored or compressed block of content_length bytes."""
    if len(block) == content_length:
        return block
    method, body = block[0], block[1:]
    if method == 0x02:
        data = zlib.decompress(body)
    elif method == 0x10:
        data = bz2.decompress(body)
    elif method == 0x12:
        data = expand_lzma(body, content_length)
    elif method == 0x20:
        data = expand_sparse(body)
    elif method == 0x22:
        data = expand_sparse(zlib.decompress(body))
    elif method == 0x30:
        data = expand_sparse(bz2.decompress(body))
    else:
        raise Damaged('unknown method byte 0x%02x' % method)
    if len(data) != content_length:
        raise Damaged('block expands to %d bytes, not %d' % (len(data), content_length))
    return data


def find_header(data):
    position = 0
    while position + 32 <= len(data):
        magic = data[position:position + 4]
        if magic == b'KVR\x1b':
            offset = struct.unpack_from('<I', data, position + 8)[0]
            if offset == 0:
                raise Damaged('user header points at itself')
            position += offset
            continue
        if magic == b'KVR\x1a':
            return position
        position += 512
    raise Damaged('no archive header')


def read_table(data, position, stored_size, count, key):
    stored = data[position:position + stored_size]
    if len(stored) != stored_size:
        raise Damaged('table past the end')
    plain = decipher(stored, key)
    if stored_size != count * 16:
        plain = expand(plain, count * 16)
    return plain


def read_archive(path):
    # Mapped, not read: archives with positions beyond 4 GiB are sparse files.
    with open(path, 'rb') as f:
        if f.seek(0, 2) == 0:
            raise Damaged('empty file')
        data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    start = find_header(data)
    (header_size, archive_size, version, sector_shift, hash_pos, block_pos, hash_count,
     block_count) = struct.unpack_from('<IIHHIIII', data, start + 4)
    extended_pos, hash_high, block_high = 0, 0, 0
    if version != 0:
        extended_pos, hash_high, block_high = struct.unpack_from('<QHH', data, start + 32)
    if header_size != (32 if version == 0 else 44):
        raise Damaged('header size %d does not fit version %d' % (header_size, version))
    # The size field keeps only the low 32 bits of the archive's length.
    full_size = len(data) - start
    if full_size & M32 != archive_size:
        raise Damaged('archive size %d does not end the container' % archive_size)
    hash_pos |= hash_high << 32
    block_pos |= block_high << 32
    hash_plain = read_table(data, start + hash_pos, block_pos - hash_pos, hash_count, HASH_TABLE_KEY)
    block_end = extended_pos if extended_pos else full_size
    block_plain = read_table(data, start + block_pos, block_end - block_pos, block_count,
                             BLOCK_TABLE_KEY) if block_count else b''
    extended = [0] * block_count
    if extended_pos:
        extended = list(struct.unpack_from('<%dH' % block_count, data, start + extended_pos))
        if extended_pos + 2 * block_count != full_size:
            raise Damaged('extended block table does not end the archive')
    blocks = []
    for i in range(block_count):
        low, stored, size, flags = struct.unpack_from('<IIII', block_plain, i * 16)
        blocks.append({'position': low | (extended[i] << 32), 'stored': stored, 'size': size,
                       'flags': flags})
    slots = [struct.unpack_from('<IIHBBI', hash_plain, i * 16) for i in range(hash_count)]
    used = sum(1 for s in slots if s[5] < 0xFFFFFFFE)

    def lookup(name):
        slot = name_hash(name, 0) & (hash_count - 1)
        a, b = name_hash(name, 1), name_hash(name, 2)
        for _ in range(hash_count):
            entry = slots[slot]
            if entry[5] == 0xFFFFFFFF:
                return None
            if entry[0] == a and entry[1] == b and entry[5] != 0xFFFFFFFE and entry[2] == 0 and entry[3] == 0:
                if entry[5] >= block_count:
                    raise Damaged('slot of %r names block %d of %d' % (name, entry[5], block_count))
                return entry[5]
            slot = (slot + 1) % hash_count
        return None

    sector_size = 512 << sector_shift

    def read_member(index, name):
        block = blocks[index]
        if not block['flags'] & FLAG_EXISTS:
            raise Damaged('%r names a freed block' % name)
        if block['flags'] & FLAG_ENCIPHERED:
            raise Damaged('%r is enciphered' % name)
        at = start + block['position']
        stored = data[at:at + block['stored']]
        if len(stored) != block['stored']:
            raise Damaged('%r lies past the end' % name)
        size = block['size']
        if size == 0:
            return b''
        if not block['flags'] & FLAG_STORED_MASK:
            if block['stored'] != size:
                raise Damaged('plain %r with two sizes' % name)
            return stored
        if block['flags'] & FLAG_SINGLE_UNIT:
            return expand(stored, size)
        sectors = (size + sector_size - 1) // sector_size
        table_entries = sectors + 2
        offsets = list(struct.unpack_from('<%dI' % table_entries, stored, 0))
        if offsets[0] != table_entries * 4:
            raise Damaged('%r: offset table of unexpected size' % name)
        for i in range(1, sectors + 2):
            if offsets[i] < offsets[i - 1] or offsets[i] > len(stored):
                raise Damaged('%r: offsets out of order' % name)
        if offsets[sectors + 1] != len(stored):
            raise Damaged('%r: stored size is not the end of its checksum block' % name)
        checksums = None
        if offsets[sectors + 1] > offsets[sectors]:
            if not block['flags'] & FLAG_SECTOR_CHECKSUMS:
                raise Damaged('%r: checksum block without the flag' % name)
            raw = expand(stored[offsets[sectors]:offsets[sectors + 1]], sectors * 4)
            checksums = struct.unpack('<%dI' % sectors, raw)
        out = bytearray()
        for i in range(sectors):
            piece = stored[offsets[i]:offsets[i + 1]]
            length = min(sector_size, size - i * sector_size)
            if checksums is not None and checksums[i] != 0:
                value = adler32_from_zero(piece) or 0xFFFFFFFF
                if value != checksums[i]:
                    raise Damaged('%r: sector %d checksum' % (name, i))
            out += expand(piece, length)
        return bytes(out)

    members = {}
    listfile = []
    names = []
    index = lookup('(listfile)')
    if index is not None:
        text = read_member(index, '(listfile)').decode('latin-1')
        if text and not text.endswith('\r\n'):
            raise Damaged('listfile does not end its last line')
        listfile = [line for line in text.split('\r\n')[:-1]]
        names = list(listfile) + ['(listfile)']
    attributes = None
    index = lookup('(attributes)')
    if index is not None:
        raw = read_member(index, '(attributes)')
        version_field, flags = struct.unpack_from('<II', raw, 0)
        n = block_count
        expected = 8 + (4 * n if flags & 1 else 0) + (8 * n if flags & 2 else 0) + (16 * n if flags & 4 else 0)
        if len(raw) != expected:
            raise Damaged('attributes file of %d bytes for %d blocks' % (len(raw), n))
        offset = 8
        crc = time = md5 = None
        if flags & 1:
            crc = list(struct.unpack_from('<%dI' % n, raw, offset))
            offset += 4 * n
        if flags & 2:
            time = list(struct.unpack_from('<%dq' % n, raw, offset))
            offset += 8 * n
        if flags & 4:
            md5 = [raw[offset + 16 * i:offset + 16 * i + 16].hex() for i in range(n)]
        attributes = {'version': version_field, 'flags': flags, 'crc': crc, 'time': time, 'md5': md5}
        names.append('(attributes)')
    for name in names:
        index = lookup(name)
        if index is None:
            raise Damaged('listed name %r is not in the hash table' % name)
        content = read_member(index, name)
        crc_ok = None
        if attributes is not None and attributes['crc'] is not None and attributes['crc'][index] != 0:
            crc_ok = (zlib.crc32(content) & M32) == attributes['crc'][index]
            if not crc_ok:
                raise Damaged('%r: CRC-32 does not match' % name)
        if attributes is not None and attributes['md5'] is not None and attributes['md5'][index] != '0' * 32:
            if hashlib.md5(content).hexdigest() != attributes['md5'][index]:
                raise Damaged('%r: MD5 does not match' % name)
        members[name] = {'data': content.hex(), 'crc_ok': crc_ok, 'flags': blocks[index]['flags'],
                         'block': index}
    return {
        'header': {'start': start, 'size': header_size, 'archive_size': archive_size, 'version': version,
                   'sector_shift': sector_shift, 'hash_position': hash_pos, 'block_position': block_pos,
                   'hash_count': hash_count, 'block_count': block_count, 'extended_position': extended_pos,
                   'hash_stored': block_pos - hash_pos},
        'blocks': blocks,
        'hash': used,
        'listfile': listfile,
        'attributes': attributes,
        'members': members,
    }


def main():
    try:
        result = read_archive(sys.argv[1])
    except (Damaged, zlib.error, OSError, lzma.LZMAError, ValueError, struct.error) as failure:
        sys.stderr.write('damaged archive: %s\n' % failure)
        sys.exit(1)
    out = []
    h = result['header']
    out.append('header %d %d %d %d %d %d %d %d %d %d %d' % (
        h['start'], h['size'], h['archive_size'], h['version'], h['sector_shift'], h['hash_position'],
        h['block_position'], h['hash_count'], h['block_count'], h['extended_position'], h['hash_stored']))
    for b in result['blocks']:
        out.append('block %d %d %d %d' % (b['position'], b['stored'], b['size'], b['flags']))
    out.append('used %d' % result['hash'])
    for name in result['listfile']:
        out.append('listfile %s' % (name.encode('latin-1').hex() or '-'))
    a = result['attributes']
    if a is not None:
        out.append('attributes %d %d' % (a['version'], a['flags']))
        for i in range(len(result['blocks'])):
            out.append('attr %d %d %d %s' % (i, a['crc'][i] if a['crc'] else 0, a['time'][i] if a['time'] else 0,
                                             a['md5'][i] if a['md5'] else '0' * 32))
    for name, m in result['members'].items():
        out.append('member %s %d %d %s' % (name.encode('latin-1').hex(), m['block'], m['flags'], m['data'] or '-'))
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()

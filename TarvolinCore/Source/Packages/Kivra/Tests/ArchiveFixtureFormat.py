"""The parts of the Kivra archive layout that the fixture scripts share.

Written from the description of the archive layout alone and sharing no code
with the library: the cipher table, the name hashes and the block cipher of
the hash and block tables and of enciphered members. ArchiveFixtureWriter.py,
ArchiveReadFixtureWriter.py and ArchiveFixtureReader.py import it.
"""
import struct

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF


def cipher_table():
    table = []
    state = 0x4B6976726154626C
    for _ in range(1280):
        state = (state + 0x9E3779B97F4A7C15) & M64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        z ^= z >> 31
        table.append(z >> 32)
    return table


TABLE = cipher_table()
HASH_TABLE_KEY = 0x7C2B9E41
BLOCK_TABLE_KEY = 0x1F5D83A6


def rotl(value, bits):
    return ((value << bits) | (value >> (32 - bits))) & M32


def fold(byte):
    if ord('a') <= byte <= ord('z'):
        return byte - 32
    if byte == ord('/'):
        return ord('\\')
    return byte


def name_hash(name, section):
    h, g = 0x2F6B3D19, 0xC4A1E85B
    for byte in name.encode('latin-1'):
        byte = fold(byte)
        h = TABLE[section * 256 + byte] ^ rotl((h + g) & M32, 9)
        g = (byte + h + g * 33 + 7) & M32
    return h


def free_slot(slots, name):
    """The hash slot a new name takes: its home slot, or the first free one
    after it (wrapping around). The slot count is a power of two."""
    hash_count = len(slots)
    slot = name_hash(name, 0) & (hash_count - 1)
    for _ in range(hash_count):
        if slots[slot] is None:
            return slot
        slot = (slot + 1) % hash_count
    raise SystemExit('hash table full')


def _cipher(data, key, enciphering):
    # Whole 4-byte words only; a tail of 1 to 3 bytes stays as it is. The
    # key and the seed move on with each plain word.
    out = bytearray(data)
    seed = 0x8E51D2A7
    key &= M32
    for offset in range(0, len(data) - 3, 4):
        seed = (seed + TABLE[1024 + (key & 0xFF)]) & M32
        stream = rotl(key, 3) ^ seed
        word = struct.unpack_from('<I', data, offset)[0]
        plain = word if enciphering else word ^ stream
        struct.pack_into('<I', out, offset, word ^ stream)
        key = ((rotl(key, 13) ^ 0x5BD1E995) + plain) & M32
        seed = (rotl(seed, 7) + plain + 0x3C6EF372) & M32
    return bytes(out)


def encipher(data, key):
    return _cipher(data, key, True)


def decipher(data, key):
    return _cipher(data, key, False)

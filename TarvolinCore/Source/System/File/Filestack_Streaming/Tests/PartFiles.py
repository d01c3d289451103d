#!/usr/bin/env python3
"""Writes and reads ".part" storage files straight from their format table,
independently of the C++ code, for the storage tests.

  PartFiles.py write OUT     reads a JSON description on standard input
  PartFiles.py write-many    reads a JSON list of descriptions, each with
                             its "out" path
  PartFiles.py read SOURCE PART...
                             prints a report of a ".part", one item a line:
                             "length N", "header VERSION NUL FLAGS SIZE
                             BLOCKSIZE FILEVERSION", "entry INDEX STATE
                             POSITION RESERVED" per block, then "good ..." and
                             "bad ..." with the stored blocks whose 16384
                             bytes are (or are not) the source's block, the
                             last one zero-padded; each report begins with
                             "part PATH"

Format (little-endian): u32 version, 32 bytes fileversion (NUL-terminated,
zero-padded), u32 flags, u64 file size, u32 block size, then one 20-byte
entry per block {u32 state, u64 storage position, u64 reserved}, then the
data area, one whole block per stored block.

The description for "write":
  source       file whose blocks are stored
  size         the header's file size (default: the source's size)
  version, fileversion, flags, blocksize   header fields (2, "", 0, 16384)
  nul          false fills all 32 bytes of the fileversion without a NUL
  stored       block indexes stored, in the order they are appended
  positions    {index: position} overriding where an entry points
  entries      {index: [state, position, reserved]} raw entries
  trailing     bytes appended after everything
  cut          bytes removed from the end
"""
import json
import os
import struct
import sys

BLOCK = 16384
HEADER = 52
ENTRY = 20


def blocks_of(size):
    return (size + BLOCK - 1) // BLOCK


def source_block(source, index):
    block = source[index * BLOCK:(index + 1) * BLOCK]
    return block + b"\0" * (BLOCK - len(block))


def write(out, description):
    source = open(description["source"], "rb").read() if description.get("source") else b""
    size = description.get("size", len(source))
    count = blocks_of(size)
    text = description.get("fileversion", "").encode()
    if description.get("nul", True):
        field = text[:31] + b"\0" * (32 - len(text[:31]))
    else:
        field = (text * 32)[:32] if text else b"x" * 32
    header = struct.pack("<I32sIQI", description.get("version", 2), field, description.get("flags", 0), size,
                         description.get("blocksize", BLOCK))
    assert len(header) == HEADER
    entries = [[0, 0, 0] for _ in range(count)]
    data_start = HEADER + ENTRY * count
    body = bytearray()
    for slot, index in enumerate(description.get("stored", [])):
        entries[index] = [1, data_start + slot * BLOCK, 0]
        body += source_block(source, index)
    for index, position in description.get("positions", {}).items():
        entries[int(index)][1] = position
    for index, entry in description.get("entries", {}).items():
        entries[int(index)] = entry
    table = b"".join(struct.pack("<IQQ", *entry) for entry in entries)
    image = header + table + bytes(body) + b"\x5a" * description.get("trailing", 0)
    if description.get("cut", 0):
        image = image[:-description["cut"]]
    with open(out, "wb") as f:
        f.write(image)


def read(part, source_path):
    image = open(part, "rb").read()
    source = open(source_path, "rb").read()
    lines = ["part %s" % part, "length %d" % len(image)]
    if len(image) >= HEADER:
        version, field, flags, size, blocksize = struct.unpack_from("<I32sIQI", image, 0)
        text = field.split(b"\0")[0].decode("latin-1")
        lines.append("header %d %d %d %d %d %s" % (version, 1 if b"\0" in field else 0, flags, size, blocksize,
                                                  text))
        count = blocks_of(size)
        good, bad = [], []
        for index in range(count):
            at = HEADER + ENTRY * index
            if at + ENTRY > len(image):
                lines.append("short table")
                break
            state, position, reserved = struct.unpack_from("<IQQ", image, at)
            lines.append("entry %d %d %d %d" % (index, state, position, reserved))
            if state != 0:
                stored = image[position:position + BLOCK]
                (good if stored == source_block(source, index) else bad).append(index)
        lines.append("good" + "".join(" %d" % i for i in good))
        lines.append("bad" + "".join(" %d" % i for i in bad))
    print("\n".join(lines))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        write(sys.argv[2], json.load(sys.stdin))
    elif len(sys.argv) == 2 and sys.argv[1] == "write-many":
        for description in json.load(sys.stdin):
            write(description["out"], description)
    elif len(sys.argv) >= 4 and sys.argv[1] == "read":
        for part in sys.argv[3:]:
            read(part, sys.argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes a streamed file the way a streaming server stores it.

    TransportServerFiles.py DATA OUTPUT MD5SIZE SPLITSIZE

DATA is the file's own bytes. OUTPUT gets the digest-interleaved form:
every MD5SIZE bytes of data followed by the 32 lower-case hexadecimal
digits of their MD5 (the last chunk may be shorter). With SPLITSIZE above
0 the interleaved form is also cut into pieces OUTPUT.0, OUTPUT.1, ... of
SPLITSIZE data bytes with their digests each. Written from the layout's
description only, with hashlib, as an independent check of the reader.
"""
import hashlib
import sys


def interleave(data, chunk):
    out = bytearray()
    for start in range(0, len(data), chunk):
        piece = data[start:start + chunk]
        out += piece
        out += hashlib.md5(piece).hexdigest().encode("ascii")
    return bytes(out)


def main():
    source, output, md5size, splitsize = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    with open(source, "rb") as f:
        data = f.read()
    server = interleave(data, md5size)
    with open(output, "wb") as f:
        f.write(server)
    if splitsize > 0:
        piece_bytes = splitsize + (splitsize // md5size) * 32
        for index, start in enumerate(range(0, len(server), piece_bytes)):
            with open("%s.%d" % (output, index), "wb") as f:
                f.write(server[start:start + piece_bytes])


if __name__ == "__main__":
    main()

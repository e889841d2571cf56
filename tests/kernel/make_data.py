#!/usr/bin/env python3
"""Makes the test kernel's data and seals the built kernel file.

usage: make_data.py data OUTPUT
       make_data.py seal KERNEL SEAL_OFFSET SEAL_SIZE

The data is 4 MiB of deterministic bytes in 64 KiB chunks of four kinds, so that its zstd
frame is several megabytes and uses raw, Huffman-coded and match-heavy blocks: random bytes
(half of it), bytes from a 16-letter alphabet, a 1021-byte block repeated with every 97th
byte changed, and zeros.

The seal is the record at the end of the kernel file (image_seal in report.h), all zero as
linked; sealing fills it with the CRC-32 of every byte before it and of each 64 KiB chunk.
"""
import random
import struct
import sys
import zlib

DATA_BYTES = 4 << 20
CHUNK_BYTES = 0x10000
PATTERN = ("random", "letters", "random", "repeats", "random", "letters", "random", "zeros")
SEED = 0x6F7276656B  # "orvek"
SEAL_MAGIC = 0x4C414553  # "SEAL"
SEAL_HEADER_BYTES = 24


def make_data():
    rng = random.Random(SEED)
    alphabet = b"orvek kernel dat"
    letters = bytes.maketrans(bytes(range(256)), bytes(alphabet[i & 15] for i in range(256)))
    chunks = []
    for index in range(DATA_BYTES // CHUNK_BYTES):
        kind = PATTERN[index % len(PATTERN)]
        if kind == "random":
            chunk = rng.randbytes(CHUNK_BYTES)
        elif kind == "letters":
            chunk = rng.randbytes(CHUNK_BYTES).translate(letters)
        elif kind == "repeats":
            block = rng.randbytes(1021)
            repeated = bytearray((block * (CHUNK_BYTES // len(block) + 1))[:CHUNK_BYTES])
            for at in range(0, CHUNK_BYTES, 97):
                repeated[at] = rng.randrange(256)
            chunk = bytes(repeated)
        else:
            chunk = bytes(CHUNK_BYTES)
        chunks.append(chunk)
    return b"".join(chunks)


def seal(path, offset, size):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if offset + size != len(data):
        raise SystemExit(f"make_data.py: the seal ({offset:#x}, {size} bytes) must end the file ({len(data):#x} bytes)")
    if any(data[offset:]):
        raise SystemExit("make_data.py: the seal is not zero as linked; is the file sealed already?")
    chunks = [zlib.crc32(data[at:min(at + CHUNK_BYTES, offset)]) for at in range(0, offset, CHUNK_BYTES)]
    if SEAL_HEADER_BYTES + 4 * len(chunks) > size:
        raise SystemExit(f"make_data.py: {len(chunks)} chunks do not fit the seal of {size} bytes")
    struct.pack_into("<6I", data, offset, SEAL_MAGIC, CHUNK_BYTES, offset, zlib.crc32(data[:offset]), len(chunks), 0)
    struct.pack_into(f"<{len(chunks)}I", data, offset + SEAL_HEADER_BYTES, *chunks)
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) == 3 and argv[1] == "data":
        with open(argv[2], "wb") as f:
            f.write(make_data())
    elif len(argv) == 5 and argv[1] == "seal":
        seal(argv[2], int(argv[3], 0), int(argv[4], 0))
    else:
        raise SystemExit(__doc__.strip().split("\n\n")[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

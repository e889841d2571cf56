"""Image variants that boot scenarios use, made from the image the build produced."""
import os
import struct

ZIMG_HEADER = struct.Struct("<2sH4sII")


def payload_bounds(data):
    signature, _, image_type, offset, size = ZIMG_HEADER.unpack_from(data, 0)
    if signature != b"MZ" or image_type != b"zimg":
        raise ValueError("not a zimg boot image")
    return offset, size


def with_corrupted_checksum(source, destination):
    """The same image with one byte of its frame's content checksum flipped."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    offset, size = payload_bounds(data)
    data[offset + size - 1] ^= 0xFF
    with open(destination, "wb") as out:
        out.write(data)
    return destination

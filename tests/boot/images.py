"""Image variants that boot scenarios use, made from the image the build produced."""
import os
import struct
import subprocess
import tempfile

SNAKEOIL = "/usr/share/qemu-efi-aarch64"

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


def with_payload_offset(source, destination, offset):
    """The same image with another value in its header's payload_offset field, which only
    outside tools read."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    if payload_bounds(data)[0] == offset:
        raise ValueError(f"the header already says {offset:#x}")
    struct.pack_into("<I", data, 8, offset)
    with open(destination, "wb") as out:
        out.write(data)
    return destination


def device_tree(source_text, destination):
    """A flattened device tree compiled from source text with dtc."""
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", destination, "-"], input=source_text.encode(),
                   check=True)
    return destination


def raw_file(data, destination):
    """A file of exactly these bytes."""
    with open(destination, "wb") as out:
        out.write(data)
    return destination


def fat_disk(destination, files):
    """A FAT disk without partitions holding the files (name in the volume, folders separated by
    "/" -> path on the host)."""
    if os.path.exists(destination):
        os.remove(destination)
    subprocess.run(["mkfs.vfat", "-C", destination, "16384"], check=True, capture_output=True)
    folders = {name.rsplit("/", 1)[0] for name in files if "/" in name}
    for folder in sorted({"/".join(f.split("/")[:i + 1]) for f in folders for i in range(f.count("/") + 1)}):
        subprocess.run(["mmd", "-i", destination, "::/" + folder], check=True)
    for name, path in files.items():
        subprocess.run(["mcopy", "-i", destination, path, "::/" + name], check=True)
    return destination


def shell_script(destination, command):
    """A startup.nsh for the firmware's shell, which runs it when no other boot option succeeds."""
    with open(destination, "w", newline="") as script:
        script.write(command + "\r\n")
    return destination


def signed_with_snakeoil(source, destination):
    """The image signed for the firmware's snakeoil Secure Boot variables."""
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "rsa", "-passin", "pass:snakeoil", "-in",
                        os.path.join(SNAKEOIL, "PkKek-1-snakeoil.key"), "-out", key], check=True, capture_output=True)
        subprocess.run(["sbsign", "--key", key, "--cert", os.path.join(SNAKEOIL, "PkKek-1-snakeoil.pem"),
                        "--output", destination, source], check=True, capture_output=True)
    return destination

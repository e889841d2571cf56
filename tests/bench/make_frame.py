#!/usr/bin/env python3
"""Writes the benchmark's stand-in kernel and its payload frame, compressed by the packing
command's own routine, so that the frame is the one a packed image would carry.
usage: make_frame.py SIZE KERNEL_OUT FRAME_OUT"""
import importlib.machinery
import importlib.util
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "fixtures"))
from make_kernel_fixture import kernel_bytes  # noqa: E402


def pack_image():
    loader = importlib.machinery.SourceFileLoader("pack_image", os.path.join(REPO, "tools", "pack-image"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def main():
    size, kernel_path, frame_path = int(sys.argv[1], 0), sys.argv[2], sys.argv[3]
    packer = pack_image()
    kernel = kernel_bytes(size)
    try:
        frame = packer.compress(kernel)
    except packer.PackError as error:
        sys.exit(f"make_frame: {error}")
    for path, data in ((kernel_path, kernel), (frame_path, frame)):
        with open(path + ".partial", "wb") as f:
            f.write(data)
        os.replace(path + ".partial", path)


if __name__ == "__main__":
    main()

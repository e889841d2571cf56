"""Boots one image under QEMU and prints its console. usage: demo.py IMAGE LOAD_OPTIONS"""
import os
import sys
import tempfile

import qemu
import scenarios


def main():
    image, options = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as log_dir:
        # A machine with something of every kind to hand over: an RNG, a TPM, a small initial
        # RAM disk and a screen.
        initrd = os.path.join(log_dir, "demo-initrd.img")
        with open(initrd, "wb") as f:
            f.write(b"Orvek demo initial RAM disk\n" * 64)
        result = qemu.boot(qemu.Scenario("demo", image, append=options, done_when=scenarios.IMAGE_RETURNED,
                                         qemu_args=["-device", "virtio-rng-pci", "-initrd", initrd] + scenarios.RAMFB,
                                         tpm=True, timeout=60), log_dir)
    print("\n".join(result.lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The boot scenarios: QEMU options, load options and what the console must and must not show."""
import os

import images
from qemu import Scenario

# The firmware tries its next boot option once the image has returned to it.
IMAGE_RETURNED = "BdsDxe: failed to load Boot0001"


def scenarios(build_dir, work_dir):
    demo = os.path.join(build_dir, "orvek.efi")
    corrupted = images.with_corrupted_checksum(demo, os.path.join(work_dir, "corrupted-checksum.efi"))
    return [
        Scenario("intact-payload", demo, append="",
                 reject=["EFI stub: ERROR"], done_when=IMAGE_RETURNED),
        Scenario("corrupted-payload", corrupted, append="",
                 expect=["EFI stub: ERROR: ZSTD-decompression failed with status 22"], done_when=IMAGE_RETURNED),
        Scenario("debug-without-rng", demo, append="efi=debug",
                 expect=["EFI stub: Decompressing Orvek Kernel...", "EFI stub: EFI_RNG_PROTOCOL unavailable"],
                 done_when=IMAGE_RETURNED),
        Scenario("debug-with-rng", demo, append="efi=debug", qemu_args=["-device", "virtio-rng-pci"],
                 expect=["EFI stub: Decompressing Orvek Kernel..."], reject=["EFI_RNG_PROTOCOL unavailable"],
                 done_when=IMAGE_RETURNED),
        Scenario("nokaslr", demo, append="nokaslr efi=debug",
                 expect=["EFI stub: KASLR disabled on kernel command line"],
                 reject=["EFI_RNG_PROTOCOL unavailable"], done_when=IMAGE_RETURNED),
        Scenario("quiet-hides-errors", corrupted, append="quiet", reject=["EFI stub:"], done_when=IMAGE_RETURNED),
        Scenario("over-long-command-line", demo, append="a" * 2100,
                 expect=["EFI stub: ERROR: Command line is too long: truncated to 0 bytes"],
                 done_when=IMAGE_RETURNED),
    ]

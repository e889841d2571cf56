"""The boot scenarios: QEMU options, load options and what the console and the test kernel must show."""
import hashlib
import os
import re
import struct
import zlib

import images
import kernel_report
from qemu import Scenario, pause_after

# The firmware tries its next boot option once the image has returned to it.
IMAGE_RETURNED = "BdsDxe: failed to load Boot0001"
# The test kernel's last line; it powers the machine off right after.
KERNEL_END = "orvek-kernel: end"

RNG = ["-device", "virtio-rng-pci"]
RUNTIME_BASE = 0x20000000


def problems_of(*checks):
    """Turns (condition, message) pairs into the list of messages whose condition failed."""
    return [message for ok, message in checks if not ok]


def handed_over(report, options):
    """What every boot into the kernel must show: its bytes intact, a valid tree whose /chosen
    describes the system table and the installed final memory map, and the command line."""
    chosen = report.chosen
    return problems_of(
        (report.intact is True, "the kernel's bytes are not intact"),
        (report.entry.get("x0") == report.fdt.get("address") and report.fdt.get("valid") is True,
         f"no valid device tree in x0: {report.fdt}"),
        (all(report.entry.get(r) == 0 for r in ("x1", "x2", "x3")), f"x1..x3 not zero: {report.entry}"),
        (report.memreserve_count == 0, f"memory-reservation block not empty: {report.memreserve_count}"),
        (report.chosen_mmap is not None and report.chosen_mmap.get("agrees") is True,
         f"/chosen memory map disagrees with the installed map: {report.chosen_mmap}"),
        (report.systab is not None and report.systab.get("address") == chosen.get("orvek,uefi-system-table"),
         "orvek,uefi-system-table does not name the system table"),
        (report.table("final-memory-map") is not None, "no final memory map table"),
        (report.table("memreserve") is not None, "no memory-reservation table"),
        (report.image_descriptor is not None and report.image_descriptor.get("covers-image") is True
         and report.image_descriptor.get("type") == 1,
         f"the image does not lie in an EfiLoaderCode descriptor: {report.image_descriptor}"),
        (chosen.get("bootargs") == (options or None), f"bootargs {chosen.get('bootargs')!r}, want {options!r}"),
    )


def kernel_boot(name, image, options="", qemu_args=(), check=None, bootargs=None, **kwargs):
    """A scenario that boots into the test kernel and checks the handover and its own extra.
    The kernel's command line is the options unless the firmware adds to them (bootargs)."""
    def judge(report):
        found = handed_over(report, options if bootargs is None else bootargs)
        return found + (check(report) if check else [])
    return Scenario(name, image, append=options, qemu_args=list(qemu_args), check=judge, done_when=KERNEL_END,
                    reject=["EFI stub: ERROR", "EFI stub: WARNING"], **kwargs)


def from_scratch(report):
    return problems_of(
        (report.root.get("#address-cells") == 2 and report.root.get("#size-cells") == 2,
         f"root cells not 2: {report.root}"),
        (report.root_nodes == ["chosen"], f"a tree made from scratch has only /chosen: {report.root_nodes}"),
    )


def firmware_tree(report):
    nodes = report.root_nodes or []
    return problems_of(
        (any(n.startswith("memory@") for n in nodes) and "cpus" in nodes and "chosen" in nodes,
         f"the firmware's nodes did not survive: {nodes}"),
    )


def no_seed(report):
    return problems_of(("kaslr-seed" not in report.chosen, "kaslr-seed present"))


def with_seed(report):
    seed = report.chosen.get("kaslr-seed")
    return problems_of((seed is not None and report.chosen_details["kaslr-seed"].get("len") == 8,
                        f"no 8-byte kaslr-seed: {seed!r}"))


def aligned(alignment):
    def check(report):
        return problems_of((report.load_address is not None and report.load_address % alignment == 0,
                            f"load address {report.load_address} not aligned to {alignment:#x}"))
    return check


def both(*checks):
    return lambda report: [p for check in checks for p in check(report)]


def same_address(reports):
    addresses = {r.load_address for r in reports}
    return problems_of((len(addresses) == 1, f"the image moved between boots: {sorted(addresses)}"))


def different_addresses(reports):
    addresses = {r.load_address for r in reports}
    return problems_of((len(addresses) > 1, f"the image stayed at {sorted(addresses)} on every boot"))


def virtual_map(report):
    runtime = report.runtime
    return problems_of(
        (len(runtime) > 0, "no runtime descriptors"),
        (all(d["virt"] >= RUNTIME_BASE and d["virt"] != d["phys"] for d in runtime),
         f"runtime regions without assigned virtual addresses: {runtime}"),
    )


def physical_map(report):
    runtime = report.runtime
    return problems_of(
        (len(runtime) > 0, "no runtime descriptors"),
        (all(d["virt"] == d["phys"] for d in runtime), f"runtime regions not identity-mapped: {runtime}"),
    )


# --- the processor check: only a listed processor gets a virtual map ---

LISTED_PROCESSOR = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()"
# Listed by its version string's prefix; and by its Processor ID word, bits 4 to 15 set, under
# a version that names no listed processor.
LISTED_BY_VERSION = ["-smbios", "type=4,version=Ampere(TM) Altra(TM) Processor Q80-30"]
LISTED_BY_ID = ["-smbios", "type=4,version=virt-7.2,processor-id=0x0a1612f1"]


def reported_virtual_map(wanted):
    return lambda report: problems_of((report.virtual_map is wanted,
                                       f"virtual-map {report.virtual_map}, want {wanted}"))


def listed_processor_boot(name, demo, options, qemu_args, check):
    """A boot on a listed processor: the warning, and otherwise no error."""
    scenario = kernel_boot(name, demo, options, qemu_args=qemu_args, check=check, expect=[LISTED_PROCESSOR])
    scenario.reject = ["EFI stub: ERROR"]
    return scenario


def vamap_scenarios(demo):
    return [
        # QEMU's own processor record lists nothing: no warning, no virtual map.
        rejecting(kernel_boot("vamap-default", demo, "vamap", check=both(physical_map, reported_virtual_map(False))),
                  "Working around broken SetVirtualAddressMap"),
        listed_processor_boot("vamap-listed-version", demo, "vamap", LISTED_BY_VERSION,
                              both(virtual_map, reported_virtual_map(True))),
        listed_processor_boot("vamap-listed-id", demo, "vamap", LISTED_BY_ID,
                              both(virtual_map, reported_virtual_map(True))),
        listed_processor_boot("vamap-listed-novamap", demo, "efi=novamap", LISTED_BY_VERSION,
                              both(physical_map, reported_virtual_map(False))),
    ]


REMOVABLE_MEDIA_FILE = "EFI/BOOT/BOOTAA64.EFI"


def removable_media_disk(work_dir, name, image):
    """QEMU options for a FAT disk that holds the image as its removable-media boot file,
    which the firmware starts with empty load options when nothing else is to be booted."""
    disk = images.fat_disk(os.path.join(work_dir, name), {REMOVABLE_MEDIA_FILE: image})
    return ["-drive", f"if=none,id=d0,file={disk},format=raw", "-device", "virtio-blk-pci,drive=d0",
            "-boot", "menu=on,splash-time=0"]


FILE_TREE = """/dts-v1/;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    compatible = "orvek,file-tree";
    orvek-from-file { marker = "dtb-file"; };
};
"""
SHELL_COMMAND = "fs0:\\orvek.efi dtb=\\file.dtb"
# Booted from a disk, through the firmware's shell: no network boot to wait for first.
SHELL_BOOT = ["-net", "none"]


def from_file(report):
    return problems_of((report.root_nodes == ["chosen", "orvek-from-file"],
                        f"the tree from the file did not reach the kernel: {report.root_nodes}"))


# Trees whose header passes while the rest cannot be followed: a reservation block with no
# terminating entry inside totalsize, and a terminated one 4 bytes past a multiple of 8.
UNTERMINATED_RESERVATIONS = (struct.pack(">10I", 0xd00dfeed, 72, 56, 72, 40, 17, 16, 0, 0, 16)
                             + struct.pack(">QQ", 0, 1) + struct.pack(">4I", 1, 0, 2, 9))
MISALIGNED_RESERVATIONS = (struct.pack(">10I", 0xd00dfeed, 76, 60, 76, 44, 17, 16, 0, 0, 16) + bytes(4)
                           + struct.pack(">QQ", 0, 0) + struct.pack(">4I", 1, 0, 2, 9))
MALFORMED_TREE_LINES = ["EFI stub: Using DTB from command line", "EFI stub: Exiting boot services...",
                        "EFI stub: ERROR: Device Tree header not valid!",
                        "EFI stub: ERROR: Unable to construct new device tree.",
                        "EFI stub: ERROR: Failed to update FDT and exit boot services"]


def malformed_tree_boot(name, work_dir, demo, tree):
    """A malformed "dtb=" file ends the boot with the construction failure, back in the firmware."""
    path = images.raw_file(tree, os.path.join(work_dir, name + ".dtb"))
    return Scenario(name, demo, append="efi=debug dtb=initrd", qemu_args=["-initrd", path],
                    expect=MALFORMED_TREE_LINES, reject=[KERNEL_END.split(":")[0]], done_when=IMAGE_RETURNED)


# --- the event-log table, with a software TPM ---

LOAD_OPTIONS_TAG = 0x8F3B22ED
TPM_OPTIONS = "console=ttyAMA0 measured"


def load_options_digest(options):
    """SHA-256 of the load options as the firmware passes them: UTF-16 with the NUL."""
    return hashlib.sha256((options + "\0").encode("utf-16-le")).digest()


def event_log_with(options):
    def check(report):
        table = report.table("measurement-log")
        contents = (table or {}).get("contents", {})
        summary = report.log_events_summary or {}
        tagged = [e for e in report.log_events if e.get("tag") == LOAD_OPTIONS_TAG]
        return problems_of(
            (table is not None, "no event-log table"),
            (contents.get("format") == 2, f"event-log table not of format 2: {contents}"),
            (contents.get("log-bytes", 0) > 0, f"empty event log: {contents}"),
            (summary.get("valid") is True, f"the copied log does not walk: {summary}"),
            (len(tagged) == 1, f"not one PCR 9 event tagged for the load options: {report.log_events}"),
            (all(e.get("sha256") == load_options_digest(options) for e in tagged),
             f"load options' digest {[e.get('sha256') for e in tagged]}, want {load_options_digest(options).hex()}"),
        )
    return check


def tpm_initrd_boot(work_dir, demo):
    disk = bytes((i * 7 + 1) & 0xFF for i in range(70000))
    path = images.raw_file(disk, os.path.join(work_dir, "tpm-initrd.img"))
    passed = "efi=debug initrd=initrd"  # the firmware appends the initrd option
    return kernel_boot("tpm-event-log-initrd", demo, "efi=debug", tpm=True, qemu_args=["-initrd", path],
                       bootargs=passed, expect=[INITRD_MEASURED],
                       check=both(event_log_with(passed), initrd_event_with(disk)))


def no_event_log(report):
    return problems_of((report.table("measurement-log") is None, "an event-log table without a TPM"))


INITRD_TAG = 0x8F3B22EC
INITRD_MEASURED = "EFI stub: Measured initrd data into PCR 9"


def initrd_event_with(disk):
    """The disk is measured after the log was copied: its event is in the firmware's
    final-events table, with the disk's SHA-256 digest."""
    def check(report):
        tagged = [e for e in report.final_events if e.get("tag") == INITRD_TAG]
        copied = [e for e in report.log_events if e.get("tag") == INITRD_TAG]
        want = hashlib.sha256(disk).digest()
        return problems_of(
            ((report.final_events_summary or {}).get("valid") is True,
             f"the final-events table does not walk: {report.final_events_summary}"),
            (len(tagged) == 1, f"not one PCR 9 event tagged for the initrd: {report.final_events}"),
            (all(e.get("sha256") == want for e in tagged),
             f"initrd digest {[e.get('sha256') for e in tagged]}, want {want.hex()}"),
            (not copied, f"an initrd event in the copied log: {copied}"),
        )
    return check


def shell_disk(work_dir, name, image):
    """A FAT disk with the image, a device tree file and a startup.nsh that starts the image with "dtb="."""
    tree = images.device_tree(FILE_TREE, os.path.join(work_dir, "file.dtb"))
    script = images.shell_script(os.path.join(work_dir, "startup.nsh"), SHELL_COMMAND)
    disk = images.fat_disk(os.path.join(work_dir, name), {"orvek.efi": image, "file.dtb": tree,
                                                          "startup.nsh": script})
    return ["-drive", f"if=none,id=d0,file={disk},format=raw", "-device", "virtio-blk-pci,drive=d0"] + SHELL_BOOT



# --- the initial RAM disk ---

INITRD_FROM_DEVICE = "EFI stub: Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path"
INITRD_FROM_FILES = "EFI stub: Loaded initrd from command line option"


def disk_bytes(size, seed):
    """Deterministic bytes that no two offsets of a disk share by accident."""
    return bytes((i * 131 + seed + (i >> 11)) & 0xFF for i in range(size))


def initrd_of(data):
    """One initrd table whose disk, 64 KiB aligned, holds exactly these bytes."""
    def check(report):
        tables = [t for t in report.tables if t.get("name") == "initrd"]
        contents = tables[0].get("contents", {}) if len(tables) == 1 else {}
        return problems_of(
            (len(tables) == 1, f"{len(tables)} initrd tables"),
            (contents.get("size") == len(data), f"initrd size {contents.get('size')}, want {len(data):#x}"),
            (contents.get("base", 1) % 0x10000 == 0 and contents.get("base") != 0,
             f"initrd base {contents.get('base')} not 64 KiB aligned"),
            (contents.get("crc32") == zlib.crc32(data),
             f"initrd crc32 {contents.get('crc32')}, want {zlib.crc32(data):#x}"),
        )
    return check


def rejecting(scenario, *texts):
    scenario.reject = scenario.reject + list(texts)
    return scenario


def no_initrd(report):
    return problems_of((report.table("initrd") is None, "an initrd table was installed"))


def initrd_shell_disk(work_dir, name, image, command, files):
    """A FAT disk with the image, the files and a startup.nsh that runs the command."""
    script = images.shell_script(os.path.join(work_dir, name + ".nsh"), command)
    paths = {n: images.raw_file(data, os.path.join(work_dir, f"{name}-{n}")) for n, data in files.items()}
    disk = images.fat_disk(os.path.join(work_dir, name + ".img"), dict(paths, **{"orvek.efi": image,
                                                                                "startup.nsh": script}))
    return ["-drive", f"if=none,id=d0,file={disk},format=raw", "-device", "virtio-blk-pci,drive=d0"] + SHELL_BOOT


def initrd_scenarios(work_dir, demo):
    device_disk = disk_bytes(300 * 1024 + 5, 7)
    device_file = images.raw_file(device_disk, os.path.join(work_dir, "initrd-device.img"))
    first, second = disk_bytes(70 * 1024 + 3, 11), disk_bytes(9 * 1024 + 1, 29)
    files_command = "fs0:\\orvek.efi efi=debug initrd=\\first.img initrd=\\second.img"
    return [
        # The firmware serves -initrd's file on the media path, and appends " initrd=initrd".
        # Without a TPM nothing is measured.
        rejecting(kernel_boot("initrd-device", demo, "efi=debug", qemu_args=["-initrd", device_file],
                              bootargs="efi=debug initrd=initrd", check=initrd_of(device_disk),
                              expect=[INITRD_FROM_DEVICE]), INITRD_FROM_FILES, "Measured initrd data into PCR 9"),
        rejecting(kernel_boot("initrd-noinitrd", demo, "efi=debug noinitrd", qemu_args=["-initrd", device_file],
                              bootargs="efi=debug noinitrd initrd=initrd", check=no_initrd), "Loaded initrd"),
        rejecting(kernel_boot("initrd-none", demo, "efi=debug", check=no_initrd), "Loaded initrd"),
        # Two "initrd=" files on the volume the shell started the image from, joined in order.
        Scenario("initrd-files", None, append=None,
                 qemu_args=initrd_shell_disk(work_dir, "initrd-files", demo, files_command,
                                             {"first.img": first, "second.img": second}),
                 check=lambda r: handed_over(r, files_command) + initrd_of(first + second)(r),
                 expect=[INITRD_FROM_FILES], reject=["EFI stub: ERROR", "EFI stub: WARNING", INITRD_FROM_DEVICE],
                 done_when=KERNEL_END, timeout=90),
    ]

# --- the random-seed table ---

SEED_VENDOR = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
SEED_VARIABLE_BYTES = bytes(range(0x30, 0x40))
SEED_SHELL_COMMAND = "fs0:\\orvek.efi"
# What the shell's dmpstore shows before each boot's setvar: on the second boot of the same
# store, that the first boot's image deleted the variable.
SEED_ABSENT = f"dmpstore: No matching variables found. Guid {SEED_VENDOR.upper()}, Name RandomSeed"


def seed_length(length):
    def check(report):
        return problems_of((report.seed_table == {"present": True, "length": length},
                            f"seed table {report.seed_table}, want {length} bytes"))
    return check


def no_seed_table(report):
    return problems_of((report.seed_table == {"present": False, "length": None},
                        f"a seed table without a source: {report.seed_table}"))


def seed_variable_disk(work_dir, name, image):
    """A FAT disk whose startup.nsh shows "RandomSeed", sets it and starts the image. The commands
    are not echoed, so that the console never shows the bytes that go into the seed."""
    commands = ["@echo -off", f"dmpstore RandomSeed -guid {SEED_VENDOR}",
                f"setvar RandomSeed -guid {SEED_VENDOR} -nv -bs -rt ={SEED_VARIABLE_BYTES.hex()}", SEED_SHELL_COMMAND]
    script = images.shell_script(os.path.join(work_dir, name + ".nsh"), "\r\n".join(commands))
    disk = images.fat_disk(os.path.join(work_dir, name), {"orvek.efi": image, "startup.nsh": script})
    return ["-drive", f"if=none,id=d0,file={disk},format=raw", "-device", "virtio-blk-pci,drive=d0"] + SHELL_BOOT


def seed_scenarios(work_dir, demo):
    return [
        kernel_boot("seed-table-rng", demo, "seed", qemu_args=RNG, check=seed_length(32)),
        kernel_boot("seed-table-none", demo, "seed", check=no_seed_table),
        # Two boots of one variable store: each sets the variable anew after showing it absent.
        Scenario("seed-table-variable", None, append=None, qemu_args=RNG + seed_variable_disk(
            work_dir, "seed-variable.img", demo), expect=[SEED_ABSENT],
                 check=lambda r: handed_over(r, SEED_SHELL_COMMAND) + seed_length(32 + len(SEED_VARIABLE_BYTES))(r),
                 done_when=KERNEL_END, reject=["EFI stub: ERROR", "EFI stub: WARNING"], timeout=90, boots=2,
                 shared_vars=True),
    ]


# PCI DMA stop: a PCIe root port with a PCI bridge behind it, and devices behind the bridge
# that the firmware's drivers use, so that bus mastering is on before the exit.
PCI_TOPOLOGY = ["-M", "virt,acpi=off",
                "-device", "pcie-root-port,id=rp0,chassis=1,bus=pcie.0",
                "-device", "pci-bridge,id=br0,chassis_nr=2,bus=rp0",
                "-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0,bus=br0,addr=1",
                "-device", "virtio-rng-pci,bus=br0,addr=2"]
BUS_MASTER = 0x0004


def pci_bridges_with(command_ok, wanted):
    def check(report):
        bridges = report.pci_bridges()
        return problems_of(
            (report.pci_ecam is not None and report.pci_ecam.get("present"), f"no ECAM window: {report.pci_ecam}"),
            (len(bridges) >= 2, f"not both bridges found: {report.pci}"),
            (all(command_ok(b["command"]) for b in bridges),
             f"bridges' Command registers, want {wanted}: {[(b['bus'], hex(b['command'])) for b in bridges]}"),
        )
    return check


def mastering_behind_bridges(report):
    """A device behind the bridges that the firmware left bus mastering: there was DMA to stop."""
    devices = [f for f in report.pci if f.get("bus", 0) > 0 and f.get("header") == 0]
    return problems_of((any(f["command"] & BUS_MASTER for f in devices),
                        f"no device behind the bridges with bus mastering on: {devices}"))


def pci_dma_scenarios(demo):
    return [
        kernel_boot("pci-dma-stopped", demo, "efi=disable_early_pci_dma", qemu_args=PCI_TOPOLOGY,
                    check=pci_bridges_with(lambda c: c & BUS_MASTER == 0, "bus master enable clear")),
        kernel_boot("pci-dma-as-left", demo, "pci", qemu_args=PCI_TOPOLOGY,
                    check=both(pci_bridges_with(lambda c: c == 0x0007, "0x0007"), mastering_behind_bridges)),
    ]


# --- the screen: the screen-information record and the choice of graphics mode ---

RAMFB = ["-device", "ramfb"]
VIRTIO_GPU = ["-device", "virtio-gpu-pci"]
# With ACPI off the test kernel scans PCI, which shows what graphics devices the machine has.
NO_ACPI = ["-M", "virt,acpi=off"]
# What the firmware's ramfb driver offers, as its listing shows; mode 1 is current at boot.
RAMFB_MODES = ["Mode   0   : Resolution 640x480-bgr", "Mode   1 * : Resolution 800x600-bgr",
               "Mode   2   : Resolution 1024x768-bgr"]
RAMFB_CURRENT = (800, 600)
MODES_HEADER = "Available graphics modes are 0-"
LEGEND = ["  * = current mode", "  - = unusable mode"]
PRESS_ANY_KEY = "Press any key to continue (or wait 10 seconds)"
MODE_LINE = re.compile(r"Mode +([0-9]+) ([* ])([- ]): Resolution ([0-9]+)x([0-9]+)-([a-z]*)([0-9]*)$")
# (red, green, blue, reserved) as (bits, shift) for the pixel formats that have a label.
CHANNELS = {"bgr": ((8, 16), (8, 8), (8, 0), (8, 24)), "rgb": ((8, 0), (8, 8), (8, 16), (8, 24))}
EFI_RESERVED_MEMORY = 0
# The listing's pause in seconds between console lines: without a key its 10 seconds (a much
# shorter one did not wait, a much longer one waited twice), with a key far less.
PAUSE_AT_LEAST, PAUSE_AT_MOST, KEY_PAUSE_AT_MOST = 8.0, 30.0, 5.0


def screen_record(width, height, label="bgr"):
    """The kernel's screen-information record describes a mode of that size and pixel format,
    its frame buffer in memory the firmware's map keeps reserved."""
    def check(report):
        info = report.screen_info or {}
        if not info.get("present"):
            return [f"no screen-information record: {report.screen_info}"]
        channels = tuple((info[c + "_bits"], info[c + "_shift"]) for c in ("red", "green", "blue", "reserved"))
        descriptor = report.screen_descriptor or {}
        base = info["base"]
        return problems_of(
            (info["video_kind"] == 0x70, f"video kind {info['video_kind']:#x}"),
            ((info["width"], info["height"]) == (width, height),
             f"record of {info['width']}x{info['height']}, want {width}x{height}"),
            (info["bits_per_pixel"] == 32 and channels == CHANNELS[label],
             f"pixel layout {info['bits_per_pixel']} bits {channels}, want {label}"),
            # The firmware's ramfb scan lines hold the pixels and nothing more.
            (info["line_bytes"] == 4 * width, f"line of {info['line_bytes']} bytes, want {4 * width}"),
            (info["frame_size"] == info["line_bytes"] * height, f"frame of {info['frame_size']:#x} bytes"),
            (base != 0 and base % 4096 == 0, f"frame buffer base {base:#x}"),
            (info["capability_flags"] == (3 if base >> 32 else 1), f"capability flags {info['capability_flags']:#x}"),
            (info["page_count"] == 1, f"page count {info['page_count']}"),
            (info["unnamed"] == bytes(len(info["unnamed"])), f"unnamed bytes not zero: {info['unnamed'].hex()}"),
            (descriptor.get("type") == EFI_RESERVED_MEMORY and descriptor.get("covers-frame") is True,
             f"the frame buffer {base:#x}+{info['frame_size']:#x} is not in reserved memory: {descriptor}"),
        )
    return check


def no_screen_record(report):
    return problems_of((report.screen_info == {"present": False},
                        f"a screen-information record without a usable graphics device: {report.screen_info}"))


def graphics_devices(wanted):
    """The PCI functions of display class (0x03) are these (vendor, device) pairs."""
    def check(report):
        found = sorted((f["vendor"], f["device-id"]) for f in report.pci if f.get("class", 0) >> 8 == 0x03)
        return problems_of((report.pci_count is not None and found == sorted(wanted),
                            f"display functions {found}, want {wanted}"))
    return check


def listing_then_pause(key):
    """The listing, one line per mode in order, one of them current, and the kernel's record of
    the current mode; then the pause, which a key ends at once and which otherwise lasts its
    10 seconds."""
    def check(timed):
        lines = [line for _, line in timed]
        headers = [at for at, line in enumerate(lines) if line.startswith(MODES_HEADER)]
        if len(headers) != 1:
            return [f"{len(headers)} listings"], []
        at = headers[0]
        count = int(lines[at][len(MODES_HEADER):]) + 1
        modes = [MODE_LINE.match(line) for line in lines[at + 3:at + 3 + count]]
        current = [m for m in modes if m and m.group(2) == "*"]
        problems = problems_of(
            (lines[at + 1:at + 3] == LEGEND, f"legend {lines[at + 1:at + 3]}"),
            (all(modes) and [int(m.group(1)) for m in modes] == list(range(count)),
             f"mode lines {lines[at + 3:at + 3 + count]}, want modes 0 to {count - 1}"),
            (lines[at + 3 + count:at + 5 + count] == ["", PRESS_ANY_KEY], f"after the modes: {lines[at + 3 + count:]}"),
            (len(current) == 1, f"{len(current)} current modes"),
        )
        if len(current) == 1:
            width, height, label = int(current[0].group(4)), int(current[0].group(5)), current[0].group(6)
            problems += screen_record(width, height, label)(kernel_report.parse(lines))
        pause = pause_after(timed, PRESS_ANY_KEY)
        if pause is None:
            return problems + ["nothing after the pause"], []
        seconds, after = pause
        if key:
            problems += problems_of((seconds < KEY_PAUSE_AT_MOST, f"a key ended the pause after {seconds:.2f} s"))
        else:
            problems += problems_of((PAUSE_AT_LEAST <= seconds <= PAUSE_AT_MOST,
                                     f"the pause without a key lasted {seconds:.2f} s"))
        return problems, [f"pause {seconds:.3f} s ({'a key' if key else 'no key'}), until {after!r}"]
    return check


def erring(scenario, *wanted):
    """The scenario's boot shows exactly these error messages, in this order, and no warning."""
    def check(timed):
        errors = [line for _, line in timed if line.startswith("EFI stub: ERROR")]
        return problems_of((errors == list(wanted), f"error messages {errors}, want {list(wanted)}")), []
    scenario.reject = ["EFI stub: WARNING"]
    scenario.console_check = check
    return scenario


def listing_boot(name, demo, options, key):
    scenario = kernel_boot(name, demo, options, qemu_args=RAMFB, expect=[MODES_HEADER + "2"] + LEGEND + RAMFB_MODES,
                           console_check=listing_then_pause(key))
    if key:
        scenario.key_after = PRESS_ANY_KEY
    return scenario


def graphics_scenarios(demo):
    requests = [
        # (name, load options, the mode the record must describe)
        ("auto", "video=efifb:auto", (1024, 768)),            # the largest the device offers
        ("mode-number", "video=efifb:mode=0", (640, 480)),
        ("mode-current", "video=efifb:mode=1", RAMFB_CURRENT),
        ("resolution", "video=efifb:1024x768", (1024, 768)),
        ("resolution-format", "video=efifb:640x480-bgr", (640, 480)),
        ("resolution-depth", "video=efifb:1024x768-32", (1024, 768)),
        ("resolution-current", "video=efifb:800x600", RAMFB_CURRENT),
        # Not offered: the current mode stays, without a message.
        ("resolution-other-format", "video=efifb:1024x768-rgb", RAMFB_CURRENT),
        # The last valid item decides, across options too.
        ("last-item", "video=efifb:auto,mode=0,bogus", (640, 480)),
        ("last-option", "video=efifb:mode=0 console=ttyAMA0 video=efifb:auto", (1024, 768)),
    ]
    # With a listing requested, nothing is listed when there is no usable device.
    silent = ["Available graphics modes", PRESS_ANY_KEY, "EFI stub: ERROR"]
    return [
        kernel_boot("graphics-ramfb", demo, "screen", qemu_args=RAMFB, check=screen_record(*RAMFB_CURRENT)),
        listing_boot("graphics-list-pause", demo, "efi=debug video=efifb:list", key=False),
        listing_boot("graphics-list-key", demo, "efi=debug video=efifb:list", key=True),
        # The listing has no level: "quiet" does not hide it.
        listing_boot("graphics-list-quiet", demo, "quiet video=efifb:list", key=True),
    ] + [
        kernel_boot(f"graphics-{name}", demo, options, qemu_args=RAMFB, check=screen_record(*size))
        for name, options, size in requests
    ] + [
        # The mode count is 3: mode 3 is the first that is not there.
        erring(kernel_boot("graphics-mode-invalid", demo, "video=efifb:mode=3", qemu_args=RAMFB,
                           check=screen_record(*RAMFB_CURRENT)), "EFI stub: ERROR: Requested mode is invalid"),
        rejecting(kernel_boot("graphics-mode-invalid-quiet", demo, "quiet video=efifb:mode=0x10", qemu_args=RAMFB,
                              check=screen_record(*RAMFB_CURRENT)), "EFI stub:"),
        # A device without a frame buffer beside one with: the request goes to the one with.
        kernel_boot("graphics-ramfb-and-virtio-gpu", demo, "video=efifb:auto", qemu_args=VIRTIO_GPU + RAMFB,
                    check=screen_record(1024, 768)),
        # A device without a frame buffer, and none at all: no record, no message.
        rejecting(kernel_boot("graphics-virtio-gpu", demo, "efi=debug video=efifb:list", qemu_args=NO_ACPI + VIRTIO_GPU,
                              check=both(no_screen_record, graphics_devices([(0x1AF4, 0x1050)]))), *silent),
        rejecting(kernel_boot("graphics-none", demo, "efi=debug video=efifb:list", qemu_args=NO_ACPI,
                              check=both(no_screen_record, graphics_devices([]))), *silent),
    ]


def scenarios(build_dir, work_dir):
    demo = os.path.join(build_dir, "orvek.efi")
    corrupted = images.with_corrupted_checksum(demo, os.path.join(work_dir, "corrupted-checksum.efi"))
    signed = images.signed_with_snakeoil(demo, os.path.join(work_dir, "signed.efi"))
    return [
        # Decompression and the command line.
        Scenario("corrupted-payload", corrupted, append="",
                 expect=["EFI stub: ERROR: ZSTD-decompression failed with status 22"], done_when=IMAGE_RETURNED),
        Scenario("quiet-hides-errors", corrupted, append="quiet", reject=["EFI stub:"], done_when=IMAGE_RETURNED),
        Scenario("debug-without-rng", demo, append="efi=debug",
                 expect=["EFI stub: Decompressing Orvek Kernel...", "EFI stub: EFI_RNG_PROTOCOL unavailable"],
                 reject=["EFI stub: ERROR"], done_when=KERNEL_END),
        Scenario("debug-with-rng", demo, append="efi=debug", qemu_args=RNG,
                 expect=["EFI stub: Decompressing Orvek Kernel..."],
                 reject=["EFI_RNG_PROTOCOL unavailable", "EFI stub: ERROR"], done_when=KERNEL_END),
        Scenario("nokaslr-debug", demo, append="nokaslr efi=debug",
                 expect=["EFI stub: KASLR disabled on kernel command line"],
                 reject=["EFI_RNG_PROTOCOL unavailable", "EFI stub: ERROR"], done_when=KERNEL_END),
        Scenario("over-long-command-line", demo, append="a" * 2100,
                 expect=["EFI stub: ERROR: Command line is too long: truncated to 0 bytes"], done_when=KERNEL_END),

        # The handover, checked by the test kernel.
        kernel_boot("tree-from-scratch", demo, "console=ttyAMA0 root=/dev/vda \"quoted words\"",
                    check=both(from_scratch, no_seed)),
        kernel_boot("firmware-tree", demo, "acpi=off", qemu_args=["-M", "virt,acpi=off"], check=firmware_tree),
        kernel_boot("empty-load-options", demo, "", check=from_scratch),
        kernel_boot("no-rng-fixed-place", demo, "fixed", check=both(no_seed, aligned(0x10000)), boots=2,
                    check_boots=same_address),
        kernel_boot("rng-random-place", demo, "random", qemu_args=RNG, check=both(with_seed, aligned(0x10000)),
                    boots=3, check_boots=different_addresses),
        kernel_boot("nokaslr", demo, "nokaslr", qemu_args=RNG, check=both(no_seed, aligned(0x200000))),
        kernel_boot("novamap", demo, "efi=novamap", check=physical_map),

        # The running image finds its payload through the link, not through the header.
        kernel_boot("wrong-header-payload-offset", images.with_payload_offset(
            demo, os.path.join(work_dir, "wrong-payload-offset.efi"), 0x1000), "header"),
        # Signed, from a disk as the removable-media boot file, with Secure Boot on.
        Scenario("removable-media-secure-boot", None, append=None, vars_file="AAVMF_VARS.snakeoil.fd",
                 qemu_args=removable_media_disk(work_dir, "removable-signed.img", signed),
                 check=lambda r: handed_over(r, "") + from_scratch(r), done_when=KERNEL_END,
                 reject=["EFI stub: ERROR", "EFI stub: WARNING"], timeout=90),
        # ...which the signature is what lets through: the same disk with the unsigned image is refused.
        Scenario("removable-media-unsigned-refused", None, append=None, vars_file="AAVMF_VARS.snakeoil.fd",
                 qemu_args=removable_media_disk(work_dir, "removable-unsigned.img", demo),
                 expect=['BdsDxe: failed to load Boot0001 "UEFI Non-Block Boot Device" from PciRoot(0x0)/Pci(0x2,0x0): '
                         'Access Denied'], reject=["EFI stub:", "orvek-kernel:"], done_when=IMAGE_RETURNED),

        # "dtb=" files from a FAT volume, started from the firmware's shell with those options.
        Scenario("dtb-file", None, append=None, qemu_args=shell_disk(work_dir, "dtb-file.img", demo),
                 check=lambda r: handed_over(r, SHELL_COMMAND) + from_file(r), done_when=KERNEL_END,
                 reject=["EFI stub: ERROR"], timeout=90),
        # With Secure Boot on, "dtb=" is refused even where the file could be read: here the
        # firmware's own kernel-loader volume, which serves -initrd's file as "initrd".
        kernel_boot("dtb-kernel-loader-file", demo, "dtb=initrd",
                    qemu_args=["-initrd", images.device_tree(FILE_TREE, os.path.join(work_dir, "file.dtb"))],
                    bootargs="dtb=initrd initrd=initrd", check=from_file),
        # The firmware's TPM event log, copied for the kernel; none without a TPM.
        kernel_boot("tpm-event-log", demo, TPM_OPTIONS, tpm=True, check=event_log_with(TPM_OPTIONS)),
        tpm_initrd_boot(work_dir, demo),
        kernel_boot("no-tpm-no-event-log", demo, "notpm", check=no_event_log),

        malformed_tree_boot("dtb-unterminated-reservations", work_dir, demo, UNTERMINATED_RESERVATIONS),
        malformed_tree_boot("dtb-misaligned-reservations", work_dir, demo, MISALIGNED_RESERVATIONS),
        Scenario("dtb-file-secure-boot", signed, append="dtb=initrd",
                 qemu_args=["-initrd", os.path.join(work_dir, "file.dtb")], vars_file="AAVMF_VARS.snakeoil.fd",
                 expect=["EFI stub: ERROR: Ignoring DTB from command line."],
                 check=lambda r: handed_over(r, "dtb=initrd initrd=initrd") + from_scratch(r), done_when=KERNEL_END),
    ] + initrd_scenarios(work_dir, demo) + seed_scenarios(work_dir, demo) + pci_dma_scenarios(demo) + vamap_scenarios(
        demo) + graphics_scenarios(demo)

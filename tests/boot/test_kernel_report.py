"""Tests of the test kernel's report parser on a captured report, and of the test kernel
itself booted by QEMU without firmware: as QEMU loads a raw image (with QEMU's tree), placed
by hand at 64 KiB and 2 MiB alignment (no tree), and with a tree and firmware tables laid out
in memory as the boot image leaves them after SetVirtualAddressMap.

usage: python3 tests/boot/test_kernel_report.py [BUILD_DIR] [unittest options and test names]
       (BUILD_DIR, an existing directory, defaults to build/image and holds test-kernel.bin)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel_report  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(REPO, "build", "image")

# Captured from DirectBoot.test_handover_laid_out_in_memory (ORVEK_SHOW_REPORT=1 prints it),
# behind a line of firmware text.
SAMPLE = r"""
EFI stub: Exiting boot services...
orvek-kernel: start
orvek-kernel: entry x0=0x48000000 x1=0x0 x2=0x0 x3=0x0
orvek-kernel: load-address 0x40080000
orvek-kernel: layout file-size=0x410418 code-size=0x10000 memory-size=0x430000
orvek-kernel: exception-level 1
orvek-kernel: intact yes crc32=0xf6806c53 sealed-bytes=0x410000
orvek-kernel: fdt-header address=0x48000000 magic=0xd00dfeed totalsize=0x52a6 off_dt_struct=0x48 off_dt_strings=0x2a8 off_mem_rsvmap=0x28 version=17 last_comp_version=16 boot_cpuid_phys=0x0 size_dt_strings=0xea size_dt_struct=0x260
orvek-kernel: fdt valid
orvek-kernel: fdt-memreserve count=1
orvek-kernel: fdt-memreserve-entry index=0 address=0x4f000000 size=0x2000
orvek-kernel: root #address-cells len=4 value=0x2
orvek-kernel: root #size-cells len=4 value=0x2
orvek-kernel: root-nodes psci memory@40000000 pl011@9000000 chosen gpio-keys
orvek-kernel: chosen-node present
orvek-kernel: chosen-properties bootargs orvek,uefi-system-table orvek,uefi-mmap-start orvek,uefi-mmap-size orvek,uefi-mmap-desc-size orvek,uefi-mmap-desc-ver kaslr-seed
orvek-kernel: chosen bootargs len=42 text="console=ttyAMA0 \"two words\" back\\slash \xc3\xa9"
orvek-kernel: chosen orvek,uefi-system-table len=8 value=0x50000000
orvek-kernel: chosen orvek,uefi-mmap-start len=8 value=0x50002028
orvek-kernel: chosen orvek,uefi-mmap-size len=4 value=0x120
orvek-kernel: chosen orvek,uefi-mmap-desc-size len=4 value=0x30
orvek-kernel: chosen orvek,uefi-mmap-desc-ver len=4 value=0x1
orvek-kernel: chosen kaslr-seed len=8 bytes=0011223344556677
orvek-kernel: systab address=0x50000000 signature=0x5453595320494249 revision=0x20046 header-size=0x78 header-crc=ok boot-services=0x0 runtime-services=0x20030000 entries=7 configuration=0x20000000 configuration-phys=0x50001000
orvek-kernel: table index=0 guid=800f683f-d08b-423a-a293-965c3c6fe2b4 address=0x50002000 phys=0x50002000 name=final-memory-map
orvek-kernel: final-memory-map map-size=0x120 desc-size=0x30 desc-ver=1 map-key=0x1d3e capacity=0x1e0 descriptors=6
orvek-kernel: table index=1 guid=888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2 address=0x50003000 phys=0x50003000 name=memreserve
orvek-kernel: memreserve slot-count=0 used-count=0 next=0x0
orvek-kernel: table index=2 guid=eb66918a-7eef-402a-842e-931d21c38ae9 address=0x20010010 phys=0x50010010 name=rt-properties
orvek-kernel: rt-properties version=1 length=8 supported=0x80
orvek-kernel: table index=3 guid=5568e427-68fc-4f3d-ac74-ca555231cc68 address=0x50004000 phys=0x50004000 name=initrd
orvek-kernel: initrd base=0x50005000 size=0x9 crc32=0xcbf43926
orvek-kernel: table index=4 guid=12345678-9abc-def0-0123-456789abcdef address=0x7e5f0000 phys=0x7e5f0000
orvek-kernel: table index=5 guid=1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b address=0x50006000 phys=0x50006000 name=entropy-seed
orvek-kernel: entropy-seed length=32
orvek-kernel: table index=6 guid=e03fc20a-85dc-406e-b90e-4ab502371d95 address=0x50007003 phys=0x50007003 name=screen-info
orvek-kernel: screen-info kind=0x70 width=1024 height=768 bpp=32 base=0x123456000 size=0x300000 line-bytes=4096 red-bits=8 red-shift=16 green-bits=8 green-shift=8 blue-bits=8 blue-shift=0 reserved-bits=8 reserved-shift=24 pages=1 flags=0x3
orvek-kernel: tables count=7
orvek-kernel: seed-table length=32
orvek-kernel: screen-info-table bytes=5a0000000000000000000000000000700000000400032000006045230000300000000000001008100808080008180000000001000000030000000100000000ab
orvek-kernel: screen-descriptor absent
orvek-kernel: chosen-mmap agrees
orvek-kernel: memory-map source=table address=0x50002028 size=0x120 desc-size=0x30 descriptors=6
orvek-kernel: image-descriptor index=1 type=1 base=0x40080000 pages=0x430 attribute=0xf covers-image=yes
orvek-kernel: runtime index=3 type=6 phys=0x50001000 virt=0x20000000 pages=0x1 attribute=0x800000000000000f
orvek-kernel: runtime index=4 type=5 phys=0x50010000 virt=0x20010000 pages=0x10 attribute=0x800000000000000f
orvek-kernel: runtime index=5 type=11 phys=0x9010000 virt=0x20020000 pages=0x1 attribute=0x8000000000000001
orvek-kernel: runtime-count 3
orvek-kernel: virtual-map yes
orvek-kernel: end
"""


class ParserOnSample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.report = kernel_report.parse(SAMPLE)

    def test_own_facts(self):
        r = self.report
        self.assertTrue(r.ok)
        self.assertEqual(r.entry, {"x0": 0x48000000, "x1": 0, "x2": 0, "x3": 0})
        self.assertEqual(r.load_address, 0x40080000)
        self.assertEqual(r.layout, {"file-size": 0x410418, "code-size": 0x10000, "memory-size": 0x430000})
        self.assertEqual(r.exception_level, 1)
        self.assertIs(r.intact, True)
        self.assertEqual(r.integrity["crc32"], 0xF6806C53)
        self.assertEqual(r.lines[0], "start")
        self.assertEqual(len(r.lines), SAMPLE.count("orvek-kernel: "))
        self.assertEqual(r.other, [])

    def test_device_tree(self):
        r = self.report
        self.assertIs(r.fdt_present, True)
        self.assertIs(r.fdt["valid"], True)
        self.assertEqual((r.fdt["magic"], r.fdt["totalsize"], r.fdt["version"]), (0xD00DFEED, 0x52A6, 17))
        self.assertEqual(r.memreserve_count, 1)
        self.assertEqual(r.memreserve, [(0x4F000000, 0x2000)])
        self.assertEqual(r.root, {"#address-cells": 2, "#size-cells": 2})
        self.assertEqual(r.root_nodes, ["psci", "memory@40000000", "pl011@9000000", "chosen", "gpio-keys"])
        self.assertFalse(r.root_nodes_truncated)

    def test_chosen(self):
        r = self.report
        self.assertIs(r.chosen_present, True)
        self.assertEqual(r.chosen, {
            "bootargs": 'console=ttyAMA0 "two words" back\\slash \u00e9',
            "orvek,uefi-system-table": 0x50000000, "orvek,uefi-mmap-start": 0x50002028,
            "orvek,uefi-mmap-size": 0x120, "orvek,uefi-mmap-desc-size": 0x30, "orvek,uefi-mmap-desc-ver": 1,
            "kaslr-seed": bytes.fromhex("0011223344556677")})
        self.assertEqual(r.chosen_details["bootargs"]["len"], 42)
        self.assertEqual(r.chosen_details["bootargs"]["flags"], [])
        self.assertEqual(r.chosen_properties[0], "bootargs")

    def test_tables(self):
        r = self.report
        self.assertEqual(r.systab["valid"], True)
        self.assertEqual(r.systab["header-crc"], "ok")
        self.assertEqual(r.systab["boot-services"], 0)
        self.assertEqual(r.systab["configuration-phys"], 0x50001000)
        self.assertEqual(r.tables_count, 7)
        self.assertEqual([t.get("name") for t in r.tables],
                         ["final-memory-map", "memreserve", "rt-properties", "initrd", None, "entropy-seed",
                          "screen-info"])
        self.assertEqual(r.decoded["entropy-seed"], {"length": 32})
        self.assertEqual(r.seed_table, {"present": True, "length": 32})
        self.assertEqual(r.table("rt-properties")["phys"], 0x50010010)
        self.assertEqual(r.table("888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2")["contents"],
                         {"slot-count": 0, "used-count": 0, "next": 0})
        self.assertEqual(r.decoded["initrd"], {"base": 0x50005000, "size": 9, "crc32": 0xCBF43926})
        self.assertEqual(r.decoded["final-memory-map"]["descriptors"], 6)
        self.assertNotIn("contents", r.tables[4])

    def test_screen_info(self):
        info = self.report.screen_info
        self.assertEqual(info["bytes"], SCREEN_RECORD)
        fields = {k: v for k, v in info.items() if k not in ("bytes", "present", "unnamed")}
        self.assertEqual(fields, {
            "video_kind": 0x70, "width": 1024, "height": 768, "bits_per_pixel": 32, "base_low": 0x23456000,
            "base_high": 1, "base": 0x123456000, "frame_size": 4096 * 768, "line_bytes": 4096,
            "red_bits": 8, "red_shift": 16, "green_bits": 8, "green_shift": 8, "blue_bits": 8, "blue_shift": 0,
            "reserved_bits": 8, "reserved_shift": 24, "page_count": 1, "capability_flags": 3})
        self.assertTrue(info["present"])
        # Offsets 0x00..0x0e, 0x10, 0x11, 0x20..0x23, 0x2e..0x31, 0x34, 0x35, 0x3e, 0x3f.
        self.assertEqual(info["unnamed"], b"\x5a" + bytes(27) + b"\xab")
        self.assertEqual(self.report.decoded["screen-info"]["width"], 1024)
        self.assertIn("screen-descriptor absent", self.report.lines)
        self.assertIsNone(self.report.screen_descriptor)

    def test_memory_map(self):
        r = self.report
        self.assertEqual(r.chosen_mmap, {"state": "agrees", "agrees": True, "mismatches": []})
        self.assertEqual(r.memory_map["source"], "table")
        self.assertTrue(r.memory_map["sane"])
        self.assertEqual(r.image_descriptor, {"index": 1, "type": 1, "base": 0x40080000, "pages": 0x430,
                                              "attribute": 0xF, "covers-image": True})
        self.assertEqual([(d["type"], d["phys"], d["virt"]) for d in r.runtime],
                         [(6, 0x50001000, 0x20000000), (5, 0x50010000, 0x20010000), (11, 0x9010000, 0x20020000)])
        self.assertEqual(r.runtime_count, 3)
        self.assertIs(r.virtual_map, True)


class ParserEdges(unittest.TestCase):
    def test_nothing_before_start_and_after_end_counts(self):
        r = kernel_report.parse(["orvek-kernel: load-address 0x1", "noise orvek-kernel: start",
                                 "orvek-kernel: load-address 0x2\r", "other text", "orvek-kernel: end",
                                 "orvek-kernel: load-address 0x3"])
        self.assertTrue(r.started and r.complete)
        self.assertEqual(r.load_address, 2)
        self.assertEqual(r.lines, ["start", "load-address 0x2", "end"])

    def test_virtual_map_words(self):
        for words, want in (("no", False), ("yes", True), ("", None)):
            r = kernel_report.parse(f"orvek-kernel: start\norvek-kernel: virtual-map {words}\norvek-kernel: end\n")
            self.assertIs(r.virtual_map, want, words)
        self.assertIsNone(kernel_report.parse("orvek-kernel: start\norvek-kernel: end\n").virtual_map)

    def test_no_report(self):
        r = kernel_report.parse("EFI stub: ERROR: something\n")
        self.assertFalse(r.started or r.complete or r.ok)
        self.assertIsNone(r.load_address)
        self.assertIsNone(r.screen_info)

    def test_absent_values_and_odd_lengths(self):
        r = kernel_report.parse("\n".join("orvek-kernel: " + line for line in [
            "start", "fdt-header address=0x48000000 magic=0xd00dfeed", "fdt invalid reason=bad-token",
            "root #address-cells absent", "chosen-node present", "chosen kaslr-seed absent",
            "chosen bootargs len=3 text=\"ab\" unterminated", "chosen orvek,uefi-mmap-size len=3 bytes=010203",
            "chosen-properties", "systab absent", "seed-table absent", "screen-info-table absent",
            "chosen-mmap disagrees start desc-ver",
            "memory-map source=chosen address=0x1000 size=0x30 desc-size=0x14 insane", "image-descriptor absent",
            "root-nodes a\\x20b c truncated", "end"]))
        self.assertEqual(r.fdt, {"address": 0x48000000, "magic": 0xD00DFEED, "valid": False, "reason": "bad-token"})
        self.assertEqual(r.root, {})
        self.assertNotIn("kaslr-seed", r.chosen)
        self.assertEqual(r.chosen["bootargs"], "ab")
        self.assertEqual(r.chosen_details["bootargs"]["flags"], ["unterminated"])
        self.assertEqual(r.chosen["orvek,uefi-mmap-size"], b"\x01\x02\x03")
        self.assertEqual(r.chosen_properties, [])
        self.assertIsNone(r.systab)
        self.assertEqual(r.seed_table, {"present": False, "length": None})
        self.assertEqual(r.screen_info, {"present": False})
        self.assertEqual(r.chosen_mmap["mismatches"], ["start", "desc-ver"])
        self.assertFalse(r.memory_map["sane"])
        self.assertIsNone(r.image_descriptor)
        self.assertEqual(r.root_nodes, ["a b", "c"])
        self.assertTrue(r.root_nodes_truncated)

    def test_exception_and_bad_seal_are_not_ok(self):
        r = kernel_report.parse("orvek-kernel: start\norvek-kernel: intact yes crc32=0x1 sealed-bytes=0x10\n"
                                "orvek-kernel: exception kind=sync source=current-spx el=1 esr=0x96000010 "
                                "far=0x7fff0000 elr=0x40081234 elr-offset=0x1234\norvek-kernel: end\n")
        self.assertTrue(r.complete)
        self.assertFalse(r.ok)
        self.assertEqual(r.exception["kind"], "sync")
        self.assertEqual(r.exception["far"], 0x7FFF0000)
        r = kernel_report.parse("orvek-kernel: start\norvek-kernel: intact no bad-seal\norvek-kernel: end\n")
        self.assertFalse(r.ok)
        self.assertTrue(r.integrity["bad_seal"])

    def test_malformed_lines_raise(self):
        for line in ["load-address", "chosen bootargs len=3 text=\"ab", "chosen bootargs len=3",
                     "fdt-memreserve", "chosen bootargs len=2 text=ab", "screen-info-table bytes=" + "00" * 63,
                     "screen-info-table"]:
            with self.subTest(line=line), self.assertRaises(kernel_report.ReportError):
                kernel_report.parse(f"orvek-kernel: start\norvek-kernel: {line}\n")

    def test_screen_descriptor(self):
        r = kernel_report.parse("orvek-kernel: start\norvek-kernel: screen-descriptor index=19 type=0 base=0x7c430000"
                                " pages=0x300 attribute=0x8 covers-frame=no\norvek-kernel: end\n")
        self.assertEqual(r.screen_descriptor, {"index": 19, "type": 0, "base": 0x7C430000, "pages": 0x300,
                                               "attribute": 8, "covers-frame": False})

    def test_unknown_topics_are_kept(self):
        r = kernel_report.parse("orvek-kernel: start\norvek-kernel: new-thing a=0x1\norvek-kernel: end\n")
        self.assertEqual(r.other, ["new-thing a=0x1"])

    def test_pci_functions_and_bridges(self):
        r = kernel_report.parse(
            "orvek-kernel: start\n"
            "orvek-kernel: pci-ecam base=0x4010000000 size=0x10000000 bus-start=0 bus-end=255 buses-scanned=32\n"
            "orvek-kernel: pci bus=0 device=0 function=0 vendor=0x1b36 device-id=0x8 class=0x600 command=0x0 header=0\n"
            "orvek-kernel: pci bus=0 device=1 function=0 vendor=0x1b36 device-id=0xc class=0x604 command=0x3"
            " header=1 secondary=1 subordinate=2\n"
            "orvek-kernel: pci bus=2 device=1 function=0 vendor=0x1af4 device-id=0x1001 class=0x100 command=0x7"
            " header=0\n"
            "orvek-kernel: pci-count 3\n"
            "orvek-kernel: end\n")
        self.assertEqual(r.pci_ecam["base"], 0x4010000000)
        self.assertTrue(r.pci_ecam["present"])
        self.assertEqual(r.pci_count, 3)
        self.assertEqual([(f["bus"], f["class"], f["command"]) for f in r.pci],
                         [(0, 0x600, 0), (0, 0x604, 3), (2, 0x100, 7)])
        self.assertEqual([(f["bus"], f["secondary"]) for f in r.pci_bridges()], [(0, 1)])
        absent = kernel_report.parse("orvek-kernel: start\norvek-kernel: pci-ecam absent\norvek-kernel: end\n")
        self.assertEqual(absent.pci_ecam, {"present": False})
        self.assertEqual(absent.pci, [])

    def test_measurement_log_events(self):
        digits = "12" * 32  # all digits: still a digest, not a number
        r = kernel_report.parse(
            "orvek-kernel: start\n"
            "orvek-kernel: table index=0 guid=b7799cb0-eca2-4943-9667-1fae07b747fa address=0x1 phys=0x1"
            " name=measurement-log\n"
            "orvek-kernel: measurement-log log-bytes=0x1a2 final-events-bytes=0x0 format=2\n"
            f"orvek-kernel: measurement-log-event index=3 type=6 tag=0x8f3b22ed sha256={digits}\n"
            "orvek-kernel: measurement-log-event index=5 type=13 tag=none sha256=none\n"
            "orvek-kernel: measurement-log-events invalid reason=short-entry offset=0x190 count=6 pcr9=2\n"
            f"orvek-kernel: final-event index=0 type=6 tag=0x8f3b22ec sha256={digits}\n"
            "orvek-kernel: final-events count=1 pcr9=1\n"
            "orvek-kernel: end\n")
        self.assertEqual(r.decoded["measurement-log"], {"log-bytes": 0x1a2, "final-events-bytes": 0, "format": 2})
        self.assertEqual(r.log_events, [
            {"index": 3, "type": 6, "tag": 0x8F3B22ED, "sha256": bytes.fromhex(digits)},
            {"index": 5, "type": 13, "tag": "none", "sha256": "none"}])
        self.assertEqual(r.log_events_summary,
                         {"valid": False, "reason": "short-entry", "offset": 0x190, "count": 6, "pcr9": 2})
        self.assertEqual(r.final_events, [{"index": 0, "type": 6, "tag": 0x8F3B22EC, "sha256": bytes.fromhex(digits)}])
        self.assertEqual(r.final_events_summary, {"valid": True, "count": 1, "pcr9": 1})


# ---------------------------------------------------------------- the kernel under QEMU

SYSTEM_TABLE = 0x50000000
CONFIGURATION, CONFIGURATION_VIRTUAL = 0x50001000, 0x20000000
RECORD = 0x50002000
MEMRESERVE = 0x50003000
INITRD_TABLE, INITRD = 0x50004000, 0x50005000
SEED = 0x50006000
SEED_BYTES = bytes(range(0xA0, 0xC0))
SCREEN = 0x50007003  # odd: every field of the record is unaligned
# As the image fills it for a 1024x768 mode of pixel format 1 whose frame buffer lies above
# 4 GiB, laid out field by field; the first and last bytes, which must stay zero, are not, to
# show that the bytes are reported as they are.
SCREEN_RECORD = struct.pack("<B14sB2sHHHII4sH8B4sH2sII2s", 0x5A, bytes(14), 0x70, bytes(2), 1024, 768, 32, 0x23456000,
                            4096 * 768, bytes(4), 4096, 8, 16, 8, 8, 8, 0, 8, 24, bytes(4), 1, bytes(2), 3, 0x1,
                            b"\0\xab")
RT_PROPERTIES, RT_PROPERTIES_VIRTUAL = 0x50010010, 0x20010010
DESCRIPTOR_SIZE = 0x30
RUNTIME = 1 << 63

GUIDS = {
    "final-memory-map": "800f683f-d08b-423a-a293-965c3c6fe2b4",
    "memreserve": "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2",
    "rt-properties": "eb66918a-7eef-402a-842e-931d21c38ae9",
    "initrd": "5568e427-68fc-4f3d-ac74-ca555231cc68",
    "unknown": "12345678-9abc-def0-0123-456789abcdef",
    "entropy-seed": "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b",
    "screen-info": "e03fc20a-85dc-406e-b90e-4ab502371d95",
}

HANDOVER_TREE = """
/dts-v1/;
/memreserve/ 0x4f000000 0x2000;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    compatible = "orvek,test-machine";
    pl011@9000000 {
        compatible = "arm,pl011", "arm,primecell";
        reg = <0x0 0x9000000 0x0 0x1000>;
    };
    chosen {
        orvek,uefi-system-table = /bits/ 64 <0x50000000>;
        orvek,uefi-mmap-start = /bits/ 64 <0x50002028>;
        orvek,uefi-mmap-size = <0x120>;
        orvek,uefi-mmap-desc-size = <0x30>;
        orvek,uefi-mmap-desc-ver = <1>;
        kaslr-seed = [00 11 22 33 44 55 66 77];
    };
    gpio-keys { compatible = "gpio-keys"; };
};
"""


def memory_map_record(descriptors, key=0x1D3E, spare=4):
    size = DESCRIPTOR_SIZE * len(descriptors)
    capacity = size + DESCRIPTOR_SIZE * spare
    record = bytearray(struct.pack("<QQIIQQ", size, DESCRIPTOR_SIZE, 1, 0, key, capacity) + bytes(capacity))
    for i, (kind, physical, virtual, pages, attribute) in enumerate(descriptors):
        struct.pack_into("<IIQQQQ", record, 40 + DESCRIPTOR_SIZE * i, kind, 0, physical, virtual, pages, attribute)
    return bytes(record)


def system_table(entries, configuration):
    table = bytearray(120)
    struct.pack_into("<QIII", table, 0, 0x5453595320494249, 0x20046, 120, 0)
    struct.pack_into("<QQQQ", table, 88, 0x20030000, 0, entries, configuration)
    struct.pack_into("<I", table, 16, zlib.crc32(table))
    return bytes(table)


def handover_blobs(image_base, memory_size):
    """{address: bytes} of a system table, its tables and a final memory map, the runtime
    regions moved to virtual addresses."""
    tables = [("final-memory-map", RECORD), ("memreserve", MEMRESERVE), ("rt-properties", RT_PROPERTIES_VIRTUAL),
              ("initrd", INITRD_TABLE), ("unknown", 0x7E5F0000), ("entropy-seed", SEED), ("screen-info", SCREEN)]
    configuration = b"".join(uuid.UUID(GUIDS[name]).bytes_le + struct.pack("<Q", address) for name, address in tables)
    descriptors = [
        (7, 0x40000000, 0, (image_base - 0x40000000) // 4096, 0xF),
        (1, image_base, 0, memory_size // 4096, 0xF),
        (7, image_base + memory_size, 0, 0x100, 0xF),
        (6, CONFIGURATION, CONFIGURATION_VIRTUAL, 1, RUNTIME | 0xF),
        (5, RT_PROPERTIES & ~0xFFFF, RT_PROPERTIES_VIRTUAL & ~0xFFFF, 16, RUNTIME | 0xF),
        (11, 0x09010000, 0x20020000, 1, RUNTIME | 1),
    ]
    return {
        SYSTEM_TABLE: system_table(len(tables), CONFIGURATION_VIRTUAL),
        CONFIGURATION: configuration,
        RECORD: memory_map_record(descriptors),
        MEMRESERVE: bytes(16),
        RT_PROPERTIES: struct.pack("<HHI", 1, 8, 0x80),
        INITRD_TABLE: struct.pack("<QQ", INITRD, 9),
        INITRD: b"123456789",
        SEED: struct.pack("<I", len(SEED_BYTES)) + SEED_BYTES,
        SCREEN: SCREEN_RECORD,
    }


def boot_directly(args, timeout=60):
    command = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "1G", "-nographic", "-no-reboot",
               "-monitor", "none"] + args
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    text = result.stdout.decode("utf-8", errors="replace")
    return result.returncode, text, kernel_report.parse(text)


@unittest.skipUnless(shutil.which("qemu-system-aarch64"), "qemu-system-aarch64 not installed")
class DirectBoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kernel = os.path.join(BUILD, "test-kernel.bin")
        if not os.path.exists(cls.kernel):
            raise unittest.SkipTest(f"{cls.kernel} not built (tools/build image)")
        with open(cls.kernel, "rb") as f:
            cls.kernel_bytes = f.read()

    def check_own_facts(self, report, load_address):
        self.assertTrue(report.ok, report.lines)
        self.assertEqual(report.load_address, load_address)
        self.assertEqual(report.layout["file-size"], len(self.kernel_bytes))
        self.assertEqual(report.layout["code-size"] % 0x10000, 0)
        self.assertGreater(report.layout["memory-size"], report.layout["file-size"])
        self.assertEqual(report.integrity["crc32"], zlib.crc32(self.kernel_bytes[:report.integrity["sealed-bytes"]]))
        self.assertEqual(report.exception_level, 1)
        self.assertEqual((report.entry["x1"], report.entry["x2"], report.entry["x3"]), (0, 0, 0))

    def test_as_qemu_loads_a_raw_image(self):
        # No arm64 image magic: QEMU loads it 512 KiB into RAM and passes its own tree.
        code, _, report = boot_directly(["-kernel", self.kernel])
        self.assertEqual(code, 0)
        self.check_own_facts(report, 0x40080000)
        self.assertNotEqual(report.entry["x0"], 0)
        self.assertEqual(report.fdt["address"], report.entry["x0"])
        self.assertTrue(report.fdt["valid"])
        self.assertIn("pl011@9000000", report.root_nodes)
        self.assertIn("chosen", report.root_nodes)
        self.assertTrue(report.chosen_present)
        self.assertNotIn("orvek,uefi-system-table", report.chosen)
        self.assertIsNone(report.systab)
        self.assertEqual(report.memory_map, {"source": "none", "sane": True})

    def test_placed_without_a_tree(self):
        for address in (0x5FF10000, 0x7E000000):  # 64 KiB and 2 MiB aligned
            with self.subTest(address=hex(address)):
                code, _, report = boot_directly(["-device", f"loader,file={self.kernel},addr={address:#x},force-raw=on",
                                                 "-device", f"loader,addr={address:#x},cpu-num=0"])
                self.assertEqual(code, 0)
                self.check_own_facts(report, address)
                self.assertEqual(report.entry["x0"], 0)
                self.assertIs(report.fdt_present, False)
                self.assertEqual(report.lines[-7:], ["fdt none", "systab absent", "seed-table absent",
                                                     "chosen-mmap unchecked", "memory-map source=none",
                                                     "pci-ecam absent", "end"])

    def test_corrupted_byte_is_found(self):
        with tempfile.TemporaryDirectory() as tmp:
            corrupted = bytearray(self.kernel_bytes)
            corrupted[0x234567] ^= 0x20
            path = os.path.join(tmp, "corrupted.bin")
            with open(path, "wb") as f:
                f.write(corrupted)
            _, _, report = boot_directly(["-kernel", path])
        self.assertTrue(report.complete)
        self.assertIs(report.intact, False)
        self.assertEqual((report.integrity["bad-chunks"], report.integrity["first-bad"]), (1, 0x230000))

    @unittest.skipUnless(shutil.which("dtc"), "dtc not installed")
    def test_handover_laid_out_in_memory(self):
        # The kernel's own memory size, as the image build packed it: the tables below follow it.
        with open(os.path.join(BUILD, "test-kernel.sizes")) as f:
            sizes = f.read().split()
        base, memory_size = 0x40080000, int(sizes[sizes.index("--memory-size") + 1], 0)
        with tempfile.TemporaryDirectory() as tmp:
            dtb = os.path.join(tmp, "handover.dtb")
            subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, "-"], input=HANDOVER_TREE.encode(),
                           check=True)
            args = ["-kernel", self.kernel, "-dtb", dtb, "-append", 'console=ttyAMA0 "two words" back\\slash \u00e9']
            for address, blob in handover_blobs(base, memory_size).items():
                path = os.path.join(tmp, f"{address:x}.bin")
                with open(path, "wb") as f:
                    f.write(blob)
                args += ["-device", f"loader,file={path},addr={address:#x},force-raw=on"]
            code, text, r = boot_directly(args)
        self.assertEqual(code, 0)
        self.check_own_facts(r, base)
        self.assertEqual(r.layout["memory-size"], memory_size)
        self.assertEqual(r.memreserve, [(0x4F000000, 0x2000)])
        self.assertEqual(r.root, {"#address-cells": 2, "#size-cells": 2})
        self.assertEqual(set(r.root_nodes), {"pl011@9000000", "chosen", "gpio-keys", "memory@40000000", "psci"})
        self.assertEqual(r.chosen["bootargs"], 'console=ttyAMA0 "two words" back\\slash \u00e9')
        self.assertEqual(r.chosen["orvek,uefi-system-table"], SYSTEM_TABLE)
        self.assertEqual(r.chosen["kaslr-seed"], bytes.fromhex("0011223344556677"))
        self.assertEqual(r.systab["header-crc"], "ok")
        self.assertEqual(r.systab["configuration-phys"], CONFIGURATION)
        self.assertEqual([(t["guid"], t.get("name")) for t in r.tables],
                         [(GUIDS[n], None if n == "unknown" else n)
                          for n in ("final-memory-map", "memreserve", "rt-properties", "initrd", "unknown",
                                    "entropy-seed", "screen-info")])
        self.assertEqual(r.table("rt-properties")["phys"], RT_PROPERTIES)
        self.assertEqual(r.decoded["rt-properties"]["supported"], 0x80)
        self.assertEqual(r.decoded["memreserve"], {"slot-count": 0, "used-count": 0, "next": 0})
        self.assertEqual(r.decoded["initrd"]["crc32"], zlib.crc32(b"123456789"))
        self.assertEqual(r.seed_table, {"present": True, "length": 32})
        self.assertNotIn(SEED_BYTES[:4].hex(), text)
        self.assertEqual(r.screen_info["bytes"], SCREEN_RECORD)
        self.assertEqual((r.screen_info["width"], r.screen_info["base"], r.screen_info["capability_flags"]),
                         (1024, 0x123456000, 3))
        self.assertEqual((r.decoded["screen-info"]["base"], r.decoded["screen-info"]["flags"]), (0x123456000, 3))
        # No descriptor of the map holds a frame buffer above 4 GiB.
        self.assertIn("screen-descriptor absent", r.lines)
        self.assertTrue(r.chosen_mmap["agrees"])
        self.assertEqual((r.image_descriptor["type"], r.image_descriptor["base"], r.image_descriptor["covers-image"]),
                         (1, base, True))
        self.assertEqual([d["virt"] for d in r.runtime], [0x20000000, 0x20010000, 0x20020000])
        self.assertIs(r.virtual_map, True)
        if os.environ.get("ORVEK_SHOW_REPORT"):
            print(text)

    @unittest.skipUnless(shutil.which("dtc"), "dtc not installed")
    def test_a_fault_is_reported(self):
        # A system table in no memory at all: the read faults, the vector reports and powers off.
        tree = HANDOVER_TREE.replace("/bits/ 64 <0x50000000>", "/bits/ 64 <0x100000000000>")
        with tempfile.TemporaryDirectory() as tmp:
            dtb = os.path.join(tmp, "fault.dtb")
            subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, "-"], input=tree.encode(), check=True)
            code, _, report = boot_directly(["-kernel", self.kernel, "-dtb", dtb])
        self.assertEqual(code, 0)
        self.assertTrue(report.complete)
        self.assertFalse(report.ok)
        self.assertEqual(report.exception["kind"], "sync")
        self.assertEqual(report.exception["far"], 0x100000000000)
        self.assertLess(report.exception["elr-offset"], report.layout["code-size"])
        self.assertEqual(report.lines[-2:][1], "end")


if __name__ == "__main__":
    if len(sys.argv) > 1 and os.path.isdir(sys.argv[1]):
        BUILD = sys.argv.pop(1)
    unittest.main()

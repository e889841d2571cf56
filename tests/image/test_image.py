#!/usr/bin/env python3
"""Checks the boot image that the build produces, field by field, and the packing command.

usage: tests/image/test_image.py [BUILD_DIR]   (default build/image)
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(REPO, "build", "image")
PACK = os.path.join(REPO, "tools", "pack-image")
SNAKEOIL = "/usr/share/qemu-efi-aarch64"


def parse_image(data):
    """The zimg header, the PE32+ headers and the section table as dictionaries."""
    header = dict(zip(
        ["dos", "zero", "image_type", "payload_offset", "payload_size", "reserved", "compression_name",
         "image_magic", "pe_header_offset"],
        struct.unpack_from("<2sH4sII8s32sII", data, 0)))
    pe = header["pe_header_offset"]
    file_header = dict(zip(
        ["signature", "Machine", "NumberOfSections", "TimeDateStamp", "PointerToSymbolTable", "NumberOfSymbols",
         "SizeOfOptionalHeader", "Characteristics"],
        struct.unpack_from("<4sHHIIIHH", data, pe)))
    optional = pe + 24
    names = ["Magic", "MajorLinkerVersion", "MinorLinkerVersion", "SizeOfCode", "SizeOfInitializedData",
             "SizeOfUninitializedData", "AddressOfEntryPoint", "BaseOfCode", "ImageBase", "SectionAlignment",
             "FileAlignment", "MajorOperatingSystemVersion", "MinorOperatingSystemVersion", "MajorImageVersion",
             "MinorImageVersion", "MajorSubsystemVersion", "MinorSubsystemVersion", "Win32VersionValue",
             "SizeOfImage", "SizeOfHeaders", "CheckSum", "Subsystem", "DllCharacteristics", "SizeOfStackReserve",
             "SizeOfStackCommit", "SizeOfHeapReserve", "SizeOfHeapCommit", "LoaderFlags", "NumberOfRvaAndSizes"]
    fmt = "<HBBIIIIIQIIHHHHHHIIIIHHQQQQII"
    optional_header = dict(zip(names, struct.unpack_from(fmt, data, optional)))
    directories_at = optional + struct.calcsize(fmt)
    directories = [struct.unpack_from("<II", data, directories_at + 8 * i)
                   for i in range(optional_header["NumberOfRvaAndSizes"])]
    sections_at = optional + file_header["SizeOfOptionalHeader"]
    sections = []
    for i in range(file_header["NumberOfSections"]):
        fields = struct.unpack_from("<8sIIIIIIHHI", data, sections_at + 40 * i)
        sections.append(dict(zip(
            ["Name", "VirtualSize", "VirtualAddress", "SizeOfRawData", "PointerToRawData", "PointerToRelocations",
             "PointerToLinenumbers", "NumberOfRelocations", "NumberOfLinenumbers", "Characteristics"], fields)))
    return header, file_header, optional_header, directories, sections, sections_at + 40 * len(sections)


def frame_header(frame):
    magic, descriptor = struct.unpack_from("<IB", frame, 0)
    window = frame[5]
    return {
        "magic": magic,
        "content_size_flag": descriptor >> 6,
        "single_segment": (descriptor >> 5) & 1,
        "checksum": (descriptor >> 2) & 1,
        "dictionary_id_flag": descriptor & 3,
        "window_log": 10 + (window >> 3) if window & 7 == 0 else None,
    }


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def pack(kernel, output, *options, cwd=None, prefix=()):
    return subprocess.run([*prefix, PACK, kernel, output, *options], capture_output=True, text=True, cwd=cwd)


def files_under(directory):
    """Every path below the directory with its size and modification time, to show that nothing changed."""
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            status = os.lstat(path)
            found[os.path.relpath(path, directory)] = (status.st_size, status.st_mtime_ns)
    return found


class BuiltImage(unittest.TestCase):
    """The demo image as the build made it."""

    @classmethod
    def setUpClass(cls):
        cls.path = os.path.join(BUILD, "orvek.efi")
        cls.kernel = os.path.join(BUILD, "test-kernel.bin")
        cls.data = read_bytes(cls.path)
        (cls.header, cls.file_header, cls.optional, cls.directories, cls.sections,
         cls.headers_end) = parse_image(cls.data)

    def test_zimg_header(self):
        h = self.header
        self.assertEqual(h["dos"], b"MZ")
        self.assertEqual(h["zero"], 0)
        self.assertEqual(h["image_type"], b"zimg")
        self.assertEqual(h["reserved"], bytes(8))
        self.assertEqual(h["compression_name"], b"zstd" + bytes(28))
        self.assertEqual(h["image_magic"], 0x818223CD)
        self.assertEqual(h["pe_header_offset"], 0x40)

    def test_file_header(self):
        self.assertEqual(self.file_header, {
            "signature": b"PE\0\0", "Machine": 0xAA64, "NumberOfSections": 2, "TimeDateStamp": 0,
            "PointerToSymbolTable": 0, "NumberOfSymbols": 0, "SizeOfOptionalHeader": 0xA0,
            "Characteristics": 0x206})

    def test_optional_header(self):
        text, data = self.sections
        expected = {
            "Magic": 0x20B, "MajorLinkerVersion": 0, "MinorLinkerVersion": 0,
            "SizeOfCode": text["VirtualSize"], "SizeOfInitializedData": data["VirtualSize"],
            "SizeOfUninitializedData": 0, "BaseOfCode": 0x1000, "ImageBase": 0, "SectionAlignment": 0x1000,
            "FileAlignment": 0x200, "MajorOperatingSystemVersion": 0, "MinorOperatingSystemVersion": 0,
            "MajorImageVersion": 3, "MinorImageVersion": 0, "MajorSubsystemVersion": 0,
            "MinorSubsystemVersion": 0, "Win32VersionValue": 0,
            "SizeOfImage": data["VirtualAddress"] + data["VirtualSize"], "SizeOfHeaders": 0x1000, "CheckSum": 0,
            "Subsystem": 10, "DllCharacteristics": 0x100, "SizeOfStackReserve": 0, "SizeOfStackCommit": 0,
            "SizeOfHeapReserve": 0, "SizeOfHeapCommit": 0, "LoaderFlags": 0, "NumberOfRvaAndSizes": 6}
        actual = {k: v for k, v in self.optional.items() if k != "AddressOfEntryPoint"}
        self.assertEqual(actual, expected)
        entry = self.optional["AddressOfEntryPoint"]
        self.assertTrue(text["VirtualAddress"] <= entry < text["VirtualAddress"] + text["VirtualSize"])
        self.assertEqual(self.directories, [(0, 0)] * 6)

    def test_sections(self):
        text, data = self.sections
        self.assertEqual(text["Name"], b".text\0\0\0")
        self.assertEqual((text["VirtualAddress"], text["PointerToRawData"]), (0x1000, 0x1000))
        self.assertEqual(text["SizeOfRawData"], text["VirtualSize"])
        self.assertEqual(text["VirtualSize"] % 0x1000, 0)
        self.assertEqual(text["Characteristics"], 0x60000020)
        self.assertEqual(data["Name"], b".data\0\0\0")
        self.assertEqual(data["VirtualAddress"], text["VirtualAddress"] + text["VirtualSize"])
        self.assertEqual(data["PointerToRawData"], data["VirtualAddress"])
        self.assertEqual(data["SizeOfRawData"] % 0x200, 0)
        self.assertGreater(data["SizeOfRawData"], 0)
        self.assertGreaterEqual(data["VirtualSize"], data["SizeOfRawData"] - 0x1FF)
        self.assertEqual(data["Characteristics"], 0xC0000040)
        for section in self.sections:
            self.assertEqual((section["PointerToRelocations"], section["PointerToLinenumbers"],
                              section["NumberOfRelocations"], section["NumberOfLinenumbers"]), (0, 0, 0, 0))
        self.assertEqual(self.data[self.headers_end:0x1000], bytes(0x1000 - self.headers_end),
                         "the rest of the first 0x1000 bytes must be zero")
        self.assertEqual(len(self.data), data["PointerToRawData"] + data["SizeOfRawData"],
                         "the file ends with the raw data of .data")

    def test_payload_is_one_frame_of_the_kernel(self):
        offset, size = self.header["payload_offset"], self.header["payload_size"]
        text = self.sections[0]
        self.assertEqual(offset % 8, 0)
        self.assertTrue(text["PointerToRawData"] <= offset and offset + size + 4 <= text["PointerToRawData"] +
                        text["SizeOfRawData"], "the payload and its trailer lie in .text")
        frame = self.data[offset:offset + size]
        self.assertEqual(frame_header(frame), {"magic": 0xFD2FB528, "content_size_flag": 0, "single_segment": 0,
                                               "checksum": 1, "dictionary_id_flag": 0, "window_log": 27})
        # zstd refuses trailing bytes, so this also shows that payload_size ends exactly at the frame's end.
        decoded = subprocess.run(["zstd", "-d", "-c", "-q"], input=frame, capture_output=True, check=True).stdout
        kernel = read_bytes(self.kernel)
        self.assertEqual(decoded, kernel)
        trailer, = struct.unpack_from("<I", self.data, offset + size)
        sizes = read_bytes(os.path.join(BUILD, "test-kernel.sizes")).decode().split()
        self.assertEqual(trailer, int(sizes[sizes.index("--memory-size") + 1], 0))
        self.assertNotEqual(subprocess.run(["zstd", "-d", "-c", "-q"], input=self.data[offset:offset + size + 4],
                                           capture_output=True).returncode, 0,
                            "the frame must end where payload_size says")

    @unittest.skipUnless(shutil.which("sbverify") and shutil.which("sbsign"), "sbsigntool not installed")
    def test_signing_tools_read_and_sign_it(self):
        listing = subprocess.run(["sbverify", "--list", self.path], capture_output=True, text=True)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        with tempfile.TemporaryDirectory() as tmp:
            key = os.path.join(tmp, "key.pem")
            subprocess.run(["openssl", "rsa", "-passin", "pass:snakeoil", "-in",
                            os.path.join(SNAKEOIL, "PkKek-1-snakeoil.key"), "-out", key],
                           check=True, capture_output=True)
            signed = os.path.join(tmp, "signed.efi")
            result = subprocess.run(["sbsign", "--key", key, "--cert", os.path.join(SNAKEOIL, "PkKek-1-snakeoil.pem"),
                                     "--output", signed, self.path], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            verified = subprocess.run(["sbverify", "--cert", os.path.join(SNAKEOIL, "PkKek-1-snakeoil.pem"), signed],
                                      capture_output=True, text=True)
            self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)


MAP_LINE = re.compile(r"\s*([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9]+ ( *)(.*)")


def link_map(path):
    """The linker map's lines under the ".text" output section: its input sections as (address,
    size, kind) and its symbols by name. The kind is "code", "payload" or "rodata"; the linker's
    own merged constants (messages, wide strings) carry no name of their own but are read-only data."""
    inputs, symbols, inside = [], {}, False
    with open(path) as f:
        for line in f:
            match = MAP_LINE.fullmatch(line.rstrip("\n"))
            if not match:
                continue
            address, size, indent, text = int(match[1], 16), int(match[2], 16), len(match[3]), match[4]
            if indent == 0:
                inside = text == ".text"
            elif inside and indent == 8 and text.endswith(")") and ":(" in text:
                origin, section = text[:-1].rsplit(":(", 1)
                kind = "rodata" if origin == "<internal>" else section.split(".")[1]
                inputs.append((address, size, kind))
            elif inside and indent == 16:
                symbols[text] = address
    return inputs, symbols


class ImageLayout(unittest.TestCase):
    """Where the link puts the code, the payload, its trailer and the read-only data inside
    ".text", read from the linker's map of the demo image packed again."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        sizes = read_bytes(os.path.join(BUILD, "test-kernel.sizes")).decode().split()
        cls.code_size = int(sizes[sizes.index("--code-size") + 1], 0)
        image = os.path.join(cls.tmp, "orvek.efi")
        map_path = os.path.join(cls.tmp, "image.map")
        result = pack(os.path.join(BUILD, "test-kernel.bin"), image, *sizes, "--link-manifest",
                      os.path.join(BUILD, "link-manifest"), "--link-map", map_path)
        if result.returncode != 0:
            raise AssertionError(result.stderr)
        cls.data = read_bytes(image)
        cls.built = read_bytes(os.path.join(BUILD, "orvek.efi"))
        cls.header, _, _, _, sections, _ = parse_image(cls.data)
        cls.text_end = sections[0]["VirtualAddress"] + sections[0]["VirtualSize"]
        cls.inputs, cls.symbols = link_map(map_path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def parts(self, kind):
        return [(address, size) for address, size, found in self.inputs if found == kind and size]

    def test_the_map_describes_the_built_image(self):
        self.assertEqual(self.data, self.built, "packing the test kernel again must give the built image")
        self.assertEqual(sorted({kind for _, _, kind in self.inputs}), ["payload", "rodata", "text"])

    def test_payload_follows_the_code_after_zero_bytes(self):
        code_end = max(address + size for address, size in self.parts("text"))
        payload = self.symbols["compressed_payload"]
        self.assertEqual(payload, self.header["payload_offset"])
        self.assertEqual(payload, (code_end + 7) // 8 * 8, "the payload starts at the first 8-byte boundary")
        self.assertEqual(self.data[code_end:payload], bytes(payload - code_end))

    def test_read_only_data_follows_the_trailer_and_zero_bytes_end_the_section(self):
        trailer = self.symbols["image_size_trailer"]
        self.assertEqual(trailer, self.header["payload_offset"] + self.header["payload_size"])
        self.assertEqual(self.symbols["image_size_trailer_limit"], trailer + 4)
        rodata = self.parts("rodata")
        self.assertGreater(len(rodata), 0)
        self.assertGreaterEqual(min(address for address, _ in rodata), trailer + 4)
        rodata_end = max(address + size for address, size in rodata)
        self.assertLessEqual(rodata_end, self.text_end)
        self.assertEqual(self.data[rodata_end:self.text_end], bytes(self.text_end - rodata_end))

    def test_executable_size_lies_in_the_read_only_data_after_the_trailer(self):
        at = self.symbols["image_executable_size"]
        rodata = self.parts("rodata")
        self.assertTrue(any(address <= at and at + 4 <= address + size for address, size in rodata))
        self.assertGreaterEqual(at, self.symbols["image_size_trailer_limit"])
        self.assertEqual(struct.unpack_from("<I", self.data, at)[0], self.code_size)


class PackImage(unittest.TestCase):
    """The packing command, with sizes given and with bad input."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.kernel = os.path.join(self.tmp, "kernel")
        with open(self.kernel, "wb") as f:
            f.write(os.urandom(100_000))
        self.output = os.path.join(self.tmp, "out.efi")
        self.manifest = ["--link-manifest", os.path.join(BUILD, "link-manifest")]

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def trailer(self):
        data = read_bytes(self.output)
        header = parse_image(data)[0]
        return struct.unpack_from("<I", data, header["payload_offset"] + header["payload_size"])[0]

    def test_memory_size_lands_in_the_trailer(self):
        result = pack(self.kernel, self.output, "--memory-size", "0x300000", "--code-size", "0x20000", *self.manifest)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.trailer(), 0x300000)

    def test_sizes_left_out_are_the_file_size_rounded_to_64_kib(self):
        result = pack(self.kernel, self.output, *self.manifest)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.trailer(), 0x20000)

    def test_bad_input_is_rejected(self):
        empty = os.path.join(self.tmp, "empty")
        open(empty, "wb").close()
        cases = [
            ([os.path.join(self.tmp, "missing"), self.output], "no such kernel file"),
            ([empty, self.output], "empty"),
            ([self.kernel, self.output, "--code-size", "0"], "code size is zero"),
            ([self.kernel, self.output, "--code-size", "0x18000"], "not a multiple of 64 KiB"),
            ([self.kernel, self.output, "--memory-size", "0x20000", "--code-size", "0x30000"], "larger than the memory size"),
            ([self.kernel, self.output, "--memory-size", "4096"], "smaller than the kernel file"),
            ([self.kernel, self.output, "--memory-size", "0x100000000"], "does not fit"),
            ([self.kernel, self.output, "--memory-size", "lots"], "not a size"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                result = pack(*args, *self.manifest)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.output))

    def assert_refused(self, result, message, before):
        """A one-line error, a failing exit and the directory exactly as it was."""
        self.assertNotEqual(result.returncode, 0)
        self.assertNotIn("Traceback", result.stderr)
        self.assertRegex(result.stderr, r"\Apack-image: [^\n]+\n\Z")
        self.assertIn(message, result.stderr)
        self.assertEqual(files_under(self.tmp), before)

    def test_output_that_is_the_kernel_is_refused(self):
        os.symlink(self.kernel, os.path.join(self.tmp, "symlink"))
        os.link(self.kernel, os.path.join(self.tmp, "hardlink"))
        outputs = [self.kernel, os.path.join(self.tmp, ".", "kernel"), os.path.join(self.tmp, "symlink"),
                   os.path.join(self.tmp, "hardlink")]
        before = files_under(self.tmp)
        kernel = read_bytes(self.kernel)
        for output in outputs:
            with self.subTest(output=os.path.relpath(output, self.tmp)):
                self.assert_refused(pack(self.kernel, output, *self.manifest), "is the kernel file", before)
                self.assertEqual(read_bytes(self.kernel), kernel)

    def test_output_that_cannot_be_a_file_is_refused(self):
        directory = os.path.join(self.tmp, "directory")
        os.mkdir(directory)
        cases = [(directory, "is a directory"), ("", "no output file"),
                 (os.path.join(self.tmp, "missing", "out.efi"), "no such directory")]
        before = files_under(self.tmp)
        for output, message in cases:
            with self.subTest(output=output):
                # Run inside the scratch directory so that whatever an empty path writes lands there.
                self.assert_refused(pack(self.kernel, output, *self.manifest, cwd=self.tmp), message, before)

    def without_override(self):
        """A command prefix under which file permissions hold, for root too."""
        if os.geteuid() != 0:
            return ()
        if not shutil.which("setpriv"):
            self.skipTest("root reads and writes any file, and setpriv is not there to drop that")
        return ("setpriv", "--bounding-set=-dac_override,-dac_read_search", "--")

    def test_unreadable_kernel_is_refused(self):
        os.chmod(self.kernel, 0)
        before = files_under(self.tmp)
        self.assert_refused(pack(self.kernel, self.output, *self.manifest, prefix=self.without_override()),
                            "cannot read", before)

    def test_output_in_a_directory_without_write_access_is_refused(self):
        directory = os.path.join(self.tmp, "read-only")
        os.mkdir(directory)
        os.chmod(directory, 0o555)
        before = files_under(self.tmp)
        try:
            result = pack(self.kernel, os.path.join(directory, "out.efi"), *self.manifest,
                          prefix=self.without_override())
        finally:
            os.chmod(directory, 0o755)
        self.assert_refused(result, "cannot write there", before)

    def test_sizes_are_decimal_or_0x_hexadecimal(self):
        accepted = [("1179648", 0x120000), ("0x120000", 0x120000), ("0X12000A", 0x12000A), ("0x0120000", 0x120000)]
        for text, value in accepted:
            with self.subTest(size=text):
                result = pack(self.kernel, self.output, "--memory-size", text, *self.manifest)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.trailer(), value)
                os.remove(self.output)
        rejected = ["0o4400000", "0b100100000000000000000", "1_179_648", "0x_120000", "0x12_0000", " 1179648",
                    "1179648 ", "+1179648", "-1179648", "01179648", "", "0x", "\uff11\uff11\uff17\uff19\uff16\uff14\uff18"]
        before = files_under(self.tmp)
        for text in rejected:
            for option in ("--memory-size", "--code-size"):
                with self.subTest(size=text, option=option):
                    self.assert_refused(pack(self.kernel, self.output, option, text, *self.manifest),
                                        "decimal or 0x hexadecimal", before)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)

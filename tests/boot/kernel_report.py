"""Reads the test kernel's report out of console lines; the line format is in tests/kernel/README.md.

    report = kernel_report.parse(result.lines)
    report.ok                      # "end" reached, no exception, own bytes intact
    report.chosen["bootargs"]      # str; numbers are int, kaslr-seed is bytes; absent: no key
    report.load_address, report.root_nodes, report.table("memreserve"), report.runtime
    report.screen_info["width"]    # the screen-information record's fields, by name

Lines without the prefix are ignored, and so is anything before the prefix on a line (the
firmware's console may have left a line unfinished). The report runs from its first "start"
line to the "end" line after it.
"""
import dataclasses
import re

PREFIX = "orvek-kernel: "
_NUMBER = re.compile(r"(0x[0-9a-f]+|[0-9]+)$")
_ESCAPE = re.compile(r'\\(x[0-9a-fA-F]{2}|["\\])')


class ReportError(ValueError):
    """A report line that does not follow the format."""


# The screen-information record: (name, offset, size) of its fields, little-endian; the
# frame-buffer base is split into a low and a high half. Every other byte must stay zero.
SCREEN_INFO_SIZE = 64
SCREEN_INFO_FIELDS = (
    ("video_kind", 0x0F, 1), ("width", 0x12, 2), ("height", 0x14, 2), ("bits_per_pixel", 0x16, 2),
    ("base_low", 0x18, 4), ("frame_size", 0x1C, 4), ("line_bytes", 0x24, 2),
    ("red_bits", 0x26, 1), ("red_shift", 0x27, 1), ("green_bits", 0x28, 1), ("green_shift", 0x29, 1),
    ("blue_bits", 0x2A, 1), ("blue_shift", 0x2B, 1), ("reserved_bits", 0x2C, 1), ("reserved_shift", 0x2D, 1),
    ("page_count", 0x32, 2), ("capability_flags", 0x36, 4), ("base_high", 0x3A, 4),
)
SCREEN_INFO_UNNAMED = tuple(sorted(set(range(SCREEN_INFO_SIZE)) - {
    offset + i for _, offset, size in SCREEN_INFO_FIELDS for i in range(size)}))


def screen_info(record):
    """The record's fields by name; "base" is low | high << 32, and "unnamed" the bytes that no
    field covers, in order."""
    if len(record) != SCREEN_INFO_SIZE:
        raise ReportError(f"screen-information record of {len(record)} bytes")
    fields = {name: int.from_bytes(record[offset:offset + size], "little") for name, offset, size in SCREEN_INFO_FIELDS}
    fields["base"] = fields["base_low"] | fields["base_high"] << 32
    fields["unnamed"] = bytes(record[i] for i in SCREEN_INFO_UNNAMED)
    return fields


def _unescape(text):
    """\\xNN, \\" and \\\\ back to bytes, then UTF-8 (bytes that are not UTF-8 become U+FFFD)."""
    out = bytearray()
    at = 0
    for match in _ESCAPE.finditer(text):
        out += text[at:match.start()].encode("utf-8")
        code = match.group(1)
        out += bytes([int(code[1:], 16)]) if code[0] == "x" else code.encode()
        at = match.end()
    out += text[at:].encode("utf-8")
    return out.decode("utf-8", errors="replace")


def _tokens(rest):
    """Splits at spaces; a quoted value (key="...") may hold escaped quotes and spaces."""
    tokens, at = [], 0
    while at < len(rest):
        if rest[at] == " ":
            at += 1
            continue
        end = at
        while end < len(rest) and rest[end] != " ":
            if rest[end] == '"':
                end += 1
                while end < len(rest) and rest[end] != '"':
                    end += 2 if rest[end] == "\\" else 1
                if end >= len(rest):
                    raise ReportError(f"unclosed quote in {rest!r}")
            end += 1
        tokens.append(rest[at:end])
        at = end
    return tokens


def _value(key, text):
    if key == "sha256" and text != "none":
        return bytes.fromhex(text)
    if key == "bytes":
        return bytes.fromhex(text)
    if key == "text":
        if len(text) < 2 or text[0] != '"' or text[-1] != '"':
            raise ReportError(f"text value not quoted: {text!r}")
        return _unescape(text[1:-1])
    if _NUMBER.match(text):
        return int(text, 0)
    if text in ("yes", "no"):
        return text == "yes"
    return text


def _split(rest):
    """The bare words and the key=value fields of a line after its topic."""
    words, fields = [], {}
    for token in _tokens(rest):
        key, equals, text = token.partition("=")
        if equals:
            fields[key] = _value(key, text)
        else:
            words.append(token)
    return words, fields


def _property(words, fields):
    """(name, value, details) of a "root" or "chosen" line; value None when absent."""
    if not words:
        raise ReportError("property line without a name")
    name = words[0]
    if words[1:2] == ["absent"]:
        return name, None, None
    for key in ("value", "text", "bytes"):
        if key in fields:
            return name, fields[key], dict(fields, flags=words[1:])
    raise ReportError(f"property {name} without a value")


@dataclasses.dataclass
class KernelReport:
    lines: list = dataclasses.field(default_factory=list)   # the report's lines, prefix removed
    started: bool = False
    complete: bool = False           # the "end" line was seen
    entry: dict = dataclasses.field(default_factory=dict)   # x0..x3
    load_address: int | None = None
    layout: dict = dataclasses.field(default_factory=dict)  # file-size, code-size, memory-size
    exception_level: int | None = None
    intact: bool | None = None
    integrity: dict = dataclasses.field(default_factory=dict)  # state (yes/no/unsealed), crc32, ...
    fdt_present: bool | None = None  # False after "fdt none"
    fdt: dict = dataclasses.field(default_factory=dict)     # header fields, valid, reason
    memreserve_count: int | None = None
    memreserve: list = dataclasses.field(default_factory=list)  # (address, size)
    root: dict = dataclasses.field(default_factory=dict)    # root properties that are present
    root_nodes: list | None = None
    root_nodes_truncated: bool = False
    chosen_present: bool | None = None
    chosen_properties: list = dataclasses.field(default_factory=list)
    chosen: dict = dataclasses.field(default_factory=dict)  # present /chosen properties: name -> value
    chosen_details: dict = dataclasses.field(default_factory=dict)  # name -> len, flags ("unterminated")
    systab: dict | None = None       # None: no system table named; "valid" False: bad signature
    tables: list = dataclasses.field(default_factory=list)  # index, guid, address, phys, name
    tables_count: int | None = None
    decoded: dict = dataclasses.field(default_factory=dict)  # table name -> its decoded fields (first)
    seed_table: dict | None = None   # {"present": bool, "length": int or None}; None: no such line
    # {"present": False}, or {"present": True, "bytes": the 64 bytes, and screen_info()'s fields};
    # None: no such line (the configuration tables were not read)
    screen_info: dict | None = None
    screen_descriptor: dict | None = None  # the map's descriptor that holds the frame buffer's base
    chosen_mmap: dict | None = None  # state (agrees/disagrees/unchecked), agrees, mismatches
    memory_map: dict | None = None
    image_descriptor: dict | None = None
    runtime: list = dataclasses.field(default_factory=list)
    runtime_count: int | None = None
    virtual_map: bool | None = None  # some runtime descriptor's virtual address is not its physical one
    exception: dict | None = None
    log_events: list = dataclasses.field(default_factory=list)  # PCR 9 events: index, type, tag, sha256
    log_events_summary: dict | None = None  # count, pcr9, valid, reason, offset
    final_events: list = dataclasses.field(default_factory=list)  # PCR 9 events of the firmware's final-events table
    final_events_summary: dict | None = None
    pci_ecam: dict | None = None     # base, size, bus-start, ...; {"present": False} when absent
    pci: list = dataclasses.field(default_factory=list)  # bus, device, function, class, command, ...
    pci_count: int | None = None
    other: list = dataclasses.field(default_factory=list)   # lines of topics this parser does not know

    @property
    def ok(self):
        return self.complete and self.exception is None and self.intact is True

    def table(self, key):
        """The first configuration table with that name or GUID, with its decoded fields under
        "contents" when the report decoded it; None when there is none."""
        for table in self.tables:
            if key in (table.get("name"), table.get("guid")):
                return table
        return None

    def pci_bridges(self):
        """The PCI-to-PCI bridges (class word 0x0604) among the functions found."""
        return [f for f in self.pci if f.get("class") == 0x0604]


def _apply(report, topic, rest, last_table):
    """Takes one line into the report; returns the table when the line was a table's."""
    words, fields = _split(rest)
    if topic == "start":
        report.started = True
    elif topic == "entry":
        report.entry = fields
    elif topic == "load-address":
        report.load_address = int(words[0], 0)
    elif topic == "layout":
        report.layout = fields
    elif topic == "exception-level":
        report.exception_level = int(words[0], 0)
    elif topic == "intact":
        report.intact = words[0] == "yes"
        report.integrity = dict(fields, state=words[0], bad_seal="bad-seal" in words)
    elif topic == "fdt-header":
        report.fdt_present = True
        report.fdt.update(fields)
    elif topic == "fdt":
        if words[0] == "none":
            report.fdt_present = False
        else:
            report.fdt.update(fields, valid=words[0] == "valid")
    elif topic == "fdt-memreserve":
        report.memreserve_count = fields["count"]
    elif topic == "fdt-memreserve-entry":
        report.memreserve.append((fields["address"], fields["size"]))
    elif topic == "root":
        name, value, _ = _property(words, fields)
        if value is not None:
            report.root[name] = value
    elif topic == "root-nodes":
        report.root_nodes_truncated = words[-1:] == ["truncated"]
        report.root_nodes = [_unescape(w) for w in (words[:-1] if report.root_nodes_truncated else words)]
    elif topic == "chosen-node":
        report.chosen_present = words[0] == "present"
    elif topic == "chosen-properties":
        report.chosen_properties = [_unescape(w) for w in words]
    elif topic == "chosen":
        name, value, details = _property(words, fields)
        if value is not None and name not in report.chosen:
            report.chosen[name] = value
            report.chosen_details[name] = details
    elif topic == "systab":
        report.systab = None if words[:1] == ["absent"] else dict(fields, valid=words[:1] != ["invalid"])
    elif topic == "table":
        report.tables.append(fields)
        return fields
    elif topic == "tables":
        report.tables_count = fields.get("count")
    elif last_table is not None and topic == last_table.get("name"):
        last_table["contents"] = fields
        report.decoded.setdefault(topic, fields)
    elif topic == "seed-table":
        report.seed_table = {"present": words[:1] != ["absent"], "length": fields.get("length")}
    elif topic == "screen-info-table":
        if words == ["absent"]:
            report.screen_info = {"present": False}
        else:
            record = fields["bytes"]
            report.screen_info = dict(screen_info(record), present=True, bytes=record)
    elif topic == "screen-descriptor":
        report.screen_descriptor = None if words == ["absent"] else fields
    elif topic == "chosen-mmap":
        report.chosen_mmap = {"state": words[0], "agrees": words[0] == "agrees", "mismatches": words[1:]}
    elif topic == "memory-map":
        report.memory_map = dict(fields, sane="insane" not in words)
    elif topic == "image-descriptor":
        report.image_descriptor = None if words == ["absent"] else fields
    elif topic == "runtime":
        report.runtime.append(fields)
    elif topic == "runtime-count":
        report.runtime_count = int(words[0], 0)
    elif topic == "virtual-map":
        report.virtual_map = {"yes": True, "no": False}.get(words[0] if words else None)
    elif topic == "exception":
        report.exception = fields
    elif topic == "measurement-log-event":
        report.log_events.append(fields)
    elif topic == "measurement-log-events":
        report.log_events_summary = dict(fields, valid="invalid" not in words)
    elif topic == "final-event":
        report.final_events.append(fields)
    elif topic == "final-events":
        report.final_events_summary = dict(fields, valid="invalid" not in words)
    elif topic == "pci-ecam":
        report.pci_ecam = {"present": False} if words == ["absent"] else dict(fields, present=True)
    elif topic == "pci":
        report.pci.append(fields)
    elif topic == "pci-count":
        report.pci_count = int(words[0], 0)
    elif topic == "end":
        report.complete = True
    else:
        report.other.append(topic + (" " + rest if rest else ""))
    return None


def parse(lines):
    """The report in console lines (a list of str, or one str). Raises ReportError on a report
    line that does not follow the format."""
    if isinstance(lines, str):
        lines = lines.splitlines()
    report = KernelReport()
    last_table = None
    for raw in lines:
        at = raw.find(PREFIX)
        if at < 0:
            continue
        line = raw[at + len(PREFIX):].rstrip("\r\n")
        topic, _, rest = line.partition(" ")
        if not report.started and topic != "start":
            continue
        report.lines.append(line)
        try:
            # A decoded line comes right after the line of its table.
            last_table = _apply(report, topic, rest, last_table)
        except (IndexError, KeyError, ValueError) as error:
            raise ReportError(f"cannot read report line {line!r}: {error}") from error
        if report.complete:
            break
    return report

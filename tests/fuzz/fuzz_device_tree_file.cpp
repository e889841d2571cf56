// libFuzzer target for the device-tree step on a "dtb=" file of arbitrary bytes, on the
// simulated firmware. The file's bytes stay readable only up to its end (the rest of its pages
// is poisoned for AddressSanitizer), so any read past the file is seen.
//
// Every run must end one of two ways:
// - the kernel is entered with a tree that the step's own check and the test kernel's reader
//   both find sound, whose /chosen holds what the step writes and whose other nodes and
//   properties are the file's; the file itself must then be sound for the test kernel's
//   reader too;
// - the boot returns EFI_LOAD_ERROR with nothing left allocated, after exactly the messages
//   its cause calls for. The cause is predicted from the header alone: no sound header, a
//   header whose totalsize passes the file's end, or (with a sound header and size) a tree
//   the whole check rejects, which the test kernel's reader must reject too unless one of the
//   stricter rules explains it; a failure after the check is allowed only for the versions
//   libfdt cannot open.
//
// Input: one control byte, then the file. Control bits: 0 no virtual map, 1 an RNG, 2
// "nokaslr", 3 a command line, 4 the file is built (below) instead of taken as it is, 5 the
// built file loses its last byte.
//
// A built file: a count byte P (up to 7), P patches of three bytes (a 16-bit offset into the
// tree and a byte XORed there), then a recipe for libfdt's sequential writer: each op byte's
// low 2 bits choose a node, the end of a node, a property or a reservation entry, its other
// bits and the next bytes the names and values. Without patches and without the cut, the
// file is sound and the kernel must be entered.
#include <libfdt.h>
#include <sanitizer/asan_interface.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "boot/device_tree.h"
#include "boot/device_tree_check.h"
#include "include/memory_map.h"
#include "include/options.h"
#include "inputs/load_files.h"
#include "tests/kernel/fdt_reader.h"
#include "tests/sim/file_system_model.h"
#include "tests/sim/console_lines.h"
#include "tests/sim/rng_model.h"
#include "tests/sim/sim.h"

namespace {

constexpr uint64_t image_base = 0x48000000;
constexpr uint64_t page_bytes = 4096;
constexpr uint8_t seed_bytes[8] = {0x81, 0x02, 0x73, 0x04, 0xf5, 0x06, 0x07, 0x18};
const char* const command_line_text = "console=ttyAMA0 root=/dev/vda";

const std::string from_file = "Using DTB from command line";
const std::string from_scratch = "Generating empty DTB";
const std::string exiting = "Exiting boot services...";
const std::string header_invalid = "ERROR: Device Tree header not valid!";
const std::string truncated = "ERROR: Truncated device tree! foo!";
const std::string construction_failed = "ERROR: Unable to construct new device tree.";
const std::string handover_failed = "ERROR: Failed to update FDT and exit boot services";

// The file of the run, shown with a failure.
std::vector<uint8_t> current_file;

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "fuzz_device_tree_file: %s\nthe file:", what.c_str());
    for (size_t i = 0; i < current_file.size(); i++) fprintf(stderr, "%s%02x", i % 16 ? " " : "\n", current_file[i]);
    fprintf(stderr, "\n");
    abort();
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// --- building a file with libfdt's sequential writer ---

struct reader {
    const uint8_t* at;
    const uint8_t* end;
    bool empty() const { return at == end; }
    uint8_t next() { return at == end ? 0 : *at++; }
};

const char* const node_names[] = {"chosen", "cpus", "memory@40000000", "soc", "chosen@1", "cpu@0"};
const char* const property_names[] = {"compatible",  "model",      "reg",
                                      "#address-cells", "bootargs", "kaslr-seed",
                                      "orvek,uefi-mmap-start", "orvek,uefi-mmap-size", "orvek,uefi-system-table",
                                      "status"};

std::string name_from(reader& in, uint8_t op, const char* const* table, size_t table_size) {
    if ((op & 0x80) == 0) return table[(op >> 2) % table_size];
    std::string name;
    for (size_t length = 1 + in.next() % 12; length != 0; length--) name += char('a' + in.next() % 26);
    return name;
}

bool build_tree(reader in, std::vector<uint8_t>& out) {
    std::vector<uint8_t> buffer(16384);
    void* fdt = buffer.data();
    if (fdt_create(fdt, int(buffer.size())) != 0) return false;
    // Reservation entries must come first; the recipe's are gathered ahead.
    std::vector<uint8_t> recipe(in.at, in.end);
    for (size_t i = 0; i < recipe.size(); i++)
        if ((recipe[i] & 3) == 3 && i + 2 < recipe.size() &&
            fdt_add_reservemap_entry(fdt, uint64_t(recipe[i + 1]) << 24, uint64_t(recipe[i + 2] + 1) << 12) != 0)
            return false;
    if (fdt_finish_reservemap(fdt) != 0 || fdt_begin_node(fdt, "") != 0) return false;
    int depth = 1;
    while (!in.empty()) {
        uint8_t op = in.next();
        int error = 0;
        switch (op & 3) {
        case 0:
            if (depth >= 60) break;
            error = fdt_begin_node(fdt, name_from(in, op, node_names, 6).c_str());
            depth++;
            break;
        case 1:
            if (depth > 1) {
                error = fdt_end_node(fdt);
                depth--;
            }
            break;
        case 2: {
            std::string name = name_from(in, op, property_names, 10);
            uint8_t value[24];
            size_t length = in.next() % sizeof value;
            for (size_t i = 0; i < length; i++) value[i] = in.next();
            error = fdt_property(fdt, name.c_str(), value, int(length));
            break;
        }
        default:
            in.next();
            in.next();
            break;
        }
        if (error != 0) return false;
    }
    for (; depth > 0; depth--)
        if (fdt_end_node(fdt) != 0) return false;
    if (fdt_finish(fdt) != 0) return false;
    out.assign(buffer.begin(), buffer.begin() + fdt_totalsize(fdt));
    return true;
}

// --- what a tree holds ---

// Every property as "path/name=value", the path made of node names; sorted, so that
// libfdt's placement of new entries does not matter. Root-level nodes that the step may
// take for /chosen are left out.
std::vector<std::string> contents(const void* fdt) {
    std::vector<std::string> entries;
    std::vector<std::string> path;
    bool skipping = false;
    int skip_depth = 0;
    int depth = 0;
    for (int offset = 0;;) {
        int next = 0;
        uint32_t tag = fdt_next_tag(fdt, offset, &next);
        if (tag == FDT_END) break;
        if (tag == FDT_BEGIN_NODE) {
            const char* name = fdt_get_name(fdt, offset, nullptr);
            depth++;
            path.push_back(name == nullptr ? "?" : name);
            std::string node(path.back());
            if (depth == 2 && !skipping && (node == "chosen" || node.rfind("chosen@", 0) == 0)) {
                skipping = true;
                skip_depth = depth;
            }
        } else if (tag == FDT_END_NODE) {
            if (skipping && depth == skip_depth) skipping = false;
            depth--;
            path.pop_back();
        } else if (tag == FDT_PROP && !skipping) {
            const char* name = nullptr;
            int length = 0;
            const char* value = static_cast<const char*>(fdt_getprop_by_offset(fdt, offset, &name, &length));
            std::string entry;
            for (const std::string& part : path) entry += part + "/";
            entry += std::string(name) + "=" + std::string(value, size_t(length));
            entries.push_back(entry);
        }
        offset = next;
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

int deepest(const void* fdt) {
    int depth = 0, most = 0;
    for (int offset = 0;;) {
        int next = 0;
        uint32_t tag = fdt_next_tag(fdt, offset, &next);
        if (tag == FDT_END) return most;
        if (tag == FDT_BEGIN_NODE) most = std::max(most, ++depth);
        if (tag == FDT_END_NODE) depth--;
        offset = next;
    }
}

// The test kernel's verdict: "none" when it takes the tree.
std::string kernel_reader_verdict(const uint8_t* tree) {
    test_kernel::fdt_tree parsed;
    test_kernel::fdt_error error = test_kernel::fdt_open(tree, parsed);
    if (error == test_kernel::fdt_error::none) error = test_kernel::fdt_validate(parsed);
    return test_kernel::fdt_error_name(error);
}

bool kernel_reader_accepts(const uint8_t* tree) { return kernel_reader_verdict(tree) == "none"; }

// Rules of the whole check that the test kernel's reader does not have: a named root,
// overlapping blocks, a reservation list that libfdt ends at an entry the reader goes on past.
bool stricter_rules_explain(const std::vector<uint8_t>& file) {
    const uint8_t* h = file.data();
    uint32_t total = be32(h + 4), structure = be32(h + 8), strings = be32(h + 12), rsv = be32(h + 16);
    uint32_t strings_size = be32(h + 32), structure_size = be32(h + 36);
    if (structure + 8 <= total && be32(h + structure) == FDT_BEGIN_NODE && h[structure + 4] != 0) return true;
    if (rsv % 8 == 0) {
        for (uint64_t at = rsv; at + 16 <= total; at += 16) {
            bool size_zero = be32(h + at + 8) == 0 && be32(h + at + 12) == 0;
            bool address_zero = be32(h + at) == 0 && be32(h + at + 4) == 0;
            if (size_zero && !address_zero) return true;
            if (size_zero) {
                uint64_t rsv_end = at + 16;
                // An empty block at a point inside another counts as overlapping it.
                auto overlaps = [](uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) {
                    if (a == a_end) return b < a && a < b_end;
                    if (b == b_end) return a < b && b < a_end;
                    return a < b_end && b < a_end;
                };
                uint64_t structure_end = uint64_t(structure) + structure_size;
                uint64_t strings_end = uint64_t(strings) + strings_size;
                return overlaps(rsv, rsv_end, structure, structure_end) ||
                       overlaps(rsv, rsv_end, strings, strings_end) ||
                       overlaps(structure, structure_end, strings, strings_end);
            }
        }
    }
    return false;
}

// --- the run ---

struct poisoned_tail {
    uint8_t* start = nullptr;
    size_t length = 0;
    void clear() {
        if (length != 0) ASAN_UNPOISON_MEMORY_REGION(start, length);
        length = 0;
    }
};

using sim::console_lines;

std::vector<uint8_t> be(uint64_t value, int bytes) {
    std::vector<uint8_t> out;
    for (int i = bytes - 1; i >= 0; i--) out.push_back(uint8_t(value >> (8 * i)));
    return out;
}

std::vector<uint8_t> chosen_property(const void* fdt, const char* name, bool* present) {
    int chosen = fdt_path_offset(fdt, "/chosen");
    int length = 0;
    const uint8_t* value =
        chosen < 0 ? nullptr : static_cast<const uint8_t*>(fdt_getprop(fdt, chosen, name, &length));
    *present = value != nullptr;
    return value == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(value, value + length);
}

void expect_chosen(const void* fdt, const char* name, const std::vector<uint8_t>& wanted) {
    bool present = false;
    if (chosen_property(fdt, name, &present) != wanted || !present) fail(std::string("/chosen ") + name + " is wrong");
}

void check_kernel_tree(sim::firmware& fw, const void* fdt, const std::vector<uint8_t>& file, uint8_t control) {
    if (check_device_tree(fdt, 0) != tree_check::valid) fail("the kernel's tree fails the whole check");
    if (fdt_num_mem_rsv(fdt) != 0) fail("the kernel's tree keeps reservations");
    bool shallow = deepest(file.data()) < int(test_kernel::fdt_depth_limit);
    if (shallow && !kernel_reader_accepts(static_cast<const uint8_t*>(fdt)))
        fail("the test kernel's reader rejects the kernel's tree: " +
             kernel_reader_verdict(static_cast<const uint8_t*>(fdt)) + "; the file: " +
             kernel_reader_verdict(file.data()));
    if (shallow && !kernel_reader_accepts(file.data()))
        fail("a file the test kernel's reader rejects was taken: " + kernel_reader_verdict(file.data()));
    if (contents(fdt) != contents(file.data())) fail("the file's nodes and properties did not all reach the kernel");

    if (control & 8)
        expect_chosen(fdt, "bootargs",
                      std::vector<uint8_t>(command_line_text, command_line_text + strlen(command_line_text) + 1));
    expect_chosen(fdt, "orvek,uefi-system-table", be(reinterpret_cast<uintptr_t>(fw.system_table()), 8));
    auto* map = static_cast<memory_map_record*>(fw.tables.find(final_memory_map_table_guid));
    if (map == nullptr) fail("no final memory map installed");
    expect_chosen(fdt, "orvek,uefi-mmap-start", be(reinterpret_cast<uintptr_t>(memory_map_descriptors(map)), 8));
    expect_chosen(fdt, "orvek,uefi-mmap-size", be(uint32_t(map->memory_map_size), 4));
    expect_chosen(fdt, "orvek,uefi-mmap-desc-size", be(uint32_t(map->descriptor_size), 4));
    expect_chosen(fdt, "orvek,uefi-mmap-desc-ver", be(map->descriptor_version, 4));
    if ((control & 2) && !(control & 4))
        expect_chosen(fdt, "kaslr-seed", std::vector<uint8_t>(seed_bytes, seed_bytes + 8));
}

void run(const uint8_t* data, size_t size) {
    uint8_t control = data[0];
    std::vector<uint8_t> file;
    bool sound_by_construction = false;
    if (control & 16) {
        reader in{data + 1, data + size};
        size_t patches = in.next() % 8;
        std::vector<uint8_t> patch_bytes;
        for (size_t i = 0; i < 3 * patches; i++) patch_bytes.push_back(in.next());
        if (!build_tree(in, file)) return;
        for (size_t i = 0; i < patches; i++) {
            size_t at = (size_t(patch_bytes[3 * i]) << 8 | patch_bytes[3 * i + 1]) % file.size();
            file[at] ^= patch_bytes[3 * i + 2];
        }
        if (control & 32) file.pop_back();
        sound_by_construction = patches == 0 && !(control & 32);
    } else {
        file.assign(data + 1, data + size);
    }

    current_file = file;
    auto firmware = std::make_unique<sim::firmware>();
    sim::firmware& fw = *firmware;
    log_threshold = 10;
    device_path_from_text_cache = nullptr;
    virtual_map_disabled = (control & 1) != 0;
    kaslr_disabled = (control & 4) != 0;
    if (control & 2) {
        sim::rng_model& rng = fw.make<sim::rng_model>(fw);
        rng.install();
        rng.queue_bytes(std::vector<uint8_t>(seed_bytes, seed_bytes + 8));
    }
    sim::file_system_model& volume = fw.make<sim::file_system_model>(fw, "image volume");
    volume.add_file(u"\\board.dtb", file);
    fw.loaded_image().DeviceHandle = volume.install();
    fw.set_load_options(u"dtb=board.dtb");

    // Once the file is read, the rest of its pages is off limits until they are released.
    poisoned_tail tail;
    bool closed = false;
    fw.before(sim::svc::FileClose, [&](const sim::call_record&) {
        if (closed || file.empty()) return;
        closed = true;
        std::vector<sim::page_block> blocks = fw.pages_left();
        if (blocks.size() != 1) fail("the file is not in one block of pages");
        uint8_t* base = reinterpret_cast<uint8_t*>(blocks[0].base);
        tail.start = base + file.size();
        tail.length = blocks[0].pages * page_bytes - file.size();
        if (memcmp(base, file.data(), file.size()) != 0) fail("the block does not hold the file");
        ASAN_POISON_MEMORY_REGION(tail.start, tail.length);
    });
    fw.before(sim::svc::FreePages, [&](const sim::call_record& call) {
        if (tail.length != 0 && call.arg(0) == reinterpret_cast<uintptr_t>(tail.start - file.size())) tail.clear();
    });

    const char* command_line = (control & 8) ? command_line_text : "";
    volatile bool entered = false;
    efi_status status = EFI_SUCCESS;
    if (setjmp(sim::cpu().arm_kernel_entry()) == 0) {
        status = efi_hand_over_to_kernel(fw.image_handle(), &fw.loaded_image(), image_base, command_line);
    } else {
        entered = true;
    }
    std::vector<std::string> lines = console_lines(fw);

    if (file.empty()) {
        if (!entered || lines != std::vector<std::string>{from_scratch, exiting}) fail("an empty file is no source");
    } else if (entered) {
        if (lines != std::vector<std::string>{from_file, exiting}) fail("a boot into the kernel printed more");
        check_kernel_tree(fw, reinterpret_cast<const void*>(sim::cpu().kernel_fdt), file, control);
    } else {
        if (status != EFI_LOAD_ERROR) fail("a failed boot did not return EFI_LOAD_ERROR");
        if (sound_by_construction) fail("a sound file was refused");
        // The header is judged on a copy long enough to hold one; the file's own bytes decide.
        std::vector<uint8_t> header(file);
        header.resize(std::max<size_t>(header.size(), 64), 0);
        bool header_sound = file.size() >= sizeof(fdt_header) && fdt_check_header(header.data()) == 0;
        bool cut = header_sound && file.size() < fdt_totalsize(header.data());
        bool refused_by_check = header_sound && !cut && lines.size() == 5;
        std::vector<std::string> expected = {from_file, exiting};
        if (!header_sound || refused_by_check) expected.push_back(header_invalid);
        if (cut) expected.push_back(truncated);
        expected.push_back(construction_failed);
        expected.push_back(handover_failed);
        if (lines != expected) fail("the failed boot printed other messages");
        if (header_sound && !cut) {
            if (refused_by_check) {
                if (kernel_reader_accepts(file.data()) && fdt_version(file.data()) >= 17 &&
                    deepest(file.data()) < int(test_kernel::fdt_depth_limit) && !stricter_rules_explain(file))
                    fail("a tree the test kernel's reader takes was refused without a reason");
            } else if (fdt_version(file.data()) >= 16) {
                fail("a tree that passed the check could not be opened");
            }
        }
        if (!fw.leak_report().empty()) fail("left allocated: " + fw.leak_report());
    }
    tail.clear();
    if (!fw.take_problems().empty()) fail("the simulated firmware saw misuse");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    run(data, size);
    return 0;
}

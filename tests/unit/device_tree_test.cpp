/*
 * Checks the last boot step against a simulated firmware: a source tree is chosen, copied into a
 * new 2 MiB block, given its /chosen properties, and handed to the kernel after ExitBootServices.
 * Each test first arranges sources, failures and global switches, then hands over, then reads the
 * console lines, the firmware's call records and the resulting tree with libfdt. The kernel entry
 * is caught with setjmp, so a successful hand-over comes back to the test like a failed one. Trees
 * and files are built in host memory and are reached by the tested code through plain pointers, so
 * a test must keep them alive until the hand-over is done. Parameterised suites cover malformed
 * trees, odd memory-map strides and the release of resources after a failure at each stage.
 */
#include "boot/device_tree.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "include/memory_map.h"
#include "include/options.h"
#include "inputs/load_files.h"
#include "tests/sim/file_system_model.h"
#include "tests/sim/console_lines.h"
#include "tests/sim/rng_model.h"
#include "tests/sim/sim.h"
#include "tests/unit/raw_trees.h"

namespace {

constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
// Serves two purposes: the 8-byte placeholder for the map's start address before the exit, and the
// virtual address that runtime regions are expected to hold once the firmware has refused the
// virtual map.
constexpr uint64_t all_ones = ~0ull;
// Only handed to the jump; nothing lies there.
constexpr uint64_t image_base = 0x48000000;
// With a 2 MiB block and 4 KiB pages this is 512, the page count by which tree_block() recognises
// the block.
constexpr uint64_t tree_pages = device_tree_block_bytes / EFI_PAGE_SIZE;

// These lines are compared as whole strings and in order, so a changed wording, an extra line or a
// swapped pair of lines in the boot code fails the tests that list them.
const std::string handover_failed = "ERROR: Failed to update FDT and exit boot services";
const std::string construction_failed = "ERROR: Unable to construct new device tree.";
const std::string exit_failed = "ERROR: Exit boot services failed.";
const std::string from_table = "Using DTB from configuration table";
const std::string from_file = "Using DTB from command line";
const std::string from_scratch = "Generating empty DTB";
const std::string exiting = "Exiting boot services...";

// --- reading and writing trees with libfdt ---

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
// A device tree string carries its terminating zero inside the property's length, so "ab" becomes
// 3 bytes and an empty text still gives 1 byte.
std::vector<uint8_t> string_value(const std::string& text) {
    std::vector<uint8_t> value = bytes_of(text);
    value.push_back(0);
    return value;
}
// Device tree cells are big-endian whatever the host is: 0x12345678 becomes 12 34 56 78. Shifting
// instead of copying memory keeps this independent of the host's byte order.
std::vector<uint8_t> be32_value(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
// A 64-bit value is two cells with the high one first, so 0x4000000040000000 gives 40 00 00 00 40
// 00 00 00.
std::vector<uint8_t> be64_value(uint64_t v) {
    std::vector<uint8_t> value = be32_value(uint32_t(v >> 32));
    std::vector<uint8_t> low = be32_value(uint32_t(v));
    value.insert(value.end(), low.begin(), low.end());
    return value;
}

// The property's bytes; nullopt when the node or the property is absent.
std::optional<std::vector<uint8_t>> property(const void* fdt, const char* path, const char* name) {
    int node = fdt_path_offset(fdt, path);
    if (node < 0) return std::nullopt;
    int length = 0;
    const uint8_t* value = static_cast<const uint8_t*>(fdt_getprop(fdt, node, name, &length));
    if (value == nullptr) return std::nullopt;
    // A property of length 0 comes out as an empty vector, which differs from nullopt. The tests
    // rely on this to tell an empty kaslr-seed from an absent one.
    return std::vector<uint8_t>(value, value + length);
}

// Where the property's value lies in the tree, to tell that it did not move.
ptrdiff_t value_offset(const void* fdt, const char* path, const char* name) {
    // A path that is not found gives a negative node offset, which fdt_getprop answers with null,
    // so an absent node and an absent property both end as -1.
    const void* value = fdt_getprop(fdt, fdt_path_offset(fdt, path), name, nullptr);
    return value == nullptr ? -1 : static_cast<const uint8_t*>(value) - static_cast<const uint8_t*>(fdt);
}

// Sorted: libfdt decides where in its node a new property goes.
std::vector<std::string> property_names(const void* fdt, const char* path) {
    std::vector<std::string> names;
    int node = fdt_path_offset(fdt, path);
    int offset;
    fdt_for_each_property_offset(offset, fdt, node) {
        const char* name = nullptr;
        fdt_getprop_by_offset(fdt, offset, &name, nullptr);
        // The name points into the tree's strings block; storing it as std::string copies it, so
        // the result stays valid after the tree changes.
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Lists direct children only, in tree order and with their unit address, for example "cpu@0" below
// "/cpus". Grandchildren do not appear.
std::vector<std::string> subnode_names(const void* fdt, const char* path) {
    std::vector<std::string> names;
    int node = fdt_path_offset(fdt, path);
    int child;
    fdt_for_each_subnode(child, fdt, node) names.push_back(fdt_get_name(fdt, child, nullptr));
    return names;
}

// A tree made in host memory, as firmware or a file would hold it.
class tree_source {
  public:
    // The empty tree is opened over the whole buffer, so its total size equals the capacity until
    // pack() is called. That slack is what lets node(), set() and reserve() add to it; 64 KiB is
    // ample for small trees.
    explicit tree_source(size_t capacity = 64 * KiB) : bytes_(capacity) {
        EXPECT_EQ(fdt_create_empty_tree(data(), int(capacity)), 0);
    }
    // The pointer holds as long as the buffer is not reallocated, which fill_block() can do.
    // Moving the whole object keeps it, because a moved vector hands over its heap block.
    void* data() { return bytes_.data(); }
    uint32_t total_size() const { return fdt_totalsize(bytes_.data()); }

    // Returns the node's offset and creates the node, with any absent parents, when it is not
    // there. For "/cpus/cpu@0" it first calls itself for "/cpus", whose only slash is at 0 and
    // whose parent is therefore the root at offset 0. The path must start with a slash, or the
    // recursion has no end. Use the offset before the next change to the tree, since inserting or
    // deleting anything can shift it.
    int node(const char* path) {
        int offset = fdt_path_offset(data(), path);
        if (offset >= 0) return offset;
        std::string full(path);
        size_t slash = full.rfind('/');
        int parent = slash == 0 ? 0 : node(full.substr(0, slash).c_str());
        offset = fdt_add_subnode(data(), parent, full.c_str() + slash + 1);
        EXPECT_GE(offset, 0) << path;
        return offset;
    }
    // Looks the node up anew on each call, because an earlier set() may have moved it. An existing
    // property is replaced even when its length differs, as long as the tree has room.
    tree_source& set(const char* path, const char* name, const std::vector<uint8_t>& value) {
        EXPECT_EQ(fdt_setprop(data(), node(path), name, value.data(), int(value.size())), 0) << name;
        return *this;
    }
    // Adds an entry to the memory reservation block, which is separate from the nodes. The
    // hand-over tests use such entries to show that the kernel's tree arrives with none.
    tree_source& reserve(uint64_t address, uint64_t size) {
        EXPECT_EQ(fdt_add_mem_rsv(data(), address, size), 0);
        return *this;
    }
    // Cuts the total size down to the content, so the tree has no room left and later additions
    // fail for lack of space. The host buffer itself does not shrink.
    tree_source& pack() {
        EXPECT_EQ(fdt_pack(data()), 0);
        return *this;
    }
    // Grows a packed tree by one property so that less than 4 bytes of the 2 MiB block stay
    // free once it is opened there: nothing can then be added, but a property of the same
    // length can still be overwritten.
    tree_source& fill_block() {
        // Packing first makes total_size() the real content size, on which the sum in the next
        // step depends.
        pack();
        // A new property costs 12 bytes of header (tag, length, name offset) plus its value, and
        // "filler" with its zero takes 7 bytes in the strings block. The value is rounded down to
        // a multiple of 4, since libfdt pads values to that: a room of 1001 gives a value of 1000
        // bytes and leaves 1 byte free. The sum holds while the name is not yet in the strings
        // block.
        uint64_t room = device_tree_block_bytes - total_size() - 12 - 7;  // header and name of the filler
        // The resize may move the buffer, so a pointer taken from data() earlier must not be used
        // after this call.
        bytes_.resize(device_tree_block_bytes);
        // Opens the tree onto itself with the larger size; without this the packed tree would
        // refuse the filler.
        EXPECT_EQ(fdt_open_into(data(), data(), int(bytes_.size())), 0);
        set("/", "filler", std::vector<uint8_t>(room & ~3ull, 0x5a));
        pack();
        EXPECT_LT(device_tree_block_bytes - total_size(), 4u);
        return *this;
    }
    // Copies just the bytes that the header counts, not the whole buffer. On a packed tree this is
    // exactly what a file of it would hold; on an unpacked one the slack comes along.
    std::vector<uint8_t> snapshot() const {
        return std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + total_size());
    }

  private:
    std::vector<uint8_t> bytes_;
};

// Stands for the tree when the kernel was not entered, so that the checks that follow fail
// instead of reading address 0.
const void* blank_tree() {
    // Built on first use and kept until the program ends, so that callers can hold the returned
    // pointer without owning anything. Lookups of absent properties in it give nullopt, which
    // makes the later expectations fail in the ordinary way.
    static std::vector<uint8_t> tree = [] {
        std::vector<uint8_t> bytes(256);
        fdt_create_empty_tree(bytes.data(), int(bytes.size()));
        return bytes;
    }();
    return tree.data();
}

using sim::console_lines;

// Gives each test its own firmware and the helpers to shape it, to run the hand-over and to find
// the results. The boot code's switches are globals outside the fixture, so a test that needs a
// certain value sets it before handing over.
class DeviceTreeTest : public ::testing::Test {
  protected:
    // Information lines are part of what is checked.
    DeviceTreeTest() {
        // At 10 the information lines are printed along with the errors; the tests that want
        // errors alone lower it to 4 themselves.
        log_threshold = 10;
        // This global outlives the fixture's firmware, so it is cleared at both ends of a test and
        // nothing left in it reaches the next one.
        device_path_from_text_cache = nullptr;
    }
    ~DeviceTreeTest() override { device_path_from_text_cache = nullptr; }

    // When entered is true the status carries no information and is simply EFI_SUCCESS; when it is
    // false the status is what the hand-over returned.
    struct outcome {
        bool entered;
        efi_status status;
    };
    outcome hand_over(const char* command_line = "") {
        // setjmp returns 0 the first time and the hand-over runs. If the simulated CPU reaches the
        // kernel entry it jumps back here, setjmp returns non-zero and the call in the branch
        // never returns. No local set after the setjmp is read on that second pass, where its
        // value could be lost.
        if (setjmp(sim::cpu().arm_kernel_entry()) == 0) {
            efi_status status =
                efi_hand_over_to_kernel(fw.image_handle(), &fw.loaded_image(), image_base, command_line);
            return {false, status};
        }
        return {true, EFI_SUCCESS};
    }
    // Hands over and expects the kernel to be entered at the image base with the new tree.
    const void* enter_kernel(const char* command_line = "") {
        outcome result = hand_over(command_line);
        EXPECT_TRUE(result.entered) << std::hex << "status 0x" << result.status;
        // This function returns a value, so it cannot use an ASSERT to stop the test. It records
        // the failure and hands out a harmless tree for the caller's remaining checks.
        if (!result.entered) return blank_tree();
        EXPECT_EQ(sim::cpu().kernel_entry, image_base);
        // The simulated CPU records the tree's address as a plain number. Simulated physical
        // addresses are host addresses, so it can be turned back into a pointer and read.
        const void* fdt = reinterpret_cast<const void*>(sim::cpu().kernel_fdt);
        EXPECT_EQ(fdt_check_header(fdt), 0);
        return fdt;
    }

    // Looks the map up in the configuration tables, the same place where the boot code publishes
    // it. Null means that no map is installed, which several failure tests expect.
    memory_map_record* final_map() {
        return static_cast<memory_map_record*>(fw.tables.find(final_memory_map_table_guid));
    }
    // The 2 MiB block of the new tree, found in the page ledger.
    const void* tree_block() {
        // Page count and memory type together pick out the block. A loaded device tree file is
        // also found in this ledger, but with 16 pages in these tests, so it is not taken for the
        // new tree.
        for (const sim::page_block& block : fw.memory.page_blocks())
            if (block.pages == tree_pages && block.type == EfiLoaderData)
                return reinterpret_cast<const void*>(block.base);
        ADD_FAILURE() << "no 2 MiB block allocated";
        return nullptr;
    }
    // The table keeps the pointer and not a copy, so the tree must outlive the hand-over and must
    // not be resized after this call.
    void install_firmware_tree(tree_source& tree) { fw.tables.install(EFI_DTB_TABLE_GUID, tree.data()); }
    // Returns the model so that the caller can still queue bytes or set its answer after
    // installing it; that has to happen before the hand-over draws the seed.
    sim::rng_model& install_rng() {
        sim::rng_model& rng = fw.make<sim::rng_model>(fw);
        rng.install();
        return rng;
    }
    // "dtb=board.dtb" in the load options, the file on the image's own volume.
    void provide_dtb_file(std::vector<uint8_t> bytes, const char16_t* options = u"console=ttyAMA0 dtb=board.dtb") {
        // The load options set here name the file, and they are separate from the command line
        // passed to hand_over(). A test can therefore load board.dtb while its command line does
        // not mention it. The bytes are taken by value, so the caller's copy remains for later
        // comparison.
        sim::file_system_model& volume = fw.make<sim::file_system_model>(fw, "image volume");
        volume.add_file(u"\\board.dtb", std::move(bytes));
        // The file is looked up on the volume the image was loaded from, so the image's device
        // handle has to be this volume's handle.
        fw.loaded_image().DeviceHandle = volume.install();
        fw.set_load_options(options);
    }
    // Two one-byte variables decide the state: SecureBoot is 1 and SetupMode is 0. Call this
    // before the hand-over, which reads them.
    void enable_secure_boot() {
        fw.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, {1});
        fw.variables.set(u"SetupMode", EFI_GLOBAL_VARIABLE, {0});
    }

    // The memory-map properties of /chosen hold the installed final map.
    void expect_final_map_in(const void* fdt) {
        // The assertion that follows leaves just this helper when no map is installed; the calling
        // test goes on with its own checks.
        memory_map_record* map = final_map();
        ASSERT_NE(map, nullptr);
        // The start property names the first descriptor, which lies behind the record's header
        // fields, and not the record itself.
        EXPECT_EQ(property(fdt, "/chosen", "orvek,uefi-mmap-start"),
                  be64_value(reinterpret_cast<uintptr_t>(memory_map_descriptors(map))));
        EXPECT_EQ(property(fdt, "/chosen", "orvek,uefi-mmap-size"), be32_value(uint32_t(map->memory_map_size)));
        EXPECT_EQ(property(fdt, "/chosen", "orvek,uefi-mmap-desc-size"), be32_value(uint32_t(map->descriptor_size)));
        EXPECT_EQ(property(fdt, "/chosen", "orvek,uefi-mmap-desc-ver"), be32_value(map->descriptor_version));
        // 48 is the stride of the simulated firmware unless a test changes it, and it is larger
        // than the 40 bytes of a descriptor. Walking the map by the size of the structure would go
        // wrong from the second entry on. Tests with another stride cannot use this helper.
        EXPECT_EQ(map->descriptor_size, 48u);
        EXPECT_EQ(map->descriptor_version, 1u);
    }

    sim::firmware fw;
};

// With neither a firmware tree nor a "dtb=" option the boot code starts from an empty tree. The
// exact lists of names below also catch an unexpected extra property or node.
TEST_F(DeviceTreeTest, TreeMadeFromScratch) {
    const void* fdt = enter_kernel("console=ttyAMA0 root=/dev/vda");
    EXPECT_EQ(console_lines(fw), (std::vector<std::string>{from_scratch, exiting}));

    // The kernel gets the 2 MiB block itself, packed.
    EXPECT_EQ(fdt, tree_block());
    // The kernel is promised more than page alignment: the block must start on a 64 KiB boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fdt) % (64 * KiB), 0u);
    // An unpacked tree would report the full 2 MiB, so a total below 4 KiB shows that packing took
    // place.
    EXPECT_LT(fdt_totalsize(fdt), 4 * KiB);

    EXPECT_EQ(fdt_num_mem_rsv(fdt), 0);
    EXPECT_EQ(property_names(fdt, "/"), (std::vector<std::string>{"#address-cells", "#size-cells"}));
    // Two cells each for addresses and sizes, that is 64-bit values. These defaults are written
    // just when the tree is made from scratch, which other tests use to recognise such a tree.
    EXPECT_EQ(property(fdt, "/", "#address-cells"), be32_value(2));
    EXPECT_EQ(property(fdt, "/", "#size-cells"), be32_value(2));
    EXPECT_EQ(subnode_names(fdt, "/"), std::vector<std::string>{"chosen"});
    EXPECT_EQ(subnode_names(fdt, "/chosen"), std::vector<std::string>{});

    EXPECT_EQ(property_names(fdt, "/chosen"),
              (std::vector<std::string>{"bootargs", "orvek,uefi-mmap-desc-size", "orvek,uefi-mmap-desc-ver",
                                        "orvek,uefi-mmap-size", "orvek,uefi-mmap-start",
                                        "orvek,uefi-system-table"}));
    EXPECT_EQ(property(fdt, "/chosen", "bootargs"), string_value("console=ttyAMA0 root=/dev/vda"));
    EXPECT_EQ(property(fdt, "/chosen", "orvek,uefi-system-table"),
              be64_value(reinterpret_cast<uintptr_t>(fw.system_table())));
    expect_final_map_in(fdt);
}

TEST_F(DeviceTreeTest, FirmwareTreeIsUsedAndItsNodesKept) {
    tree_source source;
    // One address cell and no #size-cells differ on purpose from the defaults of an empty tree, so
    // a default written over a supplied tree would show.
    source.set("/", "#address-cells", be32_value(1))
        .set("/", "model", string_value("orvek,sim"))
        .set("/memory@40000000", "reg", be64_value(0x4000000040000000ull))
        .set("/cpus/cpu@0", "compatible", string_value("arm,cortex-a57"))
        .set("/chosen", "stdout-path", string_value("/pl011@9000000"))
        .set("/chosen", "bootargs", string_value("from firmware"))
        .reserve(0x48000000, 0x10000)
        .reserve(0x50000000, 0x20000)
        .pack();
    // Taken before the hand-over so that the last check can compare the firmware's tree byte by
    // byte.
    std::vector<uint8_t> before = source.snapshot();
    install_firmware_tree(source);

    const void* fdt = enter_kernel("root=/dev/vda");
    EXPECT_EQ(console_lines(fw), (std::vector<std::string>{from_table, exiting}));
    EXPECT_EQ(fdt, tree_block());

    EXPECT_EQ(property(fdt, "/", "#address-cells"), be32_value(1));
    EXPECT_EQ(property(fdt, "/", "#size-cells"), std::nullopt);
    EXPECT_EQ(property(fdt, "/", "model"), string_value("orvek,sim"));
    EXPECT_EQ(property(fdt, "/memory@40000000", "reg"), be64_value(0x4000000040000000ull));
    EXPECT_EQ(property(fdt, "/cpus/cpu@0", "compatible"), string_value("arm,cortex-a57"));
    EXPECT_EQ(property(fdt, "/chosen", "stdout-path"), string_value("/pl011@9000000"));
    // A non-empty command line replaces the bootargs of the source instead of being joined to
    // them.
    EXPECT_EQ(property(fdt, "/chosen", "bootargs"), string_value("root=/dev/vda"));
    // Both reservations of the source are dropped from the kernel's tree, while its nodes stay.
    EXPECT_EQ(fdt_num_mem_rsv(fdt), 0);
    expect_final_map_in(fdt);

    // The firmware's own tree is read, never written.
    EXPECT_EQ(source.snapshot(), before);
}

TEST_F(DeviceTreeTest, BadFirmwareHeaderGivesATreeFromScratch) {
    // These bytes do not begin with the device tree magic number, so the header check turns them
    // down at once.
    std::vector<uint8_t> garbage(256, 0x11);
    fw.tables.install(EFI_DTB_TABLE_GUID, garbage.data());
    const void* fdt = enter_kernel();
    EXPECT_EQ(console_lines(fw),
              (std::vector<std::string>{"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...",
                                        from_scratch, exiting}));
    EXPECT_EQ(property(fdt, "/", "#size-cells"), be32_value(2));
}

// A firmware tree whose header passes but whose body libfdt cannot follow is no tree either.
class DeviceTreeMalformedFirmwareTest : public DeviceTreeTest,
                                        public ::testing::WithParamInterface<std::vector<uint8_t> (*)()> {};

TEST_P(DeviceTreeMalformedFirmwareTest, GivesATreeFromScratch) {
    // The parameter is a function, called here so that the bytes belong to this test. They must
    // stay in scope through the hand-over, because the table refers to them.
    std::vector<uint8_t> tree = GetParam()();
    fw.tables.install(EFI_DTB_TABLE_GUID, tree.data());
    const void* fdt = enter_kernel();
    EXPECT_EQ(console_lines(fw),
              (std::vector<std::string>{"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...",
                                        from_scratch, exiting}));
    // Having #size-cells with 2 cells proves that the tree came from scratch and that nothing of
    // the malformed one was carried over.
    EXPECT_EQ(property(fdt, "/", "#size-cells"), be32_value(2));
    EXPECT_EQ(fdt_num_mem_rsv(fdt), 0);
}

INSTANTIATE_TEST_SUITE_P(DeviceTree, DeviceTreeMalformedFirmwareTest,
                         ::testing::Values(raw_tree::unterminated_reservations, raw_tree::misaligned_reservations,
                                           raw_tree::reservations_ended_by_an_address,
                                           raw_tree::version_2_header_of_32_bytes));

TEST_F(DeviceTreeTest, BadFirmwareHeaderIsReportedAsAnError) {
    // At 4 the lines about generating a tree and exiting are hidden, so the rejected header must
    // have been printed as an error to remain.
    log_threshold = 4;
    std::vector<uint8_t> garbage(256, 0x11);
    fw.tables.install(EFI_DTB_TABLE_GUID, garbage.data());
    enter_kernel();
    EXPECT_EQ(console_lines(fw),
              std::vector<std::string>{"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ..."});
}

TEST_F(DeviceTreeTest, IgnoredDtbIsReportedAsAnError) {
    log_threshold = 4;
    enable_secure_boot();
    // The load options hold no "dtb=" here, so the report depends on the command line alone. The
    // line saying that Secure Boot is enabled is information and is hidden at this threshold.
    enter_kernel("dtb=board.dtb");
    EXPECT_EQ(console_lines(fw), std::vector<std::string>{"ERROR: Ignoring DTB from command line."});
}

TEST_F(DeviceTreeTest, EmptyCommandLineWritesNoBootargs) {
    const void* fdt = enter_kernel("");
    // No bootargs property is made for an empty command line, not even an empty one; the next
    // check shows that the rest of /chosen is still filled in.
    EXPECT_EQ(property(fdt, "/chosen", "bootargs"), std::nullopt);
    EXPECT_EQ(property(fdt, "/chosen", "orvek,uefi-mmap-desc-ver"), be32_value(1));
}

TEST_F(DeviceTreeTest, EmptyCommandLineLeavesTheFirmwareBootargs) {
    tree_source source;
    source.set("/chosen", "bootargs", string_value("from firmware")).pack();
    install_firmware_tree(source);
    const void* fdt = enter_kernel("");
    EXPECT_EQ(property(fdt, "/chosen", "bootargs"), string_value("from firmware"));
}

TEST_F(DeviceTreeTest, MemoryMapPropertiesOfOtherLengthsAreReplaced) {
    tree_source source;
    // Each source property has a length other than the final one: 4 bytes instead of 8, then 8, 1
    // and 0 bytes instead of 4. The exit callback can only overwrite values of the same length, so
    // the earlier step must already have replaced these with placeholders of the right size.
    source.set("/chosen", "orvek,uefi-mmap-start", be32_value(7))
        .set("/chosen", "orvek,uefi-mmap-size", be64_value(7))
        .set("/chosen", "orvek,uefi-mmap-desc-size", {7})
        .set("/chosen", "orvek,uefi-mmap-desc-ver", {})
        .pack();
    install_firmware_tree(source);
    const void* fdt = enter_kernel();
    expect_final_map_in(fdt);
}

// --- the random seed ---

struct seed_case {
    // Becomes the test's name, so it may hold letters, digits and underscores only and must be
    // unique in its list.
    const char* label;
    bool kaslr_off;
    bool rng;
    // The status that the random number source returns. It has no effect in the case that installs
    // no such source.
    efi_status answer;
    bool seeded;
};

class DeviceTreeSeedTest : public DeviceTreeTest, public ::testing::WithParamInterface<seed_case> {};

TEST_P(DeviceTreeSeedTest, SeedOnlyWhenRandomisationIsOnAndTheDrawSucceeds) {
    const seed_case& c = GetParam();
    // Set for each case, including to false, so that a value from an earlier test cannot decide
    // the outcome.
    kaslr_disabled = c.kaslr_off;
    if (c.rng) {
        sim::rng_model& rng = install_rng();
        // The bytes are expected in the tree in exactly this order, so the seed is stored as
        // drawn, without a change of byte order.
        rng.queue_bytes({0x81, 0x02, 0x73, 0x04, 0xf5, 0x06, 0x07, 0x18});
        rng.answer = c.answer;
    }
    const void* fdt = enter_kernel("root=/dev/vda");

    if (c.seeded)
        EXPECT_EQ(property(fdt, "/chosen", "kaslr-seed"),
                  (std::vector<uint8_t>{0x81, 0x02, 0x73, 0x04, 0xf5, 0x06, 0x07, 0x18}));
    else
        EXPECT_EQ(property(fdt, "/chosen", "kaslr-seed"), std::nullopt);
    // One draw of 8 bytes, none while randomisation is off; a failed one prints nothing.
    EXPECT_EQ(fw.count(sim::svc::GetRNG), c.rng && !c.kaslr_off ? 1u : 0u);
    // The first call can be looked up only if there was one. Argument 2 of GetRNG is the number of
    // bytes asked for.
    if (fw.count(sim::svc::GetRNG) == 1) EXPECT_EQ(fw.nth(sim::svc::GetRNG, 1).arg(2), 8u);
    EXPECT_EQ(console_lines(fw), (std::vector<std::string>{from_scratch, exiting}));
}

INSTANTIATE_TEST_SUITE_P(
    DeviceTree, DeviceTreeSeedTest,
    ::testing::Values(seed_case{"drawn", false, true, EFI_SUCCESS, true},
                      seed_case{"randomisation_off", true, true, EFI_SUCCESS, false},
                      seed_case{"no_rng", false, false, EFI_SUCCESS, false},
                      seed_case{"draw_fails", false, true, EFI_DEVICE_ERROR, false}),
    [](const ::testing::TestParamInfo<seed_case>& info) { return std::string(info.param.label); });

// The host build fills uninitialised locals with a pattern, so a seed array that the draw
// left alone would show it here.
TEST_F(DeviceTreeTest, DrawThatWritesNothingGivesAZeroSeed) {
    // The draw reports success but leaves the buffer alone. The seed is still written, and it must
    // be 8 zero bytes, so the buffer has to be cleared before the draw.
    install_rng().silent_success = true;
    const void* fdt = enter_kernel();
    EXPECT_EQ(fw.count(sim::svc::GetRNG), 1u);
    EXPECT_EQ(property(fdt, "/chosen", "kaslr-seed"), std::vector<uint8_t>(8, 0));
}

TEST_F(DeviceTreeTest, SeedOfTheSourceStaysWhenNoneIsDrawn) {
    tree_source source;
    source.set("/chosen", "kaslr-seed", be64_value(0x1122334455667788ull)).pack();
    install_firmware_tree(source);
    // The random source is installed as well, so it is this switch that prevents the draw. The
    // seed that came with the firmware's tree is then neither replaced nor removed.
    kaslr_disabled = 1;
    install_rng();
    const void* fdt = enter_kernel();
    EXPECT_EQ(property(fdt, "/chosen", "kaslr-seed"), be64_value(0x1122334455667788ull));
}

TEST_F(DeviceTreeTest, DrawnSeedReplacesTheSourceSeed) {
    tree_source source;
    source.set("/chosen", "kaslr-seed", be64_value(0x1122334455667788ull)).pack();
    install_firmware_tree(source);
    // The queued bytes match none of the source's, so a seed left over from the firmware's tree
    // would be noticed.
    install_rng().queue_bytes({1, 2, 3, 4, 5, 6, 7, 8});
    const void* fdt = enter_kernel();
    EXPECT_EQ(property(fdt, "/chosen", "kaslr-seed"), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// --- "dtb=" and Secure Boot ---

struct ignored_dtb_case {
    const char* label;
    // Runs inside the test, because the firmware it changes does not exist yet when the list of
    // cases is built.
    std::function<void(sim::firmware&)> state;
    // What the Secure Boot query itself prints, expected ahead of the line about the ignored
    // option.
    std::vector<std::string> secure_boot_lines;
};

class DeviceTreeSecureBootTest : public DeviceTreeTest, public ::testing::WithParamInterface<ignored_dtb_case> {};

TEST_P(DeviceTreeSecureBootTest, DtbInTheCommandLineIsOnlyReported) {
    GetParam().state(fw);
    fw.set_load_options(u"dtb=board.dtb");
    tree_source source;
    source.set("/", "model", string_value("firmware")).pack();
    install_firmware_tree(source);

    // "xdtb=" still counts, because "dtb=" is searched for anywhere in the command line and not
    // just at the start of a word.
    const void* fdt = enter_kernel("console=ttyAMA0 xdtb=board.dtb");
    std::vector<std::string> expected = GetParam().secure_boot_lines;
    // The Secure Boot state is reported first, then the ignored option, and after that the source
    // finally used, which here is the firmware's table.
    expected.insert(expected.end(), {"ERROR: Ignoring DTB from command line.", from_table, exiting});
    EXPECT_EQ(console_lines(fw), expected);
    EXPECT_EQ(property(fdt, "/", "model"), string_value("firmware"));
    // No file is opened.
    EXPECT_EQ(fw.count(sim::svc::HandleProtocol), 0u);
    EXPECT_EQ(fw.count(sim::svc::LocateDevicePath), 0u);
}

// In the second case the SecureBoot variable is 2 bytes long instead of 1, which leaves the state
// undetermined. That is treated like an enabled state: the option is ignored all the same.
INSTANTIATE_TEST_SUITE_P(
    DeviceTree, DeviceTreeSecureBootTest,
    ::testing::Values(
        ignored_dtb_case{"enabled",
                         [](sim::firmware& fw) {
                             fw.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, {1});
                             fw.variables.set(u"SetupMode", EFI_GLOBAL_VARIABLE, {0});
                         },
                         {"UEFI Secure Boot is enabled."}},
        ignored_dtb_case{"unknown",
                         [](sim::firmware& fw) { fw.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, {1, 0}); },
                         {"ERROR: Could not determine UEFI Secure Boot status."}}),
    [](const ::testing::TestParamInfo<ignored_dtb_case>& info) { return std::string(info.param.label); });

TEST_F(DeviceTreeTest, DtbMatchIsCaseSensitive) {
    enable_secure_boot();
    // Secure Boot is on, so a match would add the line about the ignored option; its absence shows
    // that upper case does not match.
    enter_kernel("DTB=board.dtb");
    EXPECT_EQ(console_lines(fw), (std::vector<std::string>{"UEFI Secure Boot is enabled.", from_scratch, exiting}));
}

// A small tree as a "dtb=" file holds it.
std::vector<uint8_t> dtb_file() {
    // Packed before the snapshot, so the file is exactly as long as the total size in its header.
    // Tests then lengthen it or cut it by one byte to reach both sides of that limit.
    tree_source tree;
    tree.set("/", "model", string_value("from file"))
        .set("/chosen", "bootargs", string_value("from file"))
        .reserve(0x60000000, 0x1000)
        .pack();
    return tree.snapshot();
}

TEST_F(DeviceTreeTest, DtbFileIsUsedWhileSecureBootIsOff) {
    std::vector<uint8_t> file = dtb_file();
    provide_dtb_file(file);
    // A valid firmware tree is installed too, which shows that the file takes precedence over the
    // configuration table.
    tree_source firmware_tree;
    firmware_tree.set("/", "model", string_value("firmware")).pack();
    install_firmware_tree(firmware_tree);

    const void* fdt = enter_kernel("console=ttyAMA0");
    EXPECT_EQ(console_lines(fw), (std::vector<std::string>{from_file, exiting}));
    EXPECT_EQ(property(fdt, "/", "model"), string_value("from file"));
    EXPECT_EQ(property(fdt, "/chosen", "bootargs"), string_value("console=ttyAMA0"));
    // The reservation that the file holds is dropped in the same way as those of a firmware tree.
    EXPECT_EQ(fdt_num_mem_rsv(fdt), 0);
    expect_final_map_in(fdt);

    // The file's pages stay allocated on the road to the kernel.
    bool file_kept = false;
    for (const sim::page_block& block : fw.memory.page_blocks()) {
        const uint8_t* at = reinterpret_cast<const uint8_t*>(block.base);
        // The loaded file lies in a 64 KiB allocation, 16 pages, although it is far smaller. The
        // page count is tested first, so no block of another size is read by the comparison.
        if (block.pages == 16 && std::memcmp(at, file.data(), file.size()) == 0) file_kept = true;
    }
    EXPECT_TRUE(file_kept);
}

TEST_F(DeviceTreeTest, DtbFileAsLongAsItsTotalSizeOrLongerIsAccepted) {
    std::vector<uint8_t> file = dtb_file();
    // The header's total size now lies 100 bytes before the end of the file. Such trailing bytes
    // are tolerated, while a file shorter than its total size is refused.
    file.resize(file.size() + 100, 0xee);
    provide_dtb_file(file);
    const void* fdt = enter_kernel();
    EXPECT_EQ(property(fdt, "/", "model"), string_value("from file"));
}

TEST_F(DeviceTreeTest, NoDtbOptionReadsNoFileAndPrintsNothingAboutFiles) {
    // The same file exists on the volume and is even named by "initrd=", so it stays unread only
    // because no "dtb=" asks for it.
    provide_dtb_file(dtb_file(), u"console=ttyAMA0 initrd=board.dtb");
    const void* fdt = enter_kernel("console=ttyAMA0");
    EXPECT_EQ(console_lines(fw), (std::vector<std::string>{from_scratch, exiting}));
    EXPECT_EQ(property(fdt, "/", "model"), std::nullopt);
    EXPECT_EQ(fw.count(sim::svc::FileOpen), 0u);
}

// --- the exit callback ---

// A tree whose /chosen holds the placeholders, and a final map of three descriptors.
class DeviceTreePatchTest : public DeviceTreeTest {
  protected:
    // One allocation holds the record header and, directly behind it, room for three descriptors
    // of 48 bytes, 144 in all. The tests here call the exit callback directly instead of going
    // through a whole hand-over.
    DeviceTreePatchTest() : map_bytes(sizeof(memory_map_record) + 3 * 48) {
        // With the virtual map off the callback collects no runtime descriptors, so the count in
        // the context stays 0 and the tests see the tree patching alone.
        virtual_map_disabled = 1;
        // Each placeholder has the width of its final value, 8 bytes for the start address and 4
        // for the others. The callback depends on this, as it overwrites values without resizing
        // them.
        tree.set("/chosen", "orvek,uefi-mmap-start", be64_value(all_ones))
            .set("/chosen", "orvek,uefi-mmap-size", be32_value(0xffffffff))
            .set("/chosen", "orvek,uefi-mmap-desc-size", be32_value(0xffffffff))
            .set("/chosen", "orvek,uefi-mmap-desc-ver", be32_value(0xffffffff));
        map()->memory_map_size = 3 * 48;
        map()->descriptor_size = 48;
        map()->descriptor_version = 1;
        map()->buffer_capacity = 3 * 48;
        // The callback gets no tree argument and finds the tree through this field, which must be
        // set before it is called.
        context.fdt_address = tree.data();
    }
    memory_map_record* map() { return reinterpret_cast<memory_map_record*>(map_bytes.data()); }

    tree_source tree;
    std::vector<uint8_t> map_bytes;
    exit_context_record context = {};
};

TEST_F(DeviceTreePatchTest, OverwritesThePlaceholdersInPlace) {
    uint32_t size_before = tree.total_size();
    // Offset and total size are recorded before the call, so that a value written by removing and
    // adding the property would be noticed.
    ptrdiff_t start_at = value_offset(tree.data(), "/chosen", "orvek,uefi-mmap-start");
    map()->memory_map_size = 2 * 48;  // the firmware filled less than the room

    ASSERT_EQ(efi_patch_fdt_memory_map(map(), &context), EFI_SUCCESS);
    EXPECT_EQ(context.final_map, map());
    EXPECT_EQ(context.runtime_descriptor_count, 0);
    EXPECT_EQ(property(tree.data(), "/chosen", "orvek,uefi-mmap-start"),
              be64_value(reinterpret_cast<uintptr_t>(map_bytes.data() + sizeof(memory_map_record))));
    // The size reported after the exit call's last read counts, 2 * 48 = 96, and not the buffer's
    // capacity of 144.
    EXPECT_EQ(property(tree.data(), "/chosen", "orvek,uefi-mmap-size"), be32_value(96));
    EXPECT_EQ(property(tree.data(), "/chosen", "orvek,uefi-mmap-desc-size"), be32_value(48));
    EXPECT_EQ(property(tree.data(), "/chosen", "orvek,uefi-mmap-desc-ver"), be32_value(1));
    EXPECT_EQ(tree.total_size(), size_before);
    EXPECT_EQ(value_offset(tree.data(), "/chosen", "orvek,uefi-mmap-start"), start_at);
    // Nothing is allocated and nothing printed.
    EXPECT_EQ(fw.count(sim::svc::AllocatePool), 0u);
    EXPECT_EQ(fw.count(sim::svc::AllocatePages), 0u);
    EXPECT_EQ(fw.console.text(), "");
}

TEST_F(DeviceTreePatchTest, FirstFailingOverwriteEndsTheRun) {
    // The size property has another length: the start is written, nothing after it.
    tree.set("/chosen", "orvek,uefi-mmap-size", be64_value(0xffffffff));
    // The properties are written in the order start, size, descriptor size, version. The 8-byte
    // size property does not accept a 4-byte value, so the run ends there, with the start already
    // changed and the last two still placeholders. Nothing is rolled back.
    EXPECT_EQ(efi_patch_fdt_memory_map(map(), &context), EFI_LOAD_ERROR);
    EXPECT_EQ(context.final_map, map());
    EXPECT_NE(property(tree.data(), "/chosen", "orvek,uefi-mmap-start"), be64_value(all_ones));
    EXPECT_EQ(property(tree.data(), "/chosen", "orvek,uefi-mmap-size"), be64_value(0xffffffff));
    EXPECT_EQ(property(tree.data(), "/chosen", "orvek,uefi-mmap-desc-size"), be32_value(0xffffffff));
}

TEST_F(DeviceTreePatchTest, MissingPropertyFails) {
    // The version is the last property written, so this failure comes after the other three have
    // succeeded; the callback reports the absent property and does not create it.
    ASSERT_EQ(fdt_delprop(tree.data(), tree.node("/chosen"), "orvek,uefi-mmap-desc-ver"), 0);
    EXPECT_EQ(efi_patch_fdt_memory_map(map(), &context), EFI_LOAD_ERROR);
    EXPECT_EQ(property(tree.data(), "/chosen", "orvek,uefi-mmap-desc-ver"), std::nullopt);
}

TEST_F(DeviceTreePatchTest, MissingChosenFails) {
    ASSERT_EQ(fdt_del_node(tree.data(), tree.node("/chosen")), 0);
    EXPECT_EQ(efi_patch_fdt_memory_map(map(), &context), EFI_LOAD_ERROR);
    // The context receives the map before the tree is touched, so it is set even when no property
    // could be written.
    EXPECT_EQ(context.final_map, map());
}

TEST_F(DeviceTreeTest, TreeIsPackedWithPlaceholdersBeforeTheFinalMapIsTaken) {
    // The final map's first read comes after the runtime-map buffer's sizing call.
    std::vector<uint8_t> packed;
    // The hook runs just before the firmware answers, at a moment when the new block already
    // exists. Copying its bytes there keeps the state that the callback later overwrites.
    fw.before(sim::svc::GetMemoryMap, [&](const sim::call_record& call) {
        if (call.ordinal != 2) return;
        const uint8_t* fdt = static_cast<const uint8_t*>(tree_block());
        packed.assign(fdt, fdt + fdt_totalsize(fdt));
    });
    const void* fdt = enter_kernel("root=/dev/vda");
    // Stops here if the hook never saw the second call, as the reads below need a tree to look at.
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(property(packed.data(), "/chosen", "orvek,uefi-mmap-start"), be64_value(all_ones));
    EXPECT_EQ(property(packed.data(), "/chosen", "orvek,uefi-mmap-size"), be32_value(0xffffffff));
    EXPECT_EQ(property(packed.data(), "/chosen", "orvek,uefi-mmap-desc-size"), be32_value(0xffffffff));
    EXPECT_EQ(property(packed.data(), "/chosen", "orvek,uefi-mmap-desc-ver"), be32_value(0xffffffff));
    EXPECT_EQ(property(packed.data(), "/chosen", "bootargs"), string_value("root=/dev/vda"));
    // Packed before the exit, and the callback changed no size.
    EXPECT_LT(packed.size(), 4 * KiB);
    // Equal sizes mean that the map values went in purely by overwriting. Growing the tree at that
    // point would need room that the packing has removed.
    EXPECT_EQ(fdt_totalsize(fdt), packed.size());
}

TEST_F(DeviceTreeTest, RetriedExitRewritesTheSameBytes) {
    // The tree as each ExitBootServices attempt finds it, and the map size at that moment.
    std::vector<std::vector<uint8_t>> seen;
    std::vector<uint64_t> map_sizes;
    fw.before(sim::svc::ExitBootServices, [&](const sim::call_record&) {
        const uint8_t* fdt = static_cast<const uint8_t*>(tree_block());
        seen.emplace_back(fdt, fdt + fdt_totalsize(fdt));
        map_sizes.push_back(final_map()->memory_map_size);
    });
    // The firmware answers a stale map key with this status. The boot code then reads the map
    // again, runs the callback again and makes a second attempt.
    fw.fail(sim::svc::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    // The map grows before the refreshing read, so the second run has another size to write.
    fw.before(sim::svc::GetMemoryMap, [&](const sim::call_record&) {
        // A count of 1 means that the first attempt has been made and the map is being refreshed
        // for the second. The additional region makes that map longer than the first.
        if (fw.count(sim::svc::ExitBootServices) == 1) fw.memory.add_region(EfiReservedMemoryType, 8 * GiB, 1);
    });

    const void* fdt = enter_kernel("root=/dev/vda");
    ASSERT_EQ(seen.size(), 2u);
    // If both sizes were equal, the second run could skip its writing and the later checks would
    // not notice.
    ASSERT_NE(map_sizes[0], map_sizes[1]);
    expect_final_map_in(fdt);
    EXPECT_EQ(property(seen[0].data(), "/chosen", "orvek,uefi-mmap-size"), be32_value(uint32_t(map_sizes[0])));
    EXPECT_EQ(property(seen[1].data(), "/chosen", "orvek,uefi-mmap-size"), be32_value(uint32_t(map_sizes[1])));

    // Same size and layout on both runs: only the size value differs.
    ASSERT_EQ(seen[0].size(), seen[1].size());
    ptrdiff_t size_at = value_offset(seen[0].data(), "/chosen", "orvek,uefi-mmap-size");
    for (const char* name : {"orvek,uefi-mmap-start", "orvek,uefi-mmap-size", "orvek,uefi-mmap-desc-size",
                             "orvek,uefi-mmap-desc-ver"}) {
        EXPECT_EQ(value_offset(seen[0].data(), "/chosen", name), value_offset(seen[1].data(), "/chosen", name));
        EXPECT_EQ(value_offset(seen[1].data(), "/chosen", name), value_offset(fdt, "/chosen", name));
    }
    // The 4 bytes of the size value are copied from the first tree into a copy of the second. The
    // trees must then match completely, which also shows that the map's start address did not
    // change between the attempts.
    std::vector<uint8_t> second_with_first_size = seen[1];
    std::memcpy(second_with_first_size.data() + size_at, seen[0].data() + size_at, 4);
    EXPECT_EQ(second_with_first_size, seen[0]);
}

// --- the runtime virtual map ---

class DeviceTreeVirtualMapTest : public DeviceTreeTest {
  protected:
    // Two regions carry the runtime attribute: 16 pages (64 KiB) at 3 GiB and 512 pages (2 MiB) at
    // 3 GiB + 2 MiB. The third lacks it and serves as a counterexample that must never receive a
    // virtual mapping.
    void add_runtime_regions() {
        fw.memory.add_region(EfiRuntimeServicesCode, 3 * GiB, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
        fw.memory.add_region(EfiRuntimeServicesData, 3 * GiB + 2 * MiB, 512, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
        fw.memory.add_region(EfiMemoryMappedIO, 4 * GiB, 1, EFI_MEMORY_UC);
    }
    std::vector<efi_memory_descriptor> final_descriptors() {
        std::vector<efi_memory_descriptor> descriptors;
        memory_map_record* map = final_map();
        // Steps by the stride that the firmware reported, and the helper's bound check ends the
        // walk at the map's end. Each descriptor is loaded as a copy, because with an odd stride
        // it may lie unaligned. The final map must be installed before this is called.
        for (uint64_t offset = 0; memory_map_has_descriptor_at(map, offset); offset += map->descriptor_size)
            descriptors.push_back(load_memory_descriptor(memory_map_descriptor_at(map, offset)));
        return descriptors;
    }
};

TEST_F(DeviceTreeVirtualMapTest, RuntimeMapGoesToSetVirtualAddressMapAfterTheExit) {
    add_runtime_regions();
    enter_kernel();
    ASSERT_EQ(fw.count(sim::svc::SetVirtualAddressMap), 1u);
    const sim::call_record& call = fw.nth(sim::svc::SetVirtualAddressMap, 1);
    // The call has to come after ExitBootServices, once the kernel side owns the machine's memory.
    EXPECT_TRUE(call.after_exit);
    // The two runtime descriptors alone are passed, 2 * 48 = 96 bytes, and not the whole memory
    // map.
    EXPECT_EQ(call.arg(0), 2u * 48u);
    EXPECT_EQ(call.arg(1), 48u);
    EXPECT_EQ(call.arg(2), 1u);
    // The buffer reserved before the exit, the first pool block of the step.
    EXPECT_EQ(call.arg(3), fw.nth(sim::svc::AllocatePool, 1).outputs.at(0));

    ASSERT_EQ(fw.virtual_map().size(), 2u);
    std::vector<efi_memory_descriptor> installed;
    // The same assignment has to appear in two places: in the list given to the firmware and in
    // the final map that the kernel reads. Disagreement would leave the kernel with wrong
    // addresses for the runtime services.
    for (const efi_memory_descriptor& d : final_descriptors())
        if (d.Attribute & EFI_MEMORY_RUNTIME) installed.push_back(d);
    ASSERT_EQ(installed.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(fw.virtual_map()[i].PhysicalStart, installed[i].PhysicalStart);
        EXPECT_EQ(fw.virtual_map()[i].VirtualStart, installed[i].VirtualStart);
        EXPECT_NE(installed[i].VirtualStart, installed[i].PhysicalStart);
    }
}

TEST_F(DeviceTreeVirtualMapTest, NoRuntimeRegionsGiveAnEmptyMap) {
    enter_kernel();
    ASSERT_EQ(fw.count(sim::svc::SetVirtualAddressMap), 1u);
    // The call is made even with nothing to map, and then with a size of 0 bytes.
    EXPECT_EQ(fw.nth(sim::svc::SetVirtualAddressMap, 1).arg(0), 0u);
    EXPECT_TRUE(fw.virtual_map_set());
}

TEST_F(DeviceTreeVirtualMapTest, RefusedMapLeavesAllOnesInTheRuntimeRegions) {
    add_runtime_regions();
    fw.fail(sim::svc::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
    std::vector<uint8_t> tree_at_exit;
    // Keeps the tree as it is when the exit is attempted, to compare with what the kernel receives
    // after the refused call.
    fw.before(sim::svc::ExitBootServices, [&](const sim::call_record&) {
        const uint8_t* fdt = static_cast<const uint8_t*>(tree_block());
        tree_at_exit.assign(fdt, fdt + fdt_totalsize(fdt));
    });

    const uint8_t* fdt = static_cast<const uint8_t*>(enter_kernel());
    EXPECT_EQ(fw.count(sim::svc::SetVirtualAddressMap), 1u);
    size_t runtime = 0;
    for (const efi_memory_descriptor& d : final_descriptors()) {
        if (d.Attribute & EFI_MEMORY_RUNTIME) {
            runtime++;
            // All ones in the virtual address tells the kernel that a runtime region has no
            // mapping. The planned addresses must be wiped, since the firmware did not accept
            // them, while other regions are left alone.
            EXPECT_EQ(d.VirtualStart, all_ones) << std::hex << d.PhysicalStart;
        } else {
            EXPECT_NE(d.VirtualStart, all_ones) << std::hex << d.PhysicalStart;
        }
    }
    EXPECT_EQ(runtime, 2u);
    // The tree stays as the exit left it.
    EXPECT_EQ(std::vector<uint8_t>(fdt, fdt + fdt_totalsize(fdt)), tree_at_exit);
}

// A stride that is no multiple of 8 leaves descriptors unaligned in the final map.
class DeviceTreeStrideTest : public DeviceTreeVirtualMapTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceTreeStrideTest, AnyStrideIsAssignedOrRefusedWhole) {
    bool refused = GetParam();
    // 44 bytes still hold a 40-byte descriptor, but every second entry starts at an address that
    // is not a multiple of 8.
    fw.memory.descriptor_size = 44;
    if (refused) fw.fail(sim::svc::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
    add_runtime_regions();
    enter_kernel();
    ASSERT_NE(final_map(), nullptr);
    EXPECT_EQ(final_map()->descriptor_size, 44u);
    std::vector<efi_memory_descriptor> runtime;
    for (const efi_memory_descriptor& d : final_descriptors())
        if (d.Attribute & EFI_MEMORY_RUNTIME) runtime.push_back(d);
    ASSERT_EQ(runtime.size(), 2u);
    EXPECT_EQ(runtime[0].PhysicalStart, 3 * GiB);
    // Assignment starts at 0x20000000. The first region covers just 64 KiB, yet the second is
    // expected 2 MiB further on, the same distance that separates their physical starts.
    EXPECT_EQ(runtime[0].VirtualStart, refused ? all_ones : 0x20000000);
    EXPECT_EQ(runtime[1].PhysicalStart, 3 * GiB + 2 * MiB);
    EXPECT_EQ(runtime[1].VirtualStart, refused ? all_ones : 0x20000000 + 2 * MiB);
    if (!refused) {
        ASSERT_EQ(fw.virtual_map().size(), 2u);
        EXPECT_EQ(fw.virtual_map()[1].VirtualStart, runtime[1].VirtualStart);
    }
}

// False runs the case where the firmware takes the map, true the one where it refuses it.
INSTANTIATE_TEST_SUITE_P(DeviceTree, DeviceTreeStrideTest, ::testing::Bool());

// Every stride from 0 to 64 with ragged ends, and sizes past the room, with the virtual map
// set or refused: the final map's bytes end where its record ends, so neither the exit's
// walk nor the one after a refusal can pass them unseen. A usable map is handed over as
// reported; any other fails the exit before the tree or a walk sees it.
class DeviceTreeMapAnswerTest : public DeviceTreeVirtualMapTest,
                                public ::testing::WithParamInterface<std::tuple<sim::map_answer_case, bool>> {};

TEST_P(DeviceTreeMapAnswerTest, OnlyAUsableMapIsHandedOver) {
    const sim::map_answer_case& c = std::get<0>(GetParam());
    bool refused = std::get<1>(GetParam());
    if (refused) fw.fail(sim::svc::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
    add_runtime_regions();
    // Applied after the regions are added, as the expected size further down is computed from the
    // region list that this answer describes.
    fw.memory.use(c);

    // An unusable map stops the hand-over before the exit is attempted. No final map stays
    // installed and nothing stays allocated, and the caller sees the same status and lines as for
    // any other failed exit.
    if (!c.usable) {
        outcome result = hand_over();
        EXPECT_FALSE(result.entered);
        EXPECT_EQ(result.status, EFI_LOAD_ERROR);
        EXPECT_EQ(console_lines(fw), (std::vector<std::string>{from_scratch, exiting, exit_failed, handover_failed}));
        EXPECT_EQ(final_map(), nullptr);
        EXPECT_EQ(fw.leak_report(), "");
        return;
    }
    const void* fdt = enter_kernel();
    memory_map_record* map = final_map();
    ASSERT_NE(map, nullptr);
    // The map exactly fills its buffer, so reading one byte beyond it would leave the record's
    // allocation.
    EXPECT_EQ(map->memory_map_size, map->buffer_capacity);
    // The reported size keeps a ragged end: ten regions at a stride of 48 with a tail of 5 would
    // give 485 bytes. The tail is passed on to the kernel in the size property and is not rounded
    // away.
    EXPECT_EQ(map->memory_map_size, fw.memory.regions().size() * c.layout_stride + c.fault.tail);
    EXPECT_EQ(property(fdt, "/chosen", "orvek,uefi-mmap-size"), be32_value(uint32_t(map->memory_map_size)));
    EXPECT_EQ(property(fdt, "/chosen", "orvek,uefi-mmap-desc-size"), be32_value(uint32_t(c.layout_stride)));
    std::vector<efi_memory_descriptor> runtime;
    for (const efi_memory_descriptor& d : final_descriptors())
        if (d.Attribute & EFI_MEMORY_RUNTIME) runtime.push_back(d);
    ASSERT_EQ(runtime.size(), 2u);
    EXPECT_EQ(runtime[0].VirtualStart, refused ? all_ones : 0x20000000);
    EXPECT_EQ(runtime[1].VirtualStart, refused ? all_ones : 0x20000000 + 2 * MiB);
}

std::string map_answer_name(const ::testing::TestParamInfo<std::tuple<sim::map_answer_case, bool>>& info) {
    std::string name = std::get<0>(info.param).label + (std::get<1>(info.param) ? " refused" : " set");
    // Test names may contain only letters, digits and underscores, so anything else in a label is
    // replaced. The cast is needed because isalnum is undefined for negative char values.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(DeviceTree, DeviceTreeMapAnswerTest,
                         ::testing::Combine(::testing::ValuesIn(sim::map_answer_cases()), ::testing::Bool()),
                         map_answer_name);

TEST_F(DeviceTreeVirtualMapTest, RuntimeRegionsOutgrowingTheirBufferGetNoVirtualMap) {
    add_runtime_regions();
    // The buffer is sized by the first GetMemoryMap; the map then gains many runtime regions.
    bool grown = false;
    fw.before(sim::svc::GetMemoryMap, [&](const sim::call_record& call) {
        // Adds the regions once, before the first read of the final map. The runtime buffer was
        // sized for the earlier, shorter map and is not enlarged.
        if (call.ordinal != 2 || grown) return;
        grown = true;
        for (uint64_t i = 0; i < 40; i++)
            fw.memory.add_region(EfiRuntimeServicesData, 8 * GiB + i * 2 * MiB, 1, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    });
    enter_kernel();
    ASSERT_TRUE(grown);
    EXPECT_EQ(fw.count(sim::svc::SetVirtualAddressMap), 0u);
    size_t runtime = 0;
    for (const efi_memory_descriptor& d : final_descriptors())
        if (d.Attribute & EFI_MEMORY_RUNTIME) {
            runtime++;
            // Without a virtual map the addresses stay as the firmware reported them, equal to the
            // physical ones. This differs from a refused map, which leaves all ones.
            EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
        }
    // The 2 regions from the start and the 40 added later; the final map holds all of them
    // although the runtime buffer could not.
    EXPECT_EQ(runtime, 42u);
}

TEST_F(DeviceTreeVirtualMapTest, DisabledMapIsNeitherBuiltNorSet) {
    add_runtime_regions();
    // The map is off by choice here, with regions present that would otherwise be mapped. The
    // single pool allocation then shows that no buffer was reserved for them either.
    virtual_map_disabled = 1;
    enter_kernel();
    EXPECT_EQ(fw.count(sim::svc::SetVirtualAddressMap), 0u);
    // Only the final map comes from pool.
    EXPECT_EQ(fw.count(sim::svc::AllocatePool), 1u);
    for (const efi_memory_descriptor& d : final_descriptors())
        if (d.Attribute & EFI_MEMORY_RUNTIME) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
}

// --- failures: what is printed, returned and released ---

class DeviceTreeReleaseTest;

struct release_case {
    // Used for the test's name, with a suffix for the virtual map setting, so it must be unique
    // and hold letters, digits and underscores only.
    const char* label;
    // Shapes the firmware; a source tree it makes is kept by the fixture.
    std::function<void(DeviceTreeReleaseTest&, bool virtual_map)> arrange;
    const char* command_line;
    // The failing step decides this: a refused runtime-map buffer passes the firmware's own status
    // on, while the other cases end as EFI_LOAD_ERROR.
    efi_status status;
    // The complete console output at the full threshold. The other test on this list derives the
    // shorter output for the error threshold from it.
    std::vector<std::string> lines;
    // Marks the cases that fail while the runtime-map buffer is being set up. They cannot occur
    // with the virtual map off, and they leave no buffer whose release could be checked.
    bool needs_virtual_map;
    // The final map stays installed once an exit has been attempted.
    bool final_map_installed;
};

// Found by GoogleTest through the argument's namespace. It makes a failing case show its label
// instead of a dump of the structure's bytes.
void PrintTo(const release_case& c, std::ostream* out) { *out << c.label; }

class DeviceTreeReleaseTest : public DeviceTreeTest,
                        public ::testing::WithParamInterface<std::tuple<release_case, bool>> {
  public:
    // The arrange functions are lambdas outside the class and cannot reach protected members, so
    // this class opens what they need.
    sim::firmware& firmware() { return fw; }
    // Takes over the tree, because the one built in an arrange function would be gone before the
    // hand-over. It is moved to its final place first and installed after that, so the table gets
    // a pointer that stays valid.
    void install_firmware_tree(tree_source source) {
        kept_.push_back(std::make_unique<tree_source>(std::move(source)));
        DeviceTreeTest::install_firmware_tree(*kept_.back());
    }
    using DeviceTreeTest::install_rng;
    using DeviceTreeTest::provide_dtb_file;

  private:
    std::vector<std::unique_ptr<tree_source>> kept_;
};

TEST_P(DeviceTreeReleaseTest, FailureReleasesEverythingTheStepTook) {
    const release_case& c = std::get<0>(GetParam());
    bool virtual_map = std::get<1>(GetParam());
    // Must precede both arrange and the hand-over; the numbering of the pool allocations depends
    // on it.
    virtual_map_disabled = !virtual_map;
    c.arrange(*this, virtual_map);

    outcome result = hand_over(c.command_line);
    EXPECT_FALSE(result.entered);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(console_lines(fw), c.lines);
    // Pages, pool and whatever else the firmware tracks must be back where they were, apart from
    // the final map that the next check accounts for.
    EXPECT_EQ(fw.leak_report(true), "");
    EXPECT_EQ(final_map() != nullptr, c.final_map_installed);
    // The runtime-map buffer went back to the pool, when there was one.
    if (virtual_map && !c.needs_virtual_map) {
        // With the virtual map on, the runtime buffer is the first pool allocation of the step, so
        // its address is the first call's output. Counting the frees of that address tells a
        // forgotten release (0) from a double one (2).
        uint64_t buffer = fw.nth(sim::svc::AllocatePool, 1).outputs.at(0);
        size_t frees = 0;
        for (const sim::call_record* call : fw.calls_of(sim::svc::FreePool)) frees += call->arg(0) == buffer;
        EXPECT_EQ(frees, 1u);
    }
}

// The lines that an error threshold lets through: errors are the lines that say so.
std::vector<std::string> errors_of(const std::vector<std::string>& lines) {
    std::vector<std::string> errors;
    // rfind with position 0 can match only at the start of the line, so a line with "ERROR: "
    // further in would not be taken.
    for (const std::string& line : lines)
        if (line.rfind("ERROR: ", 0) == 0) errors.push_back(line);
    return errors;
}

TEST_P(DeviceTreeReleaseTest, OnlyTheErrorsShowAtTheErrorThreshold) {
    const release_case& c = std::get<0>(GetParam());
    bool virtual_map = std::get<1>(GetParam());
    virtual_map_disabled = !virtual_map;
    // Repeats each failure at the error threshold, which catches an error printed at the
    // information level and the reverse.
    log_threshold = 4;
    c.arrange(*this, virtual_map);
    EXPECT_FALSE(hand_over(c.command_line).entered);
    EXPECT_EQ(console_lines(fw), errors_of(c.lines));
}

tree_source full_tree(bool with_chosen) {
    tree_source tree;
    tree.set("/", "model", string_value("full"));
    // The node has to exist before the tree is filled, as there is no room for it afterwards. With
    // it the hand-over gets as far as writing a property; without it, adding /chosen already
    // fails.
    if (with_chosen) tree.node("/chosen");
    tree.fill_block();
    return tree;
}

// A /chosen that already holds every property at its final length (the command line
// empty), so that only a seed of another length needs room.
tree_source full_tree_but_for_the_seed() {
    tree_source tree;
    // The values do not matter, only their lengths: 8 bytes for the two addresses and 4 for the
    // rest, so that each can be overwritten in place. The seed is empty, so a drawn one needs 8
    // more bytes, and less than 4 are free.
    tree.set("/chosen", "orvek,uefi-system-table", be64_value(0))
        .set("/chosen", "orvek,uefi-mmap-start", be64_value(0))
        .set("/chosen", "orvek,uefi-mmap-size", be32_value(0))
        .set("/chosen", "orvek,uefi-mmap-desc-size", be32_value(0))
        .set("/chosen", "orvek,uefi-mmap-desc-ver", be32_value(0))
        .set("/chosen", "kaslr-seed", {});
    tree.fill_block();
    return tree;
}

tree_source larger_than_the_block() {
    // The filler's value alone is as large as the 2 MiB block, so with header and names the tree
    // cannot be copied into it. The buffer of 3 MiB is there just to build it.
    tree_source tree(3 * MiB);
    tree.set("/", "filler", std::vector<uint8_t>(device_tree_block_bytes, 1)).pack();
    return tree;
}

// Globals in one source file are initialised from top to bottom, so these lists must stay below
// the strings they copy and above the table of cases that copies them.
const std::vector<std::string> construction_lines = {from_table, exiting, construction_failed, handover_failed};
const std::vector<std::string> exit_lines = {from_scratch, exiting, exit_failed, handover_failed};

std::vector<uint8_t> truncated_dtb_file() {
    std::vector<uint8_t> file = dtb_file();
    // One byte short is enough, as the file's header still states the full size.
    file.pop_back();
    return file;
}

// The number given to fail() selects which call of that service fails. The line about exiting is
// printed before the new tree is built, so it is absent just in the cases that fail earlier: the
// two for the runtime map and the one whose file does not load.
const release_case release_cases[] = {
    {"runtime_map_pool",
     [](DeviceTreeReleaseTest& t, bool) { t.firmware().fail(sim::svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES); }, "",
     EFI_OUT_OF_RESOURCES, {"ERROR: Unable to retrieve UEFI memory map.", handover_failed}, true, false},
    {"runtime_map_sizing",
     [](DeviceTreeReleaseTest& t, bool) { t.firmware().fail(sim::svc::GetMemoryMap, 1, EFI_SUCCESS); }, "",
     EFI_LOAD_ERROR, {"ERROR: Unable to retrieve UEFI memory map.", handover_failed}, true, false},
    {"new_block",
     [](DeviceTreeReleaseTest& t, bool) { t.firmware().fail(sim::svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES); }, "",
     EFI_LOAD_ERROR, {from_scratch, exiting, "ERROR: Unable to allocate memory for new device tree.", handover_failed},
     false, false},
    {"source_larger_than_the_block",
     [](DeviceTreeReleaseTest& t, bool) { t.install_firmware_tree(larger_than_the_block()); }, "", EFI_LOAD_ERROR,
     construction_lines, false, false},
    {"no_room_for_chosen", [](DeviceTreeReleaseTest& t, bool) { t.install_firmware_tree(full_tree(false)); }, "",
     EFI_LOAD_ERROR, construction_lines, false, false},
    {"no_room_for_bootargs", [](DeviceTreeReleaseTest& t, bool) { t.install_firmware_tree(full_tree(true)); },
     "root=/dev/vda", EFI_LOAD_ERROR, construction_lines, false, false},
    {"no_room_for_the_properties", [](DeviceTreeReleaseTest& t, bool) { t.install_firmware_tree(full_tree(true)); }, "",
     EFI_LOAD_ERROR, construction_lines, false, false},
    {"no_room_for_the_seed",
     [](DeviceTreeReleaseTest& t, bool) {
         // Each other property fits by overwriting, so the seed alone causes this failure. Without
         // the random source the same tree goes through, as
         // FullTreeTakesPropertiesOfTheSameLengths shows.
         t.install_firmware_tree(full_tree_but_for_the_seed());
         t.install_rng();
     },
     "", EFI_LOAD_ERROR, construction_lines, false, false},
    {"dtb_file_fails_to_load",
     [](DeviceTreeReleaseTest& t, bool) { t.provide_dtb_file(dtb_file(), u"dtb=missing.dtb"); }, "dtb=missing.dtb",
     EFI_LOAD_ERROR,
     {"ERROR: Failed to open file: missing.dtb", "ERROR: Failed to load device tree!", handover_failed}, false,
     false},
    {"dtb_header_rejected",
     [](DeviceTreeReleaseTest& t, bool) { t.provide_dtb_file(std::vector<uint8_t>(64, 0x11)); }, "", EFI_LOAD_ERROR,
     {from_file, exiting, "ERROR: Device Tree header not valid!", construction_failed, handover_failed}, false,
     false},
    {"dtb_truncated", [](DeviceTreeReleaseTest& t, bool) { t.provide_dtb_file(truncated_dtb_file()); }, "",
     EFI_LOAD_ERROR,
     {from_file, exiting, "ERROR: Truncated device tree! foo!", construction_failed, handover_failed}, false, false},
    // Both hung the image once their header had passed.
    {"dtb_reservations_unterminated",
     [](DeviceTreeReleaseTest& t, bool) { t.provide_dtb_file(raw_tree::unterminated_reservations()); }, "",
     EFI_LOAD_ERROR,
     {from_file, exiting, "ERROR: Device Tree header not valid!", construction_failed, handover_failed}, false,
     false},
    {"dtb_reservations_misaligned",
     [](DeviceTreeReleaseTest& t, bool) { t.provide_dtb_file(raw_tree::misaligned_reservations()); }, "",
     EFI_LOAD_ERROR,
     {from_file, exiting, "ERROR: Device Tree header not valid!", construction_failed, handover_failed}, false,
     false},
    // The kernel would get that entry as its terminator, which a careful reader takes for an
    // entry.
    {"dtb_reservations_ended_by_an_address",
     [](DeviceTreeReleaseTest& t, bool) { t.provide_dtb_file(raw_tree::reservations_ended_by_an_address()); }, "",
     EFI_LOAD_ERROR,
     {from_file, exiting, "ERROR: Device Tree header not valid!", construction_failed, handover_failed}, false,
     false},
    // Opened as it stands, it would reach the kernel as a version-17 tree naming a property
    // outside its strings block.
    {"dtb_version_16_name_past_the_strings",
     [](DeviceTreeReleaseTest& t, bool) { t.provide_dtb_file(raw_tree::version_16_name_past_the_strings()); }, "",
     EFI_LOAD_ERROR,
     {from_file, exiting, "ERROR: Device Tree header not valid!", construction_failed, handover_failed}, false,
     false},
    // A file long enough for any header, whose own header is too short for its fields.
    {"dtb_header_shorter_than_its_fields",
     [](DeviceTreeReleaseTest& t, bool) {
         std::vector<uint8_t> file = raw_tree::version_2_header_of_32_bytes();
         // Zeros pad the file to the length of a full current header, so that it is not refused
         // for being too short and the check of the header's own extent is reached.
         file.resize(sizeof(fdt_header), 0);
         t.provide_dtb_file(file);
     },
     "", EFI_LOAD_ERROR,
     {from_file, exiting, "ERROR: Device Tree header not valid!", construction_failed, handover_failed}, false,
     false},
    // The size is checked before the rest of the tree, which lies partly outside the file.
    {"dtb_truncated_and_malformed",
     [](DeviceTreeReleaseTest& t, bool) {
         std::vector<uint8_t> file = raw_tree::unterminated_reservations();
         // Now the file is both too short and malformed, and the expected message is the one for
         // the length. The reservations must not be walked first, since part of the tree lies
         // beyond the file's end.
         file.pop_back();
         t.provide_dtb_file(file);
     },
     "", EFI_LOAD_ERROR,
     {from_file, exiting, "ERROR: Truncated device tree! foo!", construction_failed, handover_failed}, false, false},
    {"new_block_after_dtb_file",
     [](DeviceTreeReleaseTest& t, bool) {
         t.provide_dtb_file(dtb_file());
         // The first page allocation holds the file and the second is the new block, so both the
         // file's pages and the runtime buffer must be released.
         t.firmware().fail(sim::svc::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
     },
     "", EFI_LOAD_ERROR,
     {from_file, exiting, "ERROR: Unable to allocate memory for new device tree.", handover_failed}, false, false},
    {"exit_refused_after_dtb_file",
     [](DeviceTreeReleaseTest& t, bool) {
         t.provide_dtb_file(dtb_file());
         // Just the first attempt is refused, and a second would succeed. The expected failure
         // therefore also shows that this status, unlike a stale map key, is not answered with a
         // retry.
         t.firmware().fail(sim::svc::ExitBootServices, 1, EFI_DEVICE_ERROR);
     },
     "", EFI_LOAD_ERROR, {from_file, exiting, exit_failed, handover_failed}, false, true},
    {"final_map_pool",
     [](DeviceTreeReleaseTest& t, bool virtual_map) {
         // With the virtual map on, the first pool allocation is the runtime buffer, which moves
         // the final map to the second.
         t.firmware().fail(sim::svc::AllocatePool, virtual_map ? 2 : 1, EFI_OUT_OF_RESOURCES);
     },
     "", EFI_LOAD_ERROR, exit_lines, false, false},
    {"exit_refused",
     [](DeviceTreeReleaseTest& t, bool) { t.firmware().fail(sim::svc::ExitBootServices, 1, EFI_DEVICE_ERROR); }, "",
     EFI_LOAD_ERROR, exit_lines, false, true},
    {"map_key_stale_twice",
     [](DeviceTreeReleaseTest& t, bool) {
         // The stale key comes back on the retry as well, so the hand-over gives up instead of
         // trying for ever.
         t.firmware().fail_from(sim::svc::ExitBootServices, 1, EFI_INVALID_PARAMETER);
     },
     "", EFI_LOAD_ERROR, exit_lines, false, true},
};

// Every case with and without a virtual map, but the runtime-map cases only with one.
std::vector<std::tuple<release_case, bool>> release_params() {
    std::vector<std::tuple<release_case, bool>> params;
    for (const release_case& c : release_cases) {
        // A case that needs the virtual map yields one parameter and any other yields two, the one
        // without the map first.
        if (!c.needs_virtual_map) params.emplace_back(c, false);
        params.emplace_back(c, true);
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(DeviceTree, DeviceTreeReleaseTest, ::testing::ValuesIn(release_params()),
                         [](const ::testing::TestParamInfo<std::tuple<release_case, bool>>& info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) ? "_virtual_map" : "_no_virtual_map");
                         });

TEST_F(DeviceTreeTest, FullTreeTakesPropertiesOfTheSameLengths) {
    // The tree of the seed case, without a seed to add: every other write fits in place.
    tree_source source = full_tree_but_for_the_seed();
    install_firmware_tree(source);
    const void* fdt = enter_kernel();
    // No random source is installed, so the empty seed of the source stays as an empty property,
    // which is not the same as an absent one.
    EXPECT_EQ(property(fdt, "/chosen", "kaslr-seed"), std::vector<uint8_t>{});
    expect_final_map_in(fdt);
}

// --- the smaller routines ---

TEST_F(DeviceTreeTest, FirmwareTreeLookup) {
    // An arbitrary starting value, which shows that the size is written only when a tree is found.
    uint64_t size = 0x5a5a;
    EXPECT_EQ(efi_get_firmware_fdt(&size), nullptr);
    EXPECT_EQ(size, 0x5a5au);

    std::vector<uint8_t> garbage(64, 0);
    fw.tables.install(EFI_DTB_TABLE_GUID, garbage.data());
    EXPECT_EQ(efi_get_firmware_fdt(&size), nullptr);
    EXPECT_EQ(size, 0x5a5au);
    // The list covers both lookups so far and holds a single line: an absent table is silent,
    // while a table with a bad header is reported.
    EXPECT_EQ(console_lines(fw),
              std::vector<std::string>{"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ..."});

    // The tree is left unpacked, so its total size is the full capacity of 8 KiB, and that is the
    // size returned.
    tree_source tree(8 * KiB);
    fw.tables.install(EFI_DTB_TABLE_GUID, tree.data());
    EXPECT_EQ(efi_get_firmware_fdt(&size), tree.data());
    EXPECT_EQ(size, 8 * KiB);
}

TEST(DeviceTreeHelpers, ReadBe32TakesAnyAddress) {
    const uint8_t bytes[] = {0xff, 0x12, 0x34, 0x56, 0x78, 0x9a};
    // Of three neighbouring addresses at most one is a multiple of 4, so at least two of these
    // reads are unaligned on any host. The last one also has its top bit set, which must not
    // extend beyond 32 bits.
    EXPECT_EQ(read_be32(bytes + 1), 0x12345678u);
    EXPECT_EQ(read_be32(bytes + 2), 0x3456789au);
    EXPECT_EQ(read_be32(bytes), 0xff123456u);
}

TEST_F(DeviceTreeTest, KernelIsEnteredAtTheImageBaseWithTheTree) {
    // The kernel is entered at the address passed to the jump itself, with nothing added to it.
    EXPECT_EQ(get_image_entry_offset(), 0u);
    // Just an address to pass along; its value is never read.
    int tree;
    if (setjmp(sim::cpu().arm_kernel_entry()) == 0) {
        jump_to_kernel(0x40210000, &tree);
        ADD_FAILURE() << "the jump returned";
    }
    EXPECT_EQ(sim::cpu().kernel_entry, 0x40210000u);
    EXPECT_EQ(sim::cpu().kernel_fdt, reinterpret_cast<uintptr_t>(&tree));
    ASSERT_FALSE(sim::cpu().ops.empty());
    // The last recorded CPU operation must be the entry itself, so no other recorded operation may
    // follow it.
    EXPECT_EQ(sim::cpu().ops.back(), (sim::cpu_op{sim::cpu_op_kind::enter_kernel, 0x40210000}));
}

}  // namespace

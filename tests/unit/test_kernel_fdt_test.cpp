// The test kernel's device-tree reader and report, run on the host against trees built with
// libfdt or by hand and against firmware tables laid out in host memory, where a "physical
// address" is a host pointer.
#include "tests/kernel/report.h"
#include "tests/sim/event_log_model.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace test_kernel;
using bytes = std::vector<uint8_t>;

// Lowercase and without leading zeros, as the report prints numbers: 0 becomes "0x0". The longest
// result, "0x" with 16 digits and the NUL, takes 19 of the 24 bytes.
std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}
// The address holds only as long as the vector lives and is not reallocated.
uint64_t address_of(const bytes& b) { return reinterpret_cast<uintptr_t>(b.data()); }

// Overwrites in place and does not grow the vector, so at + 4 must lie within it. Device-tree
// fields are big-endian: 0xd00dfeed is stored as d0 0d fe ed.
void put_be32(bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
// The little-endian counterpart, for the firmware tables and the image seal: 0x20046 is stored as
// 46 00 02 00.
void put_le32(bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
void put_le64(bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) b[at + i] = uint8_t(v >> (8 * i));
}
bytes be32(uint32_t v) {
    bytes b(4);
    put_be32(b, 0, v);
    return b;
}
// Two cells with the high word first, as a 64-bit address is held in a property: 0x40000000
// becomes 00 00 00 00 40 00 00 00.
bytes be64(uint64_t v) {
    bytes b = be32(uint32_t(v >> 32)), low = be32(uint32_t(v));
    b.insert(b.end(), low.begin(), low.end());
    return b;
}
bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }
// The NUL belongs to the value and counts in its length, so the 21 characters of "console=ttyAMA0
// quiet" make a property of 22 bytes.
bytes c_string(const std::string& s) {
    bytes b = text_bytes(s);
    b.push_back(0);
    return b;
}

// The report as lines, without the prefix (checked on every line) and the line feed.
struct line_sink {
    std::string text;
    // The text comes with its length and needs no NUL. A line may arrive in several pieces;
    // lines() splits it only afterwards.
    void write(const char* t, uint32_t n) { text.append(t, n); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            EXPECT_NE(end, std::string::npos) << "the report ends without a line feed";
            // The missing line feed has already been reported as a failure; leaving the loop here
            // keeps npos from being used as a position.
            if (end == std::string::npos) break;
            std::string line = text.substr(at, end - at);
            EXPECT_EQ(line.rfind(report_prefix, 0), 0u) << line;
            // report_prefix is an array whose size includes its NUL, hence the 1 taken off.
            out.push_back(line.substr(sizeof report_prefix - 1));
            at = end + 1;
        }
        return out;
    }
};

// Compares whole lines, so an extra field at the end of a line is a mismatch.
bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const auto& line : lines)
        if (line == wanted) return true;
    return false;
}
// The first line of that topic ("" when none).
std::string topic_line(const std::vector<std::string>& lines, const std::string& topic) {
    // The space after the topic keeps longer topics apart: "table" finds "table index=0" but not
    // "tables count=8", and "chosen" does not find "chosen-node present".
    for (const auto& line : lines)
        if (line == topic || line.rfind(topic + " ", 0) == 0) return line;
    return "";
}
size_t topic_count(const std::vector<std::string>& lines, const std::string& topic) {
    size_t n = 0;
    for (const auto& line : lines) n += line == topic || line.rfind(topic + " ", 0) == 0;
    return n;
}

// ---------------------------------------------------------------- trees

struct property {
    std::string name;
    bytes value;
};
// Children keep the order given here, and that order is relied on: handover_root reaches the
// chosen node as children[2].
struct node {
    std::string name;
    std::vector<property> properties;
    std::vector<node> children;
};

// Properties are written before the children because a node's properties come before its subnodes
// in the format. A failed ASSERT leaves just this call, so an outer call still goes on, with the
// failure recorded.
void add_node(void* fdt, const node& n) {
    ASSERT_EQ(fdt_begin_node(fdt, n.name.c_str()), 0);
    static const uint8_t nothing = 0;  // libfdt copies from its pointer even for 0 bytes
    for (const auto& p : n.properties)
        ASSERT_EQ(fdt_property(fdt, p.name.c_str(), p.value.empty() ? &nothing : p.value.data(), int(p.value.size())), 0);
    for (const auto& child : n.children) add_node(fdt, child);
    ASSERT_EQ(fdt_end_node(fdt), 0);
}

// libfdt's sequential writer insists on this order: create, reservation entries, end of the
// reservations, nodes, finish. A call out of turn returns an error and fails its expectation.
bytes libfdt_tree(const node& root, const std::vector<std::pair<uint64_t, uint64_t>>& reservations = {}) {
    bytes tree(1 << 20);
    EXPECT_EQ(fdt_create(tree.data(), int(tree.size())), 0);
    for (const auto& r : reservations) EXPECT_EQ(fdt_add_reservemap_entry(tree.data(), r.first, r.second), 0);
    EXPECT_EQ(fdt_finish_reservemap(tree.data()), 0);
    add_node(tree.data(), root);
    EXPECT_EQ(fdt_finish(tree.data()), 0);
    // The tree is built in a 1 MiB buffer and cut to its real size, so that tree.size() equals the
    // header's totalsize; tests and damage cases rely on that.
    tree.resize(fdt_totalsize(tree.data()));
    return tree;
}

// A tree from raw structure words: header, empty reservation block, structure, strings.
bytes raw_tree(const bytes& structure, const bytes& strings) {
    // 40 bytes of header and one zeroed 16-byte entry that ends the reservations, so the structure
    // block starts at 56.
    bytes tree(40 + 16);
    uint32_t off_struct = uint32_t(tree.size());
    tree.insert(tree.end(), structure.begin(), structure.end());
    uint32_t off_strings = uint32_t(tree.size());
    tree.insert(tree.end(), strings.begin(), strings.end());
    // In header order: magic, total size, the offsets of structure, strings and reservations,
    // version 17, last compatible version 16, boot CPU 0, then the sizes of strings and structure.
    // With an empty root of 16 structure bytes the strings start at 56 + 16 = 72.
    uint32_t fields[] = {tree_magic, uint32_t(tree.size()), off_struct, off_strings, 40, 17, 16, 0,
                         uint32_t(strings.size()), uint32_t(structure.size())};
    for (int i = 0; i < 10; i++) put_be32(tree, 4 * i, fields[i]);
    return tree;
}
// Builds a structure block token by token without checking it, so that it can also hold sequences
// libfdt would refuse to write. Each step returns the object for chaining.
struct words {
    bytes b;
    words& token(uint32_t t) {
        bytes w = be32(t);
        b.insert(b.end(), w.begin(), w.end());
        return *this;
    }
    // The name is followed by its NUL and padded to a whole word, since tokens start at multiples
    // of 4. The root's empty name therefore takes 4 bytes: one NUL and three of padding.
    words& name(const std::string& n) {
        bytes s = c_string(n);
        b.insert(b.end(), s.begin(), s.end());
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    words& begin(const std::string& n) { return token(token_begin_node).name(n); }
    words& prop(uint32_t length, uint32_t name_offset) {
        token(token_prop).token(length).token(name_offset);
        // The value is filler, rounded up to whole words while the length field keeps the exact
        // number: length 5 takes 8 bytes, length 0 none.
        b.insert(b.end(), (length + 3) & ~3u, 0xab);
        return *this;
    }
};

// Runs both stages as one. The header checks come first and validation walks only a tree whose
// header was accepted, so the result is the reason from whichever stage refused.
fdt_error open_and_validate(const bytes& tree) {
    fdt_tree t;
    fdt_error e = fdt_open(tree.data(), t);
    return e == fdt_error::none ? fdt_validate(t) : e;
}

// Holds two decoys: cpus has its own #address-cells, and a node below chosen has its own bootargs.
// A reader that does not keep track of depth would take them for properties of the root or of
// chosen.
node sample_root() {
    return node{"",
                {{"#address-cells", be32(2)}, {"#size-cells", be32(2)}, {"compatible", c_string("orvek,test-machine")}},
                {node{"cpus", {{"#address-cells", be32(1)}}, {node{"cpu@0", {}, {}}}},
                 node{"memory@40000000", {{"reg", be64(0x40000000)}}, {}},
                 node{"chosen", {{"stdout-path", c_string("/pl011@9000000")}}, {node{"inner", {{"bootargs", c_string("not this")}}, {}}}}}};
}

std::vector<std::string> root_subnodes(const bytes& tree) {
    fdt_tree t;
    EXPECT_EQ(fdt_open(tree.data(), t), fdt_error::none);
    std::vector<std::string> names;
    // The names are given as pointer and length, so the strings are built from both.
    fdt_for_each_root_subnode(t, [&](fdt_text name) { names.emplace_back(name.text, name.length); });
    return names;
}

TEST(TestKernelFdt, WalksATreeThatLibfdtBuilt) {
    bytes tree = libfdt_tree(sample_root(), {{0x48000000, 0x10000}, {0x50000000, 0x2000}});
    fdt_tree t;
    ASSERT_EQ(fdt_open(tree.data(), t), fdt_error::none);
    ASSERT_EQ(fdt_validate(t), fdt_error::none);
    EXPECT_EQ(t.header.totalsize, tree.size());
    ASSERT_EQ(t.reservation_count, 2u);
    uint64_t address, size;
    // Entries are counted from 0, and the count leaves out the closing zero entry; index 1 is the
    // second of the two reservations.
    fdt_reservation(t, 1, address, size);
    EXPECT_EQ(address, 0x50000000u);
    EXPECT_EQ(size, 0x2000u);
    EXPECT_EQ(root_subnodes(tree), (std::vector<std::string>{"cpus", "memory@40000000", "chosen"}));

    const uint8_t* value;
    uint32_t length;
    // An empty name stands for the root node.
    ASSERT_TRUE(fdt_find_property(t, "", "#size-cells", value, length));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(load_be32(value), 2u);
    // Only the node's own properties: cpus' and inner's are not the root's or chosen's.
    EXPECT_FALSE(fdt_find_property(t, "chosen", "bootargs", value, length));
    ASSERT_TRUE(fdt_find_property(t, "chosen", "stdout-path", value, length));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value)), "/pl011@9000000");
    std::vector<std::string> root_props;
    EXPECT_TRUE(fdt_for_each_property(t, "", [&](fdt_text n, const uint8_t*, uint32_t) { root_props.emplace_back(n.text, n.length); }));
    EXPECT_EQ(root_props, (std::vector<std::string>{"#address-cells", "#size-cells", "compatible"}));
    // The return value tells whether the node exists. For a node that does not, the callback must
    // not run, hence the FAIL in it.
    EXPECT_FALSE(fdt_for_each_property(t, "aliases", [](fdt_text, const uint8_t*, uint32_t) { FAIL(); }));
}

TEST(TestKernelFdt, FindsANodeByNameWithOrWithoutUnitAddress) {
    // chosenx shares the first letters of the name but is another node, while chosen@0 is chosen
    // with a unit address. Each has a property of its own, so the two lookups tell which node was
    // taken.
    bytes tree = libfdt_tree(node{"", {}, {node{"chosenx", {{"a", be32(1)}}, {}}, node{"chosen@0", {{"b", be32(2)}}, {}}}});
    fdt_tree t;
    ASSERT_EQ(fdt_open(tree.data(), t), fdt_error::none);
    const uint8_t* value;
    uint32_t length;
    EXPECT_FALSE(fdt_find_property(t, "chosen", "a", value, length));
    ASSERT_TRUE(fdt_find_property(t, "chosen", "b", value, length));
    EXPECT_EQ(load_be32(value), 2u);
}

TEST(TestKernelFdt, ReadsAVersion16TreeWithoutStructureSize) {
    bytes tree = raw_tree(words().begin("").prop(4, 0).token(token_end_node).token(token_end).b, c_string("x"));
    put_be32(tree, 20, 16);        // version
    put_be32(tree, 36, 0xffffff);  // size_dt_struct means nothing before 17
    EXPECT_EQ(open_and_validate(tree), fdt_error::none);
}

// A version 16 header is 36 bytes: a block may start right after it, but not in a version 17
// tree, whose header goes on to size_dt_struct.
TEST(TestKernelFdt, BlocksMayStartWhereTheVersionsHeaderEnds) {
    for (uint32_t version : {16u, 17u}) {
        SCOPED_TRACE(version);
        // The strings block is empty, so its offset can be moved without any name being lost. At
        // offset 36 it starts right behind a 36-byte header but 4 bytes inside a 40-byte one.
        bytes tree = raw_tree(words().begin("").token(token_end_node).token(token_end).b, {});
        put_be32(tree, 12, 36);  // off_dt_strings, of an empty block
        put_be32(tree, 20, version);
        EXPECT_EQ(open_and_validate(tree), version == 16 ? fdt_error::none : fdt_error::bad_layout);
    }
}

struct damage_case {
    const char* name;
    // Changes a copy of the valid tree in place, so the cases do not affect each other.
    std::function<void(bytes&)> damage;
    fdt_error expected;
};

TEST(TestKernelFdt, RejectsDamagedTreesWithTheirReason) {
    // The offsets used by the damage follow from this tree. Its structure begins with the root's
    // token at 0, the padded empty name at 4, the first property's token at 8, its length at 12
    // and its name offset at 16. It ends with the root's end token 8 bytes before the end and the
    // final token 4 bytes before it.
    const bytes valid = libfdt_tree(sample_root(), {{0x1000, 0x1000}});
    const uint32_t off_struct = load_be32(valid.data() + 8);
    const uint32_t size_struct = load_be32(valid.data() + 36);
    // Shows that the undamaged tree passes, so that each refusal below comes from the one change
    // made.
    ASSERT_EQ(open_and_validate(valid), fdt_error::none);
    const std::vector<damage_case> cases = {
        {"magic", [](bytes& t) { t[0] ^= 1; }, fdt_error::bad_magic},
        {"totalsize below the header", [](bytes& t) { put_be32(t, 4, 39); }, fdt_error::bad_totalsize},
        {"totalsize of 128 MiB", [](bytes& t) { put_be32(t, 4, 128u << 20); }, fdt_error::bad_totalsize},
        {"version 15", [](bytes& t) { put_be32(t, 20, 15); }, fdt_error::bad_version},
        {"last compatible version 18", [](bytes& t) { put_be32(t, 24, 18); }, fdt_error::bad_version},
        {"structure past totalsize", [&](bytes& t) { put_be32(t, 36, uint32_t(t.size())); }, fdt_error::bad_layout},
        {"misaligned structure", [&](bytes& t) { put_be32(t, 8, off_struct + 2); }, fdt_error::bad_layout},
        {"strings past totalsize", [&](bytes& t) { put_be32(t, 32, uint32_t(t.size())); }, fdt_error::bad_layout},
        {"reservations at totalsize", [&](bytes& t) { put_be32(t, 16, uint32_t((t.size() + 7) & ~7u)); }, fdt_error::bad_layout},
        {"reservations without their end", [](bytes& t) { t[40 + 16 + 15] = 1; }, fdt_error::bad_reservations},
        {"unknown token", [&](bytes& t) { put_be32(t, off_struct, 7); }, fdt_error::bad_token},
        {"structure cut inside the root's name", [](bytes& t) { put_be32(t, 36, 4); }, fdt_error::bad_name},
        {"structure without FDT_END", [&](bytes& t) { put_be32(t, 36, size_struct - 4); }, fdt_error::no_end},
        {"FDT_END inside the root", [&](bytes& t) { put_be32(t, off_struct + size_struct - 8, token_end); },
         fdt_error::bad_nesting},
        {"END_NODE after the root", [&](bytes& t) { put_be32(t, off_struct + size_struct - 4, token_end_node); },
         fdt_error::bad_nesting},
        {"strings block too short for a name", [&](bytes& t) { put_be32(t, 32, 1); }, fdt_error::bad_name},
        {"strings offset beyond the block",
         [&](bytes& t) { put_be32(t, off_struct + 16, 0x7fffffff); },  // the first property's name offset
         fdt_error::bad_name},
        {"property longer than the structure",
         [&](bytes& t) { put_be32(t, off_struct + 12, size_struct); },  // the first property's length
         fdt_error::bad_property},
    };
    for (const auto& c : cases) {
        bytes tree = valid;
        c.damage(tree);
        EXPECT_EQ(open_and_validate(tree), c.expected) << c.name << ": got " << fdt_error_name(open_and_validate(tree));
    }
}

TEST(TestKernelFdt, RejectsBadNestingBuiltByHand) {
    bytes strings = c_string("p");
    EXPECT_EQ(open_and_validate(raw_tree(words().begin("").token(token_end_node).token(token_end).b, strings)),
              fdt_error::none);
    // Two complete nodes at the top level: a tree has a single root, so the second one is refused.
    EXPECT_EQ(open_and_validate(raw_tree(
                  words().begin("").token(token_end_node).begin("").token(token_end_node).token(token_end).b, strings)),
              fdt_error::bad_nesting);
    // A property ahead of the first node belongs to nothing. The next check covers a structure
    // block that ends without having had a root.
    EXPECT_EQ(open_and_validate(raw_tree(words().prop(4, 0).begin("").token(token_end_node).token(token_end).b, strings)),
              fdt_error::bad_nesting);
    EXPECT_EQ(open_and_validate(raw_tree(words().token(token_end).b, strings)), fdt_error::bad_nesting);
    words deep;
    // Opens fdt_depth_limit + 1 nodes, one more than allowed. None is closed, yet the expected
    // reason is the nesting and not the absent end, so the depth is judged while walking.
    for (uint32_t i = 0; i <= fdt_depth_limit; i++) deep.begin("n");
    EXPECT_EQ(open_and_validate(raw_tree(deep.b, strings)), fdt_error::bad_nesting);
    words nops;
    // NOP tokens are accepted before the root, between its tokens and after it, and a property may
    // have no value at all.
    nops.token(token_nop).begin("").token(token_nop).prop(0, 0).token(token_end_node).token(token_nop).token(token_end);
    EXPECT_EQ(open_and_validate(raw_tree(nops.b, strings)), fdt_error::none);
}

// ---------------------------------------------------------------- report lines

TEST(TestKernelReport, Crc32IsZlibsAndChains) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0xcbf43926 is the well-known check value of this CRC for the digits 1 to 9.
    EXPECT_EQ(crc32_update(0, digits, 9), 0xcbf43926u);
    // The result of one call is the starting value of the next, so data can be summed in pieces: 4
    // bytes and then 5 give the same as all 9 at once.
    EXPECT_EQ(crc32_update(crc32_update(0, digits, 4), digits + 4, 5), 0xcbf43926u);
    EXPECT_EQ(crc32_update(0, digits, 0), 0u);
}

// The seal comes straight after the sealed data, so seal_offset is also the number of bytes that
// it covers.
struct sealed_image {
    bytes file;
    uint64_t seal_offset;
};

sealed_image make_sealed_image(uint64_t data_bytes) {
    sealed_image image{bytes(data_bytes + sizeof(image_seal)), data_bytes};
    // i * 7 alone repeats after 256 bytes; the shifted term changes the pattern every 512 bytes,
    // so neighbouring blocks do not look alike.
    for (uint64_t i = 0; i < data_bytes; i++) image.file[i] = uint8_t(i * 7 + (i >> 9));
    // Rounded up, so that a partial last chunk gets a checksum too. Chunks are 0x10000 bytes, so
    // 0x28000 bytes make three, the last of 0x8000 bytes.
    uint32_t chunks = uint32_t((data_bytes + seal_chunk_bytes - 1) / seal_chunk_bytes);
    put_le32(image.file, data_bytes, seal_magic);
    put_le32(image.file, data_bytes + 4, seal_chunk_bytes);
    put_le32(image.file, data_bytes + 8, uint32_t(data_bytes));
    put_le32(image.file, data_bytes + 12, crc32_update(0, image.file.data(), data_bytes));
    put_le32(image.file, data_bytes + 16, chunks);
    // The chunk checksums start 24 bytes into the seal, behind the magic, chunk size, data length,
    // whole checksum and chunk count. The seal is 0x418 bytes in all, which leaves room for 256 of
    // them, so data_bytes must not exceed 256 chunks.
    for (uint32_t c = 0; c < chunks; c++) {
        uint64_t start = uint64_t(c) * seal_chunk_bytes;
        // The last chunk ends with the data, not at a chunk boundary.
        uint64_t length = std::min<uint64_t>(seal_chunk_bytes, data_bytes - start);
        put_le32(image.file, data_bytes + 24 + 4 * c, crc32_update(0, image.file.data() + start, length));
    }
    return image;
}

std::string integrity_line(const sealed_image& image) {
    line_sink sink;
    report_integrity(sink, address_of(image.file), image.seal_offset);
    auto lines = sink.lines();
    // A report of no line or of several gives "", which no expectation matches.
    return lines.size() == 1 ? lines[0] : "";
}

TEST(TestKernelReport, IntegrityNamesTheFirstBadChunk) {
    sealed_image image = make_sealed_image(0x28000);
    uint32_t crc = crc32_update(0, image.file.data(), 0x28000);
    EXPECT_EQ(integrity_line(image), "intact yes crc32=" + hex(crc) + " sealed-bytes=0x28000");

    sealed_image corrupt = image;
    // 0x1fffe lies in the chunk that starts at 0x10000, and the next change falls in the one at
    // 0x20000. That gives two bad chunks, the first at 0x10000.
    corrupt.file[0x1fffe] ^= 0x40;
    corrupt.file[0x27fff] ^= 0x01;  // in the last, partial chunk
    EXPECT_EQ(integrity_line(corrupt), "intact no crc32=" + hex(crc32_update(0, corrupt.file.data(), 0x28000)) +
                                           " sealed-bytes=0x28000 expected=" + hex(crc) +
                                           " bad-chunks=2 first-bad=0x10000");

    sealed_image unsealed = image;
    // Breaking the magic removes the seal altogether. That is reported as unsealed and not as
    // damage.
    unsealed.file[image.seal_offset] = 0;
    EXPECT_EQ(integrity_line(unsealed), "intact unsealed");

    sealed_image misplaced = image;
    // The seal's own length says 0x20000 while it stands at 0x28000. Such a seal is refused before
    // any checksum is printed.
    put_le32(misplaced.file, image.seal_offset + 8, 0x20000);  // covers less than the file before it
    EXPECT_EQ(integrity_line(misplaced), "intact no bad-seal");
}

TEST(TestKernelReport, NamesAreEscapedAndLongLinesEndTruncated) {
    node root{"", {}, {}};
    // 600 names of 26 characters with their separators come to some 16,000 bytes, more than a line
    // may hold. Starting at 1000 keeps the names equally long, which the last check needs.
    for (int i = 0; i < 600; i++) root.children.push_back(node{"node-with-a-long-name@" + std::to_string(1000 + i), {}, {}});
    root.children.push_back(node{"odd name\\\x01", {}, {}});
    bytes tree = libfdt_tree(root);
    line_sink sink;
    report_device_tree(sink, address_of(tree));
    std::string line = topic_line(sink.lines(), "root-nodes");
    ASSERT_GT(line.size(), 100u);
    EXPECT_LT(line.size(), size_t(line_capacity));
    // Ten characters, the leading space included; they are cut off again below to reach the last
    // name that was printed.
    ASSERT_EQ(line.substr(line.size() - 10), " truncated");
    // Cut between names, never inside one.
    std::string last = line.substr(0, line.size() - 10);
    last = last.substr(last.rfind(' ') + 1);
    EXPECT_EQ(last.rfind("node-with-a-long-name@", 0), 0u) << last;
    EXPECT_EQ(last.size(), std::string("node-with-a-long-name@1000").size());

    bytes small = libfdt_tree(node{"", {}, {node{"odd name\\\"\x01", {}, {}}, node{"b@1,2", {}, {}}}});
    line_sink small_sink;
    report_device_tree(small_sink, address_of(small));
    // A space separates the names in this list, so one inside a name has to be escaped as \x20,
    // like the backslash, the quote and the control character. The comma and the @ stay as they
    // are.
    EXPECT_EQ(topic_line(small_sink.lines(), "root-nodes"), "root-nodes odd\\x20name\\x5c\\x22\\x01 b@1,2");
}

// ---------------------------------------------------------------- device tree report

std::vector<std::string> device_tree_lines(const bytes& tree, handover_facts* facts = nullptr) {
    line_sink sink;
    // The facts are what the later parts of the report follow, taken from the chosen node while
    // its lines are printed; callers that want just the text leave facts out.
    handover_facts f = report_device_tree(sink, address_of(tree));
    if (facts) *facts = f;
    return sink.lines();
}

// Replaces the chosen node's own properties but keeps its child, whose bootargs must still not
// show up in the report.
node handover_root(std::vector<property> chosen) {
    node root = sample_root();
    root.children[2].properties = std::move(chosen);
    return root;
}

TEST(TestKernelReport, DeviceTreeLinesGiveHeaderRootAndChosen) {
    bytes seed = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    bytes tree = libfdt_tree(handover_root({{"bootargs", c_string("console=ttyAMA0 quiet")},
                                            {"orvek,uefi-system-table", be64(0xbff4f018)},
                                            {"orvek,uefi-mmap-start", be64(0xbe6b5028)},
                                            {"orvek,uefi-mmap-size", be32(0x1290)},
                                            {"orvek,uefi-mmap-desc-size", be32(0x30)},
                                            {"orvek,uefi-mmap-desc-ver", be32(1)},
                                            {"kaslr-seed", seed}}),
                             {{0x48000000, 0x1000}});
    handover_facts facts;
    auto lines = device_tree_lines(tree, &facts);
    // Checked apart from the rest because it holds the tree's address and offsets, which come from
    // this run. libfdt's accessors give the expected values, so the report's own reader is not
    // compared with itself.
    EXPECT_EQ(lines[0], "fdt-header address=" + hex(address_of(tree)) + " magic=0xd00dfeed totalsize=" +
                            hex(tree.size()) + " off_dt_struct=" + hex(fdt_off_dt_struct(tree.data())) +
                            " off_dt_strings=" + hex(fdt_off_dt_strings(tree.data())) + " off_mem_rsvmap=" +
                            hex(fdt_off_mem_rsvmap(tree.data())) + " version=17 last_comp_version=16 boot_cpuid_phys=0x0" +
                            " size_dt_strings=" + hex(fdt_size_dt_strings(tree.data())) + " size_dt_struct=" +
                            hex(fdt_size_dt_struct(tree.data())));
    const std::vector<std::string> expected = {
        "fdt valid",
        "fdt-memreserve count=1",
        "fdt-memreserve-entry index=0 address=0x48000000 size=0x1000",
        "root #address-cells len=4 value=0x2",
        "root #size-cells len=4 value=0x2",
        "root-nodes cpus memory@40000000 chosen",
        "chosen-node present",
        "chosen-properties bootargs orvek,uefi-system-table orvek,uefi-mmap-start orvek,uefi-mmap-size "
        "orvek,uefi-mmap-desc-size orvek,uefi-mmap-desc-ver kaslr-seed",
        "chosen bootargs len=22 text=\"console=ttyAMA0 quiet\"",
        "chosen orvek,uefi-system-table len=8 value=0xbff4f018",
        "chosen orvek,uefi-mmap-start len=8 value=0xbe6b5028",
        "chosen orvek,uefi-mmap-size len=4 value=0x1290",
        "chosen orvek,uefi-mmap-desc-size len=4 value=0x30",
        "chosen orvek,uefi-mmap-desc-ver len=4 value=0x1",
        "chosen kaslr-seed len=8 bytes=0123456789abcdef",
    };
    // Compares the complete list from the second line on, so an extra or reordered line fails as
    // well.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
    EXPECT_TRUE(facts.system_table.valid);
    EXPECT_EQ(facts.system_table.value, 0xbff4f018u);
    EXPECT_EQ(facts.mmap_size.value, 0x1290u);
    // The view is only computed here: 0x1290 bytes in steps of 0x30 make 99 whole descriptors. The
    // addresses are made up and nothing may be read through them.
    memory_map_view view = chosen_memory_map(facts);
    EXPECT_TRUE(view.valid);
    EXPECT_EQ(view.first, 0xbe6b5028u);
}

TEST(TestKernelReport, OddChosenValuesAreShownAsTheyAre) {
    bytes args = text_bytes("a \"b\"\\c\x01\xc3\xa9");  // no NUL
    bytes tree = libfdt_tree(handover_root({{"bootargs", args},
                                            {"orvek,uefi-system-table", be32(0xbff4f018)},
                                            {"orvek,uefi-mmap-size", be64(0x1290)},
                                            {"orvek,uefi-mmap-desc-size", bytes{1, 2, 3}},
                                            {"orvek,uefi-mmap-desc-ver", bytes{}}}));
    handover_facts facts;
    auto lines = device_tree_lines(tree, &facts);
    // Inside quotes a quote and a backslash get a backslash, and other bytes outside printable
    // ASCII become \x with two digits. The last word says that the value has no closing NUL; its
    // 10 bytes are all shown.
    EXPECT_TRUE(has_line(lines, "chosen bootargs len=10 text=\"a \\\"b\\\"\\\\c\\x01\\xc3\\xa9\" unterminated"));
    EXPECT_TRUE(has_line(lines, "chosen orvek,uefi-system-table len=4 value=0xbff4f018"));
    EXPECT_TRUE(has_line(lines, "chosen orvek,uefi-mmap-start absent"));
    // A value of 4 or 8 bytes is printed as a number whichever of the two lengths belongs to the
    // property. Other lengths are printed as bytes, and an empty value as an empty list.
    EXPECT_TRUE(has_line(lines, "chosen orvek,uefi-mmap-size len=8 value=0x1290"));
    EXPECT_TRUE(has_line(lines, "chosen orvek,uefi-mmap-desc-size len=3 bytes=010203"));
    EXPECT_TRUE(has_line(lines, "chosen orvek,uefi-mmap-desc-ver len=0 bytes="));
    EXPECT_TRUE(has_line(lines, "chosen kaslr-seed absent"));
    // Wrong lengths are no values to follow.
    EXPECT_FALSE(facts.system_table.valid);
    // The size was given as 8 bytes where 4 are expected. It was printed, but it is not used, and
    // so there is no memory map to follow either.
    EXPECT_FALSE(facts.mmap_size.valid);
    EXPECT_FALSE(chosen_memory_map(facts).valid);

    bytes empty_args = libfdt_tree(handover_root({{"bootargs", c_string("")}}));
    // An empty command line still has its NUL, so it shows as length 1 and differs from an absent
    // property.
    EXPECT_TRUE(has_line(device_tree_lines(empty_args), "chosen bootargs len=1 text=\"\""));
}

TEST(TestKernelReport, NoTreeADamagedTreeAndNoChosen) {
    line_sink none;
    // Address 0 means that no tree was handed over. One line says so, and the address is not read.
    report_device_tree(none, 0);
    EXPECT_EQ(none.lines(), std::vector<std::string>{"fdt none"});

    bytes damaged = libfdt_tree(sample_root());
    // Overwrites the first structure token with one that does not exist. The header is still good
    // and gets its line, but nothing from the tree itself is printed.
    put_be32(damaged, fdt_off_dt_struct(damaged.data()), 7);
    auto lines = device_tree_lines(damaged);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "fdt invalid reason=bad-token");

    bytes foreign(64, 0x5a);
    lines = device_tree_lines(foreign);
    // With a wrong magic the header line stops after the magic, since the other fields would mean
    // nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{"fdt-header address=" + hex(address_of(foreign)) + " magic=0x5a5a5a5a",
                                               "fdt invalid reason=bad-magic"}));

    // Valid, but without the cell properties and without chosen. The missing node is named once
    // and gets no property lines.
    bytes bare = libfdt_tree(node{"", {}, {node{"cpus", {}, {}}}});
    lines = device_tree_lines(bare);
    EXPECT_TRUE(has_line(lines, "root #address-cells absent"));
    EXPECT_TRUE(has_line(lines, "chosen-node absent"));
    EXPECT_EQ(topic_count(lines, "chosen"), 0u);
    EXPECT_EQ(topic_count(lines, "chosen-properties"), 0u);
}

// ---------------------------------------------------------------- firmware tables

constexpr uint64_t runtime_attribute = memory_runtime | 0xf;
// A descriptor has 40 bytes, so walking the map by the descriptor's own size and not by this one
// would go wrong from the second entry on.
constexpr uint32_t stride = 48;  // wider than the descriptor, as firmware may make it

struct descriptor_spec {
    uint32_t type;
    uint64_t physical, virtual_start, pages, attribute;
};

void put_guid(bytes& b, size_t at, const guid_bytes& g) { std::memcpy(b.data() + at, g.b, 16); }

// A system table, its configuration tables and a final memory map in host memory, as the
// boot image leaves them after a SetVirtualAddressMap that moved the runtime regions.
struct handover_world {
    // These vectors are the storage of the tables, and their heap addresses are written into one
    // another. None may be reallocated after construction, and the object must not be copied: a
    // copy's tables would still point into the original's.
    bytes system_table = bytes(120);
    // Room for 16 entries of 24 bytes each, a GUID and a pointer. add_table does not check this
    // limit.
    bytes configuration = bytes(24 * 16);
    bytes record;
    bytes memreserve = bytes(16);
    // Version 1 and length 8 as 16-bit numbers, then the 32-bit mask 0x80.
    bytes rt_properties = {1, 0, 8, 0, 0x80, 0, 0, 0};
    // The digits 1 to 9 again, so the checksum printed for the initrd is the known 0xcbf43926.
    bytes initrd_data = text_bytes("123456789");
    bytes initrd_table = bytes(16);
    bytes seed = bytes(4 + 32);
    bytes log = bytes(12 + 5);
    bytes screen = bytes(64);
    uint32_t entries = 0;
    uint64_t image_base = 0x48010000;

    static constexpr uint64_t virtual_configuration = 0x20000000;
    // Lies 0x18 bytes into its page, so a translation that drops the offset within a region gives
    // a wrong address.
    static constexpr uint64_t virtual_rt_properties = 0x20010000 + 0x18;

    handover_world() {
        // The types and attributes matter in three ways: entry 1 holds the image and is not a
        // runtime region; entries 2 and 3 map host memory under made-up virtual addresses; entry 4
        // is a runtime region to which no table points.
        std::vector<descriptor_spec> map = {
            {7, 0x40000000, 0, 0x8000, 0xf},
            {1, 0x48000000, 0, 0x500, 0xf},
            {6, address_of(configuration), virtual_configuration, 1, runtime_attribute},
            {5, address_of(rt_properties) - 0x18, virtual_rt_properties - 0x18, 1, runtime_attribute},
            {11, 0x09010000, 0x20020000, 1, memory_runtime | 1},
        };
        // A 40-byte header, five descriptors and room for four more: 5 * 48 = 0xf0 bytes used of 9
        // * 48 = 0x1b0. This has to come before add_table takes the record's address, since assign
        // allocates the block.
        record.assign(40 + stride * (map.size() + 4), 0);
        put_le64(record, 0, stride * map.size());
        put_le64(record, 8, stride);
        put_le32(record, 16, 1);
        put_le64(record, 24, 0x1d3e);
        put_le64(record, 32, stride * (map.size() + 4));
        for (size_t i = 0; i < map.size(); i++) {
            size_t at = 40 + stride * i;
            // Within a descriptor the type is at 0, the physical start at 8, the virtual start at
            // 16, the page count at 24 and the attributes at 32.
            put_le32(record, at, map[i].type);
            put_le64(record, at + 8, map[i].physical);
            put_le64(record, at + 16, map[i].virtual_start);
            put_le64(record, at + 24, map[i].pages);
            put_le64(record, at + 32, map[i].attribute);
            put_le64(record, at + 40, 0xdeadbeef);  // beyond the descriptor: never read
        }
        put_le64(initrd_table, 0, address_of(initrd_data));
        put_le64(initrd_table, 8, initrd_data.size());
        put_le32(seed, 0, 32);
        for (int i = 0; i < 32; i++) seed[4 + i] = uint8_t(0xa0 + i);
        // The header says 5 bytes of log and 0x60 bytes of final events. Five zero bytes are too
        // few for a Spec ID event, so the report has to name that and stop there.
        put_le32(log, 0, 5);
        put_le32(log, 4, 0x60);
        log[8] = 2;
        screen[0x0f] = 0x70;
        // Width and height are two 16-bit fields: 800 goes in the lower half and 600 in the upper.
        put_le32(screen, 0x12, 800 | 600u << 16);
        screen[0x16] = 32;
        put_le32(screen, 0x18, 0x10000000);
        put_le32(screen, 0x1c, 3200 * 600);
        // 3200 is 0xc80, stored low byte first as 80 0c: 800 pixels of 4 bytes.
        screen[0x24] = 3200 & 0xff, screen[0x25] = 3200 >> 8;
        // Pairs of width and shift for red, green, blue and the reserved bits.
        const uint8_t layout[8] = {8, 16, 8, 8, 8, 0, 8, 24};
        std::memcpy(screen.data() + 0x26, layout, 8);
        screen[0x32] = 1;
        put_le32(screen, 0x36, 3);
        // The upper half of the frame buffer address. With 0x10000000 below, the report has to
        // join the two into 0x110000000.
        put_le32(screen, 0x3a, 1);

        // The order of these calls fixes the table numbers. The tests patch entries 2, 3 and 5 by
        // position, so a table inserted in between would shift what they change.
        add_table(known_tables[0].guid, address_of(record));
        add_table(known_tables[1].guid, address_of(memreserve));
        add_table(known_tables[6].guid, virtual_rt_properties);
        // A GUID that the report does not know: it gets its line without a name and is not
        // decoded.
        add_table(make_guid(0x12345678, 0x9abc, 0xdef0, 0x0123456789abcdef), 0x7e5f0000);
        add_table(known_tables[2].guid, address_of(initrd_table));
        add_table(known_tables[3].guid, address_of(seed));
        add_table(known_tables[4].guid, address_of(log));
        add_table(known_tables[5].guid, address_of(screen));

        put_le64(system_table, 0, system_table_signature);
        put_le32(system_table, 8, 0x20046);
        put_le32(system_table, 12, 120);
        put_le64(system_table, 88, 0x20030000);  // RuntimeServices, virtual
        // The firmware has moved its own pointer, so the configuration tables can be found only by
        // translating this address back through the memory map.
        put_le64(system_table, 112, virtual_configuration);
        seal_system_table();
    }
    void add_table(const guid_bytes& guid, uint64_t table) {
        put_guid(configuration, 24 * entries, guid);
        put_le64(configuration, 24 * entries + 16, table);
        // Writes the new count into the system table, which spoils its checksum. Whoever adds a
        // table has to call seal_system_table afterwards.
        put_le64(system_table, 104, ++entries);
    }
    void seal_system_table() {
        // The checksum covers its own field as zero, so the field is cleared before the sum is
        // taken. Changes to the configuration entries need no new seal, as the sum covers just the
        // 120 bytes of the system table.
        put_le32(system_table, 16, 0);
        put_le32(system_table, 16, crc32_update(0, system_table.data(), 120));
    }
    handover_facts facts() const {
        handover_facts f{};
        f.system_table = {true, address_of(system_table)};
        // The descriptors begin behind the record's 40-byte header; the chosen properties name the
        // descriptors and not the record.
        f.mmap_start = {true, address_of(record) + 40};
        f.mmap_size = {true, load_le64(record.data())};
        f.mmap_desc_size = {true, stride};
        f.mmap_desc_ver = {true, 1};
        return f;
    }
    std::vector<std::string> report(const handover_facts& f) const {
        line_sink sink;
        // The steps depend on each other: the map from chosen translates the firmware's pointers,
        // the tables found that way give the seed and the final map, and the memory report then
        // compares that map with chosen.
        table_facts tables = report_system_table(sink, f, chosen_memory_map(f));
        report_seed_table(sink, tables);
        report_memory_map(sink, f, tables, image_base, 0x430000);
        return sink.lines();
    }
};

TEST(TestKernelReport, TablesFoundThroughVirtualPointersAreDecoded) {
    handover_world w;
    auto lines = w.report(w.facts());
    // The configuration pointer is printed twice, as the table holds it and translated. 0x20000000
    // is the start of entry 2 in the map, which leads back to the host block.
    EXPECT_EQ(lines[0], "systab address=" + hex(address_of(w.system_table)) +
                            " signature=0x5453595320494249 revision=0x20046 header-size=0x78 header-crc=ok"
                            " boot-services=0x0 runtime-services=0x20030000 entries=8 configuration=0x20000000"
                            " configuration-phys=" +
                            hex(address_of(w.configuration)));
    const std::vector<std::string> tables = {
        "table index=0 guid=800f683f-d08b-423a-a293-965c3c6fe2b4 address=" + hex(address_of(w.record)) +
            " phys=" + hex(address_of(w.record)) + " name=final-memory-map",
        "final-memory-map map-size=0xf0 desc-size=0x30 desc-ver=1 map-key=0x1d3e capacity=0x1b0 descriptors=5",
        "table index=1 guid=888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2 address=" + hex(address_of(w.memreserve)) +
            " phys=" + hex(address_of(w.memreserve)) + " name=memreserve",
        "memreserve slot-count=0 used-count=0 next=0x0",
        "table index=2 guid=eb66918a-7eef-402a-842e-931d21c38ae9 address=0x20010018 phys=" +
            hex(address_of(w.rt_properties)) + " name=rt-properties",
        "rt-properties version=1 length=8 supported=0x80",
        "table index=3 guid=12345678-9abc-def0-0123-456789abcdef address=0x7e5f0000 phys=0x7e5f0000",
        "table index=4 guid=5568e427-68fc-4f3d-ac74-ca555231cc68 address=" + hex(address_of(w.initrd_table)) +
            " phys=" + hex(address_of(w.initrd_table)) + " name=initrd",
        "initrd base=" + hex(address_of(w.initrd_data)) + " size=0x9 crc32=0xcbf43926",
        "table index=5 guid=1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b address=" + hex(address_of(w.seed)) + " phys=" +
            hex(address_of(w.seed)) + " name=entropy-seed",
        "entropy-seed length=32",
        "table index=6 guid=b7799cb0-eca2-4943-9667-1fae07b747fa address=" + hex(address_of(w.log)) + " phys=" +
            hex(address_of(w.log)) + " name=measurement-log",
        "measurement-log log-bytes=0x5 final-events-bytes=0x60 format=2",
        "measurement-log-events invalid reason=short-spec-id offset=0x0 count=0 pcr9=0",
        "table index=7 guid=e03fc20a-85dc-406e-b90e-4ab502371d95 address=" + hex(address_of(w.screen)) + " phys=" +
            hex(address_of(w.screen)) + " name=screen-info",
        "screen-info kind=0x70 width=800 height=600 bpp=32 base=0x110000000 size=0x1d4c00 line-bytes=3200 "
        "red-bits=8 red-shift=16 green-bits=8 green-shift=8 blue-bits=8 blue-shift=0 reserved-bits=8 "
        "reserved-shift=24 pages=1 flags=0x3",
        "tables count=8",
        "seed-table length=32",
    };
    // The system table's line is lines[0], so the table lines start at 1; what remains after them
    // is the memory part.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + tables.size()), tables);
    // The image at 0x48010000 takes 0x430000 bytes and ends at 0x48440000, below the descriptor's
    // end at 0x48000000 + 0x500 * 0x1000 = 0x48500000, so it is covered.
    const std::vector<std::string> memory = {
        "chosen-mmap agrees",
        "memory-map source=table address=" + hex(address_of(w.record) + 40) + " size=0xf0 desc-size=0x30 descriptors=5",
        "image-descriptor index=1 type=1 base=0x48000000 pages=0x500 attribute=0xf covers-image=yes",
        "runtime index=2 type=6 phys=" + hex(address_of(w.configuration)) + " virt=0x20000000 pages=0x1 attribute=" +
            hex(runtime_attribute),
        "runtime index=3 type=5 phys=" + hex(address_of(w.rt_properties) - 0x18) +
            " virt=0x20010000 pages=0x1 attribute=" + hex(runtime_attribute),
        "runtime index=4 type=11 phys=0x9010000 virt=0x20020000 pages=0x1 attribute=0x8000000000000001",
        "runtime-count 3",
        "virtual-map yes",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1 + tables.size(), lines.end()), memory);
}

// The seed table's length, from the first table under its GUID; its bytes never.
TEST(TestKernelReport, SeedTableShowsItsLengthOrItsAbsence) {
    handover_world w;
    // 7 differs from the 32 bytes that are really there, so the printed number has to come from
    // the table's length field.
    put_le32(w.seed, 0, 7);
    auto lines = w.report(w.facts());
    EXPECT_EQ(topic_line(lines, "seed-table"), "seed-table length=7");
    // The seed starts with the bytes a0 a1 a2; finding them in a line would mean that secret data
    // had been printed.
    for (const std::string& line : lines) EXPECT_EQ(line.find("a0a1a2"), std::string::npos) << line;

    // A second table under the GUID, and one whose pointer is NULL before it, are not the seed.
    bytes later = bytes(4 + 32);
    put_le32(later, 0, 32);
    // Entry 3, the one with the unknown GUID, becomes a seed entry with a NULL pointer ahead of
    // the real one at 5. The table added next becomes entry 8.
    put_guid(w.configuration, 24 * 3, known_tables[3].guid);
    put_le64(w.configuration, 24 * 3 + 16, 0);
    w.add_table(known_tables[3].guid, address_of(later));
    w.seal_system_table();
    EXPECT_EQ(topic_line(w.report(w.facts()), "seed-table"), "seed-table length=7");

    // Clears the GUIDs of the three seed entries 3, 5 and 8. The entries still count, but none is
    // a seed table any more.
    std::memset(w.configuration.data() + 24 * 3, 0, 16);
    std::memset(w.configuration.data() + 24 * 5, 0, 16);
    std::memset(w.configuration.data() + 24 * 8, 0, 16);
    EXPECT_EQ(topic_line(w.report(w.facts()), "seed-table"), "seed-table absent");

    handover_facts f = w.facts();
    // Without a system table there are no tables to search, and the line says absent instead of
    // being left out.
    f.system_table.valid = false;
    EXPECT_EQ(topic_line(w.report(f), "seed-table"), "seed-table absent");
}

TEST(TestKernelReport, ChosenMemoryMapDisagreementsAreNamed) {
    handover_world w;
    handover_facts f = w.facts();
    f.mmap_size.value += stride;
    // A property that is not there counts as a disagreement, while the fields that match are not
    // named.
    f.mmap_desc_ver.valid = false;
    EXPECT_EQ(topic_line(w.report(f), "chosen-mmap"), "chosen-mmap disagrees size desc-ver");
    f = w.facts();
    f.mmap_start.value += stride;  // still covers the runtime descriptors that translate
    EXPECT_EQ(topic_line(w.report(f), "chosen-mmap"), "chosen-mmap disagrees start");
}

TEST(TestKernelReport, ImageOutsideItsDescriptorAndNoRuntimeMap) {
    handover_world w;
    // The image starts at 0x484f0000 and the descriptor ends at 0x48500000. The descriptor is
    // chosen by where the image starts; whether it also covers the end is told separately.
    w.image_base = 0x48000000 + 0x500 * 4096 - 0x10000;  // only its first 64 KiB are in the descriptor
    auto lines = w.report(w.facts());
    EXPECT_EQ(topic_line(lines, "image-descriptor"),
              "image-descriptor index=1 type=1 base=0x48000000 pages=0x500 attribute=0xf covers-image=no");
    // No descriptor contains this address, so there is nothing to print but the absence.
    w.image_base = 0x30000000;
    EXPECT_EQ(topic_line(w.report(w.facts()), "image-descriptor"), "image-descriptor absent");
}

TEST(TestKernelReport, VirtualMapIsToldFromTheRuntimeDescriptors) {
    handover_world w;
    EXPECT_EQ(topic_line(w.report(w.facts()), "virtual-map"), "virtual-map yes");
    // One region left at its physical address among moved ones is still a virtual map.
    auto put_virtual = [&](size_t index, uint64_t value) { put_le64(w.record, 40 + stride * index + 16, value); };
    // Entry 4 now has the same virtual and physical address while 2 and 3 are still moved; one
    // moved region is enough for a yes.
    put_virtual(4, 0x09010000);
    EXPECT_EQ(topic_line(w.report(w.facts()), "virtual-map"), "virtual-map yes");
    // Without a virtual map the firmware's pointers stay physical too.
    put_virtual(2, address_of(w.configuration));
    put_virtual(3, address_of(w.rt_properties) - 0x18);
    // With the regions back at their physical addresses the old virtual pointers would translate
    // to nothing, so the configuration pointer and the rt-properties entry have to change along
    // with them.
    put_le64(w.system_table, 112, address_of(w.configuration));
    put_le64(w.configuration, 24 * 2 + 16, address_of(w.rt_properties));
    w.seal_system_table();
    EXPECT_EQ(topic_line(w.report(w.facts()), "virtual-map"), "virtual-map no");
    // Descriptors that are not runtime ones do not count.
    put_virtual(1, 0x7000000);
    EXPECT_EQ(topic_line(w.report(w.facts()), "virtual-map"), "virtual-map no");
}

TEST(TestKernelReport, WithoutTheTableTheChosenMapIsUsed) {
    handover_world w;
    std::memset(w.configuration.data(), 0, 16);  // no final-memory-map GUID any more
    auto lines = w.report(w.facts());
    // With no table to compare against, the chosen map is neither confirmed nor contradicted, and
    // the walk uses it in place of the table's.
    EXPECT_EQ(topic_line(lines, "chosen-mmap"), "chosen-mmap unchecked");
    EXPECT_EQ(topic_line(lines, "memory-map"), "memory-map source=chosen address=" + hex(address_of(w.record) + 40) +
                                                   " size=0xf0 desc-size=0x30 descriptors=5");
    EXPECT_EQ(topic_line(lines, "runtime-count"), "runtime-count 3");

    // A map that cannot be walked translates nothing; here the firmware's pointers are physical.
    handover_facts f = w.facts();
    f.mmap_desc_size.value = 20;  // smaller than a descriptor
    // An address that cannot be translated comes back unchanged.
    EXPECT_EQ(to_physical(chosen_memory_map(f), 0x20000000), 0x20000000u);
    put_le64(w.system_table, 112, address_of(w.configuration));
    put_le64(w.configuration, 24 * 2 + 16, address_of(w.rt_properties));
    w.seal_system_table();
    lines = w.report(f);
    // The map's address and sizes are still printed, followed by a word in place of the descriptor
    // count. No line that would need a walk through the map may follow.
    EXPECT_EQ(topic_line(lines, "memory-map"), "memory-map source=chosen address=" + hex(address_of(w.record) + 40) +
                                                   " size=0xf0 desc-size=0x14 insane");
    EXPECT_EQ(topic_count(lines, "image-descriptor"), 0u);
    EXPECT_EQ(topic_count(lines, "runtime"), 0u);
    // The tables are still decoded, because physical pointers do not need the map.
    EXPECT_TRUE(has_line(lines, "rt-properties version=1 length=8 supported=0x80"));
}

TEST(TestKernelReport, ABadSystemTableStopsTheWalk) {
    handover_world w;
    // Byte 16 belongs to the stored checksum. A wrong checksum is reported in the line, whereas
    // the wrong signature below ends the walk before any table is read.
    w.system_table[16] ^= 1;
    EXPECT_NE(topic_line(w.report(w.facts()), "systab").find(" header-crc=bad "), std::string::npos);

    w.system_table[0] ^= 1;
    auto lines = w.report(w.facts());
    // Flipping the lowest bit of byte 0 turns the last digit of the signature from 9 to 8, and the
    // line shows the value as it was found.
    EXPECT_EQ(lines[0], "systab invalid address=" + hex(address_of(w.system_table)) + " signature=0x5453595320494248");
    EXPECT_EQ(topic_count(lines, "table"), 0u);

    handover_world many;
    // One more than the limit of 1024. The count is refused as a whole; the entries up to the
    // limit are not listed.
    put_le64(many.system_table, 104, table_entry_limit + 1);
    lines = many.report(many.facts());
    EXPECT_TRUE(has_line(lines, "tables invalid count=1025"));
    EXPECT_EQ(topic_count(lines, "table"), 0u);

    handover_facts none{};
    line_sink sink;
    report_system_table(sink, none, chosen_memory_map(none));
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"systab absent"});
}

TEST(TestKernelReport, TranslationUsesOnlyRuntimeDescriptorsWithAVirtualAddress) {
    handover_world w;
    // The view refers to the descriptors in w.record, so the changes made to the record below take
    // effect without building a new view.
    memory_map_view map = chosen_memory_map(w.facts());
    EXPECT_EQ(to_physical(map, 0x20000000 + 0x17), address_of(w.configuration) + 0x17);
    EXPECT_EQ(to_physical(map, 0x20001000), 0x20001000u);  // past the one page
    // The region starts at 0x20020000 virtually and at 0x09010000 physically, so the offset of 8
    // is carried over.
    EXPECT_EQ(to_physical(map, 0x20020008), 0x09010008u);
    put_le64(w.record, 40 + stride * 4 + 16, ~0ull);        // a failed SetVirtualAddressMap
    EXPECT_EQ(to_physical(map, 0x20020008), 0x20020008u);
    put_le64(w.record, 40 + stride * 2 + 32, 0xf);          // no longer a runtime region
    EXPECT_EQ(to_physical(map, 0x20000000), 0x20000000u);
}

TEST(TestKernelReport, WholeReportStartsAndEnds) {
    sealed_image image = make_sealed_image(0x10000);
    // The first register is 0, which on arm64 is where the device tree's address arrives. There is
    // therefore no tree, and the lines that depend on one have to say absent, unchecked or none.
    kernel_facts kernel{{0, 1, 2, 3}, address_of(image.file), image.file.size(), 0x10000, 0x30000, image.seal_offset, 1};
    line_sink sink;
    write_report(sink, kernel);
    auto lines = sink.lines();
    // The whole order is fixed here, with "end" last, so that a reader of the console can tell a
    // complete report from one that broke off. The file size is 0x10000 bytes of data and 0x418 of
    // seal.
    const std::vector<std::string> expected = {
        "start",
        "entry x0=0x0 x1=0x1 x2=0x2 x3=0x3",
        "load-address " + hex(address_of(image.file)),
        "layout file-size=0x10418 code-size=0x10000 memory-size=0x30000",
        "exception-level 1",
        "intact yes crc32=" + hex(crc32_update(0, image.file.data(), 0x10000)) + " sealed-bytes=0x10000",
        "fdt none",
        "systab absent",
        "seed-table absent",
        "chosen-mmap unchecked",
        "memory-map source=none",
        "pci-ecam absent",
        "end",
    };
    EXPECT_EQ(lines, expected);
}

TEST(TestKernelReport, ExceptionLineThenEnd) {
    line_sink sink;
    // The number is the position in the arm64 vector table, four kinds for each source: 4 / 4 = 1
    // is current-spx and 4 % 4 = 0 is sync. 15 likewise gives lower-a32 and serror.
    report_exception(sink, 4, 0x96000010, 0x7fff0000, 0x40081234, 0x40080000, 1);
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                                "exception kind=sync source=current-spx el=1 esr=0x96000010 far=0x7fff0000 "
                                "elr=0x40081234 elr-offset=0x1234",
                                "end"}));
    line_sink other;
    report_exception(other, 15, 0, 0, 0x1000, 0x40080000, 2);
    // The address lies below the image base, so no offset is printed.
    EXPECT_EQ(other.lines()[0], "exception kind=serror source=lower-a32 el=2 esr=0x0 far=0x0 elr=0x1000");
}

}  // namespace

// The copied crypto-agile log: a line per PCR 9 event and a summary; a log that breaks off or
// does not fit its Spec ID event ends the walk with the reason and where it stopped.
TEST(TestKernelReport, MeasurementLogEventsOfPcr9) {
    const bytes sha256(32, 0xab);
    const std::vector<sim::agile_digest> digests = {{sim::alg_sha1, bytes(20, 1)}, {sim::alg_sha256, sha256}};
    // The event's tag 0x8f3b22ed and its data size 2, both little-endian, then the two bytes of
    // data.
    const bytes tagged = {0xed, 0x22, 0x3b, 0x8f, 2, 0, 0, 0, 'a', 0};
    auto event_line = [](int index, int type, const std::string& tag) {
        std::string digest;
        for (int i = 0; i < 32; i++) digest += "ab";
        return "measurement-log-event index=" + std::to_string(index) + " type=" + std::to_string(type) +
               " tag=" + tag + " sha256=" + digest;
    };
    // Four events follow the Spec ID event. The one for PCR 7 is counted and uses up index 1 but
    // gets no line, and the one with no data has no tag.
    sim::event_log good;
    good.spec_id({{sim::alg_sha1, 20}, {sim::alg_sha256, 32}})
        .agile(9, 6, digests, tagged)
        .agile(7, 0x80000001, digests, {1})
        .agile(9, 13, digests, {})
        .agile(9, 6, digests, tagged);
    const uint64_t last = good.last_entry_offset();
    struct case_t {
        const char* name;
        bytes log;
        std::vector<std::string> lines;
    };
    // Alters one byte of a copy, so the good log stays the same for the other cases.
    auto changed = [&](size_t at, uint8_t value) {
        bytes b = good.bytes();
        b[at] = value;
        return b;
    };
    // The length of the Spec ID entry is also the offset of the first event. In an event the
    // digest count is at 8 and the first algorithm at 12, which is where the damage below goes.
    const size_t first_entry = sim::spec_id_entry_bytes({{sim::alg_sha1, 20}, {sim::alg_sha256, 32}}).size();
    const std::string ok_all = "measurement-log-events count=4 pcr9=3";
    // Events before the bad one keep their lines and counts: cutting one byte off the last entry
    // leaves 3 events, 2 of them for PCR 9. The offset is where the bad entry starts, or 0 when
    // the Spec ID event itself is refused.
    const std::vector<case_t> cases = {
        {"whole", good.bytes(),
         {event_line(0, 6, "0x8f3b22ed"), event_line(2, 13, "none"), event_line(3, 6, "0x8f3b22ed"), ok_all}},
        {"last entry cut", bytes(good.bytes().begin(), good.bytes().end() - 1),
         {event_line(0, 6, "0x8f3b22ed"), event_line(2, 13, "none"),
          "measurement-log-events invalid reason=short-entry offset=0x" +
              (std::stringstream() << std::hex << last).str() + " count=3 pcr9=2"}},
        {"digest count", changed(first_entry + 8, 1),
         {"measurement-log-events invalid reason=digest-count offset=0x" +
          (std::stringstream() << std::hex << first_entry).str() + " count=0 pcr9=0"}},
        {"unknown algorithm", changed(first_entry + 12, 5),
         {"measurement-log-events invalid reason=unknown-algorithm offset=0x" +
          (std::stringstream() << std::hex << first_entry).str() + " count=0 pcr9=0"}},
        {"signature", changed(40, 'x'), {"measurement-log-events invalid reason=spec-id-signature offset=0x0 count=0 pcr9=0"}},
        {"algorithms beyond the TCG Spec ID event", changed(56, 9),
         {"measurement-log-events invalid reason=spec-id-algorithms offset=0x0 count=0 pcr9=0"}},
        {"only the TCG Spec ID event", bytes(good.bytes().begin(), good.bytes().begin() + long(first_entry)),
         {"measurement-log-events count=0 pcr9=0"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // A block of exactly the log's bytes: a read past it is a sanitizer error.
        std::unique_ptr<uint8_t[]> block(new uint8_t[c.log.size()]);
        std::memcpy(block.get(), c.log.data(), c.log.size());
        line_sink sink;
        report_measurement_log_events(sink, block.get(), c.log.size());
        EXPECT_EQ(sink.lines(), c.lines);
    }
}

// The firmware's final-events table, walked with the copied log's Spec ID event for as many
// entries as it says it holds.
TEST(TestKernelReport, FinalEventsWalkedWithTheLogsSpecIdEvent) {
    const std::vector<sim::spec_id_algorithm> banks = {{sim::alg_sha256, 32}};
    const bytes log = sim::spec_id_entry_bytes(banks);
    const bytes initrd = sim::agile_entry_bytes(9, 6, {{sim::alg_sha256, bytes(32, 0x11)}}, {0xec, 0x22, 0x3b, 0x8f, 0, 0, 0, 0});
    const bytes other = sim::agile_entry_bytes(8, 13, {{sim::alg_sha256, bytes(32, 0x22)}}, {1, 2});
    // An entry without digests, while the Spec ID event announces one bank, so the walk has to
    // stop at it.
    const bytes wrong = sim::agile_entry_bytes(9, 6, {}, {});
    std::string digest;
    for (int i = 0; i < 32; i++) digest += "11";
    const std::string initrd_line = "final-event index=0 type=6 tag=0x8f3b22ec sha256=" + digest;
    struct case_t {
        const char* name;
        std::vector<bytes> entries;
        // What the table claims to hold, chosen independently of the entries placed in it. The
        // first case leaves a third entry behind a count of 2, and the second an entry behind a
        // count of 0; neither may be read.
        uint64_t number;
        std::vector<std::string> lines;
    };
    const std::vector<case_t> cases = {
        {"two", {initrd, other, initrd}, 2, {initrd_line, "final-events count=2 pcr9=1"}},
        {"none", {initrd}, 0, {"final-events count=0 pcr9=0"}},
        {"third rejected", {initrd, other, wrong}, 3,
         {initrd_line, "final-events invalid reason=digest-count offset=0x" +
                           (std::stringstream() << std::hex << 16 + initrd.size() + other.size()).str() +
                           " count=2 pcr9=1"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The table fills the whole window, with zeros behind the entries. The entries start at
        // 16, after the 8-byte version and the 8-byte count.
        bytes table(final_events_window);
        put_le64(table, 8, c.number);
        size_t at = 16;
        for (const bytes& e : c.entries) {
            std::memcpy(table.data() + at, e.data(), e.size());
            at += e.size();
        }
        line_sink sink;
        // The log is passed along for its Spec ID event, which gives the digest sizes needed to
        // step from one entry to the next.
        report_final_events(sink, log.data(), log.size(), table.data());
        EXPECT_EQ(sink.lines(), c.lines);
    }
}

// ---------------------------------------------------------------- PCI

namespace {

// An ECAM window of whole buses in host memory, every function absent (all ones) at first.
struct fake_ecam {
    std::vector<uint32_t> words;
    // Each bus takes 1 MiB of configuration space: 32 devices of 8 functions with 4 KiB each.
    // Reading all ones is how an absent function looks on real hardware.
    explicit fake_ecam(uint32_t buses) : words(buses * (1u << 20) / 4, 0xffffffffu) {}
    uint64_t base() const { return reinterpret_cast<uintptr_t>(words.data()); }
    uint64_t size() const { return words.size() * 4; }
    uint32_t* function(uint32_t bus, uint32_t device, uint32_t fn) {
        // The bus counts from the start of the window, not from the number in bus-range. Device 1,
        // function 3 on the first bus is at byte 0x8000 + 0x3000 = 0xb000.
        return &words[((bus << 20) | (device << 15) | (fn << 12)) / 4];
    }
    void add(uint32_t bus, uint32_t device, uint32_t fn, uint32_t id, uint16_t class_word, uint16_t command,
             uint8_t header, uint8_t secondary = 0, uint8_t subordinate = 0) {
        uint32_t* f = function(bus, device, fn);
        // Only the first 256 bytes are cleared, which hold the fields set below; a function is
        // present once its ID is no longer all ones.
        for (int i = 0; i < 64; i++) f[i] = 0;
        // The vendor is the lower half and the device the upper: 0x00081b36 is reported as vendor
        // 0x1b36, device 0x8.
        f[0] = id;
        f[1] = command;
        f[2] = uint32_t(class_word) << 16 | 0x01;  // revision 1
        f[3] = uint32_t(header) << 16;
        // The bridge's bus numbers, lowest byte first: primary, secondary, subordinate. The report
        // prints the last two for header type 1 alone.
        f[6] = uint32_t(subordinate) << 16 | uint32_t(secondary) << 8 | bus;
    }
};

bytes ecam_tree(const fake_ecam& ecam, const std::string& compatible, const bytes& bus_range) {
    // The wanted name comes second in the list, so a match that looks at the first string alone
    // would not find the node.
    bytes compat = c_string("something-else");
    bytes second = c_string(compatible);
    compat.insert(compat.end(), second.begin(), second.end());
    bytes reg = be64(ecam.base());
    bytes size = be64(ecam.size());
    reg.insert(reg.end(), size.begin(), size.end());
    node pcie{"pcie@10000000", {{"compatible", compat}, {"reg", reg}}, {}};
    if (!bus_range.empty()) pcie.properties.push_back({"bus-range", bus_range});
    // The node ahead of the bridge also has a reg, but no compatible; its address must not be
    // taken for the window.
    node root{"", {{"#address-cells", be32(2)}, {"#size-cells", be32(2)}}, {node{"other", {{"reg", be64(0)}}, {}}, pcie}};
    return libfdt_tree(root);
}

std::vector<std::string> pci_lines(const bytes& tree) {
    line_sink sink;
    report_pci(sink, address_of(tree));
    return sink.lines();
}

TEST(TestKernelReport, PciFunctionsOfTheEcamWindowWithBridgesAndFunctions) {
    fake_ecam ecam(3);
    ecam.add(0, 0, 0, 0x00081b36, 0x0600, 0x0000, 0x00);
    // Header 0x81 is type 1, a bridge, with bit 7 set for several functions; the report prints the
    // type without that bit. Functions 1 and 2 are absent, so function 3 is found only if the scan
    // goes on past the gaps.
    ecam.add(0, 1, 0, 0x000c1b36, 0x0604, 0x0007, 0x81, 1, 2);  // multi-function root port
    ecam.add(0, 1, 3, 0x10001af4, 0x0200, 0x0006, 0x00);
    ecam.add(1, 0, 0, 0x00011b36, 0x0604, 0x0003, 0x01, 2, 2);
    ecam.add(2, 31, 0, 0x10011af4, 0x0100, 0x0407, 0x00);
    ecam.add(2, 31, 1, 0x10011af4, 0x0100, 0x0007, 0x00);  // not multi-function: not scanned
    // Without a bus-range the end is 255, but the window of 3 MiB holds three buses and the scan
    // stops there. Six functions were added and five are counted, as the last sits behind a
    // function 0 that does not announce more.
    const std::vector<std::string> expected = {
        "pci-ecam base=" + hex(ecam.base()) + " size=0x300000 bus-start=0 bus-end=255 buses-scanned=3",
        "pci bus=0 device=0 function=0 vendor=0x1b36 device-id=0x8 class=0x600 command=0x0 header=0",
        "pci bus=0 device=1 function=0 vendor=0x1b36 device-id=0xc class=0x604 command=0x7 header=1 secondary=1 subordinate=2",
        "pci bus=0 device=1 function=3 vendor=0x1af4 device-id=0x1000 class=0x200 command=0x6 header=0",
        "pci bus=1 device=0 function=0 vendor=0x1b36 device-id=0x1 class=0x604 command=0x3 header=1 secondary=2 subordinate=2",
        "pci bus=2 device=31 function=0 vendor=0x1af4 device-id=0x1001 class=0x100 command=0x407 header=0",
        "pci-count 5",
    };
    EXPECT_EQ(pci_lines(ecam_tree(ecam, "pci-host-ecam-generic", {})), expected);
}

TEST(TestKernelReport, PciBusRangeNamesTheWindowsFirstBusAndBoundsTheScan) {
    fake_ecam ecam(2);
    // In the window this is bus 0, which bus-range makes bus 5; the next function, on window bus
    // 1, is reported as bus 6.
    ecam.add(0, 2, 0, 0x00011b36, 0x0604, 0x0007, 0x01, 6, 6);
    ecam.add(1, 0, 0, 0x10001af4, 0x0200, 0x0007, 0x00);
    bytes range = be32(5);
    bytes end = be32(9);
    range.insert(range.end(), end.begin(), end.end());
    // Buses 5 to 9, of which the window holds two.
    auto lines = pci_lines(ecam_tree(ecam, "pci-host-ecam-generic", range));
    // Fatal, since the lines are then read by index.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "pci-ecam base=" + hex(ecam.base()) + " size=0x200000 bus-start=5 bus-end=9 buses-scanned=2");
    EXPECT_EQ(lines[1].rfind("pci bus=5 device=2 function=0 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("pci bus=6 device=0 function=0 ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "pci-count 2");
}

TEST(TestKernelReport, PciWithoutAnEcamNodeOrTree) {
    fake_ecam ecam(1);
    // The node differs from a good one in its compatible string alone, and gives the same line as
    // having no tree at all.
    EXPECT_EQ(pci_lines(ecam_tree(ecam, "pci-host-cam-generic", {})), std::vector<std::string>{"pci-ecam absent"});
    line_sink sink;
    report_pci(sink, 0);
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"pci-ecam absent"});
}

}  // namespace

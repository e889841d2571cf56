#include "boot/device_tree_check.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/raw_trees.h"

namespace {

using raw_tree::begin_node;
using raw_tree::end;
using raw_tree::end_node;
using raw_tree::layout;
using raw_tree::name_words;
using raw_tree::nop;
using raw_tree::prop;

std::vector<uint32_t> words(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> all;
    for (const std::vector<uint32_t>& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A property of `length` value bytes (zero) naming the string at `name_offset`.
std::vector<uint32_t> property(uint32_t name_offset, uint32_t length) {
    std::vector<uint32_t> p = {prop, length, name_offset};
    p.resize(p.size() + (length + 3) / 4, 0);
    return p;
}

// A root with a property and a named child holding one, NOPs in between.
layout rich_tree() {
    layout tree;
    tree.reservations = {0x40000000, 0x1000, 0x50000000, 0x2000, 0, 0};
    tree.strings = std::string("model\0reg\0", 10);
    tree.structure = words({{begin_node, 0},
                            property(0, 5),
                            {nop, begin_node},
                            name_words("memory@0"),
                            property(6, 16),
                            {end_node, nop, end_node, end}});
    return tree;
}

// The tree in a buffer that ends where its bytes end, so that any read past them is seen.
tree_check check(const std::vector<uint8_t>& bytes, uint64_t known_size) {
    std::vector<uint8_t> exact(bytes);
    return check_device_tree(exact.data(), known_size);
}

struct malformation {
    const char* label;
    std::function<void(layout&)> damage;
};

const malformation malformations[] = {
    {"reservations_unterminated", [](layout& t) { t.reservations = {0, 1}; }},
    {"reservations_misaligned", [](layout& t) { t.reservations_gap = 4; }},
    // libfdt would end the block there; a reader that wants both zero goes on.
    {"reservations_ended_by_an_entry_with_an_address",
     [](layout& t) { t.reservations = {0x40000000, 0x1000, 0x50000000, 0, 0, 0}; }},
    // The terminator is the property's name offset and the first word of its value.
    {"reservations_overlap_structure",
     [](layout& t) {
         t.reservations = {};
         t.strings = std::string("a\0", 2);
         t.structure = words({{begin_node, 0}, property(0, 8), {end_node, end}});
         t.off_mem_rsvmap = 48;
     }},
    {"structure_misaligned", [](layout& t) { t.structure_gap = 2; }},
    {"no_end_token", [](layout& t) { t.structure = {begin_node, 0, end_node}; }},
    {"only_an_end_token", [](layout& t) { t.structure = {end}; }},
    {"root_never_closed", [](layout& t) { t.structure = {begin_node, 0, end}; }},
    {"end_node_without_a_node", [](layout& t) { t.structure = {end_node, begin_node, 0, end_node, end}; }},
    {"two_roots", [](layout& t) { t.structure = {begin_node, 0, end_node, begin_node, 0, end_node, end}; }},
    {"property_outside_the_root",
     [](layout& t) {
         t.strings = std::string("a\0", 2);
         t.structure = words({property(0, 0), {begin_node, 0, end_node, end}});
     }},
    {"named_root", [](layout& t) { t.structure = words({{begin_node}, name_words("root"), {end_node, end}}); }},
    {"unknown_token", [](layout& t) { t.structure = {begin_node, 0, 7, end_node, end}; }},
    {"node_name_runs_past_the_structure",
     [](layout& t) {
         t.structure = {begin_node, 0, begin_node, 0x61616161};
         t.strings = "bbbb";  // no NUL in the strings either
     }},
    {"property_length_past_the_structure",
     [](layout& t) {
         t.strings = std::string("a\0", 2);
         t.structure = words({{begin_node, 0, prop, 64, 0}, {end_node, end}});
     }},
    {"property_name_past_the_strings",
     [](layout& t) {
         t.strings = std::string("a\0", 2);
         t.structure = words({{begin_node, 0}, property(2, 0), {end_node, end}});
     }},
    {"property_name_offset_negative",
     [](layout& t) {
         t.strings = std::string("a\0", 2);
         t.structure = words({{begin_node, 0}, property(0xfffffffe, 0), {end_node, end}});
     }},
    {"property_name_past_the_strings_in_version_16",
     [](layout& t) {
         t.version = 16;
         t.strings = std::string("ab\0", 3);
         t.size_dt_strings = 1;  // the name lies behind the block, inside totalsize
         t.structure = words({{begin_node, 0}, property(1, 0), {end_node, end}});
     }},
    {"property_name_unterminated",
     [](layout& t) {
         t.strings = "abc";
         t.structure = words({{begin_node, 0}, property(0, 0), {end_node, end}});
     }},
    {"empty_strings_block_inside_the_reservations", [](layout& t) { t.off_dt_strings = 44; }},
    {"strings_overlap_structure",
     [](layout& t) {
         t.strings = std::string("a\0", 2);
         t.structure = words({{begin_node, 0}, property(0, 0), {end_node, end}});
         t.off_dt_strings = 40 + 16 + 4;  // the root's empty name, a string of its own
     }},
};

class DeviceTreeCheckTest : public ::testing::TestWithParam<malformation> {};

TEST_P(DeviceTreeCheckTest, MalformedTreeIsRejectedFromEitherSource) {
    layout tree;
    GetParam().damage(tree);
    std::vector<uint8_t> bytes = tree.bytes();
    // As a file of exactly its bytes, and as a table whose size is only its header's word.
    EXPECT_EQ(check(bytes, bytes.size()), tree_check::malformed);
    EXPECT_EQ(check(bytes, 0), tree_check::malformed);
}

INSTANTIATE_TEST_SUITE_P(DeviceTree, DeviceTreeCheckTest, ::testing::ValuesIn(malformations),
                         [](const ::testing::TestParamInfo<malformation>& info) {
                             return std::string(info.param.label);
                         });

TEST(DeviceTreeCheck, WellFormedTreesPass) {
    EXPECT_EQ(check(layout{}.bytes(), 0), tree_check::valid);
    std::vector<uint8_t> rich = rich_tree().bytes();
    EXPECT_EQ(check(rich, rich.size()), tree_check::valid);
    EXPECT_EQ(check(rich, rich.size() + 100), tree_check::valid);
    EXPECT_EQ(check(rich, 0), tree_check::valid);

    // Version 16 has no structure size: the walk finds its end.
    layout old = rich_tree();
    old.version = 16;
    EXPECT_EQ(check(old.bytes(), 0), tree_check::valid);

    // A tree libfdt writes itself, with its blocks in libfdt's order.
    std::vector<uint8_t> written(4096);
    ASSERT_EQ(fdt_create_empty_tree(written.data(), int(written.size())), 0);
    ASSERT_EQ(fdt_add_mem_rsv(written.data(), 0x1000, 0x1000), 0);
    int chosen = fdt_add_subnode(written.data(), 0, "chosen");
    ASSERT_GE(chosen, 0);
    ASSERT_EQ(fdt_setprop_string(written.data(), chosen, "bootargs", "console=ttyAMA0"), 0);
    ASSERT_EQ(fdt_pack(written.data()), 0);
    written.resize(fdt_totalsize(written.data()));
    EXPECT_EQ(check(written, written.size()), tree_check::valid);
}

TEST(DeviceTreeCheck, KnownSizeBelowTotalsizeIsTruncationWhateverFollows) {
    std::vector<uint8_t> bytes = rich_tree().bytes();
    EXPECT_EQ(check(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), bytes.size() - 1), tree_check::truncated);

    // Only the header is read then, so even a body that would be rejected gives truncation.
    std::vector<uint8_t> unterminated = raw_tree::unterminated_reservations();
    unterminated.resize(48);
    EXPECT_EQ(check(unterminated, unterminated.size()), tree_check::truncated);
}

TEST(DeviceTreeCheck, FileShorterThanAHeaderIsNoTree) {
    // A sound header's first 39 bytes: the check must not read the 40th.
    std::vector<uint8_t> bytes = layout{}.bytes();
    for (size_t size : {1, 4, 28, 39}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(check(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(size)), size), tree_check::malformed);
    }
}

TEST(DeviceTreeCheck, TableHeaderShorterThanTheFieldsTheHeaderCheckReadsIsNoTree) {
    // A table is trusted to be totalsize bytes long, and here it ends there.
    struct short_header {
        uint32_t version;
        uint32_t totalsize;
    };
    const short_header cases[] = {
        {2, 32}, {2, 35},            // the strings block's size lies behind the header
        {17, 20}, {16, 8}, {17, 0},  // so do the version words
        {3, 36}, {16, 36}, {17, 40},  // each version's shortest header, read no further
    };
    for (const short_header& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << ", totalsize " << c.totalsize);
        std::vector<uint8_t> header = raw_tree::header_only(c.version, c.totalsize);
        EXPECT_EQ(check(header, 0), tree_check::malformed);
        // At an odd address too, where libfdt would refuse it for its alignment first.
        std::vector<uint8_t> shifted(header.size() + 1);
        std::memcpy(shifted.data() + 1, header.data(), header.size());
        EXPECT_EQ(check_device_tree(shifted.data() + 1, 0), tree_check::malformed);
    }
    // Without the magic there is no totalsize to trust: nothing past the magic is read.
    EXPECT_EQ(check({0xd0, 0x0d, 0xfe, 0xee}, 0), tree_check::malformed);
}

TEST(DeviceTreeCheck, HeaderRejectionsStayRejections) {
    layout bad_version = layout{};
    bad_version.version = 1;
    EXPECT_EQ(check(bad_version.bytes(), 0), tree_check::malformed);
    std::vector<uint8_t> bytes = layout{}.bytes();
    bytes[0] ^= 1;
    EXPECT_EQ(check(bytes, bytes.size()), tree_check::malformed);
    // The base of a tree must be 8-byte aligned for libfdt.
    std::vector<uint8_t> shifted(bytes.size() + 4);
    std::vector<uint8_t> good = layout{}.bytes();
    std::memcpy(shifted.data() + 4, good.data(), good.size());
    EXPECT_EQ(check_device_tree(shifted.data() + 4, good.size()), tree_check::malformed);
}

}  // namespace

/*
 * Keeps the simulated memory map and backs its arenas with real host memory, so that touching free
 * pages faults. regions_ is the map as the firmware reports it, pages_ and pools_ hold the live
 * allocations, and arenas_ the host mappings. Page calls check a request against these, retype the
 * range in the map, switch host access on or off, and change the map key; pool calls use the host
 * heap and change the key without altering the map. The thunks at the end record each call and
 * pass it to the live fixture's model, and install_memory_services puts them into the boot
 * services table.
 */
#include "tests/sim/memory_model.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tests/sim/calls.h"
#include "tests/sim/firmware.h"
#include "tests/sim/services.h"

namespace sim {

namespace {

constexpr uint64_t page_bytes = EFI_PAGE_SIZE;
constexpr uint64_t arena_alignment = 2ull << 20;
// Larger requests fail with EFI_OUT_OF_RESOURCES and never reach malloc; exactly 1 GiB is still
// tried.
constexpr uint64_t pool_request_limit = 1ull << 30;
// Fresh pool is not zeroed by real firmware either; a fixed pattern makes reads of
// uninitialised bytes show.
constexpr int fresh_pool_fill = 0xAF;

std::string hex(uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

}  // namespace

// Free, persistent and unaccepted memory can't be asked for as an allocation type, and neither can
// the values from EfiMaxMemoryType up to 0x6FFFFFFF.
bool valid_memory_type(uint32_t type) {
    if (type >= 0x70000000u) return true;  // OEM and operating-system ranges
    return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
           type != EfiUnacceptedMemoryType;
}

memory_model::memory_model(firmware& fw) : fw_(fw) { default_arena_ = add_arena(default_arena_bytes); }

// Page allocations need no freeing of their own, as they lie inside the arenas. munmap takes the
// original mapping address, not the aligned base.
memory_model::~memory_model() {
    for (auto& entry : pools_) std::free(const_cast<void*>(entry.first));
    for (const arena& a : arenas_) munmap(a.mapping, a.mapping_bytes);
}

// Only the map is emptied. The arenas stay mapped until the model goes, but their addresses are no
// longer in the map, so nothing can be allocated there.
void memory_model::clear_map() {
    if (!pages_.empty()) fw_.problem("clear_map while pages are allocated");
    regions_.clear();
    change_map_key();
}

// Each added region gets an origin number of its own. Pieces split from it keep that number, which
// stops merge_pieces from joining two regions that were added separately, even when they touch and
// look alike.
void memory_model::add_region(uint32_t type, efi_physical_address base, uint64_t pages, uint64_t attribute) {
    regions_.push_back({type, base, pages, attribute, next_origin_++});
    change_map_key();
}

efi_physical_address memory_model::add_arena(uint64_t bytes, uint32_t type, uint64_t attribute) {
    // Rounds up to whole pages: 5000 bytes become 8192.
    bytes = (bytes + page_bytes - 1) & ~(page_bytes - 1);
    // The extra 2 MiB leaves room to move the base up to a 2 MiB boundary. A mapping at
    // 0x7f0000123000 gets its base at 0x7f0000200000, and the arena still ends inside the mapping.
    uint64_t mapping_bytes = bytes + arena_alignment;
    void* mapping = mmap(nullptr, mapping_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        std::perror("sim: arena mmap");
        std::abort();
    }
    uint64_t base = (reinterpret_cast<uintptr_t>(mapping) + arena_alignment - 1) & ~(arena_alignment - 1);
    // The arena has to be listed before protect runs, because protect only touches ranges it finds
    // in arenas_.
    arenas_.push_back({mapping, mapping_bytes, base, bytes});
    // Memory already in use when the test starts is readable; free memory is not.
    if (type != EfiConventionalMemory) protect(base, bytes, true);
    add_region(type, base, bytes / page_bytes, attribute);
    return base;
}

// The order is that of regions_, in which regions were added and split in place; nothing sorts
// them by address.
std::vector<efi_memory_descriptor> memory_model::descriptors() const {
    std::vector<efi_memory_descriptor> result;
    for (const memory_region& region : regions_)
        result.push_back({region.type, 0, region.base, 0, region.pages, region.attribute});
    return result;
}

std::vector<page_block> memory_model::page_blocks() const {
    std::vector<page_block> result;
    for (const auto& entry : pages_) result.push_back(entry.second);
    return result;
}

std::vector<pool_block> memory_model::pool_blocks() const {
    std::vector<pool_block> result;
    for (const auto& entry : pools_) result.push_back(entry.second);
    return result;
}

uint64_t memory_model::allocated_pages() const {
    uint64_t total = 0;
    for (const auto& entry : pages_) total += entry.second.pages;
    return total;
}

// The range may span several blocks as long as they follow each other without a gap, and may begin
// or end inside one. With blocks of one page at 0x1000 and two pages at 0x2000, a query for three
// pages from 0x1000 moves the cursor to 0x2000, then to 0x4000, and succeeds.
bool memory_model::pages_allocated(efi_physical_address base, uint64_t pages) const {
    uint64_t cursor = base;
    uint64_t end = base + pages * page_bytes;
    // upper_bound finds the first block starting after the address, so the one before it is the
    // only block that can contain it.
    auto it = pages_.upper_bound(cursor);
    if (it == pages_.begin()) return false;
    --it;
    while (cursor < end) {
        if (it == pages_.end()) return false;
        const page_block& block = it->second;
        uint64_t block_end = block.base + block.pages * page_bytes;
        if (cursor < block.base || cursor >= block_end) return false;
        cursor = block_end;
        ++it;
    }
    return true;
}

const pool_block* memory_model::find_pool(const void* address) const {
    auto it = pools_.find(address);
    return it == pools_.end() ? nullptr : &it->second;
}

// For blocks the firmware itself hands out, such as the QueryMode copy: they count as pool and
// must be freed like any other, but no AllocatePool call is recorded. The key changes as it would
// for a caller's allocation.
void* memory_model::firmware_pool(efi_memory_type type, uint64_t size) {
    change_map_key();
    return new_pool(type, size);
}

void* memory_model::new_pool(efi_memory_type type, uint64_t size) {
    // An empty request still gets a byte, since pools_ is keyed by address and each block needs a
    // distinct one.
    void* block = std::malloc(size == 0 ? 1 : size);
    std::memset(block, fresh_pool_fill, size);
    pools_[block] = {block, size, type, fw_.take_serial()};
    return block;
}

// The highest free pages whose last byte is at or below the limit, over the whole map, as
// EDK2 searches.
bool memory_model::find_top_down(uint64_t bytes, uint64_t limit, efi_physical_address* base) const {
    bool found = false;
    for (const memory_region& region : regions_) {
        if (region.type != EfiConventionalMemory) continue;
        uint64_t top = region.end();
        // The limit names the last usable byte. In a region from 0x1000 to 0x10000, a limit of
        // 0x5FFF gives a top of 0x6000, while 0x5000 gives 0x5000, as the page there would end
        // beyond it. Comparing with top - 1 first also keeps limit + 1 from wrapping when the
        // limit is UINT64_MAX.
        if (limit < top - 1) top = (limit + 1) & ~(page_bytes - 1);
        // A top below the region's base must be ruled out before the unsigned subtraction. The
        // request has to fit in one region; free neighbours are not combined.
        if (top < region.base || top - region.base < bytes) continue;
        if (!found || top - bytes > *base) *base = top - bytes;
        found = true;
    }
    return found;
}

// Compares the length with what is left of the region rather than computing base + bytes, which
// could wrap for a huge request.
bool memory_model::range_free(efi_physical_address base, uint64_t bytes) const {
    for (const memory_region& region : regions_)
        if (region.type == EfiConventionalMemory && region.base <= base && base < region.end() &&
            bytes <= region.end() - base)
            return true;
    return false;
}

// Cuts every region that overlaps the range into up to three pieces and gives the middle one the
// new type. Retyping one page at 0x2000 in a region from 0x1000 to 0x5000 leaves pieces of one,
// one and two pages. They keep the region's attribute and origin, so that a later free can merge
// them back into one.
void memory_model::retype(efi_physical_address base, uint64_t bytes, uint32_t type) {
    uint64_t end = base + bytes;
    std::vector<memory_region> result;
    for (const memory_region& region : regions_) {
        if (end <= region.base || region.end() <= base) {
            result.push_back(region);
            continue;
        }
        uint64_t inside_start = std::max(region.base, base);
        uint64_t inside_end = std::min(region.end(), end);
        auto piece = [&](uint64_t from, uint64_t to, uint32_t piece_type) {
            if (to > from)
                result.push_back({piece_type, from, (to - from) / page_bytes, region.attribute, region.origin});
        };
        piece(region.base, inside_start, region.type);
        piece(inside_start, inside_end, type);
        piece(inside_end, region.end(), region.type);
    }
    regions_ = std::move(result);
    merge_pieces();
}

// Looks only at neighbours in the list, which is enough because retype puts pieces back in address
// order at their region's place. Without this, repeated allocating and freeing would leave the map
// ever more split.
void memory_model::merge_pieces() {
    std::vector<memory_region> result;
    for (const memory_region& region : regions_) {
        if (!result.empty()) {
            memory_region& last = result.back();
            if (last.origin == region.origin && last.type == region.type && last.attribute == region.attribute &&
                last.end() == region.base) {
                last.pages += region.pages;
                continue;
            }
        }
        result.push_back(region);
    }
    regions_ = std::move(result);
}

// Works on the part of the range inside each arena. Regions added with add_region alone have no
// host memory, so for them this does nothing.
void memory_model::protect(efi_physical_address base, uint64_t bytes, bool accessible) {
    uint64_t end = base + bytes;
    for (const arena& a : arenas_) {
        uint64_t from = std::max(base, a.base);
        uint64_t to = std::min(end, a.base + a.bytes);
        if (from >= to) continue;
        if (mprotect(reinterpret_cast<void*>(from), to - from, accessible ? PROT_READ | PROT_WRITE : PROT_NONE) != 0) {
            std::perror("sim: arena mprotect");
            std::abort();
        }
    }
}

efi_status memory_model::allocate_pages(efi_allocate_type how, efi_memory_type type, uint64_t pages,
                                        efi_physical_address* memory) {
    if (memory == nullptr || uint32_t(how) > AllocateAddress || !valid_memory_type(type))
        return EFI_INVALID_PARAMETER;
    // Checked before the multiplication below, which would otherwise wrap to a small byte count.
    if (pages == 0 || pages > UINT64_MAX / page_bytes)
        return how == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
    uint64_t bytes = pages * page_bytes;
    efi_physical_address base = 0;
    if (how == AllocateAddress) {
        base = *memory;
        if (base % page_bytes != 0 || !range_free(base, bytes)) return EFI_NOT_FOUND;
    } else {
        // The caller's address is read as a limit only for AllocateMaxAddress; for any pages it is
        // ignored.
        uint64_t limit = how == AllocateMaxAddress ? *memory : UINT64_MAX;
        if (!find_top_down(bytes, limit, &base)) return EFI_OUT_OF_RESOURCES;
    }
    retype(base, bytes, type);
    // Pages get no fill pattern, unlike pool: a page that was freed and is allocated again still
    // shows its old bytes.
    protect(base, bytes, true);
    pages_[base] = {base, pages, type, fw_.take_serial()};
    change_map_key();
    *memory = base;
    return EFI_SUCCESS;
}

// Any run of allocated pages may be freed, whether part of a block or several blocks at once.
// Freeing two pages at 0x12000 from eight at 0x10000 leaves two at 0x10000 and four at 0x14000.
// Both remainders keep the block's serial, so they stay on the same side of the leak baseline.
efi_status memory_model::free_pages(efi_physical_address memory, uint64_t pages) {
    if (pages == 0 || memory % page_bytes != 0 || pages > UINT64_MAX / page_bytes) return EFI_INVALID_PARAMETER;
    if (!pages_allocated(memory, pages)) {
        fw_.problem("FreePages of " + hex(memory) + " +" + hex(pages) + " pages, not all allocated");
        return EFI_NOT_FOUND;
    }
    uint64_t end = memory + pages * page_bytes;
    std::vector<page_block> pieces;
    for (auto it = pages_.begin(); it != pages_.end();) {
        page_block block = it->second;
        uint64_t block_end = block.base + block.pages * page_bytes;
        if (block_end <= memory || end <= block.base) {
            ++it;
            continue;
        }
        it = pages_.erase(it);
        if (block.base < memory) pieces.push_back({block.base, (memory - block.base) / page_bytes, block.type, block.serial});
        if (end < block_end) pieces.push_back({end, (block_end - end) / page_bytes, block.type, block.serial});
    }
    // Put back only after the walk, so that the loop over pages_ doesn't meet blocks it has just
    // made.
    for (const page_block& piece : pieces) pages_[piece.base] = piece;
    retype(memory, pages * page_bytes, EfiConventionalMemory);
    // From here on, a stale pointer into the freed pages faults at the access itself.
    protect(memory, pages * page_bytes, false);
    change_map_key();
    return EFI_SUCCESS;
}

efi_status memory_model::get_memory_map(uint64_t* size, efi_memory_descriptor* map, uint64_t* key,
                                        uint64_t* descriptor_size_out, uint32_t* version) {
    if (size == nullptr) return EFI_INVALID_PARAMETER;
    // Any stride that holds a descriptor: the firmware chooses it, and nothing keeps it a
    // multiple of 8.
    if (descriptor_size < sizeof(efi_memory_descriptor)) {
        fw_.problem("descriptor_size " + std::to_string(descriptor_size) + " is not a valid stride");
        return EFI_INVALID_PARAMETER;
    }
    // Read now because *size is overwritten with the size needed before the two are compared.
    uint64_t offered = *size;
    uint64_t tail = answer_fault ? answer_fault->tail : 0;
    // Only a call with a buffer grows the map. A sizing call with a NULL map still reports the
    // smaller one.
    if (answer_fault && map != nullptr) grow_to_fill(offered);
    uint64_t needed = regions_.size() * descriptor_size;
    // As EDK2: the stride and version are reported even when the buffer is too small.
    if (descriptor_size_out != nullptr) *descriptor_size_out = descriptor_size;
    if (version != nullptr) *version = descriptor_version;
    *size = needed + tail;
    // The tail counts as needed room: ten regions at a stride of 48 with a tail of 1 take 481
    // bytes, so a buffer of 480 is too small.
    if (offered < needed + tail) return EFI_BUFFER_TOO_SMALL;
    if (map == nullptr || key == nullptr) return EFI_INVALID_PARAMETER;
    uint8_t* out = reinterpret_cast<uint8_t*>(map);
    // Clears the gap that a stride wider than the descriptor leaves after each entry. The tail
    // bytes are not written.
    std::memset(out, 0, needed);
    for (const efi_memory_descriptor& descriptor : descriptors()) {
        std::memcpy(out, &descriptor, sizeof descriptor);
        out += descriptor_size;
    }
    *key = map_key_;
    // The entries have been laid out at descriptor_size by now; a fault changes only the stride
    // the caller is told.
    if (answer_fault && answer_fault->stride && descriptor_size_out != nullptr)
        *descriptor_size_out = *answer_fault->stride;
    // Claims more bytes than the buffer has, though nothing was written past its end.
    if (answer_fault && answer_fault->excess != 0) *size = offered + answer_fault->excess;
    return EFI_SUCCESS;
}

// Adds reserved pages above the highest region until less than one stride is free. With 500 bytes
// offered, a stride of 48, a tail of 23 and eight regions, a ninth brings the total to 455, and a
// tenth would need 503. The regions stay in the map, and each one changes its key.
void memory_model::grow_to_fill(uint64_t offered) {
    uint64_t tail = answer_fault->tail;
    efi_physical_address top = 0;
    for (const memory_region& region : regions_) top = std::max(top, region.end());
    while ((regions_.size() + 1) * descriptor_size + tail <= offered) {
        add_region(EfiReservedMemoryType, top, 1);
        top += page_bytes;
    }
}

void memory_model::use(const map_answer_case& faulty) {
    descriptor_size = faulty.layout_stride;
    answer_fault = faulty.fault;
}

std::vector<map_answer_case> map_answer_cases() {
    constexpr uint64_t descriptor_bytes = sizeof(efi_memory_descriptor);
    std::vector<map_answer_case> cases;
    // Strides of 0 to 64 with four tails each make 260 cases. A stride below the descriptor's 40
    // bytes can't be laid out, so the map is written at 48 and only the reported stride is wrong.
    // Every tail is shorter than a descriptor.
    for (uint64_t stride = 0; stride <= 64; stride++) {
        bool holds = stride >= descriptor_bytes;
        for (uint64_t tail : {0, 1, 23, 39}) {
            map_answer_case c;
            c.label = "stride " + std::to_string(stride) + ", tail " + std::to_string(tail);
            c.layout_stride = holds ? stride : 48;
            if (!holds) c.fault.stride = stride;
            c.fault.tail = tail;
            c.usable = holds;
            cases.push_back(c);
        }
    }
    // Pairs of stride and excess. Around a stride of 48 they cover one byte, just under an entry,
    // a whole entry and a page; none of these answers is usable, because the reported size runs
    // past the buffer.
    const std::pair<uint64_t, uint64_t> past_the_room[] = {{48, 1}, {48, 47}, {48, 48}, {48, 4096}, {41, 1}, {64, 65}};
    for (const auto& [stride, excess] : past_the_room) {
        map_answer_case c;
        c.label = "stride " + std::to_string(stride) + ", " + std::to_string(excess) + " bytes past the room";
        c.layout_stride = stride;
        c.fault.excess = excess;
        c.usable = false;
        cases.push_back(c);
    }
    return cases;
}

efi_status memory_model::allocate_pool(efi_memory_type type, uint64_t size, void** buffer) {
    if (buffer == nullptr || !valid_memory_type(type)) return EFI_INVALID_PARAMETER;
    if (size > pool_request_limit) return EFI_OUT_OF_RESOURCES;
    *buffer = new_pool(type, size);
    change_map_key();
    return EFI_SUCCESS;
}

// The address is looked up before it is freed, so an unknown pointer, or a block freed earlier,
// becomes a recorded problem and never reaches the host's free.
efi_status memory_model::free_pool(void* buffer) {
    auto it = pools_.find(buffer);
    if (it == pools_.end()) {
        std::ostringstream text;
        text << "FreePool of " << buffer << ", which is no pool block";
        fw_.problem(text.str());
        return EFI_INVALID_PARAMETER;
    }
    std::free(buffer);
    pools_.erase(it);
    change_map_key();
    return EFI_SUCCESS;
}

// --- thunks ---
namespace {

efi_status AllocatePages(efi_allocate_type how, efi_memory_type type, uint64_t pages, efi_physical_address* memory) {
    call_scope call(svc::AllocatePages, how, type, pages, memory);
    // Recorded before the call runs, since a successful allocation overwrites the requested
    // address with the one it got.
    if (memory != nullptr) call.input(*memory);
    return call.run([&] {
        efi_status status = live().memory.allocate_pages(how, type, pages, memory);
        if (status == EFI_SUCCESS) call.output(*memory);
        return status;
    });
}

efi_status FreePages(efi_physical_address memory, uint64_t pages) {
    call_scope call(svc::FreePages, memory, pages);
    return call.run([&] { return live().memory.free_pages(memory, pages); });
}

efi_status GetMemoryMap(uint64_t* size, efi_memory_descriptor* map, uint64_t* key, uint64_t* descriptor_size,
                        uint32_t* version) {
    call_scope call(svc::GetMemoryMap, size, map, key, descriptor_size, version);
    if (size != nullptr) call.input(*size);
    return call.run(
        [&] {
            efi_status status = live().memory.get_memory_map(size, map, key, descriptor_size, version);
            if (status == EFI_SUCCESS) call.output(*size).output(*key);
            return status;
        },
        [&](efi_status injected) {
            // Too small a buffer still learns the size needed, the stride and the version.
            if (injected != EFI_BUFFER_TOO_SMALL || size == nullptr) return;
            // Asking with no room and no buffer makes the model fill in the size, stride and
            // version without growing the map or writing a key.
            uint64_t needed = 0;
            live().memory.get_memory_map(&needed, nullptr, nullptr, descriptor_size, version);
            *size = needed;
        });
}

efi_status AllocatePool(efi_memory_type type, uint64_t size, void** buffer) {
    call_scope call(svc::AllocatePool, type, size, buffer);
    return call.run([&] {
        efi_status status = live().memory.allocate_pool(type, size, buffer);
        if (status == EFI_SUCCESS) call.output(as_argument(*buffer));
        return status;
    });
}

efi_status FreePool(void* buffer) {
    call_scope call(svc::FreePool, buffer);
    return call.run([&] { return live().memory.free_pool(buffer); });
}

void CopyMem(void* destination, const void* source, uint64_t length) {
    call_scope call(svc::CopyMem, destination, source, length);
    call.run_void([&] {
        // memmove, because UEFI lets the two buffers overlap.
        if (length != 0) std::memmove(destination, source, length);
    });
}

void SetMem(void* buffer, uint64_t size, uint8_t value) {
    call_scope call(svc::SetMem, buffer, size, value);
    call.run_void([&] {
        if (size != 0) std::memset(buffer, value, size);
    });
}

}  // namespace

// Sets only the memory slots of the table; the other services are left as they are.
void install_memory_services(efi_boot_services& boot) {
    boot.AllocatePages = AllocatePages;
    boot.FreePages = FreePages;
    boot.GetMemoryMap = GetMemoryMap;
    boot.AllocatePool = AllocatePool;
    boot.FreePool = FreePool;
    boot.CopyMem = CopyMem;
    boot.SetMem = SetMem;
}

}  // namespace sim

// What the failure sweeps of the boot expect when one firmware call fails: every message with
// its level, the status, and the blocks and tables left, each named by the call that made it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "boot/boot_sequence.h"
#include "graphics/efifb_options.h"
#include "graphics/framebuffer_info.h"
#include "include/memory_map.h"
#include "include/options.h"
#include "platform/measurement_log.h"
#include "tests/sim/event_log_model.h"
#include "tests/sim/graphics_model.h"
#include "tests/sim/measurement_model.h"
#include "inputs/initrd.h"
#include "tests/sim/load_file2_model.h"
#include "platform/entropy_seed.h"
#include "tests/sim/pci_io_model.h"
#include "tests/sim/rng_model.h"
#include "tests/sim/sim.h"
#include "tests/sim/smbios_model.h"

namespace sweep {

// A message of the boot: its level (3 error, 4 warning, 6 information) and its text without
// the prefix and the line end.
struct line {
    int level;
    std::string text;
};
inline line error(const std::string& text) { return {3, "ERROR: " + text}; }
inline line warning(const std::string& text) { return {4, "WARNING: " + text}; }
inline line info(const std::string& text) { return {6, text}; }

inline std::string hex(efi_status status) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(status));
    return text;
}

// The console pieces of the lines shown at the threshold: the prefix and the text are
// written apart.
inline std::vector<std::string> pieces_at(const std::vector<line>& lines, int32_t threshold) {
    std::vector<std::string> pieces;
    for (const line& l : lines) {
        if (l.level >= threshold) continue;
        pieces.push_back("EFI stub: ");
        pieces.push_back(l.text + "\r\n");
    }
    return pieces;
}

inline std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const std::string& piece : pieces) text += piece;
    return text;
}

// The size of the "RandomSeed" variable both sweeps' machines hold.
inline constexpr uint64_t seed_variable_bytes = 8;

// What a run ends with.
struct outcome {
    bool entered = true;             // the kernel was entered
    efi_status status = EFI_SUCCESS; // what came back otherwise
    std::vector<line> lines;         // every message, in order
    std::vector<std::string> blocks; // left allocated, installed tables included
    std::vector<std::string> tables; // installed configuration tables, by the block they are
};

inline std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// --- the initial RAM disk: a device serves it on the media path, and a TPM measures it ---

inline constexpr uint64_t initrd_disk_bytes = 192 * 1024;  // a whole number of 64 KiB granules

inline void install_initrd_device(sim::firmware& fw) {
    std::vector<uint8_t> disk(initrd_disk_bytes);
    for (size_t i = 0; i < disk.size(); i++) disk[i] = uint8_t(i * 5 + 3);
    fw.make<sim::load_file2_model>(fw, disk).install(sim::initrd_media_path_bytes());
}

inline const std::vector<std::pair<sim::service, std::string>> initrd_calls = {
    {sim::svc::LocateDevicePath, "initrd lookup"},
    {sim::svc::HandleProtocol, "initrd protocol"},
    {sim::svc::LoadFile2, "initrd size"},
    {sim::svc::AllocatePages, "initrd pages"},
    {sim::svc::FreePages, "initrd spare release"},
    {sim::svc::LoadFile2, "initrd load"},
    {sim::svc::LocateProtocol, "initrd measure lookup"},
    {sim::svc::AllocatePool, "initrd measure record"},
    {sim::svc::Tcg2HashLogExtendEvent, "initrd measure hash"},
    {sim::svc::FreePool, "initrd measure release"},
    {sim::svc::AllocatePool, "initrd table pool"},
    {sim::svc::InstallConfigurationTable, "initrd table"},
};

// The disk's part of a run: its lines before the rest, its pages and table when published.
inline void add_initrd(outcome* o, std::vector<line> lines, bool published) {
    o->lines.insert(o->lines.begin(), lines.begin(), lines.end());
    if (!published) return;
    o->blocks.push_back("initrd pages");
    o->blocks.push_back("initrd table");
    o->tables.push_back("initrd table: initrd table");
}

inline const line initrd_loaded = info("Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path");
inline const line initrd_measured = info("Measured initrd data into PCR 9");
inline void add_initrd(outcome* o) { add_initrd(o, {initrd_loaded, initrd_measured}, true); }

// The sequence's outcome when a call of the initrd step answers the status: the boot goes on,
// with the disk or without it. False for a role that is not the step's.
inline bool initrd_outcome(const std::string& role, efi_status status, outcome plain, outcome* o) {
    if (role.rfind("initrd ", 0) != 0) return false;
    *o = plain;
    const line failed = error("Failed to load initrd: " + hex(status));
    const line load_error = error("Failed to load initrd: " + hex(EFI_LOAD_ERROR));
    const line not_measured = warning("Failed to measure data for event 0: " + hex(status));
    if (role == "initrd lookup" || role == "initrd protocol" || role == "initrd pages") {
        // Nothing found: the "initrd=" files, and the sweep's options name none.
        if (status != EFI_NOT_FOUND) add_initrd(o, {failed}, false);
    } else if (role == "initrd size" || role == "initrd load") {
        add_initrd(o, {load_error}, false);
    } else if (role == "initrd spare release") {
        add_initrd(o);
        o->blocks.push_back("initrd pages spare");
    } else if (role == "initrd measure lookup") {
        add_initrd(o, {initrd_loaded}, true);
    } else if (role == "initrd measure record" || role == "initrd measure hash") {
        add_initrd(o, {initrd_loaded, not_measured}, true);
    } else if (role == "initrd measure release") {
        add_initrd(o);
        o->blocks.push_back("initrd measurement record");
    } else if (role == "initrd table pool" || role == "initrd table") {
        add_initrd(o, {initrd_loaded, initrd_measured, failed}, false);
    } else {
        return false;
    }
    return true;
}

// The blocks a boot owns, recognised by the call that allocated them. A page block is
// named by its request; the spare pages of an aligned request that stay reserved are "spare".
class block_names {
  public:
    block_names(const sim::firmware& fw, uint64_t command_line_bytes) : fw_(fw), line_bytes_(command_line_bytes) {}

    std::string pool(const void* address) const {
        int lines_seen = 0;
        for (const sim::call_record& call : fw_.calls()) {
            if (!sim::same_service({call.name}, sim::svc::AllocatePool) || call.injected || call.status != EFI_SUCCESS)
                continue;
            uint64_t type = call.arg(0), size = call.arg(1);
            bool is_line = line_bytes_ != 0 && type == EfiLoaderData && size == line_bytes_;
            if (is_line) lines_seen++;
            if (call.outputs.empty() || call.outputs[0] != reinterpret_cast<uintptr_t>(address)) continue;
            if (type == EfiACPIReclaimMemory && is_event_log_table(address)) return "event-log table";
            if (type == EfiACPIReclaimMemory && size == sizeof(framebuffer_info_record)) return "screen record";
            if (type == EfiACPIReclaimMemory) return seed_table_request(size) ? "seed table" : "final map";
            if (is_initrd_table(address)) return "initrd table";
            if (size == initrd_measurement_record_bytes) return "initrd measurement record";
            if (size == sizeof(memreserve_table)) return "memreserve";
            if (size == measurement_record_bytes) return "measurement record";
            if (is_line) return lines_seen == 1 ? "command line" : "parser copy";
            if (size % fw_.memory.descriptor_size == 0) return "runtime map";
            return "map copy";
        }
        // The graphics device's copies of a mode's information are the firmware's own pool.
        for (const sim::pool_block& block : fw_.pools_left())
            if (block.address == address && block.type == EfiBootServicesData &&
                block.size == sizeof(efi_graphics_output_mode_information))
                return "mode information";
        for (const sim::call_record& call : fw_.calls())
            if (sim::same_service({call.name}, sim::svc::LocateHandleBuffer) && call.outputs.size() == 2 &&
                call.outputs[1] == reinterpret_cast<uintptr_t>(address))
                return "handle buffer";
        return "pool from no allocation";
    }

    // A piece left of a request: what of it lies in the block kept and what in its spare pages.
    std::vector<std::string> pages(const sim::page_block& piece) const {
        for (const sim::call_record& call : fw_.calls()) {
            if (!sim::same_service({call.name}, sim::svc::AllocatePages) || call.injected ||
                call.status != EFI_SUCCESS || call.outputs.empty())
                continue;
            uint64_t base = call.outputs[0], requested = call.arg(2);
            if (piece.base < base || piece.base >= base + requested * EFI_PAGE_SIZE) continue;
            if (call.arg(0) == AllocateAddress)
                return {call.arg(1) == EfiLoaderCode ? "image" : "pages at an address"};
            std::string name = requested == workspace_pages  ? "workspace"
                               : requested == tree_pages     ? "tree"
                               : requested == initrd_pages   ? "initrd pages"
                                                             : "pages";
            uint64_t kept_start = (base + 0xffff) & ~uint64_t(0xffff);
            uint64_t kept_end = kept_start + (requested - spare_pages) * EFI_PAGE_SIZE;
            uint64_t piece_end = piece.base + piece.pages * EFI_PAGE_SIZE;
            std::vector<std::string> names;
            if (piece.base < kept_end && piece_end > kept_start) names.push_back(name);
            if (piece.base < kept_start || piece_end > kept_end) names.push_back(name + " spare");
            return names;
        }
        return {"pages from no allocation"};
    }

    // Everything left since the fixture began.
    std::vector<std::string> left() const {
        std::vector<std::string> names;
        for (const sim::pool_block& block : fw_.pools_left()) names.push_back(pool(block.address));
        for (const sim::page_block& piece : fw_.pages_left())
            for (const std::string& name : pages(piece)) names.push_back(name);
        for (size_t i = 0; i < fw_.events_left().size(); i++) names.push_back("event");
        return sorted(names);
    }

    // Each installed table of the boot's own GUIDs as "table: block".
    std::vector<std::string> tables() const {
        std::vector<std::string> names;
        for (const efi_configuration_table& entry : fw_.tables.entries()) {
            if (efi_guid_equal(entry.VendorGuid, EFI_TCG2_FINAL_EVENTS_TABLE_GUID)) continue;  // the firmware's
            std::string table = efi_guid_equal(entry.VendorGuid, memreserve_table_guid)         ? "memreserve"
                                : efi_guid_equal(entry.VendorGuid, final_memory_map_table_guid) ? "final map"
                                : efi_guid_equal(entry.VendorGuid, measurement_log_table_guid)  ? "event-log table"
                                : efi_guid_equal(entry.VendorGuid, ORVEK_EFI_INITRD_MEDIA_GUID) ? "initrd table"
                                : efi_guid_equal(entry.VendorGuid, entropy_seed_table_guid)     ? "seed table"
                                : efi_guid_equal(entry.VendorGuid, framebuffer_info_table_guid) ? "screen record"
                                                                                                : "other";
            names.push_back(table + ": " + pool(entry.VendorTable));
        }
        return sorted(names);
    }

  private:
    bool is_event_log_table(const void* address) const {
        return fw_.tables.find(measurement_log_table_guid) == address;
    }
    // The initrd's table is as long as the memory-reservation table; only its GUID tells them apart.
    bool is_initrd_table(const void* address) const {
        for (const efi_configuration_table& entry : fw_.tables.entries())
            if (entry.VendorTable == address && efi_guid_equal(entry.VendorGuid, ORVEK_EFI_INITRD_MEDIA_GUID))
                return true;
        return false;
    }
    // The sweeps' RNG bytes, their "RandomSeed", or both.
    static bool seed_table_request(uint64_t size) {
        return size == 4 + seed_variable_bytes || size == 4 + 32 || size == 4 + 32 + seed_variable_bytes;
    }
    static constexpr uint64_t measurement_record_bytes = 52;  // the load options' event
    static constexpr uint64_t spare_pages = 15;               // 64 KiB alignment
    static constexpr uint64_t initrd_measurement_record_bytes = 39;  // the initrd's event
    static constexpr uint64_t initrd_pages = initrd_disk_bytes / EFI_PAGE_SIZE + spare_pages;
    static constexpr uint64_t workspace_pages = 32 + spare_pages;
    static constexpr uint64_t tree_pages = 512 + spare_pages;
    const sim::firmware& fw_;
    uint64_t line_bytes_;
};

// Checks a run against its expected outcome at one threshold.
inline void expect_outcome(const sim::firmware& fw, const block_names& names, bool entered, efi_status status,
                           const outcome& want, int32_t threshold) {
    EXPECT_EQ(entered, want.entered);
    if (!entered && !want.entered) EXPECT_EQ(status, want.status);
    EXPECT_EQ(fw.console.text(), joined(pieces_at(want.lines, threshold)));
    EXPECT_EQ(names.left(), sorted(want.blocks));
    EXPECT_EQ(names.tables(), sorted(want.tables));
}

// --- the event-log table: the sweeps' machines carry a TPM with both logs and final events ---

inline void give_event_logs(sim::firmware& fw, sim::tcg2_model& tpm) {
    const std::vector<sim::agile_digest> digests = {{sim::alg_sha256, std::vector<uint8_t>(32, 0x5a)}};
    sim::event_log& agile = fw.make<sim::event_log>();
    agile.spec_id({{sim::alg_sha256, 32}}).agile(9, EV_EVENT_TAG, digests, {1, 2, 3});
    tpm.event_log = agile.answer();
    sim::event_log& sha1 = fw.make<sim::event_log>();
    sha1.sha1(9, EV_EVENT_TAG, {1, 2, 3});
    tpm.tcg_1_2_event_log = sha1.answer();
    sim::final_events_table& final_events = fw.make<sim::final_events_table>();
    final_events.entry(sim::agile_entry_bytes(9, EV_EVENT_TAG, digests, {4}));
    final_events.install(fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
}

inline std::vector<std::pair<sim::service, std::string>> event_log_calls() {
    return {
        {sim::svc::LocateProtocol, "event log lookup"},
        {sim::svc::Tcg2GetEventLog, "event log read"},
        {sim::svc::AllocatePool, "event log pool"},
        {sim::svc::InstallConfigurationTable, "event log table"},
    };
}

inline void drop_event_log_table(outcome* o) {
    auto drop = [](std::vector<std::string>& names, const std::string& name) {
        names.erase(std::remove(names.begin(), names.end(), name), names.end());
    };
    drop(o->blocks, "event-log table");
    drop(o->tables, "event-log table: event-log table");
}

// From the baseline in o. A refused crypto-agile log still leaves the TCG 1.2 one's table.
inline bool event_log_outcome(const std::string& role, outcome* o) {
    if (role == "event log read") return true;
    if (role == "event log lookup" || role == "event log table") {
        drop_event_log_table(o);
        return true;
    }
    if (role == "event log pool") {
        drop_event_log_table(o);
        return true;
    }
    return false;
}

// The step's line goes first: it comes before every later step's.
inline void add_event_log_lines(const std::string& role, outcome* o) {
    if (role == "event log pool") o->lines.insert(o->lines.begin(), error("Unable to allocate memory for event log"));
}

// --- the PCI DMA stop: "efi=disable_early_pci_dma" with a bridge on bus 0 and a device off it ---

inline void install_pci_topology(sim::firmware& fw) {
    early_pci_dma_disabled = 1;
    sim::install_pci_function(fw, 0, 0x0604, 0x0007);
    sim::install_pci_function(fw, 1, 0x0200, 0x0007);
}

inline const std::vector<std::pair<sim::service, std::string>> pci_dma_calls = {
    {sim::svc::LocateHandleBuffer, "pci handles"},
    // First pass: the bridge stays on bus 0, the device is disconnected.
    {sim::svc::HandleProtocol, "pci protocol"},
    {sim::svc::PciGetLocation, "pci location"},
    {sim::svc::HandleProtocol, "pci protocol"},
    {sim::svc::PciGetLocation, "pci location"},
    {sim::svc::PciRead, "pci class"},
    {sim::svc::DisconnectController, "pci disconnect"},
    // Second pass: the bridge loses bus mastering, the device is no bridge.
    {sim::svc::HandleProtocol, "pci protocol"},
    {sim::svc::PciRead, "pci class"},
    {sim::svc::PciRead, "pci command"},
    {sim::svc::PciWrite, "pci command write"},
    {sim::svc::HandleProtocol, "pci protocol"},
    {sim::svc::PciRead, "pci class"},
    {sim::svc::FreePool, "pci handles release"},
};

// On top of the sequence's plain outcome: the boot goes on whatever fails; only the lookup
// and the write have a line, printed while leaving boot services.
inline bool pci_dma_outcome(const std::string& role, outcome* o) {
    if (role.rfind("pci ", 0) != 0) return false;
    if (role == "pci handles") o->lines.push_back(error("Failed to locate PCI I/O handles"));
    if (role == "pci command write") o->lines.push_back(error("Failed to disable PCI busmastering"));
    if (role == "pci handles release") o->blocks.push_back("handle buffer");
    return true;
}

// --- the processor check: the sweeps' machines carry a listed processor, so the virtual map
// stays on; a failed lookup leaves the processor unlisted ---

inline void give_listed_processor(sim::firmware& fw) {
    sim::smbios_model& smbios = fw.make<sim::smbios_model>(fw);
    smbios.add_record(sim::processor_record(0x0a160001, "Ampere(TM) Altra(TM) Processor Q80-30"));
    smbios.install();
}

inline const line listed_processor = warning("Working around broken SetVirtualAddressMap()");

inline const std::vector<std::pair<sim::service, std::string>> processor_check_calls = {
    {sim::svc::LocateProtocol, "processor lookup"},
    {sim::svc::SmbiosGetNext, "processor record"},
};

// Without the record there is no warning and no runtime map, and the boot goes on. False for a
// role that is not the check's.
inline bool processor_check_outcome(const std::string& role, outcome plain, outcome* o) {
    if (role != "processor lookup" && role != "processor record") return false;
    *o = plain;
    o->blocks.erase(std::find(o->blocks.begin(), o->blocks.end(), "runtime map"));
    return true;
}

// The warning opens the sequence's lines.
inline void add_processor_warning(outcome* o) { o->lines.insert(o->lines.begin(), listed_processor); }

// --- the screen: a marked graphics device with two modes, and "video=efifb:mode=1" ---

inline void install_screen(sim::firmware& fw) {
    sim::install_graphics_device(fw, {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768)}, 0).mark_console_out();
    graphics_request = {};
    graphics_request.request_kind = graphics_request_mode;
    graphics_request.mode_number = 1;
}

inline const std::vector<std::pair<sim::service, std::string>> screen_calls = {
    {sim::svc::AllocatePool, "screen record pool"},
    {sim::svc::InstallConfigurationTable, "screen record table"},
    {sim::svc::LocateHandleBuffer, "graphics handles"},
    {sim::svc::HandleProtocol, "graphics protocol"},
    {sim::svc::HandleProtocol, "graphics console marker"},
    {sim::svc::GopQueryMode, "graphics mode query"},
    {sim::svc::FreePool, "graphics mode information release"},
    {sim::svc::GopSetMode, "graphics mode set"},
    {sim::svc::FreePool, "graphics handles release"},
};

inline void drop_screen_record(outcome* o) {
    auto drop = [](std::vector<std::string>& names, const std::string& name) {
        names.erase(std::remove(names.begin(), names.end(), name), names.end());
    };
    drop(o->blocks, "screen record");
    drop(o->tables, "screen record: screen record");
}

// From the plain outcome: the boot goes on whatever fails; a record is published only when the
// set-up found its device. False for a role that is not the screen's.
inline bool screen_outcome(const std::string& role, outcome plain, outcome* o) {
    if (role.rfind("screen record ", 0) != 0 && role.rfind("graphics ", 0) != 0) return false;
    *o = plain;
    if (role == "screen record pool" || role == "screen record table" || role == "graphics handles" ||
        role == "graphics protocol") {
        drop_screen_record(o);
    } else if (role == "graphics mode query") {
        o->lines.insert(o->lines.begin(), error("Couldn't get mode information"));
    } else if (role == "graphics mode information release") {
        o->blocks.push_back("mode information");
    } else if (role == "graphics mode set") {
        o->lines.insert(o->lines.begin(), error("Failed to set requested mode"));
    } else if (role == "graphics handles release") {
        o->blocks.push_back("handle buffer");
    }
    return true;
}

// --- the device-tree step and the sequence around it, shared by both sweeps ---

inline const std::vector<line> handover_lines = {info("Generating empty DTB"), info("Exiting boot services...")};
inline const line handover_failed = error("Failed to update FDT and exit boot services");

// The sequence's own part of a run: on success the tables and the blocks of the handover.
inline outcome handover_plain() {
    outcome o;
    o.lines = handover_lines;
    o.blocks = {"screen record", "event-log table", "seed table", "memreserve", "runtime map", "tree", "final map"};
    o.tables = {"screen record: screen record", "event-log table: event-log table", "seed table: seed table",
                "memreserve: memreserve", "final map: final map"};
    return o;
}
inline outcome handover_baseline() {
    outcome o = handover_plain();
    add_initrd(&o);
    add_processor_warning(&o);
    return o;
}

// The screen record is removed, unless the boot services went with a failed exit.
inline outcome handover_ended(efi_status status, std::vector<line> lines, bool final_map_stays,
                              bool services_gone = false) {
    outcome o;
    o.entered = false;
    o.status = status;
    o.lines = std::move(lines);
    o.lines.push_back(handover_failed);
    o.blocks = {"event-log table", "seed table", "memreserve"};
    o.tables = {"event-log table: event-log table", "seed table: seed table", "memreserve: memreserve"};
    if (services_gone) {
        o.blocks.push_back("screen record");
        o.tables.push_back("screen record: screen record");
    }
    if (final_map_stays) {
        o.blocks.push_back("final map");
        o.tables.push_back("final map: final map");
    }
    return o;
}

inline std::vector<line> with(std::vector<line> lines, const std::vector<line>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

inline std::vector<std::string> with_names(std::vector<std::string> names, const std::vector<std::string>& more) {
    names.insert(names.end(), more.begin(), more.end());
    return names;
}

// --- the random-seed table: both sweeps' machines hold a "RandomSeed" variable ---

inline void add_seed_variable(sim::firmware& fw) {
    fw.variables.set(u"RandomSeed", entropy_seed_table_guid, std::vector<uint8_t>(seed_variable_bytes, 0x5a));
}

// With an RNG its 32 bytes and the variable's; without one the variable alone, whose loss
// leaves nothing to install.
inline std::vector<std::pair<sim::service, std::string>> seed_table_calls(bool rng) {
    const std::string alone = rng ? "" : " (variable alone)";
    std::vector<std::pair<sim::service, std::string>> calls = {
        {sim::svc::LocateProtocol, "seed table rng lookup"},
        {sim::svc::GetVariable, "seed table variable probe" + alone},
        {sim::svc::AllocatePool, "seed table pool"},
    };
    if (rng) calls.push_back({sim::svc::GetRNG, "seed table rng draw"});
    calls.push_back({sim::svc::GetVariable, "seed table variable read" + alone});
    calls.push_back({sim::svc::SetVariable, "seed table variable delete" + alone});
    calls.push_back({sim::svc::InstallConfigurationTable, "seed table install"});
    return calls;
}

inline void drop_seed_table(outcome* o, const std::vector<line>& warnings) {
    auto drop = [](std::vector<std::string>& names, const std::string& name) {
        names.erase(std::remove(names.begin(), names.end(), name), names.end());
    };
    drop(o->blocks, "seed table");
    drop(o->tables, "seed table: seed table");
    o->lines = with(warnings, o->lines);
}

// On top of the sequence's baseline. False for a role that is not the seed table's.
inline bool seed_table_outcome(const std::string& role, efi_status status, outcome* o) {
    const line not_obtained = warning("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable");
    if (role == "seed table rng lookup" || role == "seed table rng draw" || role == "seed table variable probe" ||
        role == "seed table variable read" || role == "seed table variable delete") {
        // The other source still gives bytes.
    } else if (role == "seed table variable probe (variable alone)") {
        // Only a size written with the answer keeps the variable in view.
        if (status != EFI_BUFFER_TOO_SMALL) drop_seed_table(o, {});
    } else if (role == "seed table pool") {
        drop_seed_table(o, {warning("Failed to allocate memory for RNG seed.")});
    } else if (role == "seed table variable read (variable alone)" ||
               role == "seed table variable delete (variable alone)" || role == "seed table install") {
        drop_seed_table(o, {not_obtained});
    } else {
        return false;
    }
    return true;
}


// The sequence's part when the call of that role answers the status, from the memory-
// reservation table to the jump. False for a role that is not the sequence's.
inline bool handover_part(const std::string& role, efi_status status, bool services_gone, outcome* o) {
    outcome base = handover_plain();
    const std::vector<line> exiting = handover_lines;
    const line exit_failed = error("Exit boot services failed.");
    *o = base;
    if (event_log_outcome(role, o)) return true;
    if (role == "memreserve pool" || role == "memreserve table") {
        o->lines = with({error(role == "memreserve pool" ? "Failed to allocate memreserve entry!"
                                                         : "Failed to install memreserve config table!")},
                        exiting);
        o->blocks = {"screen record", "event-log table", "seed table", "runtime map", "tree", "final map"};
        o->tables = {"screen record: screen record", "event-log table: event-log table", "seed table: seed table",
                     "final map: final map"};
    } else if (role == "runtime map probe" || role == "runtime map pool") {
        // Only the runtime-map buffer's failure passes a status of its own up.
        if (role == "runtime map probe" && status == EFI_BUFFER_TOO_SMALL) return true;
        *o = handover_ended(role == "runtime map probe" ? EFI_LOAD_ERROR : status,
                            {error("Unable to retrieve UEFI memory map.")}, false);
    } else if (role == "secure boot") {
        if (status != EFI_NOT_FOUND)
            o->lines = with({error("Could not determine UEFI Secure Boot status.")}, exiting);
    } else if (role == "tree block") {
        *o = handover_ended(EFI_LOAD_ERROR, with(exiting, {error("Unable to allocate memory for new device tree.")}),
                            false);
    } else if (role == "tree spare release") {
        o->blocks.push_back("tree spare");
    } else if (role == "final map probe" || role == "final map pool" || role == "final map table" ||
               role == "final map fill") {
        if (role == "final map probe" && status == EFI_BUFFER_TOO_SMALL) return true;
        *o = handover_ended(EFI_LOAD_ERROR, with(exiting, {exit_failed}), false);
    } else if (role == "exit" || role == "refresh" || role == "second exit") {
        // From the first attempt on the final map stays installed.
        *o = handover_ended(EFI_LOAD_ERROR, with(exiting, {exit_failed}), true, services_gone);
    } else if (seed_table_outcome(role, status, o)) {
    } else if (pci_dma_outcome(role, o)) {
    } else if (role == "seed lookup" || role == "seed draw" || role == "virtual map") {
        // No seed, or all ones as the runtime regions' virtual addresses: the boot goes on.
    } else {
        return false;
    }
    return true;
}

// The sequence's part when the call of that role answers the status, from the initial RAM
// disk to the jump. False for a role that is not the sequence's. With services_gone, a failed
// exit has taken the boot services out of the system table.
inline bool handover_outcome(const std::string& role, efi_status status, outcome* o, bool services_gone = false) {
    outcome plain = handover_plain();
    add_initrd(&plain);
    if (processor_check_outcome(role, plain, o)) return true;
    if (screen_outcome(role, plain, o)) {
        add_processor_warning(o);
        return true;
    }
    if (initrd_outcome(role, status, handover_plain(), o)) {
        add_processor_warning(o);
        return true;
    }
    if (!handover_part(role, status, services_gone, o)) return false;
    add_initrd(o);
    add_event_log_lines(role, o);
    add_processor_warning(o);
    return true;
}

// The calls of the handover in order, with the roles above; the retry's after a stale key.
inline std::vector<std::pair<sim::service, std::string>> handover_calls(bool seed_drawn, bool retried,
                                                                         bool pci_dma = false) {
    std::vector<std::pair<sim::service, std::string>> calls = processor_check_calls;
    calls.insert(calls.end(), screen_calls.begin(), screen_calls.end());
    const std::vector<std::pair<sim::service, std::string>> log_calls = event_log_calls();
    calls.insert(calls.end(), log_calls.begin(), log_calls.end());
    calls.insert(calls.end(), initrd_calls.begin(), initrd_calls.end());
    const std::vector<std::pair<sim::service, std::string>> seed_calls = seed_table_calls(seed_drawn);
    calls.insert(calls.end(), seed_calls.begin(), seed_calls.end());
    std::vector<std::pair<sim::service, std::string>> sequence_calls = {
        {sim::svc::AllocatePool, "memreserve pool"},
        {sim::svc::InstallConfigurationTable, "memreserve table"},
        {sim::svc::GetMemoryMap, "runtime map probe"},
        {sim::svc::AllocatePool, "runtime map pool"},
        {sim::svc::GetVariable, "secure boot"},
        {sim::svc::AllocatePages, "tree block"},
        {sim::svc::FreePages, "tree spare release"},
        {sim::svc::LocateProtocol, "seed lookup"},
    };
    calls.insert(calls.end(), sequence_calls.begin(), sequence_calls.end());
    if (seed_drawn) calls.push_back({sim::svc::GetRNG, "seed draw"});
    if (pci_dma) calls.insert(calls.end(), pci_dma_calls.begin(), pci_dma_calls.end());
    calls.push_back({sim::svc::GetMemoryMap, "final map probe"});
    calls.push_back({sim::svc::AllocatePool, "final map pool"});
    calls.push_back({sim::svc::InstallConfigurationTable, "final map table"});
    calls.push_back({sim::svc::GetMemoryMap, "final map fill"});
    if (retried) {
        calls.push_back({sim::svc::ExitBootServices, "stale exit"});
        calls.push_back({sim::svc::GetMemoryMap, "refresh"});
        calls.push_back({sim::svc::ExitBootServices, "second exit"});
    } else {
        calls.push_back({sim::svc::ExitBootServices, "exit"});
    }
    calls.push_back({sim::svc::SetVirtualAddressMap, "virtual map"});
    return calls;
}

// The statuses each call is answered with: errors, a warning, and EFI_BUFFER_TOO_SMALL where
// the firmware writes outputs with it.
inline std::vector<efi_status> statuses_for(const sim::service& target) {
    std::vector<efi_status> statuses = {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, sim::warn_unknown_glyph,
                                        EFI_NOT_FOUND};
    if (sim::same_service(target, sim::svc::GetMemoryMap) || sim::same_service(target, sim::svc::GetVariable))
        statuses.push_back(EFI_BUFFER_TOO_SMALL);
    return statuses;
}

// The thresholds a run is checked at: levels show as what each one hides. The first status
// of a call is run at all three, the others at the highest alone.
inline const std::vector<int32_t> all_thresholds = {4, 5, 10};

// The failure points of a baseline run that returned statuses, console output left out, paired
// with the roles expected in that order.
struct swept_call {
    sim::failure_point point;
    std::string role;
};

inline std::vector<swept_call> match_roles(const sim::firmware& fw,
                                           const std::vector<std::pair<sim::service, std::string>>& roles) {
    std::vector<swept_call> calls;
    size_t next = 0;
    for (const sim::call_record& call : fw.calls()) {
        if (!call.returns_status || std::string(call.name).rfind("ConOut.", 0) == 0) continue;
        std::string role = "(unexpected)";
        if (next < roles.size()) {
            EXPECT_STREQ(call.name, roles[next].first.name) << "call " << next << ", expected " << roles[next].second;
            role = roles[next].second;
        }
        next++;
        calls.push_back({{sim::service{call.name, call.runtime}, call.ordinal}, role});
    }
    EXPECT_EQ(next, roles.size()) << "the baseline made another number of calls";
    return calls;
}

// Every failure a sweep makes: each call (after the stale key, when there is one) with each
// of its statuses, the first status at every threshold and the others at the highest.
template <typename Check>
void for_each_failure(const std::vector<swept_call>& calls, bool stale_key, Check check) {
    bool retry_reached = !stale_key;
    for (const swept_call& call : calls) {
        if (call.role == "stale exit") retry_reached = true;
        if (!retry_reached || call.role == "stale exit") continue;
        const std::vector<efi_status> statuses = statuses_for(call.point.target);
        for (efi_status status : statuses)
            for (int32_t threshold : status == statuses.front() ? all_thresholds : std::vector<int32_t>{10})
                check(call, status, threshold);
    }
}

// What both sweeps' machines carry besides their own: a TPM with its logs, a device serving the
// disk, a "RandomSeed", a listed processor and a screen with a mode request; the console threshold and the exit's behaviour.
inline void arrange_platform(sim::firmware& fw, int32_t threshold, bool stale_key, bool partial_shutdown) {
    sim::tcg2_model& tpm = fw.make<sim::tcg2_model>(fw);
    tpm.install();
    give_event_logs(fw, tpm);
    install_initrd_device(fw);
    add_seed_variable(fw);
    give_listed_processor(fw);
    install_screen(fw);
    log_threshold = threshold;
    fw.partial_shutdown_on_failed_exit = partial_shutdown;
    if (stale_key) fw.fail(sim::svc::ExitBootServices, 1, EFI_INVALID_PARAMETER);
}

}  // namespace sweep

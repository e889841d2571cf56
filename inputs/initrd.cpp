#include "inputs/initrd.h"

#include "console/console.h"
#include "include/message_levels.h"
#include "include/options.h"
#include "include/system_table.h"
#include "inputs/load_files.h"
#include "inputs/measure.h"
#include "memory/memory.h"

const initrd_media_path initrd_media_device_path = {
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(efi_device_path_protocol) + sizeof(efi_guid), 0}},
    ORVEK_EFI_INITRD_MEDIA_GUID,
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(efi_device_path_protocol), 0}},
};

namespace {

constexpr char16_t initrd_option[] = u"initrd=";
constexpr int32_t initrd_option_bytes = int32_t(sizeof(initrd_option) - sizeof(char16_t));
static_assert(initrd_option_bytes == 14, "the option's name without its terminator");

struct loaded_disk {
    efi_physical_address base = 0;
    uint64_t size = 0;      // what the kernel is told
    uint64_t reserved = 0;  // what the pages were taken for, to give them back
};

efi_status fail_initrd(efi_status status) {
    efi_log(message_level_error "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}

// EFI_NOT_FOUND when no device serves the path or its disk has no room below the limit:
// only then may the files stand in for it.
efi_status efi_load_initrd_from_device(uint64_t hard_limit, loaded_disk* disk) {
    efi_boot_services* boot = firmware_system_table->BootServices;
    // The lookup only moves the pointer along the path; it never writes the nodes.
    efi_device_path_protocol* rest = const_cast<efi_device_path_protocol*>(&initrd_media_device_path.vendor);
    efi_handle device = nullptr;
    efi_status status = boot->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &device);
    if (status != EFI_SUCCESS) return status;
    efi_load_file2_protocol* load_file = nullptr;
    status = boot->HandleProtocol(device, &EFI_LOAD_FILE2_PROTOCOL_GUID, reinterpret_cast<void**>(&load_file));
    if (status != EFI_SUCCESS) return status;
    // A lookup that succeeds without an interface leaves nothing to load from: no device.
    if (load_file == nullptr) return EFI_NOT_FOUND;

    uint64_t size = 0;
    if (load_file->LoadFile(load_file, rest, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
    efi_physical_address base = 0;
    status = efi_alloc_pages_below(size, &base, hard_limit);
    if (status != EFI_SUCCESS) return status;
    uint64_t loaded = size;
    // A load that reports more than it was offered describes bytes it was never asked to write.
    if (load_file->LoadFile(load_file, rest, 0, &loaded, reinterpret_cast<void*>(base)) != EFI_SUCCESS ||
        loaded > size) {
        efi_release_pages(size, base);
        return EFI_LOAD_ERROR;
    }
    efi_log(message_level_info "Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path\n");
    disk->base = base;
    disk->size = loaded;
    disk->reserved = size;
    return EFI_SUCCESS;
}

// *found is cleared when there is no disk to publish and no failure either.
efi_status efi_load_initrd_from_files(const efi_loaded_image_protocol* loaded_image, uint64_t soft_limit,
                                      uint64_t hard_limit, loaded_disk* disk, bool* found) {
    *found = false;
    if (loaded_image == nullptr) return EFI_SUCCESS;
    efi_physical_address base = 0;
    uint64_t size = 0;
    efi_status status = efi_load_option_files(loaded_image, initrd_option, initrd_option_bytes, soft_limit,
                                              hard_limit, &base, &size);
    // EFI_UNSUPPORTED: no file system to read them from, which the loader has already said.
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (status != EFI_SUCCESS) return status;
    efi_log(message_level_info "Loaded initrd from command line option\n");
    disk->base = base;
    disk->size = size;
    disk->reserved = size;
    *found = true;
    return EFI_SUCCESS;
}

}  // namespace

efi_status efi_acquire_initrd(const efi_loaded_image_protocol* loaded_image, uint64_t soft_limit,
                              uint64_t hard_limit, initrd_table** table_address) {
    if (initrd_disabled) return EFI_SUCCESS;

    loaded_disk disk;
    efi_status status = efi_load_initrd_from_device(hard_limit, &disk);
    if (status == EFI_NOT_FOUND) {
        bool found = false;
        status = efi_load_initrd_from_files(loaded_image, soft_limit, hard_limit, &disk, &found);
        if (status == EFI_SUCCESS && !found) return EFI_SUCCESS;
    }
    if (status != EFI_SUCCESS) return fail_initrd(status);

    // The firmware may measure nothing; the disk is handed over all the same.
    if (disk.size != 0 &&
        efi_measure_into_pcr(reinterpret_cast<const void*>(disk.base), disk.size, tagged_event_initrd) == EFI_SUCCESS)
        efi_log(message_level_info "Measured initrd data into PCR 9\n");

    efi_boot_services* boot = firmware_system_table->BootServices;
    void* block = nullptr;
    status = boot->AllocatePool(EfiLoaderData, sizeof(initrd_table), &block);
    if (status != EFI_SUCCESS) {
        efi_release_pages(disk.reserved, disk.base);
        return fail_initrd(status);
    }
    initrd_table* table = static_cast<initrd_table*>(block);
    table->initrd_base = disk.base;
    table->initrd_size = disk.size;
    status = boot->InstallConfigurationTable(&ORVEK_EFI_INITRD_MEDIA_GUID, table);
    if (status != EFI_SUCCESS) {
        boot->FreePool(table);
        efi_release_pages(disk.reserved, disk.base);
        return fail_initrd(status);
    }
    if (table_address != nullptr) *table_address = table;
    return EFI_SUCCESS;
}

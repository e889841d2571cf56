#include "boot/boot_sequence.h"

#include "boot/device_tree.h"
#include "console/console.h"
#include "graphics/framebuffer_info.h"
#include "graphics/graphics_output.h"
#include "include/message_levels.h"
#include "include/options.h"
#include "include/system_table.h"
#include "inputs/initrd.h"
#include "memory/memory_map.h"
#include "platform/entropy_seed.h"
#include "platform/measurement_log.h"
#include "platform/processor_check.h"

namespace {

// A firmware that cannot take a virtual map after the exit says so in this table. One whose
// Length stops short of the field does not hold it and says nothing, as if it were absent.
void efi_check_runtime_properties() {
    const efi_rt_properties_table* properties =
        static_cast<const efi_rt_properties_table*>(efi_lookup_config_table(&EFI_RT_PROPERTIES_TABLE_GUID));
    constexpr uint32_t field_end = offsetof(efi_rt_properties_table, RuntimeServicesSupported) +
                                   sizeof(efi_rt_properties_table::RuntimeServicesSupported);
    if (properties == nullptr || properties->Length < field_end) return;
    if ((properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0)
        virtual_map_disabled = 1;
}

// Once installed the table belongs to the kernel; a boot without it goes on.
void efi_install_memreserve_table() {
    efi_boot_services* services = firmware_system_table->BootServices;
    void* block = nullptr;
    if (services->AllocatePool(EfiLoaderData, sizeof(memreserve_table), &block) != EFI_SUCCESS) {
        efi_log(message_level_error "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    memreserve_table* table = static_cast<memreserve_table*>(block);
    table->slot_count = 0;
    table->used_count = 0;
    table->next_table = 0;
    if (services->InstallConfigurationTable(&memreserve_table_guid, table) != EFI_SUCCESS) {
        efi_log(message_level_error "ERROR: Failed to install memreserve config table!\n");
        services->FreePool(table);
    }
}

}  // namespace

efi_status efi_run_boot_sequence(efi_handle image_handle, efi_loaded_image_protocol* loaded_image,
                                 uint64_t image_base, const char* command_line) {
    efi_status status = efi_check_vamap_quirk();
    if (status != EFI_SUCCESS) return status;
    // Without a record there is nothing to describe, so no mode is chosen, set or listed.
    framebuffer_info_record* screen = efi_create_framebuffer_info();
    if (screen != nullptr && efi_configure_graphics_output(screen, nullptr) != EFI_SUCCESS) {
        efi_remove_framebuffer_info(screen);
        screen = nullptr;
    }
    efi_install_measurement_log();
    // Below the image's 1 GiB block plus 128 TiB; a boot without a disk goes on.
    efi_acquire_initrd(loaded_image, ~0ull, (image_base & ~((1ull << 30) - 1)) + (1ull << 47), nullptr);
    efi_install_entropy_seed_table();
    efi_check_runtime_properties();
    efi_install_memreserve_table();
    status = efi_hand_over_to_kernel(image_handle, loaded_image, image_base, command_line);
    efi_remove_framebuffer_info(screen);
    return status;
}

// Inside the simulator: each component file puts its thunks into the service tables.
#pragma once

#include "include/efi.h"

namespace sim {

class firmware;

void install_unsupported_services(efi_boot_services& boot, efi_runtime_services& runtime);
void install_memory_services(efi_boot_services& boot);
void install_event_services(efi_boot_services& boot);
void install_protocol_services(efi_boot_services& boot);
void install_device_path_services(efi_boot_services& boot);
void install_table_services(efi_boot_services& boot);
void install_variable_services(efi_runtime_services& runtime);
void install_console_protocols(efi_simple_text_output_protocol& out, efi_simple_text_input_protocol& in);
void install_exit_services(efi_boot_services& boot, efi_runtime_services& runtime);

}  // namespace sim

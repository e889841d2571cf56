// Making freshly decoded kernel code fetchable, and protecting its pages.
#pragma once

#include "include/efi.h"

void efi_flush_and_protect_image(efi_physical_address image_base, uint64_t image_size);
void efi_protect_image(efi_physical_address image_base, uint32_t image_size, uint64_t code_size);

// Settings taken from the command line and read across the boot.
#pragma once

#include <stdint.h>

extern int32_t log_threshold;
extern uint8_t kaslr_disabled;
extern uint8_t virtual_map_disabled;
extern uint8_t soft_reserve_disabled;
extern uint8_t initrd_disabled;
extern uint8_t early_pci_dma_disabled;
extern uint8_t chunked_reads_disabled;
extern int32_t mem_encrypt_request;

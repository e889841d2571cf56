/*
 * Holds the option defaults, which stand until the command line parser overwrites them.
 */
#include "include/options.h"

// Levels 0 to 4 print.
int32_t log_threshold = 5;
uint8_t kaslr_disabled = 0;
uint8_t virtual_map_disabled = 0;
uint8_t soft_reserve_disabled = 0;
uint8_t initrd_disabled = 0;
uint8_t early_pci_dma_disabled = 0;
uint8_t chunked_reads_disabled = 0;
int32_t mem_encrypt_request = 0;

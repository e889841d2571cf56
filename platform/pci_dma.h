// Stopping PCI DMA before the exit from boot services.
#pragma once

// Disconnects the drivers of every PCI device off bus 0 but VGA-compatible display
// controllers, then clears bus master enable on every PCI-to-PCI bridge. Failures are
// printed (the handle lookup, a Command write) or skip the device; the caller learns none.
void efi_stop_pci_dma();

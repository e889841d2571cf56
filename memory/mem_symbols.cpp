// The C memory routines of the image, for the libraries and for the compiler's own calls.
// Host builds keep the C library's.
#include "lib/freestanding/string.h"
#include "memory/memory.h"

extern "C" void* memcpy(void* destination, const void* source, size_t length) {
    return efi_copy_bytes(destination, source, length);
}

extern "C" void* memmove(void* destination, const void* source, size_t length) {
    return efi_copy_bytes(destination, source, length);
}

extern "C" void* memset(void* destination, int value, size_t length) {
    return efi_fill_bytes(destination, value, length);
}

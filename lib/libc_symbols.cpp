// The C string symbols that libfdt and zstd call, for the image only: the host build keeps
// the C library's own.
#include "lib/freestanding/string.h"
#include "lib/string.h"

extern "C" {

size_t strlen(const char* s) {
    return str_length(s);
}

size_t strnlen(const char* s, size_t limit) {
    return str_bounded_length(s, limit);
}

int strcmp(const char* a, const char* b) {
    return str_compare(a, b);
}

int strncmp(const char* a, const char* b, size_t n) {
    return str_bounded_compare(a, b, n);
}

char* strstr(const char* haystack, const char* needle) {
    return const_cast<char*>(str_find(haystack, needle));
}

char* strrchr(const char* s, int c) {
    return const_cast<char*>(str_find_last(s, c));
}

char* strchr(const char* s, int c) {
    return const_cast<char*>(static_cast<const char*>(mem_find_byte(s, c, str_length(s) + 1)));
}

void* memchr(const void* s, int c, size_t n) {
    return const_cast<void*>(mem_find_byte(s, c, n));
}

int memcmp(const void* a, const void* b, size_t n) {
    return mem_compare(a, b, n);
}

}  // extern "C"

/* The libraries include this header but need nothing from it: there is no heap. */
#ifndef ORVEK_FREESTANDING_STDLIB_H
#define ORVEK_FREESTANDING_STDLIB_H
#include <stddef.h>
#endif

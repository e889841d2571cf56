/* Forced into every zstd source: the decoder gets its memory routines as compiler builtins
 * (which the image resolves to its own copy and fill) and no allocator at all; its context
 * lives in a workspace the caller provides. */
#ifndef ORVEK_ZSTD_CONFIG_H
#define ORVEK_ZSTD_CONFIG_H
#define ZSTD_DEPS_COMMON
#define ZSTD_DEPS_MALLOC
#include <limits.h>
#include <stddef.h>
#include <string.h>
#define ZSTD_memcpy(d, s, l) __builtin_memcpy((d), (s), (l))
#define ZSTD_memmove(d, s, l) __builtin_memmove((d), (s), (l))
#define ZSTD_memset(p, v, l) __builtin_memset((p), (v), (l))
#define ZSTD_malloc(s) ((void)(s), (void*)0)
#define ZSTD_calloc(n, s) ((void)(n), (void)(s), (void*)0)
#define ZSTD_free(p) ((void)(p))
#endif

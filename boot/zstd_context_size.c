/* The boot reserves a fixed workspace for the decoding context; a library whose context
 * needs another size must not build silently. */
#include "decompress/zstd_decompress_internal.h"

_Static_assert(sizeof(ZSTD_DCtx) == 95960, "the zstd decoding context no longer fits the reserved workspace size");

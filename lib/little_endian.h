// Little-endian values read byte by byte: firmware records and the image's trailer have no
// alignment to rely on.
#pragma once

#include <stdint.h>

inline uint16_t read_le16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }
inline uint32_t read_le32(const uint8_t* at) { return uint32_t(read_le16(at)) | uint32_t(read_le16(at + 2)) << 16; }
inline uint64_t read_le64(const uint8_t* at) { return uint64_t(read_le32(at)) | uint64_t(read_le32(at + 4)) << 32; }

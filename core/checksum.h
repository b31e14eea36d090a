// CRC-32 as used by ZIP, gzip and PNG (reflected polynomial 0xEDB88320).
//
// The ZIP route checks every entry with it, so it runs at memory speed: on
// processors with carry-less multiplication (PCLMULQDQ, checked once per
// process) the data is folded 64 bytes at a time; elsewhere a slice-by-8
// table loop serves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelva {

// The CRC-32 of the bytes that gave `crc`, followed by data[0..size).
// Start with crc32_update(0, ...).
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size);

// The table loop alone (tests compare the two).
uint32_t crc32_update_portable(uint32_t crc, const uint8_t* data, size_t size);

// The CRC-32 of A followed by B, from crc1 = CRC-32(A), crc2 = CRC-32(B) and
// len2 = the length of B: how pieces checked on different threads join.
uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t len2);

// One byte into the raw CRC register (no inversion before or after): the
// step ZipCrypto's key schedule is built on.
struct Crc32ByteTable {
  uint32_t entry[256];
};
extern const Crc32ByteTable kCrc32ByteTable;
inline uint32_t crc32_byte_step(uint32_t reg, uint8_t byte) {
  return (reg >> 8) ^ kCrc32ByteTable.entry[(reg ^ byte) & 0xFF];
}

}  // namespace quelva

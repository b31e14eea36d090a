// The per-processor builds of the decoder's hot code. inflate_impl.h is
// compiled twice, once for the baseline x86-64 processor (inflate.cpp) and
// once with BMI2 (inflate_bmi2.cpp); each build lives in its own namespace
// so that the linker can never mix them up. inflate.cpp picks one per call
// with has_bmi2().
#pragma once

#include <cstdint>

#include "core/deflate/inflate.h"

namespace quelva::inflate_impl {

#define QV_INFLATE_DECLARE_BUILD(isa)                                                              \
  namespace isa {                                                                                  \
  bool build_decode_table(const uint8_t* lengths, unsigned n, const uint32_t* results, TableView t, \
                          bool* complete);                                                         \
  void build_literal_pairs(InflateTables& tables);                                                 \
  template <DeflateFormat F>                                                                       \
  bool load_dynamic_tables(InflateTables& tables, BitReader& reader, bool strict);                 \
  template <DeflateFormat F>                                                                       \
  LoopStop fast_symbol_loop(const InflateTables& tables, BitReader& reader, uint8_t* out,          \
                            size_t& position, size_t output_limit);                                \
  template <DeflateFormat F>                                                                       \
  bool careful_loop(const InflateTables& tables, BitReader& reader, uint8_t* out, size_t& position, \
                    size_t size);                                                                  \
  }

QV_INFLATE_DECLARE_BUILD(baseline)
QV_INFLATE_DECLARE_BUILD(bmi2)

#undef QV_INFLATE_DECLARE_BUILD

// What differs between Deflate and Deflate64.
template <DeflateFormat F>
struct FormatTraits;

template <>
struct FormatTraits<DeflateFormat::Deflate> {
  static constexpr unsigned kMaxMatch = 258;
  static constexpr unsigned kWindow = 32768;
  static constexpr unsigned kMaxDistCodes = 30;  // HDIST + 1 at most
  static constexpr unsigned kMaxLengthBits = 20;  // codeword 15 + 5 extra
  static constexpr unsigned kMaxDistBits = 28;    // codeword 15 + 13 extra
  // How far below the reader's end (the end of the data + 8) the fast
  // loop stops: with k refills of up to 7 bytes between two checks, the last
  // load ends 7k bytes past the checked position, which must stay within the
  // 16 padding bytes: 7k <= margin + 8. Deflate does at most three (at entry,
  // before a distance, after it).
  static constexpr unsigned kInputMargin = 14;
};

template <>
struct FormatTraits<DeflateFormat::Deflate64> {
  static constexpr unsigned kMaxMatch = 65538;
  static constexpr unsigned kWindow = 65536;
  static constexpr unsigned kMaxDistCodes = 32;
  static constexpr unsigned kMaxLengthBits = 31;  // codeword 15 + 16 extra
  static constexpr unsigned kMaxDistBits = 29;    // codeword 15 + 14 extra
  // A long length may need a refill of its own: at most four refills.
  static constexpr unsigned kInputMargin = 21;
};

// Results of the symbols (see TableEntry), indexed by symbol; the length and
// distance bases and extra bits are those of RFC 1951.
namespace tables_data {
using namespace entry_flag;
inline constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Codes 30 and 31 exist only in Deflate64.
inline constexpr uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                           49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                           2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
inline constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                           7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

struct LitlenResults {
  uint32_t v[288];
};
constexpr LitlenResults make_litlen_results(bool deflate64) {
  LitlenResults r{};
  for (unsigned s = 0; s < 256; s++) r.v[s] = (s << 16) | kLiteral;
  r.v[256] = kEndOfBlock;
  for (unsigned s = 257; s < 286; s++) r.v[s] = (uint32_t(kLengthBase[s - 257]) << 16) | kLengthExtra[s - 257];
  if (deflate64) r.v[285] = (3u << 16) | 16;  // 3 + 16 extra bits
  r.v[286] = r.v[287] = kInvalid;
  return r;
}
struct DistResults {
  uint32_t v[32];
};
constexpr DistResults make_dist_results(bool deflate64) {
  DistResults r{};
  for (unsigned s = 0; s < 32; s++) r.v[s] = (kDistBase[s] << 16) | kDistExtra[s];
  if (!deflate64) r.v[30] = r.v[31] = kInvalid;
  return r;
}
inline constexpr LitlenResults kLitlen = make_litlen_results(false);
inline constexpr LitlenResults kLitlen64 = make_litlen_results(true);
inline constexpr DistResults kDist = make_dist_results(false);
inline constexpr DistResults kDist64 = make_dist_results(true);
}  // namespace tables_data

// Code-length symbols: 0-15 a length (value in bits 24-31, count 1); 16
// repeats the previous length 3-6 times, 17 and 18 give zeros 3-10 and 11-138
// times.
inline constexpr uint32_t kCodeLengthResults[19] = {
    0x0010000, 0x1010000, 0x2010000, 0x3010000, 0x4010000, 0x5010000, 0x6010000, 0x7010000,
    0x8010000, 0x9010000, 0xA010000, 0xB010000, 0xC010000, 0xD010000, 0xE010000, 0xF010000,
    0x30000 + entry_flag::kRepeatPrevious + 2, 0x30000 + 3, 0xB0000 + 7};
inline constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

template <DeflateFormat F>
inline const uint32_t* litlen_results() {
  return F == DeflateFormat::Deflate ? tables_data::kLitlen.v : tables_data::kLitlen64.v;
}
template <DeflateFormat F>
inline const uint32_t* dist_results() {
  return F == DeflateFormat::Deflate ? tables_data::kDist.v : tables_data::kDist64.v;
}

}  // namespace quelva::inflate_impl

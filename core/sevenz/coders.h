// 7z coder chains: one output of a folder as a byte reader.
//
// A folder is a small graph. Every coder has numbered inputs and outputs
// (counted across the folder in coder order); a bind pair feeds one coder's
// output into another's input; the inputs nobody feeds read packed streams.
// build_folder_decoder starts at the wanted output and walks back to the
// packed streams, building each coder's reader from its method id and
// property bytes (make_coder_reader). Each output is cut at its unpack
// size. Structural faults are the data error "damaged 7z block"; methods
// the program lacks are Unsupported ("7z compression method", "7z coder
// with several outputs", "7z encryption settings").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/reader.h"
#include "core/sevenz/header.h"

namespace quelva {

// The data error of a malformed folder.
IoError sevenz_block_damaged();
CoreError sevenz_block_error();

// A packed stream of the archive, read in pieces of at most 1 MiB.
class PackStreamReader final : public ByteReader {
 public:
  PackStreamReader(const ArchiveSource& source, uint64_t offset, uint64_t size)
      : source_(source), pos_(offset), end_(size > UINT64_MAX - offset ? UINT64_MAX : offset + size) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override;

 private:
  const ArchiveSource& source_;
  uint64_t pos_, end_;
};

// At most `limit` bytes of `inner`.
class LimitedReader final : public ByteReader {
 public:
  LimitedReader(std::unique_ptr<ByteReader> inner, uint64_t limit) : inner_(std::move(inner)), left_(limit) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override;

 private:
  std::unique_ptr<ByteReader> inner_;
  uint64_t left_;
};

// The reader of one coder over its inputs (in input order).
CoreResult<std::unique_ptr<ByteReader>> make_coder_reader(std::span<const uint8_t> method,
                                                          std::span<const uint8_t> props,
                                                          std::vector<std::unique_ptr<ByteReader>> inputs,
                                                          uint64_t unpack_size, const SevenzPassword& password);

// The reader of output `output` of `folder`. `source` and `packs` must
// outlive the reader.
CoreResult<std::unique_ptr<ByteReader>> build_folder_decoder(const ArchiveSource& source,
                                                             const std::vector<SevenzPackStream>& packs,
                                                             const SevenzFolder& folder,
                                                             const SevenzPassword& password, uint64_t output,
                                                             uint64_t depth = 0);

// The reader of a folder's main output (an encoded header's folder).
CoreResult<std::unique_ptr<ByteReader>> decode_7z_header_folder(const ArchiveSource& source,
                                                                const std::vector<SevenzPackStream>& packs,
                                                                const SevenzFolder& folder,
                                                                const SevenzPassword& password);

// 7zAES: the AES-256 key and the IV of a coder's properties.
struct SevenzAesKey {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
  ~SevenzAesKey();
};
CoreResult<SevenzAesKey> derive_7z_aes_key(const SevenzPassword& password, std::span<const uint8_t> props);

// The LZMA2 dictionary of a property byte; nothing above 40.
std::optional<uint64_t> lzma2_dictionary(uint8_t code);

}  // namespace quelva

// The own-decoder route: LZMA and XZ entries of a ZIP archive, plain or
// encrypted, decoded by the program's own reader chain. Each reader owns the
// one below:
//
//   SectionReader (the entry's bytes in the archive)
//     -> ZipCryptoReader | AesCtrHmacReader | nothing   (zip_crypto.h)
//     -> LZMA reader | XZ reader                         (decompression)
//     -> Crc32CheckReader                                (size and CRC-32)
//
// and the end of the chain is handed to the Sink as a streamed entry.
#pragma once

#include <memory>

#include "core/error.h"
#include "core/reader.h"
#include "core/zip.h"

namespace quelva {

// liblzma's auto decoder (XZ, LZMA-alone) over concatenated streams.
IoResult<std::unique_ptr<ByteReader>> new_xz_reader(std::unique_ptr<ByteReader> inner);

// Decodes one LZMA or XZ entry, plain or encrypted, into the Sink.
Status decode_zip_entry_own(const ZipRun& run, const OwnDecoderPlan& plan);

}  // namespace quelva

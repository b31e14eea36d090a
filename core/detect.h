// Archive kinds, told from the bytes of the archive (never from its name).
//
// Most kinds announce themselves with a signature at offset 0, and the head
// of the data (its first 512 bytes) decides. Three kinds need more care,
// because archives from the real world do not always start that way:
//
//   tar        POSIX and GNU tars carry "ustar" at offset 257. Older tars
//              (v7, old BSD tars, star) carry no magic at all; their only
//              mark is the header checksum, so a first block whose checksum
//              is right makes a tar too. A plain file of zero blocks and
//              nothing else is an empty tar (what `tar cf x.tar -T /dev/null`
//              writes): the head tells zeros, `open_input` reads the rest.
//   Zstandard  A stream may begin with a skippable frame (magic 0x184D2A50
//              to 0x184D2A5F, little-endian) before its first real frame.
//   ZIP        Data in front of the archive (a self-extracting program,
//              padding, stray bytes) hides the local header signature; the
//              end record near the end of the file still names a ZIP.
//
// The head is tested first, in a fixed order; the ZIP end record is looked
// for only when no head test matched, so a tar or a 7z archive holding a ZIP
// file as its last bytes stays what its head says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quelva {

// The kind of an archive, decided from its bytes.
enum class ArchiveKind : uint8_t {
  Tar = 0,
  Gzip = 1,
  Xz = 2,
  Zstd = 3,
  Bzip2 = 4,
  Zip = 5,
  SevenZip = 6,
  Rar = 7,
};

const char* archive_kind_name(ArchiveKind kind);

// The kind told by `head`, at most the first 512 bytes of the data, or
// nothing when no test matches (a head of zeros counts as a tar here).
std::optional<ArchiveKind> detect_kind(const uint8_t* head, size_t n);

// The largest plain file of zero blocks taken as an empty tar (1 MiB, a
// record of 2,048 blocks); a larger run of zeros is no archive.
inline constexpr uint64_t kEmptyTarMaxSize = uint64_t(1) << 20;

// Whether data that begins with `head` is a tar archive: the "ustar" magic
// at offset 257, or a whole first block that is a header with a right
// checksum. With `zeros_are_tar`, a first block of zeros counts too (an
// empty tar). The content of a compressed stream is tested without it: a
// compressed run of zeros (a disk image, say) is data to keep, not an empty
// archive.
bool is_tar_head(const uint8_t* head, size_t n, bool zeros_are_tar);

// Whether a tar header block's stored checksum matches its bytes: the sum
// of the 512 bytes with the checksum field read as eight blanks. Old tars
// summed signed bytes; either sum is accepted.
bool tar_checksum_matches(const uint8_t* block, uint64_t stored);

// How many bytes at the end of the data `zip_end_in_tail` wants: the end
// record (22 bytes) and the longest comment it can carry.
inline constexpr size_t kZipTailLen = 22 + 65535;

// Whether `tail`, the last n bytes of data `total` bytes long, holds a ZIP
// end record whose central directory can fit in front of it (the last such
// signature whose comment ends inside the data).
bool zip_end_in_tail(const uint8_t* tail, size_t n, uint64_t total);

}  // namespace quelva

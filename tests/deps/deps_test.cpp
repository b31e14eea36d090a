// The C libraries the engine links, checked where they are built: a Windows
// build links static copies made by scripts/build-deps-mingw.sh, and a wrong
// import declaration or a half-built archive shows up here first, as a link
// error or a failed round trip, rather than deep inside a format test.
#include <bzlib.h>
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/os/os.h"
#include "tests/support/test_support.h"

#ifdef QUELVA_HAVE_UNRAR
#include "core/os/windows_types.h"  // dll.hpp uses the Windows types without including them
#include <unrar/dll.hpp>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Fixed size and seed, so every round trip below packs the same 200,000 bytes. They must stay
// compressible, since the zstd test expects them to shrink below half.
Bytes sample() { return quelva::test::make_data(200000, 7, true); }

TEST(Deps, ZstdRoundTrip) {
  Bytes in = sample();
  Bytes packed(ZSTD_compressBound(in.size()));
  // The bound covers the worst case, so lack of room cannot fail the call. The result is either a
  // size or an error code, so it has to pass ZSTD_isError before it serves as a length.
  size_t n = ZSTD_compress(packed.data(), packed.size(), in.data(), in.size(), 3);
  ASSERT_FALSE(ZSTD_isError(n));
  EXPECT_LT(n, in.size() / 2);
  Bytes out(in.size());
  size_t m = ZSTD_decompress(out.data(), out.size(), packed.data(), n);
  ASSERT_FALSE(ZSTD_isError(m));
  EXPECT_EQ(m, in.size());
  EXPECT_EQ(out, in);
}

TEST(Deps, LzmaRoundTrip) {
  Bytes in = sample();
  Bytes packed(lzma_stream_buffer_bound(in.size()));
  size_t packed_size = 0;
  // packed_size is a write position: encoding starts at 0 and leaves it at the end of the stream,
  // which the decoder then takes as its input size.
  ASSERT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), packed.data(),
                                    &packed_size, packed.size()),
            LZMA_OK);
  Bytes out(in.size());
  // UINT64_MAX means no memory limit. It needs a variable because the decoder takes a pointer and
  // may write back the amount it needed.
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  ASSERT_EQ(lzma_stream_buffer_decode(&memlimit, 0, nullptr, packed.data(), &in_pos, packed_size, out.data(),
                                      &out_pos, out.size()),
            LZMA_OK);
  EXPECT_EQ(out_pos, in.size());
  EXPECT_EQ(out, in);
}

TEST(Deps, Bzip2RoundTrip) {
  Bytes in = sample();
  // bzip2 has no bound function; its worst case is 1% plus 600 bytes, here 200,000 + 2,000 + 600 =
  // 202,600. The variable is the capacity going in and the packed size coming out.
  unsigned int packed_size = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
  Bytes packed(packed_size);
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data()), &packed_size,
                                     reinterpret_cast<char*>(in.data()), static_cast<unsigned int>(in.size()), 9,
                                     0, 0),
            BZ_OK);
  Bytes out(in.size());
  unsigned int out_size = static_cast<unsigned int>(out.size());
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &out_size,
                                       reinterpret_cast<char*>(packed.data()), packed_size, 0, 0),
            BZ_OK);
  EXPECT_EQ(out_size, in.size());
  EXPECT_EQ(out, in);
}

TEST(Deps, ZlibRoundTrip) {
  Bytes in = sample();
  uLongf packed_size = compressBound(static_cast<uLong>(in.size()));
  Bytes packed(packed_size);
  ASSERT_EQ(compress2(packed.data(), &packed_size, in.data(), static_cast<uLong>(in.size()), 6), Z_OK);
  Bytes out(in.size());
  uLongf out_size = static_cast<uLongf>(out.size());
  ASSERT_EQ(uncompress(out.data(), &out_size, packed.data(), packed_size), Z_OK);
  EXPECT_EQ(out_size, in.size());
  EXPECT_EQ(out, in);
  // The standard CRC-32 check value. The zlib format carries an Adler-32, so the round trip above
  // does not verify crc32.
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>("123456789"), 9), 0xCBF43926u);
}

TEST(Deps, GcryptSha256) {
  // Libgcrypt wants this call before any other, as it initialises the library; nullptr asks for no
  // minimum version.
  ASSERT_NE(gcry_check_version(nullptr), nullptr);
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, "abc", 3);
  static const unsigned char expected[32] = {
      0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
      0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  // The explicit length matters: the digest contains a zero byte, where a C string comparison
  // would stop.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 32), std::string(reinterpret_cast<const char*>(expected), 32));
}

#ifdef QUELVA_HAVE_UNRAR
TEST(Deps, UnrarLibraryAnswers) {
  EXPECT_GE(RARGetDllVersion(), 8);
  // Opening goes through the archive code, so the whole library must link.
  quelva::test::TempDir dir;
  std::string missing = quelva::os::path_to_utf8(dir / "missing.rar");
  // Zeroing leaves the wide name null, so the library opens ArcName.
  RAROpenArchiveDataEx data{};
  data.ArcName = missing.data();
  data.OpenMode = RAR_OM_LIST;
  HANDLE h = RAROpenArchiveEx(&data);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(data.OpenResult, static_cast<unsigned>(ERAR_EOPEN));
  // EXPECT_EQ does not end the test, so an unexpected handle still gets closed.
  if (h != nullptr) RARCloseArchive(h);
}
#endif

}  // namespace

// Helpers of the RAR 5 tests: archives made at test time with `rar`, read
// with the native reader, and files decoded without a Sink.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/rar5/mod.h"
#include "core/rar5/unpack.h"
#include "tests/support/test_support.h"

namespace quelva::test {

// Runs `rar a -idq <switches> <archive> <files...>` in `dir`.
inline void make_rar(const fs::path& dir, const std::string& switches, const std::string& archive,
                     const std::string& files) {
  const std::string cmd = "rar a -idq -y " + switches + " " + archive + " " + files + " >/dev/null 2>&1";
  ASSERT_EQ(run_shell(cmd, dir), 0) << cmd;
}

inline Rar5Archive read_native(const fs::path& archive, const Options& options = {}) {
  auto r = read_rar5_archive(archive, options);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.ok() && r->has_value()) << "not native: " << archive;
  if (!r.ok() || !r->has_value()) return {};
  return std::move(**r);
}

inline bool is_native(const fs::path& archive, const Options& options = {}) {
  auto r = read_rar5_archive(archive, options);
  EXPECT_TRUE(r.ok());
  return r.ok() && r->has_value();
}

inline const Rar5File* find_file(const Rar5Archive& a, const std::string& name) {
  for (const auto& f : a.files)
    if (f.name == name) return &f;
  return nullptr;
}

// What the native path makes of one file: its verified bytes, or nothing.
// `filters` receives the filter records the decode met.
inline std::optional<std::vector<uint8_t>> decode_native(const Rar5Archive& a, const Rar5File& f,
                                                         std::vector<Rar5Filter>* filters = nullptr) {
  auto handles = open_volume_handles(a.volumes);
  if (!handles) return std::nullopt;
  std::vector<uint8_t> in;
  if (read_packed_range(f, *handles, 0, f.packed_size, in)) return std::nullopt;
  in.resize(in.size() + kRar5InputPadding, 0);
  std::vector<uint8_t> out;
  if (f.compressed()) {
    out.resize(f.unpacked_size + kRar5OutputSlack);
    Rar5DecoderLease d;
    if (!unpack_rar5(in.data(), f.packed_size, out.data(), f.unpacked_size, f.format_v1, *d)) return std::nullopt;
    if (filters) *filters = d->filters;
  } else {
    out = in;
  }
  out.resize(f.unpacked_size);
  Rar5Hasher h(f.checksum.kind);
  h.update(out.data(), out.size());
  if (!verify_rar5_hash(f.hash_key.get(), f.checksum, std::move(h))) return std::nullopt;
  return out;
}

// Marks an archive solid in its main header (rar does not for archives of
// stored files only), with the header's CRC32 fixed.
inline void mark_solid(const fs::path& archive) {
  auto bytes = read_file(archive);
  auto h = read_rar5_header(bytes.data(), bytes.size(), 8);
  ASSERT_TRUE(h && h->type == kRar5MainHeader);
  // The archive flags are the first field of the body, one byte here.
  const size_t at = static_cast<size_t>(h->data_offset - h->bytes.size() + h->body);
  ASSERT_EQ(bytes[at] & 0x80, 0);
  bytes[at] |= 0x04;
  const uint32_t crc = crc32_update(0, bytes.data() + 12, static_cast<size_t>(h->data_offset - 12));
  for (int i = 0; i < 4; ++i) bytes[8 + i] = uint8_t(crc >> (8 * i));
  write_file(archive, bytes);
}

// What `unrar p` prints for one file of the archive.
inline std::optional<std::vector<uint8_t>> unrar_print(const fs::path& archive, const std::string& name,
                                                       const std::string& password = "") {
  const std::string pw = password.empty() ? "-p-" : "-p" + password;
  auto out = shell_output("unrar p -inul " + pw + " " + sh_quote(archive) + " " + sh_quote(name));
  if (!out) return std::nullopt;
  return std::vector<uint8_t>(out->begin(), out->end());
}

}  // namespace quelva::test

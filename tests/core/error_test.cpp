/*
 * Pins down the exact texts made from a CoreError and the way low-level errors are sorted into
 * kinds such as Damaged or WrongPassword. The text tests build an error with a factory function
 * and compare the whole string, so a reworded message has to be changed here too. The
 * classification tests pass I/O, Zip and RAR errors through entry_error, which is told the entry's
 * name and whether it is encrypted, and through map_password_error, which has only the error to go
 * by. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include "core/error.h"

namespace quelva {
namespace {

TEST(CoreErrorText, FixedTexts) {
  EXPECT_EQ(format_core_error(CoreError::unknown_format()), "unrecognized archive format");
  EXPECT_EQ(format_core_error(CoreError::cancelled()), "cancelled");
  EXPECT_EQ(format_core_error(CoreError::password_required()), "the archive is encrypted; a password is required");
  EXPECT_EQ(format_core_error(CoreError::wrong_password()), "wrong password");
  EXPECT_EQ(format_core_error(CoreError::damaged("a/b.txt")),
            "\"a/b.txt\" is damaged (checksum mismatch); the archive is corrupt or incomplete");
  EXPECT_EQ(format_core_error(CoreError::unsupported("multi-disk")), "not supported: multi-disk");
  EXPECT_EQ(format_core_error(CoreError::missing_volume("/x/y/a.part2.rar")), "missing part: /x/y/a.part2.rar");
}

TEST(CoreErrorText, UnsafePathQuotesTheName) {
  // The name holds one backslash and a real tab; the message doubles the backslash and spells the
  // tab as \t, so odd characters stay visible.
  EXPECT_EQ(format_core_error(CoreError::unsafe_path("a\\b\tc")), "unsafe path in archive: \"a\\\\b\\tc\"");
  // The length 6 is needed because the name contains a NUL, at which a plain C string would end.
  EXPECT_EQ(format_core_error(CoreError::unsafe_path(std::string("q\"\r\n\0x", 6))),
            "unsafe path in archive: \"q\\\"\\r\\n\\0x\"");
  // A control character without a short escape is written as its hex code in braces, so the
  // terminal does not act on it.
  EXPECT_EQ(format_core_error(CoreError::unsafe_path("\x1b[1m")), "unsafe path in archive: \"\\u{1b}[1m\"");
  // Valid UTF-8 beyond ASCII is printed as it is, not escaped.
  EXPECT_EQ(format_core_error(CoreError::unsafe_path("caf\xc3\xa9")), "unsafe path in archive: \"caf\xc3\xa9\"");
}

TEST(CoreErrorText, DamagedInNamesOnlyThePart) {
  // The part is given with its folders, but the text shows just its file name; a missing volume,
  // in contrast, is shown with its full path.
  auto e = CoreError::damaged_in("doc.txt", std::filesystem::path("some") / "folder" / "x.part2.rar");
  EXPECT_EQ(format_core_error(e), "\"doc.txt\" is damaged (checksum mismatch) in x.part2.rar; download or copy that part again");
}

TEST(CoreErrorText, IoWithOsError) {
  auto e = CoreError::io_at("/out/file.txt", IoError::from_os(5));
  // The system's wording differs between platforms, so it is looked up; the path in front and the
  // number behind are fixed.
  EXPECT_EQ(format_core_error(e), "/out/file.txt: " + os_error_message(5) + " (os error 5)");
  ASSERT_EQ(error_causes(e).size(), 1u);
  // The cause is the I/O error alone, without the path that the outer error adds.
  EXPECT_EQ(error_causes(e)[0], os_error_message(5) + " (os error 5)");
}

TEST(CoreErrorText, ZipAndRar) {
  EXPECT_EQ(format_core_error(CoreError::zip(ZipError::unsupported("x"))), "zip: unsupported Zip archive: x");
  EXPECT_EQ(format_core_error(CoreError::zip(ZipError::invalid("bad"))), "zip: invalid Zip archive: bad");
  EXPECT_EQ(format_core_error(CoreError::zip(ZipError::unsupported_method(98))),
            "zip: compression method not supported: 98");
  EXPECT_EQ(format_core_error(CoreError::zip(ZipError::from_io(IoError::unexpected_eof()))),
            "zip: i/o error: unexpected end of file");
  struct Case {
    uint32_t code;
    uint8_t stage;
    const char* text;
  };
  // The same code can mean different things at different stages: 12 is a damaged archive header on
  // Open, a damaged file header on Read and a CRC error on Process. Both values must therefore
  // reach the text.
  const Case cases[] = {
      {12, UnrarError::Open, "Archive header damaged"}, {12, UnrarError::Read, "File header damaged"},
      {12, UnrarError::Process, "File CRC error"},      {14, UnrarError::Open, "Unknown encryption"},
      {14, UnrarError::Read, "Unknown archive format"}, {15, UnrarError::Process, "Could not open next volume"},
      {15, UnrarError::Open, "Could not open archive"}, {22, UnrarError::Open, "Password for encrypted archive not specified"},
      {24, UnrarError::Process, "Wrong password was specified"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_core_error(CoreError::rar(UnrarError{c.code, c.stage})), std::string("rar: ") + c.text);
}

TEST(CoreErrorChain, DamagedHasNoCause) {
  EXPECT_TRUE(error_causes(CoreError::damaged("x")).empty());
  // A raw I/O error has no cause to list either, while the same kind of error wrapped with a path
  // by io_at has one.
  EXPECT_TRUE(error_causes(CoreError::raw_io(IoError::invalid_data("bad"))).empty());
}

TEST(Classification, EntryError) {
  auto crc = [] { return CoreError::raw_io(IoError::invalid_data("crc mismatch")); };
  // Decrypted data failing its check means the password does not fit.
  EXPECT_TRUE(entry_error(crc(), "a.txt", true).is(CoreErrorKind::WrongPassword));
  // The same CRC failure without encryption cannot be blamed on the password, so it becomes
  // Damaged and takes the entry's name.
  auto plain = entry_error(crc(), "a.txt", false);
  ASSERT_TRUE(plain.is(CoreErrorKind::Damaged));
  EXPECT_EQ(plain.name(), "a.txt");
  // A truncated entry stays an I/O error.
  auto eof = entry_error(CoreError::io_at("arc.zip", IoError::unexpected_eof()), "a.txt", false);
  EXPECT_TRUE(eof.is(CoreErrorKind::Io));
  // Cancelling is passed through even for an encrypted entry; it must not be taken for a wrong
  // password.
  EXPECT_TRUE(entry_error(CoreError::cancelled(), "a", true).is(CoreErrorKind::Cancelled));
  EXPECT_TRUE(entry_error(CoreError::zip(ZipError::invalid("x")), "a", false).is(CoreErrorKind::Damaged));
  EXPECT_TRUE(entry_error(CoreError::rar(UnrarError{UnrarError::kBadData, UnrarError::Process}), "a", true)
                  .is(CoreErrorKind::WrongPassword));
  // password_error gets no entry name, and for an unencrypted entry it hands the error back as it
  // came.
  EXPECT_TRUE(password_error(crc(), false).is(CoreErrorKind::RawIo));
}

TEST(Classification, MapPasswordError) {
  // The reader's missing-password error reads as an unsupported archive but
  // is told apart by its kind.
  EXPECT_EQ(format_core_error(CoreError::zip(ZipError::password_required())),
            "zip: unsupported Zip archive: Password required to decrypt file");
  EXPECT_TRUE(map_password_error(CoreError::zip(ZipError::password_required())).is(CoreErrorKind::PasswordRequired));
  // This text speaks of encryption too, but it has another kind and must stay a Zip error: the
  // words of the message do not decide.
  auto other = map_password_error(CoreError::zip(ZipError::unsupported("Encrypted central directory")));
  ASSERT_TRUE(other.is(CoreErrorKind::Zip));
  EXPECT_EQ(format_core_error(other), "zip: unsupported Zip archive: Encrypted central directory");
  EXPECT_TRUE(map_password_error(CoreError::zip(ZipError::invalid_password())).is(CoreErrorKind::WrongPassword));
  EXPECT_TRUE(map_password_error(CoreError::rar(UnrarError{UnrarError::kMissingPassword, UnrarError::Open}))
                  .is(CoreErrorKind::PasswordRequired));
  EXPECT_TRUE(map_password_error(CoreError::rar(UnrarError{UnrarError::kBadPassword, UnrarError::Process}))
                  .is(CoreErrorKind::WrongPassword));
  // Bad data alone does not prove a wrong password. entry_error may conclude that above because it
  // is told the entry is encrypted; here the error stays a Rar error.
  EXPECT_TRUE(
      map_password_error(CoreError::rar(UnrarError{UnrarError::kBadData, UnrarError::Process})).is(CoreErrorKind::Rar));
}

// A kind without data prints its bare name, one value goes in parentheses, and two values are
// printed as named fields.
TEST(CoreErrorDebug, Forms) {
  EXPECT_EQ(debug_core_error(CoreError::cancelled()), "Cancelled");
  EXPECT_EQ(debug_core_error(CoreError::damaged("a")), "Damaged(\"a\")");
  EXPECT_EQ(debug_core_error(CoreError::damaged_in("a", "p")), "DamagedIn { name: \"a\", part: \"p\" }");
}

}  // namespace
}  // namespace quelva

// What the built Quelva.exe carries for Windows: the version block, the
// application manifest (UTF-8 code page, long paths, supported systems) and
// the icon, read back through the Windows API (under wine in the cross
// build); and no debug sections in the program that ships.
#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/run_quelva.h"

namespace quelva::test {
namespace {

// The program's path as Windows sees it: the build system names it with
// a Unix path under wine, which is the Z: drive.
std::wstring program_path() {
  std::wstring p = quelva_program().wstring();
  if (!p.empty() && p[0] == L'/') p = L"Z:" + p;
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  return p;
}

std::wstring version_string(const std::vector<uint8_t>& block, const wchar_t* name) {
  std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), key.c_str(), &value, &len) || len == 0) return L"";
  return std::wstring(static_cast<const wchar_t*>(value), len - 1);
}

TEST(ProgramResources, VersionBlock) {
  const std::wstring path = program_path();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
  std::vector<uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD ms = (QUELVA_VERSION_MAJOR << 16) | QUELVA_VERSION_MINOR, ls = QUELVA_VERSION_PATCH << 16;
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const std::string text = QUELVA_VERSION_TEXT;
  EXPECT_EQ(version_string(block, L"FileVersion"), std::wstring(text.begin(), text.end()));
  EXPECT_EQ(version_string(block, L"ProductVersion"), std::wstring(text.begin(), text.end()));
  EXPECT_EQ(version_string(block, L"ProductName"), L"Quelva");
  EXPECT_EQ(version_string(block, L"OriginalFilename"), L"Quelva.exe");
  EXPECT_FALSE(version_string(block, L"FileDescription").empty());
}

struct Module {
  HMODULE h;
  explicit Module(const std::wstring& path)
      : h(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Module() {
    if (h) FreeLibrary(h);
  }
  // The bytes of resource `id` of `type`, empty when absent.
  std::string resource(LPCWSTR type, WORD id) const {
    HRSRC r = FindResourceW(h, MAKEINTRESOURCEW(id), type);
    if (!r) return {};
    HGLOBAL g = LoadResource(h, r);
    const void* p = g ? LockResource(g) : nullptr;
    if (!p) return {};
    return std::string(static_cast<const char*>(p), SizeofResource(h, r));
  }
};

TEST(ProgramResources, ManifestAndIcon) {
  Module m(program_path());
  ASSERT_NE(m.h, nullptr) << "cannot load the program as data, error " << GetLastError();

  const std::string manifest = m.resource(MAKEINTRESOURCEW(24), 1);  // RT_MANIFEST, the process manifest
  ASSERT_FALSE(manifest.empty()) << "no application manifest";
  for (const char* want : {
           "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>",
           "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // Windows 10 and 11
           "<requestedExecutionLevel level=\"asInvoker\"",
       })
    EXPECT_NE(manifest.find(want), std::string::npos) << want;

  // The icon group: a directory of several sizes, each an icon resource.
  const std::string group = m.resource(MAKEINTRESOURCEW(14), 1);  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u) << "no icon";
  uint16_t count = 0;
  std::memcpy(&count, group.data() + 4, 2);
  ASSERT_GE(count, 2u);
  ASSERT_GE(group.size(), 6u + 14u * count);
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t id = 0;
    std::memcpy(&id, group.data() + 6 + 14 * i + 12, 2);
    EXPECT_FALSE(m.resource(MAKEINTRESOURCEW(3), id).empty()) << "icon image " << id;  // RT_ICON
  }
}

TEST(ProgramResources, ShipsWithoutDebugSections) {
  std::ifstream in(program_path().c_str(), std::ios::binary);
  ASSERT_TRUE(in.good());
  std::vector<char> pe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(pe.size(), 0x40u);
  uint32_t nt = 0;
  std::memcpy(&nt, pe.data() + 0x3C, 4);
  ASSERT_LT(size_t(nt) + 24, pe.size());
  ASSERT_EQ(std::memcmp(pe.data() + nt, "PE\0\0", 4), 0);
  uint16_t sections = 0, optional_size = 0;
  uint32_t symbol_table = 0, symbols = 0;
  std::memcpy(&sections, pe.data() + nt + 6, 2);
  std::memcpy(&symbol_table, pe.data() + nt + 12, 4);
  std::memcpy(&symbols, pe.data() + nt + 16, 4);
  std::memcpy(&optional_size, pe.data() + nt + 20, 2);
  EXPECT_EQ(symbols, 0u) << "a symbol table is left";
  // Names longer than 8 bytes (".eh_frame", ".debug_info") are "/<offset>"
  // into the string table that follows the symbols.
  const size_t strings = size_t(symbol_table) + 18u * symbols;
  const size_t table = size_t(nt) + 24 + optional_size;
  ASSERT_LE(table + 40u * sections, pe.size());
  std::vector<std::string> names;
  for (uint16_t i = 0; i < sections; ++i) {
    std::string name(pe.data() + table + 40 * i, 8);
    name = name.c_str();
    if (name.size() > 1 && name[0] == '/' && symbol_table != 0) {
      size_t at = strings + std::stoul(name.substr(1));
      ASSERT_LT(at, pe.size()) << name;
      name = std::string(pe.data() + at, strnlen(pe.data() + at, pe.size() - at));
    }
    names.push_back(name);
    EXPECT_NE(name.rfind(".debug", 0), 0u) << "section " << name;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), ".rsrc"), names.end());
  EXPECT_LT(pe.size(), 16u << 20) << "the shipped program still carries its debug information";
}

}  // namespace
}  // namespace quelva::test

#endif  // _WIN32

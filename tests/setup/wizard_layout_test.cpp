// The wizard's rules that need no window: its height, scaling, the folder
// box read as a folder, Browse's proposal and the licence's line ends.
#include <gtest/gtest.h>

#include "setup/ui/layout.h"

namespace quelva::setup {
namespace {

TEST(WizardLayout, HeightAndScale) {
  EXPECT_EQ(wizard_client_height(0), 236);  // no tasks, fixed scope
  EXPECT_EQ(wizard_client_height(3), 298);  // two tasks and the all-users box
  EXPECT_EQ(wizard_client_height(1), 246);
  // 144 dpi: everything times 1.5, halves away from zero.
  EXPECT_EQ(scaled(480, 1.5), 720);
  EXPECT_EQ(scaled(298, 1.5), 447);
  EXPECT_EQ(scaled(117, 1.5), 176);  // 175.5
  EXPECT_EQ(scaled(-3, 1.5), -5);    // -4.5
  EXPECT_EQ(scaled(1e12, 1.0), INT32_MAX);
}

TEST(WizardLayout, FolderBoxBrowseAndLicence) {
  struct Case {
    const char* text;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"  D:\\Apps\\Quelva\\ \t", "D:\\Apps\\Quelva"},
      {"D:\\Apps\\Quelva\\\\", "D:\\Apps\\Quelva"},
      {"C:\\", std::nullopt},  // a drive root
      {"C:", std::nullopt},
      {"Apps\\Quelva", std::nullopt},
      {"\\Apps", std::nullopt},
      {"", std::nullopt},
      {"\\\\server\\share\\Quelva", "\\\\server\\share\\Quelva"},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_from_box(c.text), c.folder) << c.text;

  const std::optional<std::string> name = "Quelva";
  EXPECT_EQ(browse_result("D:\\Tools", name), "D:\\Tools\\Quelva");
  EXPECT_EQ(browse_result("D:\\Tools\\Quelva", name), "D:\\Tools\\Quelva");
  EXPECT_EQ(browse_result("D:\\Tools\\quelva", name), "D:\\Tools\\quelva\\Quelva");  // exact match only
  EXPECT_EQ(browse_result("D:\\", name), "D:\\Quelva");
  EXPECT_EQ(browse_result("D:\\Tools", std::nullopt), "D:\\Tools");
  EXPECT_EQ(last_component("C:\\Users\\a\\Programs\\Quelva"), "Quelva");
  EXPECT_EQ(last_component("C:\\"), std::nullopt);

  EXPECT_EQ(crlf_lines("a\nb\r\nc\rd\n"), "a\r\nb\r\nc\rd\r\n");
  EXPECT_EQ(crlf_lines("a\r\n\r\n"), "a\r\n\r\n");

  EXPECT_TRUE(same_folder_text("C:\\P\\Quelva", "C:\\P\\Quelva\\"));
  EXPECT_FALSE(same_folder_text("C:\\P\\Quelva", "C:\\P\\quelva"));
}

}  // namespace
}  // namespace quelva::setup

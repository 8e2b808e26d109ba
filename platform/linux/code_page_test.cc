#include "platform/linux/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

TEST(ConverterTest, ConvertsWholeInputsAndRefusesWhatHasNoCounterpart) {
  Converter from_dos("UTF-8", "CP437");
  Converter to_dos("CP437", "UTF-8");
  ASSERT_TRUE(from_dos.ok());
  ASSERT_TRUE(to_dos.ok());
  // Longer than one buffer of output: every byte still arrives.
  const std::string boxes(100, '\xC4');  // each "─", three bytes in UTF-8
  std::string utf8;
  ASSERT_TRUE(from_dos.Convert(boxes, utf8));
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "\u2500";
  EXPECT_EQ(utf8, expected);
  std::string back;
  ASSERT_TRUE(to_dos.Convert(utf8, back));
  EXPECT_EQ(back, boxes);
  // A character the code page lacks, input that is not UTF-8, and nothing.
  EXPECT_FALSE(to_dos.Convert("\u20AC", back));
  EXPECT_FALSE(to_dos.Convert("\xFF", back));
  EXPECT_FALSE(to_dos.Convert("", back));
  EXPECT_FALSE(Converter("UTF-8", "NO-SUCH-CODESET").ok());
}

}  // namespace
}  // namespace host

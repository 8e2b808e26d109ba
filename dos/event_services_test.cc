// The fields of a logged event: plain values as they are, values that need
// it quoted with escapes, empty values left out.
#include "dos/event_services.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(EventFieldsTest, ValuesAreQuotedWhereTheyMustBe) {
  struct Case {
    std::string value;
    std::string field;  // as written, "" when left out
  } cases[] = {
      {"A:README.TXT", "v=A:README.TXT"},
      {"QEL DISK 1", "v=\"QEL DISK 1\""},
      {"C:\\QEL", "v=\"C:\\\\QEL\""},
      {"say \"no\"", "v=\"say \\\"no\\\"\""},
      {"a=b", "v=\"a=b\""},
      {std::string("\x01\xC9", 2), "v=\"\\x01\\xC9\""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FormatEventFields({{"v", c.value}}), c.field);
  }
  EXPECT_EQ(FormatEventFields({{"code", 5}, {"path", ""}, {"drive", 'A'}}), "code=5 drive=A");
}

}  // namespace
}  // namespace qel

/*
 * Checks that both flag classes decide by bit 0 alone, in opposite senses, and hand back the word
 * unchanged.
 */
#include "dos/types.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

// Only bit 0 of a flag's word counts; the word itself stays as given.
TEST(ServiceFlags, BitZeroAloneGivesTheSense) {
  struct Case {
    Word word;
    bool bit0;
  };
  // 0xFFFE has every bit set except bit 0 and must read like 0, so a test for nonzero would fail
  // here.
  const Case cases[] = {{0, false}, {1, true},       {2, false},
                        {3, true},  {0xFFFE, false}, {0xFFFF, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(FailureFlag(c.word).Failed(), c.bit0);
    EXPECT_EQ(SuccessFlag(c.word).Succeeded(), c.bit0);
    EXPECT_EQ(FailureFlag(c.word).word(), c.word);
    EXPECT_EQ(SuccessFlag(c.word).word(), c.word);
  }
}

// Done is 0 for one class and 1 for the other, so the raw words cannot be exchanged between them.
TEST(ServiceFlags, DoneAndFailureAreTheRoutinesWords) {
  EXPECT_EQ(FailureFlag::Done().word(), 0);
  EXPECT_EQ(FailureFlag::Failure().word(), 1);
  EXPECT_FALSE(FailureFlag::Done().Failed());
  EXPECT_TRUE(FailureFlag::Failure().Failed());
  EXPECT_EQ(SuccessFlag::Done().word(), 1);
  EXPECT_EQ(SuccessFlag::Failure().word(), 0);
  EXPECT_TRUE(SuccessFlag::Done().Succeeded());
  EXPECT_FALSE(SuccessFlag::Failure().Succeeded());
}

}  // namespace
}  // namespace qel

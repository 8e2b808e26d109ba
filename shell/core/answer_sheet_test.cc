// The answers of an answer file: what a line may say, and which answer
// each prompt gets.
#include "shell/core/answer_sheet.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

Question Of(Prompt prompt, std::string subject = "", std::vector<std::string> choices = {}) {
  Question q;
  q.prompt = prompt;
  q.subject = std::move(subject);
  q.choices = std::move(choices);
  return q;
}

TEST(AnswerSheetTest, ALineThatIsNoAnswerIsRefusedWithItsNumber) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"menu=1\nsource-drive", "line 2: expected name=value"},
      {"# a comment\n\nsorce-drive=A",
       "line 3: 'sorce-drive': no prompt of that name (see qelutil --help)"},
      {"menu=1,6", "line 1: 'menu': '6' is not an answer; expected menu choices 1 to 5"},
      {"3.menu=1", "line 1: '3.menu': no prompt of that name (see qelutil --help)"},
      {"target-drive=CD",
       "line 1: 'target-drive': 'CD' is not an answer; expected a drive letter A to Z"},
      {"target-directory=QEL.DIR",
       "line 1: 'target-directory': 'QEL.DIR' is not an answer; expected a directory of at most 37 "
       "of the characters the prompt takes"},
      {"replace-library=maybe",
       "line 1: 'replace-library': 'maybe' is not an answer; expected yes or no"},
      {"diskette=go", "line 1: 'diskette': 'go' is not an answer; expected wait or end"},
      {"update-diskette=wait",
       "line 1: 'update-diskette': 'wait' is not an answer; expected go or end"},
      {"driver.=yes", "line 1: 'driver.': expected driver.NAME with the name of a driver file"},
      {"driver.LASER=yes,no", "line 1: 'driver.LASER': expected yes or no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AnswerSheet sheet;
    std::string error;
    EXPECT_FALSE(sheet.Read(c.text, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(AnswerSheetTest, TheMenuTakesItsListThenEnds) {
  AnswerSheet sheet;
  std::string error;
  ASSERT_TRUE(sheet.Read(" menu = 1, 3 \n", error)) << error;
  EXPECT_EQ(sheet.Answer(Of(Prompt::kMenu), 0), "1");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kMenu), 0), "3");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kMenu), 0), "5");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kMenu), 0), "5");
  AnswerSheet none;
  EXPECT_EQ(none.Answer(Of(Prompt::kMenu), 0), std::nullopt);
}

// Within a choice each asking takes the next value; a prompt asked again
// without one is unanswered, and the next choice starts afresh. A choice's
// own answer stands for the plain one.
TEST(AnswerSheetTest, APromptTakesItsValuesInTurnWithinAChoice) {
  AnswerSheet sheet;
  std::string error;
  ASSERT_TRUE(
      sheet.Read("source-drive=a\n3.source-drive=B\nanother-diskette=yes,no\n"
                 "target-directory=\\qel\\sub\ntarget-drive=c\ndiskette=wait,end\n",
                 error))
      << error;
  sheet.ChoiceStarts('1');
  EXPECT_EQ(sheet.Answer(Of(Prompt::kSourceDrive), '1'), "A");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kSourceDrive), '1'), std::nullopt);
  EXPECT_EQ(sheet.Answer(Of(Prompt::kTargetDrive), '1'), "C");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kTargetDirectory), '1'), "QEL\\SUB");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kReplaceLibrary, "QELLIB.LIB"), '1'), std::nullopt);
  EXPECT_EQ(sheet.Answer(Of(Prompt::kDiskette, "DISK 2"), '1'), "wait");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kDiskette, "DISK 2"), '1'), "end");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kDiskette, "DISK 2"), '1'), "end");
  sheet.ChoiceStarts('3');
  EXPECT_EQ(sheet.Answer(Of(Prompt::kSourceDrive), '3'), "B");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kAnotherDiskette), '3'), "yes");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kAnotherDiskette), '3'), "no");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kAnotherDiskette), '3'), std::nullopt);
  sheet.ChoiceStarts('1');
  EXPECT_EQ(sheet.Answer(Of(Prompt::kSourceDrive), '1'), "A");
}

// Each driver by its name: the list takes the first one wanted that the
// run has not chosen yet, none when every driver listed is declined, and
// no answer when a driver listed has none and none is wanted.
TEST(AnswerSheetTest, DriversAreAnsweredByTheirNames) {
  AnswerSheet sheet;
  std::string error;
  ASSERT_TRUE(sheet.Read("driver.vga=yes\ndriver.LASER.DRV=yes\ndriver.OLD=no\n", error)) << error;
  const std::vector<std::string> both = {"LASER.DRV", "VGA.DRV"};
  EXPECT_EQ(sheet.Answer(Of(Prompt::kDriverList, "", both), '4'), "VGA.DRV");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kDriverList, "", both), '4'), "LASER.DRV");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kDriverList, "", both), '4'), "VGA.DRV");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kDriverList, "", {"OLD.DRV", "X.DRV"}), '4'), std::nullopt);
  EXPECT_EQ(sheet.Answer(Of(Prompt::kDriverList, "", {"OLD.DRV"}), '4'), "none");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kDriverFound, "OLD.DRV"), '4'), "no");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kDriverConfirm, "VGA.DRV"), '4'), "yes");
  EXPECT_EQ(sheet.Answer(Of(Prompt::kDriverConfirm, "X.DRV"), '4'), std::nullopt);
}

}  // namespace
}  // namespace qel

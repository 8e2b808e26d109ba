/*
 * Drives ChooseDriverFile on a simulated machine and checks three results for each run: the return
 * value, the complete screen output and the text left in SourceLibraryPath. A test puts files on
 * drive A and queues its keystrokes before the call, since the function reads keys while it runs.
 * The expected screen is built up from Listing, which Choice extends with the prompt, and the
 * tests append the echo of the deciding key. Tests that loop over several cases share one machine,
 * so they clear the output and reset the path before each case.
 */
#include "choices/driver_select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace qel {
namespace {

using test::Expect;
using test::TestMachine;
using test::Visible;

// The 13-byte name field as the search leaves it: the name, its 0 byte,
// then filler up to the field's end.
std::string Field(const std::string& name, char filler) {
  // The name may have at most 12 characters: with a longer one the unsigned 13 - f.size() wraps
  // round and append throws. For "Z.DRV" the name and its 0 byte take 6 bytes, so 7 filler bytes
  // follow.
  std::string f = name + '\0';
  f.append(13 - f.size(), filler);
  return f;
}

class ChooseDriverFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_a = m.MapDrive('A');
    m.MapDrive('C');
    m.Start('C');
    m.SetMessages();
    // The source drive differs from the drive the machine starts on, so a search that ignored
    // SourceDrive would miss the files.
    m.state.SourceDrive = 'A';
    // A marker no driver file is named after: finding it afterwards shows that a refused choice
    // stored nothing.
    m.state.SourceLibraryPath.assign("UNCHANGED");
  }
  void Put(const std::vector<std::string>& names) {
    for (const std::string& n : names) test::WriteHostFile(drive_a / n, "driver");
  }
  // The listing of the given names (in search order): two line ends, then
  // one numbered line per file, the first with 0 filler, later ones with
  // spaces.
  Expect Listing(const std::vector<std::string>& names) {
    Expect e(m.messages);
    e.Nl().Nl();
    for (std::size_t i = 0; i < names.size(); ++i) {
      e.T(std::to_string(i + 1)).T(") ").T(Field(names[i], i == 0 ? '\0' : ' ')).Nl();
    }
    return e;
  }
  // The listing, the "no file" line and the prompt up to its last byte.
  Expect Choice(const std::vector<std::string>& names) {
    Expect e = Listing(names);
    // The choice that gives up comes right after the files, so its character depends on their
    // number: '3' for two files, ':' for nine, ';' for ten.
    const int last = static_cast<int>(names.size()) + 1;
    return e.T(std::to_string(last))
        .T(") ")
        .M(77)
        .Nl()
        .Nl()
        .Nl()
        .M(78)
        .T("<1 - ")
        .C(static_cast<char>('0' + last))
        .T("> :");
  }
  std::string Chosen() const { return std::string(m.state.SourceLibraryPath.view()); }

  TestMachine m;
  std::filesystem::path drive_a;
};

TEST_F(ChooseDriverFileTest, NoDriverFileShowsMessage74) {
  // The drive is not empty, so the search has to filter by extension to find nothing.
  test::WriteHostFile(drive_a / "OTHER.LIB", "x");
  m.keyboard.Type("\x1b");
  EXPECT_FALSE(ChooseDriverFile(m.state));
  EXPECT_EQ(Visible(m.screen.output), Visible(Expect(m.messages).Nl().Nl().Error(m.messages[74])));
  EXPECT_EQ(Chosen(), "UNCHANGED");
}

TEST_F(ChooseDriverFileTest, OneFileIsOfferedByAQuestion) {
  // A single file gets no numbered menu, so "1" is just another answer that is not a yes.
  struct Case {
    const char* keys;
    bool chosen;
  } cases[] = {{"Y", true}, {"y", true}, {"n", false}, {"\x1b", false}, {"1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.keys));
    // Output and path still hold the previous case's results; without the reset a refused choice
    // could find an earlier name.
    m.screen.output.clear();
    m.state.SourceLibraryPath.assign("UNCHANGED");
    Put({"ONLY.DRV"});
    m.keyboard.Type(c.keys);
    EXPECT_EQ(ChooseDriverFile(m.state), c.chosen);
    const std::string field = Field("ONLY.DRV", '\0');
    EXPECT_EQ(
        Visible(m.screen.output),
        Visible(Listing({"ONLY.DRV"}).T(field).M(75).T("A: ").M(76).T(" ").M(20).T(c.keys).Nl()));
    EXPECT_EQ(Chosen(), c.chosen ? field : "UNCHANGED");
  }
}

TEST_F(ChooseDriverFileTest, ListingKeepsTheWholeNameFieldOfEachFile) {
  // A long name between two short ones: the names after it carry spaces,
  // never the left-over characters of the long one.
  const std::vector<std::string> names = {"ABC.DRV", "LONGNAME.DRV", "Z.DRV"};
  Put(names);
  m.keyboard.Type("3");
  EXPECT_TRUE(ChooseDriverFile(m.state));
  EXPECT_EQ(Visible(m.screen.output), Visible(Choice(names).T("3").Nl()));
  // The explicit length keeps the bytes after the embedded 0: 5 for the name, 1 for the 0 byte and
  // 7 spaces.
  EXPECT_EQ(Chosen(), std::string("Z.DRV\0       ", 13));
  EXPECT_EQ(m.state.SourceLibraryPath.size(), 13u);
}

TEST_F(ChooseDriverFileTest, TwoFilesTakeTheirNumbersAndTheLastGivesUp) {
  const std::vector<std::string> names = {"ONE.DRV", "TWO.DRV"};
  struct Case {
    // A std::string rather than a plain pointer, because one case contains a 0 byte that would
    // otherwise end it early.
    std::string keys;
    const char* echo;  // what follows the prompt
    int chosen;        // 0: none
  } cases[] = {
      {"1", "1\r\n", 1},
      {"2", "2\r\n", 2},
      {"3", "3\r\n", 0},
      // Keys out of range, Enter and a cursor key's two bytes are dropped
      // without a sound.
      {std::string("04x\r\0K2", 7), "2\r\n", 2},
      {"\x1b", "\r\n", 0},
      {"9\x1b", "\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.keys));
    m.screen.output.clear();
    m.state.SourceLibraryPath.assign("UNCHANGED");
    Put(names);
    m.keyboard.Type(c.keys);
    EXPECT_EQ(ChooseDriverFile(m.state), c.chosen != 0);
    EXPECT_EQ(Visible(m.screen.output), Visible(Choice(names).T(c.echo)));
    EXPECT_EQ(Chosen(),
              c.chosen == 0 ? "UNCHANGED" : Field(names[c.chosen - 1], c.chosen == 1 ? '\0' : ' '));
    // Dropped keys must have been read too, and none may be left for the next case.
    EXPECT_EQ(m.keyboard.Remaining(), 0u);
  }
}

// With nine files the last choice is 10, shown and typed as ':' (48 + 10). In ";0:" the first key
// lies above that bound and the second below '1', so only the third counts.
TEST_F(ChooseDriverFileTest, NineFilesShowAColonAsTheLastChoice) {
  std::vector<std::string> names;
  for (char c = '1'; c <= '9'; ++c) names.push_back(std::string("D") + c + ".DRV");
  Put(names);
  struct Case {
    const char* keys;
    int chosen;
  } cases[] = {{":", 0}, {"9", 9}, {"1", 1}, {";0:", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    m.screen.output.clear();
    m.state.SourceLibraryPath.assign("UNCHANGED");
    m.keyboard.Type(c.keys);
    EXPECT_EQ(ChooseDriverFile(m.state), c.chosen != 0);
    const char echo = c.chosen == 0 ? ':' : static_cast<char>('0' + c.chosen);
    EXPECT_EQ(Visible(m.screen.output), Visible(Choice(names).C(echo).Nl()));
    EXPECT_EQ(Chosen(),
              c.chosen == 0 ? "UNCHANGED" : Field(names[c.chosen - 1], c.chosen == 1 ? '\0' : ' '));
  }
}

TEST_F(ChooseDriverFileTest, MoreThanTenFilesListTheFirstTen) {
  std::vector<std::string> names;
  for (int i = 0; i < 13; ++i)
    names.push_back("F" + std::string(1, static_cast<char>('A' + i)) + ".DRV");
  Put(names);
  // Of the files FA.DRV to FM.DRV only FA.DRV to FJ.DRV are expected. That makes ':' select the
  // tenth file, names[9], while ';' (48 + 11) gives up and '<' is out of range.
  const std::vector<std::string> listed(names.begin(), names.begin() + 10);
  struct Case {
    const char* keys;
    int chosen;
  } cases[] = {{":", 10}, {";", 0}, {"<;", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    m.screen.output.clear();
    m.state.SourceLibraryPath.assign("UNCHANGED");
    m.keyboard.Type(c.keys);
    EXPECT_EQ(ChooseDriverFile(m.state), c.chosen != 0);
    EXPECT_EQ(Visible(m.screen.output), Visible(Choice(listed).C(c.chosen == 0 ? ';' : ':').Nl()));
    EXPECT_EQ(Chosen(), c.chosen == 0 ? "UNCHANGED" : Field(names[9], ' '));
  }
}

}  // namespace
}  // namespace qel

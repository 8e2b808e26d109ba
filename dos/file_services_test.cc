/*
 * Exercises the DOS-style file routines on host directories that stand for drives A and C, then
 * looks at the host files to see what really happened. The routines answer in two opposite senses:
 * for opening, reading, writing, renaming and deleting, word 1 means failure, while for FTIME,
 * FSAME, GETDIR, CHDIR and MKDIR it means success or yes. The detail comes back through the error
 * argument as a DOS code. Positions and lengths are counted in blocks of 512 bytes. The tests
 * close a handle before they inspect its file on the host.
 */
#include "dos/file_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "tests/test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::ReadHostFile;
using test::TestMachine;
using test::WriteHostFile;

// The constructor maps only A and C and makes C current, so a name without a drive letter lands in
// c, and B serves as the drive that does not exist. GoogleTest builds a new fixture for each test,
// so current directories and capacities do not carry over.
class FileServicesTest : public ::testing::Test {
 protected:
  FileServicesTest() {
    a = m.MapDrive('A');
    c = m.MapDrive('C');
    m.Start('C');
  }

  // Opens a host file written with the given bytes.
  Word OpenWith(const std::string& name, std::string_view bytes) {
    WriteHostFile(c / name, bytes);
    Word handle = 0;
    Integer error = 0;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns the handle.
    EXPECT_EQ(dos.FOPEN(name, handle, error).word(), 0) << name;
    return handle;
  }

  void Close(Word handle) {
    Integer error = 0;
    EXPECT_EQ(dos.FCLOSE(handle, error).word(), 0);
  }

  TestMachine m;
  // Must stay below m: members are initialized in order of declaration, and this one binds to a
  // part of m.
  DosFileServices& dos = m.dos;
  fs::path a, c;
};

// Different fill letters show which block ended up where.
std::string Blocks(int n, char fill) { return std::string(n * 512, fill); }

TEST_F(FileServicesTest, CreateOpenAndMissingFiles) {
  Word handle = 0;
  Integer error = 0;
  EXPECT_EQ(dos.FOPEN("MISSING.TXT", handle, error).word(), 1);
  // A failed open or create puts the error code in the handle as well, so a handle means nothing
  // until the result word has been tested. Code 2 is a missing file, 3 a missing directory, 15 an
  // invalid drive.
  EXPECT_EQ(handle, 2);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(dos.FOPEN("NODIR\\X.TXT", handle, error).word(), 1);
  EXPECT_EQ(handle, 3);
  EXPECT_EQ(error, 3);
  EXPECT_EQ(dos.FCREATE("Q:X.TXT", handle, error).word(), 1);
  EXPECT_EQ(handle, 15);
  EXPECT_EQ(error, 15);

  ASSERT_EQ(dos.FCREATE("NEW.TXT", handle, error).word(), 0);
  // DOS keeps handles 0 to 4 for its standard devices, so a file's handle starts at 5. On success
  // error repeats the handle, so a nonzero error does not mean failure here.
  EXPECT_GT(handle, 4);
  EXPECT_EQ(error, static_cast<Integer>(handle));
  Close(handle);
  EXPECT_TRUE(fs::exists(c / "NEW.TXT"));
}

TEST_F(FileServicesTest, CreateEmptiesAnExistingFile) {
  WriteHostFile(c / "OLD.DAT", "old contents");
  Word handle = 0;
  Integer error = 0;
  ASSERT_EQ(dos.FCREATE("OLD.DAT", handle, error).word(), 0);
  Close(handle);
  EXPECT_EQ(fs::file_size(c / "OLD.DAT"), 0u);
}

TEST_F(FileServicesTest, ReadOnlyFileIsRefused) {
  WriteHostFile(c / "RO.LIB", "x");
  // The owner may still read the file, yet FOPEN refuses it with 5, access denied. The host would
  // normally let it be deleted, since that depends on the directory's permissions, so FDELETE has
  // to honour the read-only state itself.
  fs::permissions(c / "RO.LIB", fs::perms::owner_write, fs::perm_options::remove);
  Word handle = 0;
  Integer error = 0;
  EXPECT_EQ(dos.FOPEN("RO.LIB", handle, error).word(), 1);
  EXPECT_EQ(handle, 5);
  EXPECT_EQ(error, 5);
  EXPECT_EQ(dos.FDELETE("RO.LIB", error).word(), 1);
  EXPECT_EQ(error, 5);
}

TEST_F(FileServicesTest, NameEndsAtItsFirstNul) {
  WriteHostFile(a / "NAME.DRV", "driver");
  Word handle = 0;
  Integer error = 0;
  // The length is given because a plain literal would end at the NUL: 10 characters of name, the
  // NUL and two blanks make 13.
  const std::string text("A:NAME.DRV\0  ", 13);
  ASSERT_EQ(dos.FOPEN(text, handle, error).word(), 0);
  Close(handle);
  EXPECT_EQ(dos.FDELETE(text, error).word(), 0);
  EXPECT_FALSE(fs::exists(a / "NAME.DRV"));
  EXPECT_EQ(dos.FDELETE(text, error).word(), 1);
  EXPECT_EQ(error, 2);
}

// FRENAME replaces an existing file (where DOS's own rename refuses) and
// reports the host's code for what it cannot do; names end at their 0.
TEST_F(FileServicesTest, RenameReplacesAndReportsWhatItCannotDo) {
  WriteHostFile(a / "NEW.$$$", "new");
  WriteHostFile(a / "OLD.DAT", "old");
  Integer error = 0;
  EXPECT_EQ(
      dos.FRENAME(std::string("A:NEW.$$$\0x", 11), std::string("A:OLD.DAT\0y", 11), error).word(),
      0);
  EXPECT_EQ(ReadHostFile(a / "OLD.DAT"), "new");
  EXPECT_FALSE(fs::exists(a / "NEW.$$$"));
  // The first rename moved the source away, so the same call now finds no file.
  EXPECT_EQ(dos.FRENAME("A:NEW.$$$", "A:OLD.DAT", error).word(), 1);
  EXPECT_EQ(error, 2);
}

TEST_F(FileServicesTest, FullLengthNameOpensAndLeavesTheNextFieldAlone) {
  // The name takes 16 bytes, one for the length and 15 of text, and the word follows directly. A
  // routine that terminated the full name in place would put its 0 into that word, and since
  // neither byte of 0xBEEF is 0, the damage would show.
  struct {
    LString<15> name;
    Word after = 0xBEEF;
  } record;
  record.name.assign("A:\\SUB\\ABCDE.FG");
  ASSERT_EQ(record.name.size(), 15u);
  WriteHostFile(a / "SUB" / "ABCDE.FG", "x");
  const LString<15> before = record.name;
  Word handle = 0;
  Integer error = 0;
  ASSERT_EQ(dos.FOPEN(record.name, handle, error).word(), 0);
  Close(handle);
  EXPECT_EQ(record.after, 0xBEEF);
  EXPECT_EQ(record.name, before);
}

TEST_F(FileServicesTest, CloseOfABadHandle) {
  Integer error = 0;
  EXPECT_EQ(dos.FCLOSE(77, error).word(), 1);
  EXPECT_EQ(error, 6);
}

TEST_F(FileServicesTest, CommitOfAnOpenFileAndOfABadHandle) {
  const Word handle = OpenWith("DATA.BIN", Blocks(2, 'd'));
  Integer error = 0;
  // The arguments after the data are the first block and the number of blocks, so this replaces
  // the second of the two blocks. The temporary string lives until the call has returned.
  EXPECT_EQ(dos.BWRITE(handle, Blocks(1, 'n').data(), 1, 1, error).word(), 0);
  EXPECT_EQ(dos.FCOMMIT(handle, error).word(), 0);
  Close(handle);
  EXPECT_EQ(test::ReadHostFile(c / "DATA.BIN"), Blocks(1, 'd') + Blocks(1, 'n'));
  EXPECT_EQ(dos.FCOMMIT(77, error).word(), 1);
  EXPECT_EQ(error, 6);
}

TEST_F(FileServicesTest, BlockReadsAndShortReads) {
  // 1540 bytes in all: blocks 0 and 1 hold 'a', block 2 starts at byte 1024 and holds 'b', and the
  // 4 bytes of the tail begin at 1536.
  const std::string data = Blocks(2, 'a') + Blocks(1, 'b') + "tail";
  const Word h = OpenWith("DATA.BIN", data);
  char buffer[4 * 512];
  Integer error = 0;
  ASSERT_EQ(dos.BREAD(h, buffer, 2, 1, error).word(), 0);
  EXPECT_EQ(std::string(buffer, 512), Blocks(1, 'b'));

  // Reaching past the end: 19, with the bytes before the end read.
  std::fill(std::begin(buffer), std::end(buffer), '.');
  // Asks for 1024 bytes at offset 1024 where only 516 are left. The dot at index 516 shows that
  // the buffer is untouched after them.
  EXPECT_EQ(dos.BREAD(h, buffer, 2, 2, error).word(), 1);
  EXPECT_EQ(error, 19);
  EXPECT_EQ(std::string(buffer, 516), Blocks(1, 'b') + "tail");
  EXPECT_EQ(buffer[516], '.');
  // Cleared so that the 19 of the call before cannot pass for this one's.
  error = 0;
  EXPECT_EQ(dos.BREAD(h, buffer, 10, 1, error).word(), 1);  // wholly beyond the end
  EXPECT_EQ(error, 19);

  // FREAD takes a count of blocks plus a count of odd bytes: 512 + 4 = 516 reaches exactly to the
  // end and succeeds, while one byte more is a short read.
  ASSERT_EQ(dos.FREAD(h, buffer, 2, 1, 4, error).word(), 0);
  EXPECT_EQ(std::string(buffer, 516), Blocks(1, 'b') + "tail");
  EXPECT_EQ(dos.FREAD(h, buffer, 2, 1, 5, error).word(), 1);
  EXPECT_EQ(error, 19);

  // Nothing to move succeeds, even past the end.
  error = 0;
  EXPECT_EQ(dos.BREAD(h, buffer, 100, 0, error).word(), 0);
  EXPECT_EQ(dos.FREAD(h, buffer, 100, 0, 0, error).word(), 0);
  EXPECT_EQ(error, 0);
  Close(h);
  EXPECT_EQ(ReadHostFile(c / "DATA.BIN"), data);

  EXPECT_EQ(dos.BREAD(h, buffer, 0, 1, error).word(), 1);  // closed: the positioning error
  EXPECT_EQ(error, 6);
}

TEST_F(FileServicesTest, BlockWritesAndAppends) {
  const Word h = OpenWith("OUT.BIN", "");
  const std::string a1 = Blocks(1, '1'), a2 = Blocks(2, '2');
  Integer error = 0;
  // Blocks 1 and 2 are written to the empty file first, and block 0 is filled in afterwards.
  ASSERT_EQ(dos.BWRITE(h, a2.data(), 1, 2, error).word(), 0);
  ASSERT_EQ(dos.BWRITE(h, a1.data(), 0, 1, error).word(), 0);
  // The last write stopped at byte 512, but the append has to go to the end at 1536; at the old
  // position it would overwrite block 1.
  ASSERT_EQ(dos.FAPPEND(h, "xyz", 0, 3, error).word(), 0);
  // Starts at byte 1539, so an append need not begin on a block boundary.
  ASSERT_EQ(dos.FAPPEND(h, a1.data(), 1, 0, error).word(), 0);
  ASSERT_EQ(dos.FAPPEND(h, "ignored", 0, 0, error).word(), 0);  // nothing to move
  Close(h);
  EXPECT_EQ(ReadHostFile(c / "OUT.BIN"), a1 + a2 + "xyz" + a1);
  EXPECT_EQ(dos.FAPPEND(h, "x", 0, 1, error).word(), 1);
  EXPECT_EQ(error, 6);
}

// As in DOS, a write of no bytes makes the file end at the position it is given. Block 3 turns 700
// bytes into 1536, and block 2 cuts 5000 to 1024. No data is moved, so the buffer may be null.
TEST_F(FileServicesTest, WriteOfNoBlocksSetsTheLength) {
  const struct {
    const char* name;
    std::size_t before;
    Word block;
  } cases[] = {
      {"grows a shorter file", 700, 3},
      {"cuts a longer file", 5000, 2},
      {"empties", 100, 0},
      {"same length", 1024, 2},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Word h = OpenWith("LEN.BIN", std::string(row.before, 'z'));
    Integer error = 0;
    EXPECT_EQ(dos.BWRITE(h, nullptr, row.block, 0, error).word(), 0);
    Close(h);
    EXPECT_EQ(fs::file_size(c / "LEN.BIN"), row.block * 512u);
  }
}

// FLENGTH gives whole blocks and the bytes left over, FBLOCKS the blocks rounded up: 1025 = 2 *
// 512 + 1 gives 2, 1 and 3.
TEST_F(FileServicesTest, LengthInBlocks) {
  const struct {
    std::size_t size;
    Word blocks, remainder, rounded;
  } cases[] = {
      {0, 0, 0, 0}, {1, 0, 1, 1}, {512, 1, 0, 1}, {1025, 2, 1, 3}, {10240, 20, 0, 20},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.size);
    const Word h = OpenWith("SIZE.BIN", std::string(row.size, 's'));
    // Start values that no row expects, so a result left unset is noticed.
    Word blocks = 99, remainder = 99;
    Integer error = 99;
    dos.FLENGTH(h, blocks, remainder, error);
    EXPECT_EQ(blocks, row.blocks);
    EXPECT_EQ(remainder, row.remainder);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(dos.FBLOCKS(h), row.rounded);
    // Both leave the position at the end: a write of nothing there keeps
    // the length.
    std::uint16_t moved;
    ASSERT_EQ(m.files.Write(h, nullptr, 0, moved), host::kOk);
    Close(h);
    EXPECT_EQ(fs::file_size(c / "SIZE.BIN"), row.size);
  }
  Word blocks = 99, remainder = 99;
  Integer error = 0;
  // For a bad handle both counts are set to 0, which is also what an empty file gives; only error
  // tells the two apart.
  dos.FLENGTH(77, blocks, remainder, error);
  EXPECT_EQ(blocks, 0);
  EXPECT_EQ(remainder, 0);
  EXPECT_EQ(error, 6);
}

// The counts are 16-bit words and must stop at 65535 instead of wrapping. A size of 65536 * 512 +
// 100 would wrap to 0 blocks; it reads as 65535 with its true remainder of 100. The 5 GiB row
// gives 511 as remainder, although its size leaves 100.
TEST_F(FileServicesTest, LengthsBeyondTheBlockCountsReadAsTheLargest) {
  const struct {
    std::uint64_t size;
    Word blocks, remainder, rounded;
  } cases[] = {
      {34816u * 512, 34816, 0, 34816},          // 17 MiB: beyond signed counts, still exact
      {65534u * 512 + 511, 65534, 511, 65535},  // the longest length told exactly
      {65535u * 512, 65535, 0, 65535},          // from here on: this many or more
      {65536u * 512 + 100, 65535, 100, 65535},
      {(std::uint64_t{5} << 30) + 100, 65535, 511, 65535},  // beyond 32-bit positions
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.size);
    WriteHostFile(c / "SIZE.BIN", "");
    fs::resize_file(c / "SIZE.BIN", row.size);  // sparse
    Word h = 0;
    Integer error = 0;
    ASSERT_EQ(dos.FOPEN("SIZE.BIN", h, error).word(), 0);
    Word blocks = 0, remainder = 0;
    dos.FLENGTH(h, blocks, remainder, error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(blocks, row.blocks);
    EXPECT_EQ(remainder, row.remainder);
    EXPECT_EQ(dos.FBLOCKS(h), row.rounded);
    Close(h);
  }
}

TEST_F(FileServicesTest, SameFileByIdentity) {
  WriteHostFile(c / "ONE.DAT", "one");
  WriteHostFile(a / "ONE.DAT", "one");
  // One file under two names, while A:ONE.DAT has the same name and contents but is another file.
  // Only the identity of the file on the host separates these cases.
  fs::create_hard_link(c / "ONE.DAT", c / "TWO.DAT");
  EXPECT_EQ(dos.FSAME("ONE.DAT", "C:\\one.dat").word(), 1);
  // Names end at their first 0 byte, as every other name does.
  EXPECT_EQ(dos.FSAME("TWO.DAT", std::string_view("C:ONE.DAT\0XX", 12)).word(), 1);
  EXPECT_EQ(dos.FSAME("A:ONE.DAT", "ONE.DAT").word(), 0);
  EXPECT_EQ(dos.FSAME("NONE.DAT", "NONE.DAT").word(), 0);
  // With the first open: the same answers, and none for a closed handle.
  Word h = 0;
  Integer error = 0;
  ASSERT_EQ(dos.FOPEN("ONE.DAT", h, error).word(), 0);
  EXPECT_EQ(dos.FSAMEH(h, std::string_view("c:\\two.dat\0XX", 13)).word(), 1);
  EXPECT_EQ(dos.FSAMEH(h, "A:ONE.DAT").word(), 0);
  EXPECT_EQ(dos.FSAMEH(h, "NONE.DAT").word(), 0);
  Close(h);
  EXPECT_EQ(dos.FSAMEH(h, "ONE.DAT").word(), 0);
}

TEST_F(FileServicesTest, WritesBeyondCapacityReport19) {
  m.files.SetCapacity('C', 3 * 512);
  const Word h = OpenWith("FULL.BIN", "");
  const std::string data = Blocks(4, 'f');
  Integer error = 0;
  // 2048 bytes are asked for where 1536 fit. The call fails but keeps what it wrote, so a caller
  // has to expect a partial file after error 19.
  EXPECT_EQ(dos.BWRITE(h, data.data(), 0, 4, error).word(), 1);
  EXPECT_EQ(error, 19);
  EXPECT_EQ(fs::file_size(c / "FULL.BIN"), 3 * 512u);  // what fitted was written
  error = 0;
  EXPECT_EQ(dos.FAPPEND(h, "x", 0, 1, error).word(), 1);
  EXPECT_EQ(error, 19);
  error = 0;
  EXPECT_EQ(dos.BWRITE(h, nullptr, 5, 0, error).word(), 1);  // no room to grow to 5 blocks
  EXPECT_EQ(error, 19);
  // Shortening needs no room, so it works even on a full drive.
  EXPECT_EQ(dos.BWRITE(h, nullptr, 1, 0, error).word(), 0);
  Close(h);
  EXPECT_EQ(fs::file_size(c / "FULL.BIN"), 512u);
}

// Drives are numbered 1 for A, 2 for B and so on, with 0 for the current one. The result is a
// signed word, so free space is capped at 32767 blocks, and -1 is kept for a drive that cannot be
// asked.
TEST_F(FileServicesTest, FreeSpace) {
  EXPECT_EQ(dos.DSKFREE(2), -1);   // B is not mapped
  EXPECT_EQ(dos.DSKFREE(27), -1);  // no such letter
  // Used space counts in whole blocks. In "exact figure" 513 bytes take up 1024, and 5220 - 1024 =
  // 4196 leaves 8 blocks, where plain subtraction would leave 9. "over full" must give 0, since a
  // negative result would look like a missing drive.
  const struct {
    const char* name;
    std::uint64_t capacity;
    std::size_t used;
    Integer blocks;
  } cases[] = {
      {"20 MiB", 20u << 20, 0, 32767},
      {"exactly 32767 blocks", 32767u * 512, 0, 32767},
      {"just below", 32767u * 512 - 1, 0, 32766},
      {"huge", 1ull << 50, 0, 32767},
      {"511 bytes", 1023, 1, 0},
      {"exact figure", 10 * 512 + 100, 513, 8},
      {"over full", 512, 2000, 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    fs::remove(c / "USED.BIN");
    if (row.used) WriteHostFile(c / "USED.BIN", std::string(row.used, 'u'));
    m.files.SetCapacity('C', row.capacity);
    EXPECT_EQ(dos.DSKFREE(3), row.blocks);
    EXPECT_EQ(dos.DSKFREE(0), row.blocks);  // C is current
  }
  fs::remove_all(a);
  EXPECT_EQ(dos.DSKFREE(1), -1);  // not ready
}

TEST_F(FileServicesTest, TimeStampGoesToTheCopy) {
  WriteHostFile(c / "SRC.BIN", "source");
  // Ten days back, so the time the copy gets from being written cannot match by chance.
  const fs::file_time_type stamp = fs::last_write_time(c / "SRC.BIN") - std::chrono::hours(240);
  fs::last_write_time(c / "SRC.BIN", stamp);
  Word src = 0, dst = 0;
  Integer error = 0;
  ASSERT_EQ(dos.FOPEN("SRC.BIN", src, error).word(), 0);
  ASSERT_EQ(dos.FCREATE("DST.BIN", dst, error).word(), 0);
  ASSERT_EQ(dos.BWRITE(dst, Blocks(1, 'd').data(), 0, 1, error).word(), 0);
  // Comes after the write, which would itself renew the time of the copy.
  EXPECT_EQ(dos.FTIME(src, dst).word(), 1);
  Close(src);
  Close(dst);
  // Compared in whole seconds, so a finer fraction in the host's stamp does not matter.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(c / "DST.BIN")),
            std::chrono::floor<std::chrono::seconds>(stamp));
  EXPECT_EQ(dos.FTIME(src, dst).word(), 0);  // both closed
}

// A host time given in local time, as DOS keeps it.
std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so February 2001 is stored as 101 and 1.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST_F(FileServicesTest, SearchRecordLayout) {
  WriteHostFile(c / "AAAAAAAA.DRV", std::string(0x012345, 'x'));
  WriteHostFile(c / "b.drv", "b");
  WriteHostFile(c / "C.TXT", "c");
  Word h = 0;
  Integer error = 0;
  ASSERT_EQ(dos.FOPEN("AAAAAAAA.DRV", h, error).word(), 0);
  ASSERT_EQ(m.files.SetFileTime(h, LocalTime(2001, 2, 3, 4, 5, 6)), host::kOk);
  Close(h);

  FindRecord record;
  // Filled with a pattern so that a field FFIRST fails to set does not pass as zero.
  std::memset(&record, 0xEE, sizeof record);
  ASSERT_EQ(dos.FFIRST("C:*.DRV", record, error).word(), 0);
  EXPECT_EQ(record.attribute, 0);
  // DOS packs the time as hour, minute and half seconds, so 6 seconds are stored as 3. The date
  // below counts years from 1980: 2001 gives 21.
  EXPECT_EQ(record.time[0] | record.time[1] << 8, (4 << 11) | (5 << 5) | 3);
  EXPECT_EQ(record.date[0] | record.date[1] << 8, (21 << 9) | (2 << 5) | 3);
  // The size is stored low byte first: 0x012345 gives 45, 23, 01, 00.
  EXPECT_EQ(record.size[0], 0x45);
  EXPECT_EQ(record.size[1], 0x23);
  EXPECT_EQ(record.size[2], 0x01);
  EXPECT_EQ(record.size[3], 0x00);
  EXPECT_EQ(std::string(record.name, 13), std::string("AAAAAAAA.DRV\0", 13));

  ASSERT_EQ(dos.FNEXT(record, error).word(), 0);
  // FNEXT writes the new name and its NUL over the old one and leaves the rest, so "AA.DRV"
  // remains from the longer name. Readers must stop at the first NUL. The host's b.drv is matched
  // and reported in capitals.
  EXPECT_EQ(std::string(record.name, 13), std::string("B.DRV\0AA.DRV\0", 13));
  EXPECT_EQ(record.size[0], 1);
  EXPECT_EQ(record.size[1], 0);
  EXPECT_EQ(record.size[2], 0);

  error = 0;
  // 18 means no more files, both at the end of a search and when nothing matched at all.
  EXPECT_EQ(dos.FNEXT(record, error).word(), 1);
  EXPECT_EQ(error, 18);
  FindRecord other{};
  EXPECT_EQ(dos.FFIRST("C:*.XYZ", other, error).word(), 1);
  EXPECT_EQ(error, 18);
  EXPECT_EQ(dos.FFIRST("B:*.DRV", other, error).word(), 1);
  EXPECT_EQ(error, 15);
  EXPECT_EQ(dos.FFIRST("C:NODIR\\*.DRV", other, error).word(), 1);
  EXPECT_EQ(error, 3);
}

TEST_F(FileServicesTest, SearchesGoOnSideBySide) {
  for (const char* name : {"ONE.DRV", "TWO.DRV", "X.TXT", "Y.TXT"}) WriteHostFile(c / name, "");
  FindRecord drv{}, txt{};
  Integer error = 0;
  ASSERT_EQ(dos.FFIRST("C:*.DRV", drv, error).word(), 0);
  ASSERT_EQ(dos.FFIRST("C:*.TXT", txt, error).word(), 0);
  EXPECT_STREQ(drv.name, "ONE.DRV");
  EXPECT_STREQ(txt.name, "X.TXT");
  // The second FFIRST must not disturb the first search: each record goes on from its own place.
  ASSERT_EQ(dos.FNEXT(drv, error).word(), 0);
  ASSERT_EQ(dos.FNEXT(txt, error).word(), 0);
  EXPECT_STREQ(drv.name, "TWO.DRV");
  EXPECT_STREQ(txt.name, "Y.TXT");
}

TEST_F(FileServicesTest, CurrentDirectoryText) {
  std::array<char, 64> buffer;
  buffer.fill('#');
  ASSERT_EQ(dos.GETDIR(0, buffer).word(), 1);
  // The root is an empty text: the path comes without drive letter or leading backslash. The '#'
  // after the NUL shows that no more was written.
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], '#');

  fs::create_directories(c / "Prog" / "Sub");
  Integer error = 0;
  ASSERT_EQ(dos.CHDIR(std::string("C:\\PROG\\SUB\0", 12), error).word(), 1);
  ASSERT_EQ(dos.GETDIR(3, buffer).word(), 1);
  EXPECT_STREQ(buffer.data(), "PROG\\SUB");
  ASSERT_EQ(dos.GETDIR(1, buffer).word(), 1);  // A is still at its root
  EXPECT_STREQ(buffer.data(), "");

  buffer.fill('#');
  EXPECT_EQ(dos.GETDIR(2, buffer).word(), 0);  // B is not mapped
  EXPECT_EQ(dos.GETDIR(30, buffer).word(), 0);
}

TEST_F(FileServicesTest, MakeAndChangeDirectory) {
  Integer error = 0;
  const std::string path("C:\\PROG\0", 8);  // the NUL is part of the text
  EXPECT_EQ(dos.MKDIR(path, error).word(), 1);
  EXPECT_TRUE(fs::is_directory(c / "PROG"));
  error = 0;
  // An existing directory gives 5, not a code of its own, so a caller cannot tell it from other
  // refusals by error alone.
  EXPECT_EQ(dos.MKDIR(path, error).word(), 0);  // exists
  EXPECT_EQ(error, 5);
  EXPECT_EQ(dos.CHDIR(path, error).word(), 1);
  std::array<char, 64> buffer;
  ASSERT_EQ(dos.GETDIR(0, buffer).word(), 1);
  EXPECT_STREQ(buffer.data(), "PROG");

  EXPECT_EQ(dos.CHDIR("C:\\NONE", error).word(), 0);
  EXPECT_EQ(error, 3);
  EXPECT_EQ(dos.MKDIR("C:\\NONE\\DEEP", error).word(), 0);
  EXPECT_EQ(error, 3);
  EXPECT_EQ(dos.CHDIR("B:\\", error).word(), 0);
  EXPECT_EQ(error, 15);
  EXPECT_EQ(dos.MKDIR("B:\\X", error).word(), 0);
  EXPECT_EQ(error, 15);
  EXPECT_EQ(dos.CHDIR("\\", error).word(), 1);
  ASSERT_EQ(dos.GETDIR(0, buffer).word(), 1);
  EXPECT_STREQ(buffer.data(), "");
}

TEST_F(FileServicesTest, CurrentDrive) {
  EXPECT_EQ(dos.CURDRV(), 'C');
  // LOGDRV counts from 0 for A, unlike DSKFREE and GETDIR, where 1 is A. A number without a mapped
  // drive leaves the current drive as it was, so CURDRV has to be asked to see whether the change
  // took place.
  dos.LOGDRV(0);
  EXPECT_EQ(dos.CURDRV(), 'A');
  dos.LOGDRV(1);  // B is not mapped
  EXPECT_EQ(dos.CURDRV(), 'A');
  dos.LOGDRV(2);
  EXPECT_EQ(dos.CURDRV(), 'C');
  dos.LOGDRV(0xFFFF);
  EXPECT_EQ(dos.CURDRV(), 'C');
}

TEST_F(FileServicesTest, NotReadyDrive) {
  // The drive stays mapped but its directory is gone, which gives 21, not ready, instead of the 15
  // of an unmapped letter.
  fs::remove_all(a);
  Word handle = 0;
  Integer error = 0;
  EXPECT_EQ(dos.FOPEN("A:X", handle, error).word(), 1);
  EXPECT_EQ(handle, 21);
  EXPECT_EQ(error, 21);
  EXPECT_EQ(dos.CHDIR("A:\\", error).word(), 0);
  EXPECT_EQ(error, 21);
  std::array<char, 64> buffer;
  EXPECT_EQ(dos.GETDIR(1, buffer).word(), 0);
}

}  // namespace
}  // namespace qel

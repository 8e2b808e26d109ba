// File and directory services: the utility's only way to files, directories,
// drives and free space.
//
// Each routine keeps the contract of the DOS call it stands for. Results are
// 16-bit words of which only bit 0 counts, with a fixed sense per routine
// that its type names (dos/types.h): a FailureFlag (0 = done, 1 = failed),
// tested with Failed(), or a SuccessFlag (1 = done, 0 = failed), tested
// with Succeeded(). Error codes go to the caller's variable and share the DOS
// numbering; the layer adds 19 for a read or write that moved a different
// number of bytes than asked. Sizes and positions are counted in 512-byte
// blocks. Names are texts whose characters up to the first 0 byte (or all of
// them) are the name; nothing is ever written into the caller's text.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "dos/dos_errors.h"
#include "dos/types.h"
#include "platform/host.h"

namespace qel {

inline constexpr std::size_t kBlockSize = 512;

// Handles 0 to 4 belong to the standard devices: a handle variable above 4
// holds a file that was opened and must be closed.
[[nodiscard]] constexpr bool IsOpenHandle(Word handle) { return handle > 4; }

// The area in which a file search keeps its state and the entry last found.
struct FindRecord {
  std::uint8_t state[21];  // bytes 0-20: the platform's search state
  std::uint8_t attribute;  // byte 21
  std::uint8_t time[2];    // bytes 22-23: DOS time of the entry
  std::uint8_t date[2];    // bytes 24-25: DOS date of the entry
  std::uint8_t size[4];    // bytes 26-29: size in bytes, little-endian
  char name[13];           // bytes 30-42: NAME.EXT and a 0 byte; later bytes are left alone
};
static_assert(sizeof(FindRecord) == 43);

class DosFileServices {
 public:
  explicit DosFileServices(host::FileSystem& files) : files_(files) {}

  // Creates the file, or empties it if it exists, open for reading and
  // writing. Failure flag; handle and error both get the new handle on
  // success, the error code (3, 4, 5, 15, 21, ...) on failure.
  [[nodiscard]] FailureFlag FCREATE(std::string_view name, Word& handle, Integer& error);
  // Opens an existing file for reading and writing (a read-only file gives
  // 5, a missing one 2). Failure flag; out variables as FCREATE.
  [[nodiscard]] FailureFlag FOPEN(std::string_view name, Word& handle, Integer& error);
  // Removes the file. Failure flag; error code on failure (2, 3, 5, ...).
  [[nodiscard]] FailureFlag FDELETE(std::string_view name, Integer& error);
  // Gives the file from the name to (DOS function 56h), replacing a file
  // of that name in one step, as DOS's own rename cannot: to leads to the
  // old file or the new one whole at every moment, and the new name lasts
  // once the call returns. Failure flag; error code on failure (2, 3, 5,
  // 17, ...).
  [[nodiscard]] FailureFlag FRENAME(std::string_view from, std::string_view to, Integer& error);
  // Closes the handle. Failure flag; error code on failure (6).
  FailureFlag FCLOSE(Word handle, Integer& error);
  // Reads count blocks at block into buffer. Failure flag; on failure the
  // positioning error code, or 19 when fewer bytes were read.
  [[nodiscard]] FailureFlag BREAD(Word handle, void* buffer, Word block, Word count,
                                  Integer& error);
  // Writes count blocks at block; a count of 0 sets the file's length to
  // block × 512 bytes. Failure flag; error as BREAD.
  [[nodiscard]] FailureFlag BWRITE(Word handle, const void* buffer, Word block, Word count,
                                   Integer& error);
  // Reads count blocks and remainder bytes at block. Failure flag; as BREAD.
  [[nodiscard]] FailureFlag FREAD(Word handle, void* buffer, Word block, Word count, Word remainder,
                                  Integer& error);
  // Writes count blocks and remainder bytes at the end of the file.
  // Failure flag; as BREAD.
  [[nodiscard]] FailureFlag FAPPEND(Word handle, const void* buffer, Word count, Word remainder,
                                    Integer& error);
  // The file's length as whole blocks and a byte remainder; both 0 and the
  // code in error on failure, error 0 on success. Leaves the position at
  // the end.
  void FLENGTH(Word handle, Word& blocks, Word& remainder, Integer& error);
  // The file's length in blocks, rounded up. Reports no failure.
  [[nodiscard]] Word FBLOCKS(Word handle);
  // Makes everything written to the file durable on its medium (the commit
  // of DOS function 68h). Failure flag; error code on failure (6, 29, ...).
  [[nodiscard]] FailureFlag FCOMMIT(Word handle, Integer& error);
  // Makes every change made so far on every drive durable (the disk reset
  // of DOS function 0Dh): a drive that keeps the order of its changes (a
  // writable image) makes its flushes and renames last only here. Failure
  // flag; error code on failure (29).
  [[nodiscard]] FailureFlag DSKRESET(Integer& error);
  // Whether the two names lead to one and the same existing file, however
  // each reaches it: two drive letters on one directory, a link, another
  // spelling of the name. It stands for the comparison a DOS program makes
  // of the canonical names DOS function 60h gives, made here by the file's
  // identity on the host. Success flag: 1 when they are the same file; 0
  // when they are different files or either name leads to no file (no
  // error code: a name that cannot be reached is no file it could be).
  [[nodiscard]] SuccessFlag FSAME(std::string_view first, std::string_view second);
  // FSAME for an open file and a name, for a caller that has opened the
  // first already: only the name is looked up. Success flag: 1 when name
  // leads to the open file; 0 otherwise, also for a handle not open.
  [[nodiscard]] SuccessFlag FSAMEH(Word handle, std::string_view name);
  // The file's exact length in bytes, of any size (FLENGTH's block count
  // stops at 65535). Failure flag; error code on failure.
  [[nodiscard]] FailureFlag FSIZE(Word handle, std::uint32_t& bytes, Integer& error);
  // Sets the file's length to exactly bytes. Failure flag; as BWRITE.
  [[nodiscard]] FailureFlag FSETSIZE(Word handle, std::uint32_t bytes, Integer& error);
  // Reads or writes bytes bytes at a byte offset of any size. Failure flag;
  // as BREAD and BWRITE (19 when fewer bytes moved).
  [[nodiscard]] FailureFlag FREADAT(Word handle, void* buffer, std::uint32_t offset, Word bytes,
                                    Integer& error);
  [[nodiscard]] FailureFlag FWRITEAT(Word handle, const void* buffer, std::uint32_t offset,
                                     Word bytes, Integer& error);
  // Takes the open file for this program alone until it is closed or the
  // program ends (the file sharing of DOS 3). Failure flag; 32 (sharing
  // violation) while another program holds it.
  [[nodiscard]] FailureFlag FLOCK(Word handle, Integer& error);
  // Takes the directory for this program alone until the handle it gives
  // is closed or the program ends; the handle serves for nothing else.
  // Failure flag; 32 (sharing violation) while another program holds it,
  // 3 when there is no such directory.
  [[nodiscard]] FailureFlag DLOCK(std::string_view directory, Word& handle, Integer& error);
  // Who the open file is on its medium (device, inode, number of names);
  // all 0 where the medium cannot tell. Failure flag; error code on failure.
  [[nodiscard]] FailureFlag FIDENT(Word handle, host::FileIdentity& identity, Integer& error);
  // The name of the file that name leads to, its links followed: drive
  // letter, ":\" and the names from the root (as DOS function 60h gives a
  // canonical name). Failure flag; error code on failure (2, 3, 5, ...).
  [[nodiscard]] FailureFlag FREALNAME(std::string_view name, std::string& real, Integer& error);
  // Gives the target the source's date and time. Success flag.
  SuccessFlag FTIME(Word source, Word target);
  // Starts a search for ordinary files matching pattern ("A:*.DRV") in
  // record. Failure flag; error code on failure (2, 3, 15, 18, ...).
  [[nodiscard]] FailureFlag FFIRST(std::string_view pattern, FindRecord& record, Integer& error);
  // Continues the search kept in record. Failure flag; error on failure.
  [[nodiscard]] FailureFlag FNEXT(FindRecord& record, Integer& error);
  // The current directory of drive (0 = current, 1 = A) as a 0-terminated
  // text without drive and leading "\". Success flag; fails for an invalid
  // drive.
  [[nodiscard]] SuccessFlag GETDIR(Word drive, std::array<char, 64>& buffer);
  // Enter / create the directory whose name is the path's characters up to
  // its 0 character. Success flag; the error code (below 256) on failure.
  [[nodiscard]] SuccessFlag CHDIR(std::string_view path, Integer& error);
  [[nodiscard]] SuccessFlag MKDIR(std::string_view path, Integer& error);
  // The current drive's letter, 'A' for the first drive.
  char CURDRV();
  // Makes drive (0 = A) current. Reports nothing.
  void LOGDRV(Word drive);
  // Free space of drive (0 = current, 1 = A) in 512-byte blocks, at most
  // 32767; -1 for a drive the platform rejects.
  [[nodiscard]] Integer DSKFREE(Word drive);
  // Free space of drive as DSKFREE, in 512-byte blocks but not capped (as
  // DOS's extended free-space call gives it), for room tests that may need
  // more than 32767 blocks; at most 2^31 - 1, -1 for a drive the platform
  // rejects.
  [[nodiscard]] std::int32_t DSKFREEX(Word drive);

  // The last file call that failed: the DOS path it named (for a call on
  // a handle, the path the handle was opened with; empty when unknown) and
  // its code. For the log of error displays; the utility never reads it.
  struct Failure {
    std::string path;
    std::uint16_t code = 0;
  };
  const Failure& LastFailure() const { return last_failure_; }
  // Forgets the last failure, once the error it gave has been shown.
  void ForgetFailure() { last_failure_ = Failure{}; }
  // Where a DOS path lies on the host and the host's reason for a failure.
  host::FileSystem::HostPlace Explain(std::string_view path, std::uint16_t code) {
    return files_.Explain(path, code);
  }

 protected:
  host::FileSystem& files_;

 private:
  void Opened(std::uint16_t rc, Word handle, std::string_view name);
  void Failed(std::string_view name, std::uint16_t code);
  void Failed(Word handle, std::uint16_t code);

  std::map<Word, std::string> open_paths_;
  Failure last_failure_;
};

}  // namespace qel

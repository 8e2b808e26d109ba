/*
 * Makes the byte strings and host files that the tests put on their media, and throws when a file
 * cannot be written, dated or examined.
 */
#include "tests/distribution_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace qel::test {

std::string ScriptRecord(std::uint8_t kind, std::string_view name) {
  if (name.size() > 12) throw std::invalid_argument("a script name has at most 12 characters");
  std::string record(16, '\0');
  record[0] = static_cast<char>(kind);
  record[2] = static_cast<char>(name.size());
  // replace swaps as many bytes as it inserts, so the record stays 16 long: 12 characters fill
  // bytes 3 to 14 and byte 15 remains zero.
  record.replace(3, name.size(), name);
  return record;
}

std::string PatternBytes(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Byte 0 is the seed itself and byte 512 is seed + 17 (512 % 251 = 10, plus 7), cut to a char.
    bytes[i] = static_cast<char>((i % 251) + (i / 512) * 7 + static_cast<std::size_t>(seed));
  }
  return bytes;
}

void WriteHostFileAt(const std::filesystem::path& file, std::string_view bytes,
                     std::int64_t seconds) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Tested after the close, which flushes, so a failed open or a late write error shows here too.
  if (!out) throw std::runtime_error("cannot write " + file.string());
  // Set last, since writing would move the time again.
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + file.string());
}

std::int64_t ModificationSeconds(const std::filesystem::path& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file.string());
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace qel::test

#include "install/install_script.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "dos/file_services.h"
#include "shell/core/console_helpers.h"

namespace qel {

namespace {

// The one transfer of the load goes through a buffer of 20 blocks.
constexpr std::size_t kLoadBufferBytes = 20 * kBlockSize;

}  // namespace

bool LoadInstallScript(UtilityState& s) {
  s.ScriptLoadTried = true;

  // Drive letter, ":" and message 7; a message 7 longer than 58 characters
  // is cut to fit the 60 characters of the path.
  LString<60> path;
  SetDrivePath(path, s.SourceDrive, Message(s, 7));

  Word handle = 0;
  Integer error = 0;
  if (s.dos.FOPEN(path.view(), handle, error).Failed()) {
    // Whatever the reason, the operator is told the script was not found.
    ShowPathError(s, path.view(), kFileNotFound);
    return false;
  }

  Word blocks = 0;
  Word remainder = 0;
  s.dos.FLENGTH(handle, blocks, remainder, error);
  if (error != 0) {
    // Without a length the script would load as empty and the installation
    // would report success having done nothing; it is a failed load.
    CloseIgnoringError(s, handle);
    ShowDosError(s, error);
    return false;
  }

  // The file is read whole when it fits the buffer. A longer file can only
  // be a script of more than 200 records, of which the table takes the
  // first 200: then just those 3200 bytes are read. Either way the read
  // stays inside the buffer, and the copy below inside the table.
  std::size_t length = std::size_t{blocks} * kBlockSize + remainder;
  if (length > kLoadBufferBytes) {
    length = kScriptBytesMax;
    blocks = static_cast<Word>(length / kBlockSize);
    remainder = static_cast<Word>(length % kBlockSize);
  }
  std::array<std::uint8_t, kLoadBufferBytes> buffer;
  if (s.dos.FREAD(handle, buffer.data(), 0, blocks, remainder, error).Failed()) {
    CloseIgnoringError(s, handle);
    ShowDosError(s, error);
    return false;
  }
  if (s.dos.FCLOSE(handle, error).Failed()) {
    ShowDosError(s, error);
    return false;
  }

  const std::size_t count =
      std::min<std::size_t>(length / sizeof(ScriptEntry), s.ScriptTable.size());
  std::memcpy(s.ScriptTable.data(), buffer.data(), count * sizeof(ScriptEntry));
  s.LastStepIndex = static_cast<Integer>(static_cast<int>(count) - 1);
  return true;
}

}  // namespace qel

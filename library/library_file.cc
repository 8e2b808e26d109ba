#include "library/library_file.h"

#include <cstring>

#include "library/library_change.h"
#include "shell/console_helpers.h"

namespace qel {

int LibraryDirectory::Count() const {
  if (Header.EntryCount < 0) return 0;
  if (Header.EntryCount > kLibraryMaxEntries) return kLibraryMaxEntries;
  return Header.EntryCount;
}

bool DirectoryIsSound(const LibraryDirectory& directory) {
  const LibraryHeader& h = directory.Header;
  if (h.EntryCount < 0 || h.EntryCount > kLibraryMaxEntries) return false;
  // Data inside the header area would be overwritten by the next directory
  // write, so the reserved extent must cover blocks 0 to 5.
  if (h.EndBlock < kLibraryDataStart || h.EndBlock < h.FirstBlock) return false;
  for (int k = 1; k <= h.EntryCount; ++k) {
    const LibraryEntry& e = directory.Slot(k);
    if (e.EntryName.length > LString<15>::kMax) return false;
    if (e.FirstBlock < directory.EndOf(k - 1) || e.EndBlock < e.FirstBlock) return false;
  }
  return true;
}

bool ReadLibraryHeader(UtilityState& s, std::string_view path, Word& handle, Integer& error,
                       LibraryDirectory& directory) {
  if (s.dos.FOPEN(path, handle, error) & 1) {
    handle = 0;
    return true;
  }
  LibraryHeaderArea area;
  if (s.dos.BREAD(handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error) & 1) return true;
  std::memcpy(&directory, &area.Directory, sizeof directory);
  if (!DirectoryIsSound(directory)) {
    error = kDamagedLibrary;
    return true;
  }
  return false;
}

bool FindEntry(const LibraryDirectory& directory, LString<15>& name, int& slot) {
  UpCaseText(name);
  for (int j = 1; j <= directory.Count(); ++j) {
    if (directory.Slot(j).EntryName == name) {
      slot = j;
      return true;
    }
  }
  return false;
}

bool FindGap(const LibraryDirectory& directory, Integer blocks, int& slot) {
  // Gaps are formed in int: in a damaged directory the differences of
  // 16-bit block numbers need not fit 16 bits.
  int prev = directory.Header.EndBlock;
  const int count = directory.Count();
  for (int k = 1; k <= count; ++k) {
    if (directory.Slot(k).FirstBlock - prev >= blocks) {
      slot = k;
      return false;
    }
    prev = directory.Slot(k).EndBlock;
  }
  if (directory.Header.FileBlocks - prev >= blocks) {
    slot = count + 1;
    return false;
  }
  return true;
}

bool OpenSlot(LibraryDirectory& directory, int k) {
  const Integer count = directory.Header.EntryCount;
  if (count < 0 || count >= kLibraryMaxEntries || k < 1 || k > count + 1) return false;
  for (int j = count; j >= k; --j) directory.Slot(j + 1) = directory.Slot(j);
  directory.Header.EntryCount = static_cast<Integer>(count + 1);
  return true;
}

bool CloseSlot(LibraryDirectory& directory, int k) {
  const Integer count = directory.Header.EntryCount;
  if (count > kLibraryMaxEntries || k < 1 || k > count) return false;
  for (int j = k + 1; j <= count; ++j) directory.Slot(j - 1) = directory.Slot(j);
  directory.Header.EntryCount = static_cast<Integer>(count - 1);
  return true;
}

bool ReserveLibrarySpace(UtilityState& s, Integer blocks) {
  Word handle = 0;
  Integer error = 0;
  if (s.dos.FOPEN(s.TargetLibraryPath, handle, error) & 1) {
    ShowDosError(s, error);
    return false;
  }
  // All 2048 bytes are kept, so that the 20 bytes after the directory are
  // written back as they were.
  LibraryHeaderArea area;
  if (s.dos.BREAD(handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error) & 1) {
    ShowDosError(s, error);
    CloseIgnoringError(s, handle);
    return false;
  }
  LibraryDirectory& directory = area.Directory;
  if (!DirectoryIsSound(directory)) {
    ShowDosError(s, kDamagedLibrary);
    CloseIgnoringError(s, handle);
    return false;
  }
  const Integer last_end = directory.EndOf(directory.Header.EntryCount);
  const Integer free = FreeSpaceOfPath(s, s.TargetLibraryPath);
  const Integer new_end =
      static_cast<Integer>(static_cast<Word>(last_end) + static_cast<Word>(blocks));
  const std::int32_t room = std::int32_t{directory.Header.FileBlocks} + std::int32_t{free};
  if (new_end < last_end || new_end > room) {
    Write(s, s.TargetLibraryPath);
    WriteLineEnd(s);
    ShowError(s, Message(s, 14));
    CloseIgnoringError(s, handle);
    return false;
  }
  directory.Header.FileBlocks = new_end;
  if ((WriteLibraryBlocks(s, handle, &area, kHeaderAreaBlock, kHeaderAreaBlocks, error) & 1) ||
      (WriteLibraryBlocks(s, handle, &area, static_cast<Word>(new_end), 0, error) & 1)) {
    ShowDosError(s, error);
    CloseIgnoringError(s, handle);
    return false;
  }
  if (s.dos.FCLOSE(handle, error) & 1) {
    ShowDosError(s, error);
    return false;
  }
  return true;
}

void BuildBannerBlock(std::string_view banner, std::uint8_t (&block)[512]) {
  std::memset(block, 0, sizeof block);
  const LString<80> record = MakeLString<80>(banner);
  for (int i = 0; i < kBannerRecords; ++i) {
    const std::size_t offset = kBannerRecordSize * static_cast<std::size_t>(i);
    const std::size_t n = std::min(sizeof record, sizeof block - offset);
    std::memcpy(block + offset, &record, n);
  }
}

LibraryHeader EmptyLibraryHeader(std::string_view label, Integer file_blocks) {
  LibraryHeader h{};
  h.FirstBlock = 0;
  h.EndBlock = kLibraryDataStart;
  h.LibraryLabel.assign(label);  // cut to 7 first, so that the trim sees the stored text
  UpCaseText(h.LibraryLabel);
  while (h.LibraryLabel.length > 0 && h.LibraryLabel.at1(h.LibraryLabel.length) == ' ') {
    --h.LibraryLabel.length;
  }
  // Character positions after the length are not significant; keep them 0.
  std::memset(h.LibraryLabel.text + h.LibraryLabel.length, 0,
              sizeof h.LibraryLabel.text - h.LibraryLabel.length);
  h.FileBlocks = file_blocks;
  h.EntryCount = 0;
  h.HeaderMark = kLibraryHeaderMark;
  h.HeaderMarkByte = kLibraryHeaderMarkByte;
  return h;
}

}  // namespace qel

#include "library/library_format.h"

#include <algorithm>
#include <cstring>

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

namespace {

// The letters a to z of a text become A to Z; nothing else changes. Names
// and labels are compared after this, as the console's upper-casing does.
template <std::size_t N>
void UpCaseName(LString<N>& name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    char& c = name.text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
}

}  // namespace

std::optional<int> FindEntry(const LibraryDirectory& directory, LString<15>& name) {
  UpCaseName(name);
  for (int j = 1; j <= directory.Count(); ++j) {
    if (directory.Slot(j).EntryName == name) return j;
  }
  return std::nullopt;
}

std::optional<int> FindGap(const LibraryDirectory& directory, Integer blocks) {
  // Gaps are formed in int: in a damaged directory the differences of
  // 16-bit block numbers need not fit 16 bits.
  int prev = directory.Header.EndBlock;
  const int count = directory.Count();
  for (int k = 1; k <= count; ++k) {
    if (directory.Slot(k).FirstBlock - prev >= blocks) return k;
    prev = directory.Slot(k).EndBlock;
  }
  if (directory.Header.FileBlocks - prev >= blocks) return count + 1;
  return std::nullopt;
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

MissingEntries CountMissingEntries(const LibraryDirectory& source, const LibraryDirectory& target) {
  MissingEntries missing;
  int count = target.Count();
  Word total = 0;  // a 16-bit sum; a sound source library cannot overflow it
  for (int i = 1; i <= source.Count(); ++i) {
    LString<15> name = source.Slot(i).EntryName;
    if (FindEntry(target, name)) continue;
    ++count;
    ++missing.entries;
    total = static_cast<Word>(
        total + static_cast<Word>(source.Slot(i).EndBlock - source.Slot(i).FirstBlock));
    if (count >= kLibraryMaxEntries) {
      missing.directory_full = true;
      return missing;
    }
  }
  missing.blocks = static_cast<Integer>(total);
  return missing;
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
  UpCaseName(h.LibraryLabel);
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

#include "platform/linux/archive_media.h"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/linux/archive_reader.h"
#include "platform/linux/archived_diskette.h"
#include "platform/linux/image_medium.h"

namespace host {
namespace {

// An entry's name as a path below the archive's root: no leading "./" or
// "/", no trailing "/"; empty when a part of it leads upward.
std::string CleanName(std::string name) {
  while (name.rfind("./", 0) == 0 || name.rfind('/', 0) == 0) name.erase(0, name[0] == '/' ? 1 : 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  for (std::size_t from = 0; from <= name.size();) {
    const std::size_t slash = std::min(name.find('/', from), name.size());
    if (name.compare(from, slash - from, "..") == 0 && slash - from == 2) return "";
    from = slash + 1;
  }
  return name;
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (10u << 10)) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string_view View(const std::vector<std::uint8_t>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A SectorImage that its maker keeps a hold of, as the FAT reader's
// device: bytes that turn out to hold no volume can be had back.
class HeldImage : public disk::BlockDevice {
 public:
  explicit HeldImage(std::shared_ptr<SectorImage> image) : image_(std::move(image)) {}
  std::uint64_t Size() const override { return image_->Size(); }
  bool Read(std::uint64_t offset, void* buffer, std::size_t count) override {
    return image_->Read(offset, buffer, count);
  }
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count) override {
    return image_->Write(offset, buffer, count);
  }
  bool Sync() override { return image_->Sync(); }
  std::string Failure() const override { return image_->Failure(); }
  bool Unchanged() const override { return image_->Unchanged(); }

 private:
  std::shared_ptr<SectorImage> image_;
};

// The FAT volume of an entry's bytes, when they are a diskette image: an
// archived diskette format (decoded), or a raw image of at most 2.88M,
// whose bytes the volume then holds, taken from data (data is kept when
// they are no image). held receives the bytes the volume holds in memory.
std::unique_ptr<disk::FatReader> DisketteOf(std::vector<std::uint8_t>& data,
                                            const std::string& archive, const FileStamp& stamp,
                                            std::uint64_t& held, std::string& why) {
  std::shared_ptr<SectorImage> image;
  const bool archived = ArchivedDisketteFormat(View(data)).has_value();
  if (archived) {
    image = ReadArchivedDiskette(View(data), why);
    if (!image) return nullptr;
  } else if (data.size() > kMaxDisketteBytes) {
    why = "larger than a 2.88M diskette";
    return nullptr;
  } else {
    image = std::make_shared<SectorImage>(std::move(data), 512);
    data.clear();
  }
  held = image->Size();
  image->SetUnchanged([archive, stamp] { return StampOf(archive) == stamp; });
  std::unique_ptr<disk::FatReader> reader =
      disk::FatReader::Load(std::make_unique<HeldImage>(image), 0, why);
  if (!reader) {
    if (!archived) data = image->TakeBytes();
    why = "no diskette image: " + why;
    return nullptr;
  }
  // One copy held: an archived diskette's file goes once its sectors are read.
  data.clear();
  data.shrink_to_fit();
  return reader;
}

// The tree a top directory (or the root, "") of the archive's files
// belongs to.
std::string TreeOf(const std::string& name, bool root_files) {
  if (root_files) return "";
  return name.substr(0, name.find('/'));
}

// A member's medium that answers its label from the first pass, and
// reads the medium itself (from memory, or the archive) only for a call
// that needs it: the drives ask every medium of a changer for its label
// at each label test and change.
class MemberMedium : public Medium {
 public:
  MemberMedium(std::shared_ptr<ArchiveMedia> archive, std::size_t index)
      : archive_(std::move(archive)), index_(index) {}
  std::uint16_t Create(const DosNames& path, std::unique_ptr<MediumFile>& file) override {
    return Real() ? real_->Create(path, file) : kDriveNotReady;
  }
  std::uint16_t Open(const DosNames& path, std::unique_ptr<MediumFile>& file) override {
    return Real() ? real_->Open(path, file) : kDriveNotReady;
  }
  std::uint16_t Delete(const DosNames& path) override {
    return Real() ? real_->Delete(path) : kDriveNotReady;
  }
  std::uint16_t Rename(const DosNames& from, const DosNames& to) override {
    return Real() ? real_->Rename(from, to) : kDriveNotReady;
  }
  std::uint16_t MakeDirectory(const DosNames& path) override {
    return Real() ? real_->MakeDirectory(path) : kDriveNotReady;
  }
  bool IsDirectory(const DosNames& path) override { return Real() && real_->IsDirectory(path); }
  std::uint16_t NextMatch(const DosNames& directory, const Name11& pattern, SearchPlace& place,
                          FoundFile& found) override {
    return Real() ? real_->NextMatch(directory, pattern, place, found) : kDriveNotReady;
  }
  std::uint16_t FreeSpace(std::uint64_t& free_bytes) override {
    return Real() ? real_->FreeSpace(free_bytes) : kDriveNotReady;
  }
  std::optional<Name11> Label() override { return archive_->Label(index_); }
  std::optional<FileIdentity> Identity(const DosNames&) override { return std::nullopt; }

 private:
  bool Real() {
    if (!real_ && archive_->MountNow(index_, real_) != kOk) real_.reset();
    return real_ != nullptr;
  }
  std::shared_ptr<ArchiveMedia> archive_;
  std::size_t index_;
  std::shared_ptr<Medium> real_;
};

}  // namespace

std::shared_ptr<ArchiveMedia> ArchiveMedia::Open(const std::string& path,
                                                 std::shared_ptr<MediaShared> shared,
                                                 std::string& problem) {
  std::shared_ptr<ArchiveMedia> media(new ArchiveMedia);
  media->path_ = path;
  media->shared_ = std::move(shared);
  const std::optional<FileStamp> stamp = StampOf(path);
  if (!stamp) {
    problem = "cannot be opened";
    return nullptr;
  }
  media->stamp_ = *stamp;
  std::unique_ptr<ArchiveReader> reader = ArchiveReader::Open(path, problem);
  if (!reader) return nullptr;
  // Files that are no image, in case the archive holds no image at all:
  // then they are its trees.
  std::vector<TreeFile> loose;
  std::uint64_t loose_bytes = 0;
  bool loose_kept = true;
  ArchiveEntry entry;
  for (std::size_t ordinal = 0; reader->Next(entry, problem); ++ordinal) {
    std::string name = CleanName(entry.name);
    if (reader->SingleFile()) {
      // A compressed single file is named after the archive, less its
      // ending (DISK1.IMG.gz holds DISK1.IMG).
      name = path.substr(path.find_last_of('/') + 1);
      name = name.substr(0, name.find_last_of('.'));
    }
    if (!entry.regular || name.empty()) continue;
    std::vector<std::uint8_t> data;
    std::string why;
    bool too_large = false;
    if (!reader->ReadData(kMaxDisketteFile, data, too_large, problem)) {
      if (!too_large) return nullptr;
      media->listed_.push_back({name, entry.size.value_or(kMaxDisketteFile), "too large"});
      loose_kept = false;
      loose_bytes += entry.size.value_or(kMaxDisketteFile + 1);
      continue;
    }
    const std::size_t data_size = data.size();
    const bool archived = ArchivedDisketteFormat(View(data)).has_value();
    Held held;
    if (std::unique_ptr<disk::FatReader> image = DisketteOf(data, path, *stamp, held.bytes, why)) {
      Member m;
      m.image = true;
      m.name = name;
      m.ordinal = ordinal;
      m.label = image->Label();
      m.bytes = held.bytes;
      held.index = media->members_.size();
      held.image = std::move(image);
      media->members_.push_back(m);
      media->listed_.push_back({name, data_size, ""});
      // The first images, those the changer inserts first, stay in memory
      // as far as they fit; the others are read again at their turn.
      if (media->held_bytes_ + held.bytes <= kHeldBytes) media->Keep(std::move(held));
      continue;
    }
    // Why a file that looks like an image is none; any other file is
    // simply a file.
    if (!archived && data_size <= kMaxDisketteBytes) why.clear();
    media->listed_.push_back({name, data.size(), why});
    loose_bytes += data.size();
    if (loose_kept && loose_bytes <= kHeldBytes) {
      loose.push_back(
          {name, std::string(data.begin(), data.end()), entry.mtime, (entry.perm & 0200) == 0});
    } else {
      loose_kept = false;
      loose.clear();
    }
  }
  if (!problem.empty()) return nullptr;
  // The images are the media.
  if (!media->members_.empty()) return media;
  // Else the files are, by tree: the root when files lie there, else each
  // top directory.
  bool root_files = false;
  std::vector<std::string> trees;
  std::map<std::string, std::uint64_t> sizes;
  for (const Listed& l : media->listed_) {
    if (l.name.find('/') == std::string::npos) root_files = true;
  }
  for (const Listed& l : media->listed_) {
    const std::string tree = TreeOf(l.name, root_files);
    if (sizes.count(tree) == 0) trees.push_back(tree);
    sizes[tree] += l.bytes;
  }
  for (const std::string& tree : trees) {
    if (sizes[tree] > kMaxDisketteBytes) continue;
    Member m;
    m.image = false;
    m.name = tree;
    m.bytes = sizes[tree];
    media->members_.push_back(m);
  }
  // The trees' files, as the pass found them, where they were all kept;
  // and the labels, from each tree's label file.
  for (std::size_t index = 0; index < media->members_.size(); ++index) {
    Member& m = media->members_[index];
    auto files = std::make_shared<std::vector<TreeFile>>();
    for (const TreeFile& f : loose) {
      if (TreeOf(f.path, root_files) != m.name) continue;
      TreeFile inside = f;
      if (!m.name.empty()) inside.path = f.path.substr(m.name.size() + 1);
      files->push_back(std::move(inside));
    }
    MemoryTree labels;
    for (const TreeFile& f : *files) {
      if (f.path == ".volume-label") labels.Add(f.path, f.bytes, f.mtime, f.read_only, nullptr);
    }
    m.label = labels.label();
    m.label_known = loose_kept;
    if (loose_kept && media->held_bytes_ + m.bytes <= kHeldBytes) {
      Held held;
      held.index = index;
      held.bytes = m.bytes;
      held.files = std::move(files);
      media->Keep(std::move(held));
    }
  }
  return media;
}

void ArchiveMedia::Keep(Held held) {
  held_bytes_ += held.bytes;
  held_.push_front(std::move(held));
  // The medium used longest ago goes first; the one just kept stays.
  while (held_bytes_ > kHeldBytes && held_.size() > 1) {
    held_bytes_ -= held_.back().bytes;
    held_.pop_back();
  }
}

bool ArchiveMedia::Holds(std::size_t index) const {
  return std::any_of(held_.begin(), held_.end(),
                     [index](const Held& h) { return h.index == index; });
}

bool ArchiveMedia::MakeRoom(std::uint64_t bytes, std::size_t before, bool others) {
  for (const bool earlier : {true, false}) {
    if (!earlier && !others) break;
    for (auto it = held_.end(); it != held_.begin() && held_bytes_ + bytes > kHeldBytes;) {
      --it;
      const bool is_earlier = members_[it->index].image && it->index < before;
      if (earlier ? !is_earlier : it->index == before) continue;
      held_bytes_ -= it->bytes;
      it = held_.erase(it);
    }
  }
  return held_bytes_ + bytes <= kHeldBytes;
}

bool ArchiveMedia::Load(std::size_t index) {
  const Member& m = members_[index];
  std::string problem;
  std::unique_ptr<ArchiveReader> reader = ArchiveReader::Open(path_, problem);
  if (!reader) return false;
  ArchiveEntry entry;
  if (m.image) {
    MakeRoom(m.bytes, index, true);
    bool found = false;
    // The last of it and the images read ahead, after which the next goes:
    // never let go of in this pass.
    std::list<Held>::iterator last;
    for (std::size_t ordinal = 0; reader->Next(entry, problem); ++ordinal) {
      // The entries before it are read through rather than skipped:
      // libarchive loses its place in a solid 7-Zip block when some are
      // skipped.
      if (ordinal < m.ordinal) {
        if (!reader->StreamData([](std::string_view) {}, problem)) return false;
        continue;
      }
      // Then it, and the images after it while they fit beside it and
      // those after it that are held: the ones the changer inserts next,
      // read in the same pass.
      const auto next = std::find_if(members_.begin(), members_.end(), [ordinal](const Member& n) {
        return n.image && n.ordinal == ordinal;
      });
      if (next == members_.end()) break;
      const auto j = static_cast<std::size_t>(next - members_.begin());
      if (j != index && (Holds(j) || !MakeRoom(next->bytes, index, false))) break;
      std::vector<std::uint8_t> data;
      std::string why;
      bool too_large = false;
      Held held;
      held.index = j;
      if (!reader->ReadData(kMaxDisketteFile, data, too_large, problem)) return found;
      held.image = DisketteOf(data, path_, stamp_, held.bytes, why);
      if (!held.image) return found;
      // The one asked for stays the most recently used.
      if (j == index) {
        Keep(std::move(held));
        found = true;
        last = held_.begin();
      } else {
        held_bytes_ += held.bytes;
        last = held_.insert(std::next(last), std::move(held));
      }
    }
    return found;
  }
  Held held;
  held.index = index;
  held.bytes = m.bytes;
  auto files = std::make_shared<std::vector<TreeFile>>();
  bool root_files = m.name.empty();
  for (std::size_t ordinal = 0; reader->Next(entry, problem); ++ordinal) {
    std::string name = CleanName(entry.name);
    if (!entry.regular || name.empty()) continue;
    if (TreeOf(name, root_files) != m.name) continue;
    std::vector<std::uint8_t> data;
    bool too_large = false;
    if (!reader->ReadData(kMaxDisketteFile, data, too_large, problem)) return false;
    files->push_back({m.name.empty() ? name : name.substr(m.name.size() + 1),
                      std::string(data.begin(), data.end()), entry.mtime,
                      (entry.perm & 0200) == 0});
  }
  if (!problem.empty()) return false;
  held.files = std::move(files);
  Keep(std::move(held));
  return true;
}

std::uint16_t ArchiveMedia::Mount(std::size_t index, std::shared_ptr<Medium>& medium) {
  medium.reset();
  if (index >= members_.size() || !Unchanged()) return kDriveNotReady;
  // The ArchiveMedia outlives every medium made from it: each holds it.
  medium = std::make_shared<MemberMedium>(shared_from_this(), index);
  return kOk;
}

std::uint16_t ArchiveMedia::MountNow(std::size_t index, std::shared_ptr<Medium>& medium) {
  medium.reset();
  if (index >= members_.size() || !Unchanged()) return kDriveNotReady;
  auto held = [this, index] {
    return std::find_if(held_.begin(), held_.end(),
                        [index](const Held& h) { return h.index == index; });
  };
  auto it = held();
  if (it == held_.end()) {
    if (!Load(index)) return kDriveNotReady;
    it = held();
    if (it == held_.end()) return kDriveNotReady;
  }
  held_.splice(held_.begin(), held_, it);
  it = held_.begin();
  if (it->image) {
    medium = MountImage(it->image);
    return kOk;
  }
  if (!it->tree) {
    auto tree = std::make_shared<MemoryTree>();
    for (const TreeFile& f : *it->files)
      tree->Add(f.path, f.bytes, f.mtime, f.read_only, &HostCodec(*shared_));
    const std::string archive = path_;
    const FileStamp stamp = stamp_;
    tree->SetUnchanged([archive, stamp] { return StampOf(archive) == stamp; });
    members_[index].label = tree->label();
    members_[index].label_known = true;
    it->tree = std::move(tree);
  }
  medium = MountTree(it->tree);
  return kOk;
}

std::optional<Name11> ArchiveMedia::Label(std::size_t index) {
  if (index >= members_.size()) return std::nullopt;
  if (!members_[index].label_known) {
    std::shared_ptr<Medium> medium;
    MountNow(index, medium);
  }
  return members_[index].label;
}

std::string ArchiveMedia::Contents() const {
  std::string text = "holds no diskette image and no distribution's files";
  if (listed_.empty()) return text + ": it is empty";
  text += ":";
  const std::size_t shown = std::min<std::size_t>(listed_.size(), 6);
  for (std::size_t i = 0; i < shown; ++i) {
    const Listed& l = listed_[i];
    text += (i == 0 ? " " : ", ") + l.name + " (" + SizeText(l.bytes) +
            (l.what.empty() ? "" : ", " + l.what) + ")";
  }
  if (listed_.size() > shown) text += " and " + std::to_string(listed_.size() - shown) + " more";
  return text;
}

}  // namespace host

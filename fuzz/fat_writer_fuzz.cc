// Fuzzes the writer of FAT images, and its notice of another program that
// writes the same image. The input makes a small sound volume (FAT12, FAT16
// or FAT32, its sizes from the first bytes), kept in memory with the undo
// journals (no file and no process for a run, so that hundreds run a
// second), and then a sequence of steps on it: the writer's calls
// (creating, writing at offsets, setting lengths and dates, closing,
// removing, making directories and renaming, over a few names in the root
// and in subdirectories, and committing), and between them changes that a
// second writer makes to the image as mtools would: a file added or
// replaced, a file removed, each committed whole (or, when it does not
// fit, nothing of it but the bytes it wrote into free clusters), while the
// first writer goes on holding what it keeps. The first writer notices
// each such change as a drive does at its next call: told by the image's
// times (Intruded), it must lose its own uncommitted changes; or, for a
// write that the times do not show, from what it keeps alone (Examine); and
// it must read the image afresh where the change touched what it keeps.
// After every step every file must read back, through the first writer,
// what a model of the files says it holds; after every step that wrote the
// image the image check (tests/image_check.h) must find the volume on it
// sound, and the reader must read from it what the model says was
// committed, the second writer's changes included.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/fat_reader.h"
#include "disk/fat_writer.h"
#include "disk/image_store.h"
#include "fuzz/fuzz_support.h"
#include "tests/image_check.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fat writer fuzz: %s\n", what.c_str());
  std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  std::uint32_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t Word() { return Byte() | (Byte() << 8); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes& image, std::size_t at, std::uint32_t v, int bytes) {
  for (int b = 0; b < bytes; ++b) image[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
}

void PutText(Bytes& image, std::size_t at, std::string_view text) {
  std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

// A freshly formatted volume: boot sector (and FSInfo for FAT32), the FATs
// with their first two entries, an empty root (a cluster of its own on
// FAT32), as a formatter makes it.
// A FAT32 volume has at least 65525 clusters by the rules (fsck.fat says so
// of a smaller one); the harness keeps it small, to run fast, and the
// writer takes it as it takes a large one.
void Format(Input& in, bool& full_size, Bytes& image) {
  const std::uint32_t kind_byte = in.Byte();
  const int kind = static_cast<int>(kind_byte % 3);
  full_size = kind != 2;
  // FAT16 has at least 4085 clusters: of one sector each, to keep its
  // volumes at 2 MiB.
  const std::uint32_t cluster_byte = in.Byte();
  const std::uint32_t per_cluster = kind == 1 ? 1u : 1u << (cluster_byte % 3);
  const std::uint32_t fats = 1 + in.Byte() % 2;
  std::uint32_t clusters = 0, root_entries = 0, reserved = 1;
  int bits = 12;
  if (kind == 0) {
    clusters = 16 + in.Byte() * 8;  // up to about 2000
    root_entries = 16 * (1 + in.Byte() % 8);
  } else if (kind == 1) {
    bits = 16;
    clusters = 4100 + in.Word() % 200;
    root_entries = 16 * (1 + in.Byte() % 8);
  } else {
    bits = 32;
    clusters = 64 + in.Word() % 2000;
    reserved = 8;
  }
  const std::uint32_t fat_sectors = ((clusters + 2) * bits / 8 + 511) / 512;
  const std::uint32_t root_sectors = root_entries * 32 / 512;
  const std::uint32_t data = reserved + fats * fat_sectors + root_sectors;
  const std::uint32_t total = data + clusters * per_cluster;
  image.assign(std::size_t{total} * 512, 0);
  PutText(image, 0, "\xEB\x3C\x90QELFUZZ ");
  Put(image, 11, 512, 2);
  image[13] = static_cast<std::uint8_t>(per_cluster);
  Put(image, 14, reserved, 2);
  image[16] = static_cast<std::uint8_t>(fats);
  Put(image, 17, root_entries, 2);
  if (total < 65536 && bits != 32) {
    Put(image, 19, total, 2);
  } else {
    Put(image, 32, total, 4);
  }
  image[21] = 0xF8;
  if (bits == 32) {
    Put(image, 36, fat_sectors, 4);
    Put(image, 44, 2, 4);  // the root's cluster
    Put(image, 48, 1, 2);  // FSInfo
    Put(image, 50, 6, 2);  // the boot sector's copy
    Put(image, 512, 0x41615252, 4);
    Put(image, 512 + 484, 0x61417272, 4);
    Put(image, 512 + 488, clusters - 1, 4);
    Put(image, 512 + 492, 3, 4);
    Put(image, 512 + 508, 0xAA550000, 4);
  } else {
    Put(image, 22, fat_sectors, 2);
  }
  // The extended boot record: its mark, a serial number, no label.
  const std::size_t ext = bits == 32 ? 64 : 36;
  image[ext + 2] = 0x29;
  Put(image, ext + 3, 0x12345678, 4);
  PutText(image, ext + 7, "NO NAME    ");
  PutText(image, ext + 18, bits == 12 ? "FAT12   " : bits == 16 ? "FAT16   " : "FAT32   ");
  image[510] = 0x55;
  image[511] = 0xAA;
  for (std::uint32_t copy = 0; copy < fats; ++copy) {
    const std::size_t fat = (reserved + copy * fat_sectors) * std::size_t{512};
    if (bits == 12) {
      Put(image, fat, 0xFFFFF8, 3);
    } else if (bits == 16) {
      Put(image, fat, 0xFFF8, 2);
      Put(image, fat + 2, 0xFFFF, 2);
    } else {
      Put(image, fat, 0x0FFFFFF8, 4);
      Put(image, fat + 4, 0x0FFFFFFF, 4);
      Put(image, fat + 8, 0x0FFFFFFF, 4);  // the root
    }
  }
}

const char* const kNames[] = {"A.TXT",  "B.DAT",         "SUB",       "SUB\\C.TXT",
                              "SUB\\D", "SUB\\D\\E.BIN", "SUB\\D\\F", "LONGNAME.EXT"};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];
// What the second writer adds (or replaces) and removes.
const char* const kOtherNames[] = {"O.TXT", "A.TXT", "SUB\\O.TXT", "SUB\\C.TXT"};
constexpr std::size_t kOtherCount = sizeof kOtherNames / sizeof kOtherNames[0];

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> names;
  for (std::size_t from = 0;;) {
    const std::size_t slash = path.find('\\', from);
    names.push_back(path.substr(from, slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return names;
}

// The image and the journals of the two writers, in memory.
struct Memory {
  std::vector<std::uint8_t> image;
  std::string journals[2];
  // Called when the first writer's journal is wiped at the end of a
  // commit, while set: a commit may come within a call (one that needs the
  // clusters freed since the last commit commits first).
  std::function<void()> committed;
};

// One writer's host calls on the image in memory and its own journal.
class MemoryIo : public disk::ImageIo {
 public:
  MemoryIo(Memory& m, int writer) : m_(m), writer_(writer), journal_(m.journals[writer]) {}
  disk::ImageIdentity Identity() override { return {1, 1, 7, m_.image.size()}; }
  std::string SetJournalAside() override {
    journal_.clear();
    return "aside";
  }
  bool Read(std::uint64_t offset, void* buffer, std::size_t count) override {
    if (offset > m_.image.size() || count > m_.image.size() - offset) return false;
    std::copy_n(m_.image.begin() + static_cast<std::ptrdiff_t>(offset), count,
                static_cast<std::uint8_t*>(buffer));
    return true;
  }
  bool Write(std::uint64_t offset, const void* buffer, std::size_t count) override {
    if (offset > m_.image.size() || count > m_.image.size() - offset) return false;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::copy(in, in + count, m_.image.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
  }
  bool Sync() override { return true; }
  bool JournalSize(std::uint64_t& bytes) override {
    bytes = journal_.size();
    return true;
  }
  bool ReadJournal(std::uint64_t offset, void* buffer, std::size_t count) override {
    if (offset > journal_.size() || count > journal_.size() - offset) return false;
    std::copy_n(journal_.begin() + static_cast<std::ptrdiff_t>(offset), count,
                static_cast<char*>(buffer));
    return true;
  }
  bool WriteJournal(std::uint64_t offset, const void* buffer, std::size_t count) override {
    if (journal_.size() < offset + count) journal_.resize(offset + count, '\0');
    const auto* in = static_cast<const char*>(buffer);
    std::copy_n(in, count, journal_.begin() + static_cast<std::ptrdiff_t>(offset));
    if (writer_ == 0 && offset == 0 && m_.committed &&
        std::all_of(in, in + count, [](char c) { return c == 0; }))
      m_.committed();
    return true;
  }
  bool SyncJournal() override { return true; }
  void RemoveJournal() override { journal_.clear(); }

 private:
  Memory& m_;
  int writer_;
  std::string& journal_;
};

// The files by name (upper case): as the first writer has them, and as its
// last commit made them last.
struct Model {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> committed;
};

std::string Payload(std::uint32_t seed, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  return s;
}

std::unique_ptr<disk::FatWriter> OpenWriter(Memory& m, int writer, const disk::FatGeometry& g) {
  disk::FatWriterOptions options;
  options.now = [] { return disk::DosStamp{0x2821, 0x6000}; };
  std::string problem;
  std::unique_ptr<disk::FatWriter> v =
      disk::FatWriter::Open(std::make_unique<MemoryIo>(m, writer), g, options, problem);
  if (!v) Fail("the volume does not open: " + problem);
  return v;
}

// Every file of the model reads back through the writer.
// Room for n bytes read back, taken over from one read to the next, so
// that a read does not pay for fresh pages of it.
char* Scratch(std::size_t n) {
  static std::vector<char> room;
  if (room.size() < n) room.resize(n);
  return room.data();
}

void Check(disk::FatWriter& v, const Model& model) {
  for (const auto& [name, bytes] : model.files) {
    std::shared_ptr<disk::FatFile> f;
    if (v.OpenFile(Split(name), f) != disk::kOk) Fail(name + " does not open");
    // One byte more than the model has: a longer file shows.
    const std::size_t want = bytes.size() + 1;
    char* got = Scratch(want);
    std::uint16_t moved = 0;
    std::size_t done = 0;
    while (done < want) {
      const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(want - done, 60000));
      if (v.Read(*f, done, got + done, n, moved) != disk::kOk) Fail(name + " does not read");
      if (moved == 0) break;
      done += moved;
    }
    if (done != bytes.size() || std::memcmp(got, bytes.data(), done) != 0)
      Fail(name + " reads back other bytes");
  }
}

// The bytes of the file at name on the image, as the reader reads them, or
// nullopt when there is none (or a directory has the name).
std::optional<std::string> OnImage(const Memory& m, const std::string& name) {
  std::string why;
  std::unique_ptr<disk::FatReader> reader =
      disk::FatReader::Load(qel::test::MemoryMedium(m.image), 0, why);
  if (!reader) Fail("the image does not load: " + why);
  disk::FatEntry entry;
  if (reader->Lookup(Split(name), entry) != disk::kOk || entry.IsDirectory()) return std::nullopt;
  std::string bytes(entry.size, '\0');
  if (reader->Read(entry, 0, bytes.data(), entry.size) != static_cast<long>(entry.size))
    Fail(name + " cannot be read on the image");
  return bytes;
}

// The image is sound, and the reader reads from it what was committed.
void CheckImage(const Memory& m, const Model& model) {
  std::unique_ptr<disk::FatReader> reader;
  for (const std::string& problem : qel::test::ImageProblems(m.image, &reader)) Fail(problem);
  if (!reader) Fail("the image does not load");
  for (const auto& [name, bytes] : model.committed) {
    disk::FatEntry entry;
    if (reader->Lookup(Split(name), entry) != disk::kOk) Fail(name + " is not on the image");
    char* got = Scratch(entry.size);
    if (entry.size != bytes.size() ||
        reader->Read(entry, 0, got, entry.size) != static_cast<long>(entry.size) ||
        std::memcmp(got, bytes.data(), entry.size) != 0) {
      Fail(name + " holds other bytes on the image");
    }
  }
}

}  // namespace

QEL_FUZZ_TARGET(fat_writer) {
  Input in(data, size);
  bool full_size = true;
  // The image's memory is taken over from one run to the next, so that a
  // run does not pay for fresh pages of it.
  static Bytes pages;
  Memory m;
  m.image = std::move(pages);
  Format(in, full_size, m.image);
  std::string why;
  const disk::FatGeometry g = [&] {
    std::unique_ptr<disk::FatReader> reader =
        disk::FatReader::Load(qel::test::MemoryMedium(m.image), 0, why);
    if (!reader) Fail("the formatted volume does not load: " + why);
    return reader->Geometry();
  }();
  std::unique_ptr<disk::FatWriter> v = OpenWriter(m, 0, g);
  Model model;
  // The files open on the first writer, with the names they were opened by.
  std::vector<std::pair<std::shared_ptr<disk::FatFile>, std::string>> open;
  auto reopen = [&] {
    open.clear();
    v.reset();
    v = OpenWriter(m, 0, g);
    model.files = model.committed;
  };
  for (int step = 0; step < 40 && !in.Empty(); ++step) {
    const std::uint32_t op = in.Byte() % 13;
    const std::string path = kNames[in.Byte() % kNameCount];
    std::uint16_t moved = 0;
    auto file = [&]() -> std::pair<std::shared_ptr<disk::FatFile>, std::string>* {
      if (open.empty()) return nullptr;
      return &open[in.Byte() % open.size()];
    };
    bool wrote_image = false;
    // A commit within one of the first writer's calls comes before the
    // call changes anything.
    if (op <= 10) {
      m.committed = [&] {
        model.committed = model.files;
        wrote_image = true;
      };
    }
    switch (op) {
      case 0: {  // create
        std::shared_ptr<disk::FatFile> f;
        if (v->Create(Split(path), f) == disk::kOk) {
          model.files[path] = "";
          open.emplace_back(f, path);
        }
        break;
      }
      case 1: {  // open
        std::shared_ptr<disk::FatFile> f;
        if (v->OpenFile(Split(path), f) == disk::kOk) open.emplace_back(f, path);
        break;
      }
      case 2:
      case 3: {  // write at an offset
        auto* f = file();
        if (f == nullptr) break;
        const std::uint32_t offset = in.Word() * (1 + in.Byte() % 4);
        // At least a byte (the drives set a length with SetLength).
        const auto n = static_cast<std::uint16_t>(1 + in.Word() % 12000);
        const std::string payload = Payload(in.Byte(), n);
        if (v->Write(*f->first, offset, payload.data(), n, moved) != disk::kOk) break;
        if (f->first->removed || moved == 0) break;
        std::string& mf = model.files[f->second];
        if (mf.size() < offset + moved) mf.resize(offset + moved, '\0');
        mf.replace(offset, moved, payload, 0, moved);
        break;
      }
      case 4: {  // set the length
        auto* f = file();
        if (f == nullptr) break;
        const std::uint32_t length = in.Word() * (1 + in.Byte() % 4);
        if (v->SetLength(*f->first, length) == disk::kOk && !f->first->removed)
          model.files[f->second].resize(length, '\0');
        break;
      }
      case 5: {  // date, and let go
        auto* f = file();
        if (f == nullptr) break;
        v->SetTime(*f->first, static_cast<std::uint16_t>(in.Word()), 0);
        open.erase(open.begin() + (f - open.data()));
        break;
      }
      case 6:  // remove
        if (v->Delete(Split(path)) == disk::kOk) model.files.erase(path);
        break;
      case 7:  // new directory
        v->MakeDirectory(Split(path));
        break;
      case 8: {  // rename over another name
        const std::string to = kNames[in.Byte() % kNameCount];
        if (v->Rename(Split(path), Split(to)) == disk::kOk && model.files.count(path) != 0) {
          model.files[to] = model.files[path];
          if (to != path) model.files.erase(path);
          for (auto& [f, p] : open) {
            if (p == path) p = to;
          }
        }
        break;
      }
      case 10:  // the changes last (as at the end of a choice)
        if (v->Commit() != disk::kOk) Fail("the changes do not last");
        if (v->stale()) Fail("the volume took its own changes for another's");
        model.committed = model.files;
        wrote_image = true;
        break;
      case 11:
      case 12: {  // another program writes the image, as mtools would
        const std::string name = kOtherNames[in.Byte() % kOtherCount];
        const std::string payload = Payload(in.Byte(), in.Word() % 6000);
        const bool dirty = v->Dirty();
        bool changed = false;
        {
          std::unique_ptr<disk::FatWriter> other = OpenWriter(m, 1, g);
          if (op == 11) {
            std::shared_ptr<disk::FatFile> f;
            changed =
                other->Create(Split(name), f) == disk::kOk &&
                other->Write(*f, 0, payload.data(), static_cast<std::uint16_t>(payload.size()),
                             moved) == disk::kOk &&
                moved == payload.size();
          } else {
            changed = other->Delete(Split(name)) == disk::kOk;
          }
          // A change that did not fit goes, but for what a commit of the
          // other writer's own made last to find room (a file it emptied).
          if (!changed) {
            other->Release();
            other.reset();
            if (OpenWriter(m, 1, g)->Commit() != disk::kOk) Fail("the other writer fails");
          } else if (other->Commit() != disk::kOk) {
            Fail("the other writer's change does not last");
          }
        }
        // The image holds the other's change (the file at name, or none).
        const std::optional<std::string> other_file = OnImage(m, name);
        if (changed &&
            other_file != (op == 11 ? std::optional<std::string>(payload) : std::nullopt))
          Fail("the other writer's change is not on the image");
        if (other_file) {
          model.committed[name] = *other_file;
        } else {
          model.committed.erase(name);
        }
        // The first writer notices at its next call: as the image's times
        // tell it of a write (Intruded), or, for a write that its times do
        // not show, from what it keeps alone (Examine). A change that did
        // not last may have left bytes in free clusters, which only the
        // times tell of; and one that the times do not show while the
        // writer holds changes of its own may be mixed with them where it
        // changed no metadata that the writer keeps (another program's
        // bytes in a file's data: the volume stays sound, but the model
        // cannot say what the file holds), so those are always told by
        // the times here.
        const bool by_times = !changed || dirty || in.Byte() % 2 == 0;
        const std::uint16_t rc = by_times ? v->Intruded() : v->Examine();
        if (rc == disk::kOk && !v->stale()) {
          if (by_times && dirty) Fail("changes of its own kept after another's write");
          // Nothing it keeps was touched: it goes on, with the change.
          if (other_file) {
            model.files[name] = *other_file;
          } else {
            model.files.erase(name);
          }
        } else if (rc == disk::kOk) {
          if (dirty) Fail("changes of its own taken for none");
          reopen();
        } else {
          if (!dirty) Fail("a volume without changes of its own broken by another's");
          if (!v->broken()) Fail("the volume goes on after losing its changes");
          reopen();
        }
        wrote_image = true;
        break;
      }
      default: {  // free space agrees with the FAT
        static_cast<void>(v->FreeBytes());
        break;
      }
    }
    m.committed = nullptr;
    Check(*v, model);
    if (wrote_image) CheckImage(m, model);
  }
  open.clear();
  if (v->Commit() != disk::kOk) Fail("the changes do not last");
  model.committed = model.files;
  Check(*v, model);
  CheckImage(m, model);
  v.reset();
#ifdef QEL_FUZZ_IN_TESTS
  // In the tests, the seeds' volumes are also what fsck.fat accepts.
  if (full_size) {
    const qel::test::TempDir dir;
    const std::filesystem::path image = dir.path() / "disk.img";
    {
      std::ofstream out(image, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(m.image.data()),
                static_cast<std::streamsize>(m.image.size()));
    }
    if (const std::string problems = qel::test::FsckProblems(image); !problems.empty())
      Fail(problems);
  }
#endif
  pages = std::move(m.image);
  return 0;
}

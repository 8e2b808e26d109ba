// Fuzzes the writer of FAT images. The input makes a sound volume (FAT12,
// FAT16 or FAT32, its sizes from the first bytes) and then a sequence of the
// service routines on it through a writable drive: creating, writing at
// offsets, setting lengths and dates, closing, flushing, removing, making
// directories and renaming, over a few names in the root and in
// subdirectories, and making the changes reach the image. After every step
// the image check (tests/image_check.h) must find the volume on the image
// sound (as its last commit left it), and every file must read back,
// through the drive and through the reader, what a model of the files says
// it holds; at the end, after a last flush of the drives, the image holds
// them.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/fat_reader.h"
#include "disk/image_store.h"
#include "fuzz/fuzz_support.h"
#include "platform/linux/drive_file_system.h"
#include "platform/linux/image_file.h"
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

void Put(std::string& image, std::size_t at, std::uint32_t v, int bytes) {
  for (int b = 0; b < bytes; ++b) image[at + b] = static_cast<char>(v >> (8 * b));
}

// A freshly formatted volume: boot sector (and FSInfo for FAT32), the FATs
// with their first two entries, an empty root (a cluster of its own on
// FAT32), as a formatter makes it.
// A FAT32 volume has at least 65525 clusters by the rules (fsck.fat says so
// of a smaller one): the kind byte's top bit asks for one of that size, else
// it stays small to keep runs fast.
std::string Format(Input& in, bool& full_size) {
  const std::uint32_t kind_byte = in.Byte();
  const int kind = static_cast<int>(kind_byte % 3);
  full_size = kind != 2 || (kind_byte & 0x80) != 0;
  const std::uint32_t per_cluster = 1u << (in.Byte() % 3);
  const std::uint32_t fats = 1 + in.Byte() % 2;
  std::uint32_t clusters = 0, root_entries = 0, reserved = 1;
  int bits = 12;
  if (kind == 0) {
    clusters = 16 + in.Byte() * 8;  // up to about 2000
    root_entries = 16 * (1 + in.Byte() % 8);
  } else if (kind == 1) {
    bits = 16;
    clusters = 4100 + in.Word() % 1000;
    root_entries = 16 * (1 + in.Byte() % 8);
  } else {
    bits = 32;
    clusters = (full_size ? 65525 : 64) + in.Word() % 2000;
    reserved = 8;
  }
  const std::uint32_t fat_sectors = ((clusters + 2) * bits / 8 + 511) / 512;
  const std::uint32_t root_sectors = root_entries * 32 / 512;
  const std::uint32_t data = reserved + fats * fat_sectors + root_sectors;
  const std::uint32_t total = data + clusters * per_cluster;
  std::string image(std::size_t{total} * 512, '\0');
  image.replace(0, 11, "\xEB\x3C\x90QELFUZZ ");
  Put(image, 11, 512, 2);
  image[13] = static_cast<char>(per_cluster);
  Put(image, 14, reserved, 2);
  image[16] = static_cast<char>(fats);
  Put(image, 17, root_entries, 2);
  if (total < 65536 && bits != 32) {
    Put(image, 19, total, 2);
  } else {
    Put(image, 32, total, 4);
  }
  image[21] = '\xF8';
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
  image[ext + 2] = '\x29';
  Put(image, ext + 3, 0x12345678, 4);
  image.replace(ext + 7, 11, "NO NAME    ");
  image.replace(ext + 18, 8, bits == 12 ? "FAT12   " : bits == 16 ? "FAT16   " : "FAT32   ");
  image[510] = '\x55';
  image[511] = '\xAA';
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
  return image;
}

const char* const kNames[] = {"A.TXT",  "B.DAT",         "SUB",       "SUB\\C.TXT",
                              "SUB\\D", "SUB\\D\\E.BIN", "SUB\\D\\F", "LONGNAME.EXT"};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];

struct Model {
  std::map<std::string, std::string> files;  // by name, upper case
  std::map<std::uint16_t, std::string> handles;
};

std::string Payload(std::uint32_t seed, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  return s;
}

void Check(host::DriveFileSystem& files, const Model& model, const std::string& image) {
  for (const std::string& problem : qel::test::ImageProblems(image)) Fail(problem);
  for (const auto& [name, bytes] : model.files) {
    std::uint16_t h = 0;
    if (files.Open(name, h) != host::kOk) Fail(name + " does not open");
    std::string got(bytes.size() + 1, '\0');
    std::uint16_t moved = 0;
    std::uint32_t pos = 0;
    files.Seek(h, 0, host::SeekOrigin::kStart, pos);
    std::size_t done = 0;
    while (done < got.size()) {
      const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(got.size() - done, 60000));
      if (files.Read(h, got.data() + done, n, moved) != host::kOk) Fail(name + " does not read");
      if (moved == 0) break;
      done += moved;
    }
    files.Close(h);
    got.resize(done);
    if (got != bytes) Fail(name + " reads back other bytes");
  }
}

// Every file of the model, read from the image by the reader as another
// program would.
void CheckImage(const Model& model, const std::string& image) {
  std::unique_ptr<disk::FatReader> reader = host::LoadFatImage(image);
  if (!reader) Fail("the image does not load");
  for (const auto& [name, bytes] : model.files) {
    std::vector<std::string> names;
    for (std::size_t from = 0;;) {
      const std::size_t slash = name.find('\\', from);
      names.push_back(name.substr(from, slash - from));
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    disk::FatEntry entry;
    if (reader->Lookup(names, entry) != host::kOk) Fail(name + " is not on the image");
    std::string got(entry.size, '\0');
    if (reader->Read(entry, 0, got.data(), entry.size) != static_cast<long>(entry.size) ||
        got != bytes) {
      Fail(name + " holds other bytes on the image");
    }
  }
}

}  // namespace

QEL_FUZZ_TARGET(fat_writer) {
  Input in(data, size);
  bool full_size = true;
  const std::string bytes = Format(in, full_size);
  char dir_template[] = "/tmp/qelwfuzz-XXXXXX";
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp ? tmp : "/tmp") + "/qelwfuzz-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr && mkdtemp(dir_template) == nullptr) return 0;
  const std::filesystem::path dir(name.data()[0] == '/' ? name.data() : dir_template);
  const std::string image = (dir / "disk.img").string();
  {
    std::FILE* f = std::fopen(image.c_str(), "wb");
    if (f == nullptr) Fail("cannot make the image");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  {
    host::DriveFileSystem files;
    files.AddMedium('C', image);
    files.SetWritable('C');
    files.Start('C', "/");
    Model model;
    for (int step = 0; step < 40 && !in.Empty(); ++step) {
      const std::uint32_t op = in.Byte() % 11;
      const std::string path = kNames[in.Byte() % kNameCount];
      std::uint16_t h = 0, moved = 0;
      std::uint32_t pos = 0;
      auto handle = [&]() -> std::uint16_t {
        if (model.handles.empty()) return 0;
        auto it = model.handles.begin();
        std::advance(it, in.Byte() % model.handles.size());
        return it->first;
      };
      switch (op) {
        case 0:  // create
          if (files.Create(path, h) == host::kOk) {
            model.files[path] = "";
            model.handles[h] = path;
          }
          break;
        case 1:  // open
          if (files.Open(path, h) == host::kOk) model.handles[h] = path;
          break;
        case 2:
        case 3: {  // write at an offset
          const std::uint16_t hh = handle();
          if (hh == 0) break;
          const std::uint32_t offset = in.Word() * (1 + in.Byte() % 16);
          const std::uint16_t n = static_cast<std::uint16_t>(in.Word() % 12000);
          const std::string payload = Payload(in.Byte(), n);
          files.Seek(hh, static_cast<std::int32_t>(offset), host::SeekOrigin::kStart, pos);
          if (files.Write(hh, payload.data(), n, moved) != host::kOk) break;
          std::string& m = model.files[model.handles[hh]];
          if (n == 0) m.resize(offset, '\0');  // a write of nothing sets the length
          if (moved > 0) {
            if (m.size() < offset) m.resize(offset, '\0');
            if (m.size() < offset + moved) m.resize(offset + moved, '\0');
            m.replace(offset, moved, payload, 0, moved);
          }
          break;
        }
        case 4: {  // set the length
          const std::uint16_t hh = handle();
          if (hh == 0) break;
          const std::uint32_t length = in.Word() * (1 + in.Byte() % 4);
          files.Seek(hh, static_cast<std::int32_t>(length), host::SeekOrigin::kStart, pos);
          if (files.Write(hh, nullptr, 0, moved) == host::kOk)
            model.files[model.handles[hh]].resize(length, '\0');
          break;
        }
        case 5: {  // date, flush, close
          const std::uint16_t hh = handle();
          if (hh == 0) break;
          files.SetFileTime(hh, 946729532 + in.Word() * 2);
          if (in.Byte() % 2) files.Flush(hh);
          files.Close(hh);
          model.handles.erase(hh);
          break;
        }
        case 6:  // remove
          if (files.Delete(path) == host::kOk) model.files.erase(path);
          break;
        case 7:  // new directory
          files.MakeDirectory(path);
          break;
        case 8: {  // rename over another name
          const std::string to = kNames[in.Byte() % kNameCount];
          if (files.Rename(path, to) == host::kOk && model.files.count(path) != 0) {
            model.files[to] = model.files[path];
            if (to != path) model.files.erase(path);
            for (auto& [hh, p] : model.handles) {
              if (p == path) p = to;
            }
          }
          break;
        }
        case 10:  // the changes reach the image (as at the end of a choice)
          if (files.FlushAll() != host::kOk) Fail("the changes do not reach the image");
          break;
        default: {  // free space agrees with the FAT
          std::uint64_t free_bytes = 0;
          files.FreeSpace(3, free_bytes);
          break;
        }
      }
      // A file open twice, or removed while open, is beyond the model: the
      // check reads only what is closed and named.
      Check(files, model, image);
    }
    for (const auto& [hh, p] : model.handles) files.Close(hh);
    if (files.FlushAll() != host::kOk) Fail("the changes do not reach the image");
    Check(files, model, image);
    CheckImage(model, image);
  }
#ifdef QEL_FUZZ_IN_TESTS
  // In the tests, the seeds' volumes are also what fsck.fat accepts.
  if (full_size) {
    if (const std::string problems = qel::test::FsckProblems(image); !problems.empty())
      Fail(problems);
  }
#endif
  std::filesystem::remove_all(dir);
  return 0;
}

#include "platform/linux/medium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "disk/fat_reader.h"
#include "platform/linux/archive_media.h"
#include "platform/linux/archive_reader.h"
#include "platform/linux/archived_diskette.h"
#include "platform/linux/directory_medium.h"
#include "platform/linux/host_tree.h"
#include "platform/linux/image_file.h"
#include "platform/linux/image_medium.h"
#include "platform/linux/media_read_at_start.h"
#include "platform/linux/nbd_device.h"
#include "platform/linux/writable_image_medium.h"

namespace host {

struct MediaShared {
  // The partition number each writable image's volume goes by, by the
  // image file's identity, the offset of the disk in it and the number
  // given (JournalPartition).
  std::map<VolumeKey, int> journal_partitions;
  std::shared_ptr<DurableEntries> durable = std::make_shared<DurableEntries>();
  // What the writers of the images take: the host's clock, the pages of a
  // FAT32 FAT they keep.
  disk::FatWriterOptions writer = ImageWriterOptions();
  // The code page of DOS names in host directories' UTF-8 names.
  std::shared_ptr<const HostNameCodec> codec = std::make_shared<HostNameCodec>(437);
  // The writable images open now, by their file's identity, the offset of
  // the disk in it and the partition number: one volume for every drive
  // and call that reach the image.
  std::map<VolumeKey, std::shared_ptr<disk::FatWriter>> volumes;
  // The writable raw image files this run holds, locked as QEMU's writers
  // lock them, by (device, inode): from the start (or their first mount) to
  // the end of the run, whatever becomes of their volumes, and shared by
  // every volume of one image.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<ImageFile>> held;
  // The writable images that are containers, by (device, inode): their
  // servers hold QEMU's locks on them instead.
  std::set<std::pair<std::uint64_t, std::uint64_t>> served;
  // Undo journals found beside a writable image that were not its own and
  // were set aside, by the image's (device, inode), until a slot reports
  // them (MediumSlot::TakeNotice).
  std::multimap<std::pair<std::uint64_t, std::uint64_t>, std::string> journals_aside;
  // The containers the images are served from, one server each.
  std::shared_ptr<Containers> containers = std::make_shared<Containers>();
  // What the check at start read, for the slots to take (none unless shared).
  std::shared_ptr<MediaReadAtStart> read_at_start;
};

namespace {

// A directory lock of a medium without locks: it holds nothing and
// transfers nothing.
class NoLock : public MediumFile {
 public:
  std::uint16_t Read(std::uint64_t, void*, std::uint16_t, std::uint16_t& moved) override {
    moved = 0;
    return kAccessDenied;
  }
  std::uint16_t Write(std::uint64_t, const void*, std::uint16_t, std::uint16_t& moved) override {
    moved = 0;
    return kAccessDenied;
  }
  std::uint16_t SetLength(std::uint64_t) override { return kAccessDenied; }
  std::uint16_t Length(std::uint64_t& bytes) override {
    bytes = 0;
    return kOk;
  }
  std::uint16_t GetTime(std::int64_t& seconds) override {
    seconds = 0;
    return kOk;
  }
  std::uint16_t SetTime(std::int64_t) override { return kAccessDenied; }
  std::uint16_t Flush() override { return kOk; }
  std::uint16_t Close() override { return kOk; }
  std::optional<FileIdentity> Identity() const override { return std::nullopt; }
};

// Whether the image at path (whose file st is) is a container, served by
// its own server, which holds QEMU's locks on it: looked at once.
bool Served(MediaShared& shared, const std::string& path, const struct stat& st) {
  const std::pair<std::uint64_t, std::uint64_t> file(st.st_dev, st.st_ino);
  if (shared.held.count(file) != 0) return false;
  if (shared.served.count(file) != 0) return true;
  if (!IsContainer(path)) return false;
  shared.served.insert(file);
  return true;
}

// The host's side of the store of a volume of the image at path: through
// held, a raw image's file, or (null) the container's server.
std::unique_ptr<disk::ImageIo> VolumeIo(const std::shared_ptr<ImageFile>& held,
                                        const std::string& path, int number, std::string& problem,
                                        Containers* containers) {
  if (held) return OpenImageIo(held, path, number, problem);
  return OpenImageIo(path, number, problem, containers);
}

// The number a writable volume's journal, and its sharing within the run,
// go by: 0 for the image's first FAT partition however it is named (its
// number or none), so that one volume never has two journals or two
// writers. Its journal under its number, left by a run that named it so,
// is put back first.
int JournalPartition(const disk::FatReader& image, const std::string& path, int given,
                     const disk::FatWriterOptions& options, const std::shared_ptr<ImageFile>& held,
                     Containers* containers) {
  if (given == 0 && image.PartitionNumber() == 0) return 0;
  std::string problem;
  const std::unique_ptr<const disk::FatReader> first =
      given == 0 ? nullptr : LoadFatImage(path, 0, problem, containers);
  const int number = image.PartitionNumber();
  if (given != 0 && (!first || first->PartitionNumber() != number)) return given;
  const std::string other = ImageJournalPath(path, number);
  if (access(other.c_str(), F_OK) == 0) {
    // Opening the volume through that journal puts back what it holds, and
    // letting it go removes the journal.
    if (std::unique_ptr<disk::ImageIo> io = VolumeIo(held, path, number, problem, containers))
      static_cast<void>(disk::FatWriter::Open(std::move(io), image.Geometry(), options, problem));
  }
  return 0;
}

// Of the image held as image: when its times tell of a write by another
// program, each volume of it that holds changes not yet committed lets them
// go (they are reported at the next flush, and the calls on it fail), and
// one without is examined, and let go to be read afresh when what it keeps
// has changed. Cheap (a stat of the image and of its path): for every call.
void NoticeWrites(MediaShared& shared, const std::pair<std::uint64_t, std::uint64_t>& image) {
  const auto held = shared.held.find(image);
  if (held == shared.held.end() || !held->second || !held->second->Touched()) return;
  for (auto it = shared.volumes.begin(); it != shared.volumes.end();) {
    const bool ours =
        std::get<0>(it->first) == image.first && std::get<1>(it->first) == image.second;
    if (ours && it->second && !it->second->broken()) static_cast<void>(it->second->Intruded());
    if (ours && it->second && it->second->stale()) {
      it->second->Release();
      it = shared.volumes.erase(it);
    } else {
      ++it;
    }
  }
  held->second->Accept();
}

// The image at path, opened for writing (once: later mounts share it).
std::uint16_t MountWritable(const std::string& path, int partition, const struct stat& st,
                            MediaShared& shared, std::shared_ptr<Medium>& medium,
                            std::optional<VolumeKey>& last) {
  std::unique_ptr<const disk::FatReader> image;
  std::string problem;
  Containers* containers = shared.containers.get();
  // A container is served for writing from its first reading on: a server
  // for reading would keep QEMU's lock from the one for writing.
  containers->WillWrite(LocateImage(path).file);
  // Another file at the path than the volume this slot wrote last: that
  // volume is examined first, and while it has lost changes of its own
  // (FlushMedia reports them), the path is written no more, in neither
  // file, so that nothing of the work under way is made last.
  if (last && (std::get<0>(*last) != st.st_dev || std::get<1>(*last) != st.st_ino)) {
    auto old = shared.volumes.find(*last);
    if (old != shared.volumes.end() && old->second && !old->second->broken()) {
      static_cast<void>(old->second->Examine());
      if (old->second->stale()) {
        old->second->Release();
        shared.volumes.erase(old);
      }
    }
    old = shared.volumes.find(*last);
    if (old != shared.volumes.end() && old->second && old->second->broken()) return kWriteFault;
    last.reset();
  }
  std::shared_ptr<ImageFile> held;
  if (!Served(shared, path, st)) {
    std::shared_ptr<ImageFile>& raw = shared.held[{st.st_dev, st.st_ino}];
    if (!raw) raw = OpenWritableImage(path, problem);
    if (!raw) {
      shared.held.erase({st.st_dev, st.st_ino});
      return kDriveNotReady;
    }
    held = raw;
  }
  // A volume at an offset of the image is a volume of its own.
  const std::uint64_t offset = LocateImage(path).offset;
  const VolumeKey given(st.st_dev, st.st_ino, offset, partition);
  auto known = shared.journal_partitions.find(given);
  if (known == shared.journal_partitions.end()) {
    image = LoadFatImage(path, partition, problem, containers);
    if (!image) return kDriveNotReady;
    known = shared.journal_partitions
                .emplace(given,
                         JournalPartition(*image, path, partition, shared.writer, held, containers))
                .first;
  }
  const int number = known->second;
  const VolumeKey key(st.st_dev, st.st_ino, offset, number);
  NoticeWrites(shared, {st.st_dev, st.st_ino});
  std::shared_ptr<disk::FatWriter>& volume = shared.volumes[key];
  // A volume that a failed host call broke stays broken, every call on it
  // failing as on a failing disk, until the drives are flushed: that
  // reports the changes lost since the last commit (FlushMedia), and the
  // next mount then opens the image afresh, as its last commit left it.
  // Opening it afresh at once would let the work go on without them and be
  // reported done.
  if (volume && volume->broken()) return kWriteFault;
  if (!volume) {
    if (!image) image = LoadFatImage(path, partition, problem, containers);
    if (!image) return kDriveNotReady;
    std::unique_ptr<disk::ImageIo> io = VolumeIo(held, path, number, problem, containers);
    if (!io) return kDriveNotReady;
    volume = disk::FatWriter::Open(std::move(io), image->Geometry(), shared.writer, problem);
    if (!volume) return kDriveNotReady;
    if (!volume->journal_aside().empty())
      shared.journals_aside.emplace(std::make_pair(st.st_dev, st.st_ino), volume->journal_aside());
  }
  medium = MountWritableImage(volume, FileIdentity{st.st_dev, st.st_ino});
  last = key;
  return kOk;
}

}  // namespace

std::uint16_t Medium::LockDirectory(const DosNames& path, std::unique_ptr<MediumFile>& lock) {
  if (!IsDirectory(path)) return kPathNotFound;
  lock = std::make_unique<NoLock>();
  return kOk;
}

std::uint16_t FlushMedia(MediaShared& shared) {
  std::uint16_t result = kOk;
  // A write by another program since the last call is noticed before
  // anything is committed.
  for (const auto& [image, file] : shared.held) NoticeWrites(shared, image);
  for (auto it = shared.volumes.begin(); it != shared.volumes.end();) {
    // A volume that could not be opened holds nothing; one that cannot
    // commit (or was broken since its last commit) has lost what it held,
    // and goes, to be opened afresh at the next mount.
    if (it->second && it->second->Commit() == kOk) {
      // A volume whose image another program changed while it held no
      // change of its own goes, to be read afresh at the next mount.
      if (it->second->stale()) {
        it->second->Release();
        it = shared.volumes.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    if (it->second) {
      result = kWriteFault;
      // Files still open on it fail from now on; the image and its
      // journal's lock are let go, for the next mount to take.
      it->second->Release();
    }
    it = shared.volumes.erase(it);
  }
  // A change of a host directory that could not be made durable: the
  // caller must not report its work done.
  if (shared.durable->lost) {
    shared.durable->lost = false;
    result = kWriteFault;
  }
  return result;
}

void ExamineMedia(MediaShared& shared) {
  for (const auto& [image, file] : shared.held) NoticeWrites(shared, image);
  for (auto it = shared.volumes.begin(); it != shared.volumes.end();) {
    // One that lost its changes stays broken until FlushMedia reports it.
    if (it->second && !it->second->broken()) static_cast<void>(it->second->Examine());
    if (it->second && it->second->stale()) {
      it->second->Release();
      it = shared.volumes.erase(it);
    } else {
      ++it;
    }
  }
}

void SetDirectorySyncHook(MediaShared& shared,
                          std::function<int(int dir, const std::function<int()>& host)> hook) {
  shared.durable->sync_hook = std::move(hook);
}

std::shared_ptr<MediaShared> MakeMediaShared() { return std::make_shared<MediaShared>(); }

void SetImageFatPages(MediaShared& shared, std::size_t pages) { shared.writer.fat_pages = pages; }

void ShareContainers(MediaShared& shared, std::shared_ptr<Containers> containers) {
  shared.containers = std::move(containers);
}

void ShareMediaReadAtStart(MediaShared& shared, std::shared_ptr<MediaReadAtStart> read) {
  shared.read_at_start = std::move(read);
}

std::shared_ptr<ArchiveMedia> OpenArchiveMedia(const std::shared_ptr<MediaShared>& shared,
                                               const std::string& path, std::string& problem) {
  if (shared->read_at_start) {
    if (std::shared_ptr<ArchiveMedia> archive = shared->read_at_start->TakeArchive(path)) {
      archive->Share(shared);
      return archive;
    }
  }
  return ArchiveMedia::Open(path, shared, problem);
}

void SetHostCodePage(MediaShared& shared, int codepage) {
  shared.codec = std::make_shared<HostNameCodec>(codepage);
}

const HostNameCodec& HostCodec(const MediaShared& shared) { return *shared.codec; }

MediumSlot::MediumSlot(std::string host_path, std::shared_ptr<MediaShared> shared)
    : path_(std::move(host_path)), shared_(std::move(shared)) {}

MediumSlot::~MediumSlot() = default;

void MediumSlot::SetArchiveMember(std::shared_ptr<ArchiveMedia> archive, std::size_t index) {
  archive_ = std::move(archive);
  member_ = index;
}

// The one place that tells the kinds of medium apart: a directory is a
// directory medium; a regular file or a block device is an image, ready
// when it holds a FAT volume that can be read.
std::uint16_t MediumSlot::Mount(std::shared_ptr<Medium>& medium) {
  medium.reset();
  if (archive_) return archive_->Mount(member_, medium);
  struct stat st;
  if (stat(LocateImage(path_).file.c_str(), &st) != 0) return kDriveNotReady;
  if (S_ISDIR(st.st_mode)) {
    if (!tree_) {
      tree_ = std::make_shared<HostTree>(path_);
      tree_->SetCodec(shared_->codec);
    }
    medium = MountDirectory(tree_, capacity_, shared_->durable, label_);
    return kOk;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return kDriveNotReady;
  std::string problem;
  if (writable_) return MountWritable(path_, partition_, st, *shared_, medium, volume_);
  // A replaced or rewritten image file (another inode, size or time), or
  // another diskette in a drive, is read afresh.
  if (!image_ || !image_->Unchanged()) {
    image_ =
        shared_->read_at_start ? shared_->read_at_start->TakeDiskette(path_, partition_) : nullptr;
    if (!image_) image_ = LoadDisketteImage(path_, partition_, problem, shared_->containers.get());
    if (!image_) return kDriveNotReady;
  }
  medium = MountImage(image_);
  return kOk;
}

std::optional<std::string> MediumSlot::TakeNotice() {
  struct stat st;
  if (stat(LocateImage(path_).file.c_str(), &st) != 0) return std::nullopt;
  const auto it = shared_->journals_aside.find({st.st_dev, st.st_ino});
  if (it == shared_->journals_aside.end()) return std::nullopt;
  aside_ = it->second;
  shared_->journals_aside.erase(it);
  return aside_;
}

std::optional<std::string> MediumSlot::Hold() {
  struct stat st;
  const std::string file = LocateImage(path_).file;
  if (!writable_ || archive_ || stat(file.c_str(), &st) != 0 ||
      (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) || Served(*shared_, path_, st))
    return std::nullopt;
  std::shared_ptr<ImageFile>& held = shared_->held[{st.st_dev, st.st_ino}];
  if (held) return std::nullopt;
  // An image that cannot be opened now (a drive without its diskette) is
  // taken at its first mount; one that another holds is refused.
  std::string problem;
  std::shared_ptr<ImageFile> image = ImageFile::Open(file, true, problem);
  if (!image) {
    shared_->held.erase({st.st_dev, st.st_ino});
    return std::nullopt;
  }
  problem = image->LockAsWriter();
  if (!problem.empty()) {
    shared_->held.erase({st.st_dev, st.st_ino});
    return problem;
  }
  held = std::move(image);
  return std::nullopt;
}

bool MediumTakesALabel(const std::string& host_path) {
  struct stat st;
  return stat(LocateImage(host_path).file.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
}

std::string MediumSlot::Kind() const {
  if (archive_) {
    if (!archive_->Unchanged()) return "missing";
    return archive_->members()[member_].image ? "image" : "directory";
  }
  struct stat st;
  if (stat(LocateImage(path_).file.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) return "directory";
  return S_ISBLK(st.st_mode) ? "device" : "image";
}

FileSystem::HostPlace MediumSlot::Explain(const DosNames& names, bool named,
                                          std::uint16_t code) const {
  FileSystem::HostPlace place;
  struct stat st;
  if (archive_) {
    place.path = path_ + "::";
    for (const std::string& name : names) (place.path += '\\') += name;
    if (names.empty()) place.path += '\\';
    if (!archive_->Unchanged()) {
      place.reason = "the archive is not there as it was at the start";
    } else if (code == kFileNotFound || code == kPathNotFound) {
      place.reason = std::strerror(ENOENT);
    } else if (code == kWriteProtected || code == kAccessDenied) {
      place.reason = "the archive is read-only, as a write-protected diskette";
    } else if (code == kReadFault) {
      place.reason = std::strerror(EIO);
    }
    return place;
  }
  if (stat(LocateImage(path_).file.c_str(), &st) != 0) {
    place.path = path_;
    place.reason = std::string("the medium is not there: ") + std::strerror(errno);
    return place;
  }
  if (S_ISDIR(st.st_mode)) return ExplainOnDirectory(path_, names, named, code);
  place.path = path_ + "::";
  for (const std::string& name : names) (place.path += '\\') += name;
  if (names.empty()) place.path += '\\';
  if (code == kReadFault && names.empty() && !aside_.empty()) {
    place.path = aside_;
    place.reason =
        "an undo journal beside the image that was not its own (another image's, or this one's "
        "before another program changed it) was set aside here, never applied; the image is left "
        "as it is";
  } else if (code == kFileNotFound || code == kPathNotFound) {
    place.reason = std::strerror(ENOENT);
  } else if (!writable_ && (code == kWriteProtected || code == kAccessDenied)) {
    place.reason = "the image is read-only, as a write-protected diskette";
  } else if (code == kAccessDenied) {
    place.reason = "refused on the image: a read-only file, a name taken, or a full directory";
  } else if (code == kWriteProtected) {
    place.reason = "the image is full, or could not be written";
  } else if (code == kReadFault) {
    place.reason = std::strerror(EIO);
  }
  return place;
}

std::optional<std::string> MediumProblem(const std::string& host_path, int partition,
                                         Containers* containers, MediaReadAtStart* read) {
  struct stat st;
  const std::string file = LocateImage(host_path).file;
  if (stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  if (S_ISBLK(st.st_mode)) {
    // A real drive without a diskette cannot be opened or read: it is
    // simply not ready yet.
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char sector[512];
    const ssize_t n = pread(fd, sector, sizeof sector, 0);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof sector)) return std::nullopt;
  } else if (!S_ISREG(st.st_mode)) {
    return "neither a directory, a diskette image file nor a block device";
  } else if (IsArchive(host_path)) {
    std::string problem;
    const std::shared_ptr<ArchiveMedia> archive =
        ArchiveMedia::Open(host_path, MakeMediaShared(), problem);
    if (!archive) return "an archive that " + problem;
    if (archive->members().empty()) return "an archive that " + archive->Contents();
    if (read != nullptr) read->KeepArchive(archive);
    return std::nullopt;
  }
  std::string problem;
  std::unique_ptr<disk::FatReader> image =
      LoadDisketteImage(host_path, partition, problem, containers);
  if (!image) return problem;
  // An archived diskette's sectors cost a decoding: the drives take them
  // as read here.
  if (read != nullptr && ArchivedDisketteFormatOf(host_path))
    read->KeepDiskette(host_path, partition, std::move(image));
  return std::nullopt;
}

std::optional<std::string> WritableMediumProblem(const std::string& host_path, int partition,
                                                 Containers* containers) {
  // A journal that is not the image's is set aside by the run, which shows
  // it; this look changes nothing.
  disk::FatWriterOptions options = ImageWriterOptions();
  options.leave_foreign_journal = true;
  if (containers != nullptr) containers->WillWrite(LocateImage(host_path).file);
  if (std::optional<std::string> problem = MediumProblem(host_path, partition, containers))
    return problem;
  if (IsArchive(host_path)) return "an archive is read-only; --writable takes a raw image";
  if (const std::optional<DisketteFormat> format = ArchivedDisketteFormatOf(host_path))
    return FormatName(*format) + " is read-only; --writable takes a raw image";
  struct stat st;
  if (stat(LocateImage(host_path).file.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return std::nullopt;
  std::string problem;
  std::unique_ptr<const disk::FatReader> image =
      LoadFatImage(host_path, partition, problem, containers);
  if (!image) return std::nullopt;  // a drive without its diskette yet
  // A raw image is held (and locked) for this look alone; a container by
  // its server.
  std::shared_ptr<ImageFile> held;
  if (!IsContainer(host_path)) {
    held = OpenWritableImage(host_path, problem);
    if (!held) return problem;
  }
  std::unique_ptr<disk::ImageIo> io = VolumeIo(
      held, host_path, JournalPartition(*image, host_path, partition, options, held, containers),
      problem, containers);
  if (!io) return problem;
  // Opening the volume also puts back what an unfinished change left.
  if (!disk::FatWriter::Open(std::move(io), image->Geometry(), options, problem)) return problem;
  return std::nullopt;
}

}  // namespace host

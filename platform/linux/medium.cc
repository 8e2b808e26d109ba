#include "platform/linux/medium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/directory_medium.h"
#include "platform/linux/fat_image.h"
#include "platform/linux/image_medium.h"

namespace host {

struct MediaShared {
  std::shared_ptr<DurableEntries> durable = std::make_shared<DurableEntries>();
};

std::shared_ptr<MediaShared> MakeMediaShared() { return std::make_shared<MediaShared>(); }

MediumSlot::MediumSlot(std::string host_path, std::shared_ptr<MediaShared> shared)
    : path_(std::move(host_path)), shared_(std::move(shared)) {}

MediumSlot::~MediumSlot() = default;

// The one place that tells the kinds of medium apart: a directory is a
// directory medium; a regular file or a block device is an image, ready
// when it holds a FAT volume that can be read.
std::uint16_t MediumSlot::Mount(std::shared_ptr<Medium>& medium) {
  medium.reset();
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return kDriveNotReady;
  if (S_ISDIR(st.st_mode)) {
    medium = MountDirectory(path_, capacity_, shared_->durable, label_);
    return kOk;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return kDriveNotReady;
  std::string problem;
  std::shared_ptr<const FatImage> image = FatImage::Load(path_, partition_, problem);
  if (!image) return kDriveNotReady;
  medium = MountImage(std::move(image));
  return kOk;
}

std::optional<std::string> MediumProblem(const std::string& host_path, int partition) {
  struct stat st;
  if (stat(host_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  if (S_ISBLK(st.st_mode)) {
    // A real drive without a diskette cannot be opened or read: it is
    // simply not ready yet.
    const int fd = open(host_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char sector[512];
    const ssize_t n = pread(fd, sector, sizeof sector, 0);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof sector)) return std::nullopt;
  } else if (!S_ISREG(st.st_mode)) {
    return "neither a directory, a diskette image file nor a block device";
  }
  std::string problem;
  if (!FatImage::Load(host_path, partition, problem)) return problem;
  return std::nullopt;
}

}  // namespace host

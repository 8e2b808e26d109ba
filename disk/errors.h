// The DOS error numbers that the disk formats give, as the platform
// interface numbers them (platform/host.h): a call on a volume returns 0 or
// one of these, which the drive file system hands on unchanged.
#pragma once

#include "platform/host.h"

namespace disk {

using host::kAccessDenied;
using host::kFileNotFound;
using host::kOk;
using host::kPathNotFound;
using host::kReadFault;
using host::kWriteFault;

}  // namespace disk

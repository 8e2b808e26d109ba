// The DOS service layer as one object: the file and directory services and
// the console, critical-error and volume services over one host platform.
// The utility reaches the operating system only through it.
#pragma once

#include "dos/console_services.h"
#include "dos/event_services.h"
#include "dos/file_services.h"
#include "platform/host.h"

namespace qel {

class Dos : public DosFileServices, public DosConsoleServices, public DosEventServices {
 public:
  explicit Dos(const host::Host& host)
      : DosFileServices(host.files), DosConsoleServices(host), DosEventServices(host.events) {}
};

}  // namespace qel

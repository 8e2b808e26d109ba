// The clock of the Linux host: a pause is a real sleep.
#pragma once

#include <chrono>

#include "platform/host.h"

namespace host {

class SystemClock : public Clock {
 public:
  // Sleeps the whole duration, also across signals that interrupt it.
  void Sleep(std::chrono::milliseconds duration) override;
};

}  // namespace host

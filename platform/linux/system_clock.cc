#include "platform/linux/system_clock.h"

#include <thread>

namespace host {

void SystemClock::Sleep(std::chrono::milliseconds duration) {
  // sleep_until, unlike a bare nanosleep, resumes after a signal handler ran.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace host

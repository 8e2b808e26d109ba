/*
 * Bytes, converted first when there is a code page, go to the descriptor until all are out; a
 * failure other than an interruption or a full non-blocking descriptor sets lost_ for good.
 */
#include "platform/linux/screen.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace host {

ConsoleScreen::ConsoleScreen(int fd, const CodePageTable* code_page)
    : fd_(fd), code_page_(code_page) {}

void ConsoleScreen::Write(std::string_view bytes) {
  if (lost_) return;
  if (code_page_ != nullptr) {
    converted_.clear();
    code_page_->EncodeTo(bytes, converted_);
    bytes = converted_;
  }
  while (!bytes.empty()) {
    const ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits without a time limit for room instead of spinning on write.
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, -1);
    } else {
      lost_ = true;
      return;
    }
  }
}

}  // namespace host

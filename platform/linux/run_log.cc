#include "platform/linux/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace host {

std::map<std::string, std::string> ParseEventFields(std::string_view fields) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < fields.size()) {
    while (i < fields.size() && fields[i] == ' ') ++i;
    const std::size_t eq = fields.find('=', i);
    if (eq == std::string_view::npos) break;
    const std::string name(fields.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    if (i < fields.size() && fields[i] == '"') {
      for (++i; i < fields.size() && fields[i] != '"'; ++i) {
        if (fields[i] != '\\' || i + 1 >= fields.size()) {
          value += fields[i];
        } else if (fields[i + 1] == 'x' && i + 3 < fields.size() &&
                   std::isxdigit(static_cast<unsigned char>(fields[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(fields[i + 3]))) {
          value += static_cast<char>(std::stoi(std::string(fields.substr(i + 2, 2)), nullptr, 16));
          i += 3;
        } else {
          value += fields[++i];
        }
      }
      ++i;  // the closing quote
    } else {
      const std::size_t end = std::min(fields.find(' ', i), fields.size());
      value = std::string(fields.substr(i, end - i));
      i = end;
    }
    out[name] = value;
  }
  return out;
}

RunLog::~RunLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool RunLog::Open(const std::string& path, std::string& error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // With a standard stream closed the log would take its number, and the
  // screen (or the diagnostics) would go into the log: it moves above them.
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    close(fd);
    fd = moved;
    errno = saved;
  }
  if (fd < 0 || (file_ = fdopen(fd, "w")) == nullptr) {
    error = "--log " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  return true;
}

void RunLog::Record(std::string_view kind, std::string_view fields) {
  const std::string k(kind);
  ++counts_[k];
  if (k == "file") ++counts_["file-" + ParseEventFields(fields)["result"]];
  if (k == "messages") {
    auto f = ParseEventFields(fields);
    std::string line = "qelutil: the message file " + f["path"] + " was not read";
    if (!f["host"].empty()) line += " (host path " + f["host"] + ")";
    line += ": " + (f["reason"].empty() ? "DOS error " + f["code"] : f["reason"]);
    diagnostics_.push_back(line);
  }
  if (file_ == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::fprintf(file_, "%s.%03dZ %.*s%s%.*s\n", stamp, static_cast<int>(millis),
               static_cast<int>(kind.size()), kind.data(), fields.empty() ? "" : " ",
               static_cast<int>(fields.size()), fields.data());
  std::fflush(file_);
}

void RunLog::Summarize() {
  auto count = [this](const char* kind) {
    const auto it = counts_.find(kind);
    return std::to_string(it == counts_.end() ? 0 : it->second);
  };
  const int chosen = std::stoi(count("chosen"));
  const int completed = std::stoi(count("completed"));
  Record("summary",
         "operations=" + std::to_string(chosen) + " completed=" + std::to_string(completed) +
             " ended-early=" + std::to_string(chosen - completed) +
             " installed=" + count("file-installed") + " in-place=" + count("file-in-place") +
             " missing=" + count("file-missing") + " refused=" + count("file-refused") +
             " errors=" + count("error") + " clean=" + (Clean() ? "yes" : "no"));
}

std::string RunLog::Diagnostics() const {
  std::string out;
  for (const std::string& d : diagnostics_) out += d + "\n";
  return out;
}

bool RunLog::Clean() const {
  auto count = [this](const char* kind) {
    const auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
  };
  return count("chosen") == count("completed") && count("error") == 0 &&
         count("file-missing") == 0 && count("file-refused") == 0 && count("messages") == 0 &&
         count("output") == 0;
}

}  // namespace host

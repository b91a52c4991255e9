#include "logging/logging.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace mhaven::logging {

namespace {

constexpr std::size_t kPrefixLen = 20;  // "YYYY/MM/DD HH:MM:SS "

struct Sink {
  std::mutex mu;
  std::vector<int> fds{STDERR_FILENO};
  std::function<void(std::string_view)> capture;
};

Sink& sink() {
  static Sink* s = new Sink();  // never destroyed: threads may still log during exit
  return *s;
}

void setTargets(std::vector<int> fds) {
  std::lock_guard lock(sink().mu);
  sink().fds = std::move(fds);
}

}  // namespace

std::string Prefix() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

namespace {

std::string formatLine(std::string_view msg) {
  std::string line = Prefix();
  line.append(msg);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

}  // namespace

void PrintFatal(std::string_view msg) {
  const std::string line = formatLine(msg);
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.capture) {
    s.capture(line);
    return;
  }
  bool onTerminal = false;
  for (int fd : s.fds) {
    onTerminal = onTerminal || fd == STDOUT_FILENO || fd == STDERR_FILENO;
    // As in Print: a refused standard output must not keep the line from the log file.
    (void)WriteAll(fd, line);
  }
  if (!onTerminal) {
    WriteAll(STDERR_FILENO, line);
  }
}

void Print(std::string_view msg) {
  const std::string line = formatLine(msg);
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.capture) {
    s.capture(line);
    return;
  }
  for (int fd : s.fds) {
    // Each target on its own: standard output may be a closed terminal or a full pipe, and the
    // log file is what the operator reads afterwards.
    (void)WriteAll(fd, line);
  }
}

LogFile& LogFile::operator=(LogFile&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

LogFile::~LogFile() { Close(); }

void LogFile::Close() {
  if (!fd_.valid()) {
    return;
  }
  {
    // Only the file the log currently writes to hands the log back to standard error; closing an
    // older one must not undo a later redirection.
    std::lock_guard lock(sink().mu);
    auto& fds = sink().fds;
    if (std::find(fds.begin(), fds.end(), fd_.get()) != fds.end()) {
      fds = {STDERR_FILENO};
    }
  }
  fd_.reset();
}

Result<LogFile> SetupOutput(const std::string& path) {
  // No link is followed: a link planted in the log directory would have root append to any file.
  auto fd = OpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) {
    return Fail(fd.error());
  }
  const char* inv = std::getenv("INVOCATION_ID");
  if (inv != nullptr && *inv != '\0') {
    setTargets({fd->get()});
  } else {
    setTargets({STDOUT_FILENO, fd->get()});
  }
  return LogFile(std::move(*fd));
}

struct Capture::State {
  mutable std::mutex mu;
  std::vector<std::string> lines;  // whole entries, prefix included
};

Capture::Capture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(sink().mu);
  auto st = state_;
  sink().capture = [st](std::string_view line) {
    std::lock_guard l(st->mu);
    st->lines.emplace_back(line);
  };
}

Capture::~Capture() {
  std::lock_guard lock(sink().mu);
  sink().capture = nullptr;
}

std::string Capture::Text() const {
  std::lock_guard l(state_->mu);
  std::string out;
  for (const auto& line : state_->lines) {
    out += line;
  }
  return out;
}

std::string Capture::Messages() const {
  std::lock_guard l(state_->mu);
  std::string out;
  for (const auto& line : state_->lines) {
    out.append(line, std::min(kPrefixLen, line.size()));
  }
  return out;
}

void Capture::Clear() {
  std::lock_guard l(state_->mu);
  state_->lines.clear();
}

}  // namespace mhaven::logging

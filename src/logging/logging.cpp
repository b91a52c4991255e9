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

bool underSystemd() {
  const char* inv = std::getenv("INVOCATION_ID");
  return inv != nullptr && *inv != '\0';
}

// The journal reads a priority at the start of each line, so a message of several lines (the
// health report) carries it on every one.
std::string journalLine(Priority p, std::string_view msg) {
  const std::string tag = "<" + std::to_string(static_cast<int>(p)) + ">";
  std::string out;
  while (!msg.empty()) {
    const auto nl = msg.find('\n');
    out += tag;
    out.append(msg.substr(0, nl));
    out.push_back('\n');
    msg.remove_prefix(nl == std::string_view::npos ? msg.size() : nl + 1);
  }
  return out.empty() ? tag + "\n" : out;
}

// Texts that start an error or a warning; every other line is information. A line whose tags
// carry "[alert]" or "[WARNING]" is at least a warning.
constexpr std::string_view kErrorStarts[] = {
    "fatal: ",
    "invalid flags: ",
    "[write][alert] zones file commit failed",
    "[write][alert] zones file updated but reconfig failed",
    "[write][alert] BIND did not take",
    "[runtime][alert]",
};
constexpr std::string_view kWarningStarts[] = {
    "[config] invalid value",
    "[config] key ",
    "[config] Interval was",
    "[config][parse_error]",
    "[compat] ",
    "[controller] SendVersion:",
    "[controller] response read failed",
    "[controller] updateCount:",
    "[heartbeat] last_seen error",
    "[init] ",
    "[recheck] loadAll failed",
    "[recheck] fetchExcluded failed",
    "[load] ",
    "[excluded] fetch:",
    "[agents] refresh",
    "[agents] restoring",
    "[changes] fetch error",
    "[changes] SKIP",
    "[insert-queue] ",
    "[dupe] ",
    "[writer] rndc",
    "[writer] keeping",
    "[writer] cannot",
    "[runtime] rndc ",
    "[runtime] BIND's control channel failed",
    "[status] cannot",
    "[status] drift not measured",
    "[health] Node configuration issues detected",
};

void write(Sink& s, Priority p, std::string_view msg, bool toStderr) {
  const std::string line = formatLine(msg);
  if (s.capture) {
    s.capture(line);
    return;
  }
  const bool journal = underSystemd();
  for (int fd : s.fds) {
    // Each target on its own: standard output may be a closed terminal or a full pipe, and the
    // log file is what the operator reads afterwards.
    if (fd == STDERR_FILENO) {
      toStderr = true;
      continue;
    }
    (void)WriteAll(fd, line);
  }
  if (journal && p <= Priority::kWarning) {
    toStderr = true;
  }
  if (toStderr) {
    (void)WriteAll(STDERR_FILENO, journal ? journalLine(p, msg) : line);
  }
}

}  // namespace

Priority PriorityOf(std::string_view msg) {
  for (std::string_view start : kErrorStarts) {
    if (msg.starts_with(start)) {
      return Priority::kError;
    }
  }
  for (std::string_view start : kWarningStarts) {
    if (msg.starts_with(start)) {
      return Priority::kWarning;
    }
  }
  // The tags are the bracketed words the line starts with.
  std::string_view tags = msg;
  std::size_t end = 0;
  while (end < tags.size() && tags[end] == '[') {
    const auto close = tags.find(']', end);
    if (close == std::string_view::npos) {
      break;
    }
    end = close + 1;
  }
  tags = tags.substr(0, end);
  if (tags.find("[alert]") != std::string_view::npos ||
      tags.find("[WARNING]") != std::string_view::npos) {
    return Priority::kWarning;
  }
  return Priority::kInfo;
}

void PrintFatal(std::string_view msg) {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  // The journal would otherwise show nothing but the exit status: a fatal line always reaches a
  // terminal or standard error.
  bool onTerminal = false;
  for (int fd : s.fds) {
    onTerminal = onTerminal || fd == STDOUT_FILENO || fd == STDERR_FILENO;
  }
  write(s, Priority::kError, msg, !onTerminal);
}

void Print(std::string_view msg) {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  write(s, PriorityOf(msg), msg, false);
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

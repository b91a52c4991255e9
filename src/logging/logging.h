#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fd.h"

// The process log: every line starts with the local date and time ("2026/07/16 13:37:10 "), gets
// a line feed when it lacks one, and is written whole under one mutex, so lines from different
// threads never interleave. It writes to standard error until the daemon redirects it.
namespace mhaven::logging {

// The journal's priorities, as systemd reads them from a "<n>" at the start of a line.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// What a line means to an operator, by its tag and fixed text: a commit BIND did not get and a
// fatal line are errors; alerts, fall-backs, failed controller requests and retries are warnings;
// everything else is information.
Priority PriorityOf(std::string_view msg);

// Under systemd (INVOCATION_ID set) every line written to standard error goes to the journal:
// there it starts with its priority ("<4>") instead of the date, which the journal adds itself,
// and besides the lines that always go there, every warning and error is written there too, so
// `journalctl -p warning` finds them. Outside systemd standard error gets the lines as they are.
void Print(std::string_view msg);

// A fatal start-up message. Under systemd the log writes to the file only, so the journal would
// show nothing but the exit status; the line goes to standard error there as well.
void PrintFatal(std::string_view msg);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// The log file opened by SetupOutput. While it lives the process log writes to it; closing it
// (or destroying it) sends the log back to standard error first, so no line is ever written to a
// closed descriptor.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(Fd fd) : fd_(std::move(fd)) {}
  LogFile(LogFile&&) noexcept = default;
  LogFile& operator=(LogFile&&) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  void Close();
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Opens `path` for appending (created 0600 when missing) and redirects the process log: to the
// file only when INVOCATION_ID is set (systemd keeps standard output for itself), otherwise to
// standard output first and then the file; a line that standard output refuses still goes to the
// file. On error the log is left as it was.
Result<LogFile> SetupOutput(const std::string& path);

// Sends every line to `sink` instead of the descriptors, until the returned guard is destroyed.
// For tests that read what a component logged.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Everything logged so far, prefixes included.
  std::string Text() const;
  // Everything logged so far, without the date and time prefixes.
  std::string Messages() const;
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The date and time prefix for the current local time.
std::string Prefix();

}  // namespace mhaven::logging

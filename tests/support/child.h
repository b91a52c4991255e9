#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace mhaven::testing {

// How to start a program for a test that looks at it from the outside: its arguments, the
// environment changes, the working directory, the user, and whether it runs in a private mount
// namespace in which /run, /var/log and /etc are fresh (so it can take /run locks, write
// /var/log files and find /etc configuration without touching the machine's own).
struct ChildSpec {
  std::vector<std::string> argv;
  std::vector<std::string> setEnv;    // "NAME=value"
  std::vector<std::string> unsetEnv;  // "NAME"
  std::string cwd;                    // empty: the test's own
  std::optional<uid_t> uid;           // run as this uid and gid, with no supplementary groups
  // Fresh tmpfs on /run and /var/log, and an /etc made of links to the real entries (minus any
  // mhaven*.conf) on a tmpfs, so files created under /etc stay inside the namespace.
  bool isolate = false;
  // Shell commands run as root just before the program, inside the namespace when isolated.
  std::string setup;
  std::chrono::seconds timeout{60};
};

struct ChildResult {
  int exitCode = -1;    // -1 when the child did not exit normally
  std::string out;      // standard output
  std::string err;      // standard error
  std::string failure;  // the runner's error ("signal: killed", ...), empty on exit status 0
};

ChildResult RunChild(const ChildSpec& spec);

// Quotes `s` for a POSIX shell.
std::string ShellQuote(const std::string& s);

// The daemon under test.
std::string Binary();

}  // namespace mhaven::testing

#include "support/child.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/process.h"
#include "support/temp_dir.h"

namespace mhaven::testing {

namespace {

// Runs inside the mount namespace as root. The real /etc stays reachable through the farm of
// links, which is enough for the dynamic linker and the user database; nothing here writes
// through those links.
constexpr const char* kIsolate = R"(
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /var/log
mkdir -p "$farm"
mount --bind /etc "$farm"
mount -t tmpfs -o mode=0755 tmpfs /etc
find "$farm" -mindepth 1 -maxdepth 1 -exec ln -s -t /etc/ {} +
rm -f /etc/mhavennode.conf /etc/mhavenagent.conf
)";

}  // namespace

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Binary() { return MHAVEN_BINARY; }

ChildResult RunChild(const ChildSpec& spec) {
  TempDir work;
  // The farm of /etc links lives here, so users other than root must be able to pass.
  ::chmod(work.path().c_str(), 0755);
  const std::string out = work.Join("stdout");
  const std::string err = work.Join("stderr");
  const std::string farm = work.Join("etc-farm");

  std::string script = "set -e\nout=$1; err=$2; farm=$3; shift 3\n";
  if (spec.isolate) {
    script += kIsolate;
  }
  script += spec.setup + "\nexec \"$@\" >\"$out\" 2>\"$err\"\n";

  std::vector<std::string> inner = {"env"};
  for (const auto& name : spec.unsetEnv) {
    inner.insert(inner.end(), {"-u", name});
  }
  if (!spec.cwd.empty()) {
    inner.insert(inner.end(), {"-C", spec.cwd});
  }
  inner.insert(inner.end(), spec.setEnv.begin(), spec.setEnv.end());
  if (spec.uid) {
    const std::string id = std::to_string(*spec.uid);
    inner.insert(inner.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  inner.insert(inner.end(), spec.argv.begin(), spec.argv.end());

  proc::Command cmd;
  cmd.timeout = spec.timeout;
  cmd.capture = proc::Capture::kCombined;
  std::vector<std::string> shArgs = {"-c", script, "sh", out, err, farm};
  if (spec.isolate) {
    cmd.program = "unshare";
    cmd.args = {"-m", "--propagation", "private", "sh"};
  } else {
    cmd.program = "sh";
  }
  cmd.args.insert(cmd.args.end(), shArgs.begin(), shArgs.end());
  cmd.args.insert(cmd.args.end(), inner.begin(), inner.end());

  const auto o = proc::Run(cmd);
  ChildResult r;
  r.exitCode = o.exit_code;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  if (o.error) {
    r.failure = o.error->message();
  }
  if (!o.output.empty()) {
    // Only the wrapper itself writes here (a failed mount, say): show it with the result.
    r.failure += (r.failure.empty() ? "" : "; ") + std::string("wrapper: ") + o.output;
  }
  return r;
}

}  // namespace mhaven::testing

#pragma once

// End-to-end tests run real servers on port 53 and a daemon that writes /run, /var/log and
// /etc/bind. They do so only inside private PID, mount and network namespaces made by
// tests/e2e/in_private_ns.sh, so a developer's machine is never touched and nothing outlives the
// test program.
namespace mhaven::testing {

// Re-executes the running test program inside fresh private namespaces, unless it already runs
// inside them, lacks root (the tests then skip), or only lists its tests. Returns only when the
// program should go on in the current process.
void ReexecInPrivateNamespaces(int argc, char** argv);

// True when this process runs inside the namespaces that ReexecInPrivateNamespaces made.
bool InPrivateNamespaces();

}  // namespace mhaven::testing

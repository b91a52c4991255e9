#pragma once

#include <cerrno>

namespace mhaven::netx {

// System-call failures that say nothing lasting about the peer: worth another attempt.
inline bool isTimeoutErrno(int err) { return err == EAGAIN || err == ETIMEDOUT; }
inline bool isTemporaryErrno(int err) {
  return err == EINTR || err == EMFILE || err == ENFILE || isTimeoutErrno(err);
}

}  // namespace mhaven::netx

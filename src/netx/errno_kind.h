#pragma once

#include <cerrno>

#include "netx/netx.h"

namespace mhaven::netx {

// System-call failures that say nothing lasting about the peer: worth another attempt.
inline bool isTimeoutErrno(int err) { return err == EAGAIN || err == ETIMEDOUT; }
inline bool isTemporaryErrno(int err) {
  return err == EINTR || err == EMFILE || err == ENFILE || isTimeoutErrno(err);
}

// The kind of a failed connect, read or write, from the errno the system gave.
inline FailureKind errnoKind(int err) {
  switch (err) {
    case ECONNREFUSED:
      return FailureKind::kRefused;
    case EHOSTUNREACH:
      return FailureKind::kNoRoute;
    case ENETUNREACH:
      return FailureKind::kNetUnreachable;
    case ECONNRESET:
    case EPIPE:
      return FailureKind::kReset;
    default:
      return FailureKind::kOther;
  }
}

}  // namespace mhaven::netx

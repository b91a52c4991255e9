#include "common/error.h"

#include <cctype>
#include <cstring>

namespace mhaven {

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.message().size());
  msg.append(prefix).append(": ").append(cause.message());
  return Wrapping(std::move(msg), cause);
}

Error Error::Wrapping(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Sys(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op);
  if (!path.empty()) {
    msg.append(" ").append(path);
  }
  msg.append(": ").append(SysErrorText(err));
  Error e(std::move(msg));
  e.errno_ = err;
  return e;
}

Error Error::FromErrno(int err) {
  Error e(SysErrorText(err));
  e.errno_ = err;
  return e;
}

int Error::sys_errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) {
      return e->errno_;
    }
  }
  return 0;
}

std::string SysErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be `buf`.
  std::string text = strerror_r(err, buf, sizeof buf);
  // The C library capitalises its messages; the rest of our messages are lower case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) != 0 &&
      (text.size() < 2 || std::islower(static_cast<unsigned char>(text[1])) != 0)) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace mhaven

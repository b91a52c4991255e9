#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace mhaven {

// An error value: a message, and optionally the error it wraps. The message already contains the
// wrapped error's text (as a "%w" verb would render it), so printing an Error never needs the
// chain; the chain is kept for callers that want to look at the cause (an errno, say).
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix: cause" — the usual "lstat temp file: %w" shape.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A message whose "%w" verb stands elsewhere than at the end ("cannot create lock file: %w"
  // is the common case, but "x %w y" is possible): `message` is the full rendered text.
  static Error Wrapping(std::string message, const Error& cause);
  // The system's error for errno `err`, worded like the C library but starting in lower case,
  // prefixed by the operation and path: "open /x: no such file or directory".
  static Error Sys(std::string_view op, std::string_view path, int err);
  // Only the system's wording for `err`.
  static Error FromErrno(int err);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost errno carried by this error or any error it wraps; 0 when none.
  int sys_errno() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The C library's text for errno `err`, first letter lower-cased.
std::string SysErrorText(int err);

}  // namespace mhaven

template <>
struct fmt::formatter<mhaven::Error> : fmt::formatter<std::string_view> {
  auto format(const mhaven::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

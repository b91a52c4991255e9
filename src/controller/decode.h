#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// Lenient decoding of the controller's JSON answers. Answers are read as a stream of events, so a
// list costs the records it yields and never a document tree of the whole answer, and nothing in
// an answer (nesting, size, bad bytes) can make the reader recurse or fail for more than the one
// member it is in.
namespace mhaven::controller {

// One member of an answer object as the field readers see it. Numbers are kept as
// double-precision values, whatever digits were sent; an array or an object is kept only as its
// bracketed text form.
struct Value {
  enum class Kind : std::uint8_t { Null, String, Number, Bool, Composite };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;  // String: the string as sent; Composite: its bracketed text form
};

// The members of one answer object that the reader was asked for, by key (matched exactly). A
// member the object lacks reads as null; when a key repeats, its last value counts.
class Object {
 public:
  explicit Object(std::vector<std::string> keys);
  Object(std::initializer_list<std::string_view> keys);

  // Null for a key the object lacks or that was not asked for.
  const Value& get(std::string_view key) const;

  // For the decoder: the slot of `key`, or -1 when it was not asked for.
  int slot(std::string_view key) const;
  Value& at(int slot) { return values_[static_cast<std::size_t>(slot)]; }
  void clear();

 private:
  std::vector<std::string> keys_;
  std::vector<Value> values_;
};

// A container nested deeper than this within one member is not rendered: its text form shows
// "..." in its place. Such a member is still read (as text no zone name, address or number
// accepts), so only the record holding it is affected.
inline constexpr std::size_t kMaxMemberDepth = 32;
// The bracketed text form of one member stops after about this many bytes, with "..." added.
inline constexpr std::size_t kMaxRenderedBytes = 1024;

// Decodes an answer that must be a JSON array whose elements are objects or nulls, or the bare
// value null (no elements). Calls `each` once per element, in order, with the members named in
// `object`'s keys (a null element reads as an object without members). On failure `each` may
// already have been called for leading elements; the caller drops what it built.
//
// Each invalid UTF-8 byte and each lone surrogate escape within the answer reads as U+FFFD, so
// one bad string spoils only itself.
Status decodeList(std::string_view body, Object& object, const std::function<void()>& each);

// Decodes an answer that must be one JSON object, or null (an object without members).
Status decodeObject(std::string_view body, Object& object);

// --- Lenient readers of answer members --------------------------------------------------------

std::string getString(const Object& object, std::string_view key);
std::int64_t getInt(const Object& object, std::string_view key);
std::int64_t getInt64(const Object& object, std::string_view key);
// The shortest text that reads back as `v`, in exponent form below 1e-4 and from 1e+06.
std::string formatNumber(double v);

}  // namespace mhaven::controller

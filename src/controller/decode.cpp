#include "controller/decode.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/unicode.h"

namespace mhaven::controller {

using json = nlohmann::json;

// --- Objects ---------------------------------------------------------------------------------------

Object::Object(std::vector<std::string> keys) : keys_(std::move(keys)), values_(keys_.size()) {}

Object::Object(std::initializer_list<std::string_view> keys)
    : Object(std::vector<std::string>(keys.begin(), keys.end())) {}

int Object::slot(std::string_view key) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

const Value& Object::get(std::string_view key) const {
  static const Value kNull;
  const int i = slot(key);
  return i < 0 ? kNull : values_[static_cast<std::size_t>(i)];
}

void Object::clear() {
  for (auto& v : values_) {
    v.kind = Value::Kind::Null;
    v.text.clear();  // keeps the capacity for the next record
  }
}

namespace {

// --- Input: bad bytes and lone surrogates become U+FFFD -------------------------------------------

// Hands the answer to the JSON reader byte by byte with each invalid UTF-8 byte replaced by the
// UTF-8 of U+FFFD and each surrogate escape that is not half of a pair replaced by "\ufffd". The
// reader refuses both, and one refusal would throw away the whole answer. Outside strings neither
// can occur in valid JSON, so replacing there changes nothing but the wording of the syntax error.
class Cleaner {
 public:
  explicit Cleaner(std::string_view s) : in_(s) { next(); }

  bool done() const { return done_; }
  char current() const { return cur_; }

  void next() {
    if (out_.empty()) {
      refill();
      if (out_.empty()) {
        done_ = true;
        return;
      }
    }
    cur_ = out_.front();
    out_.remove_prefix(1);
  }

 private:
  static constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";
  static constexpr std::string_view kReplacementEscape = "\\ufffd";

  // The value of the escape "\uXXXX" at `at`, or -1.
  long escapeAt(std::size_t at) const {
    if (at + 6 > in_.size() || in_[at] != '\\' || in_[at + 1] != 'u') {
      return -1;
    }
    long v = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = in_[i];
      int d = 0;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  void take(std::size_t n) {
    out_ = in_.substr(pos_, n);
    pos_ += n;
  }

  void refill() {
    if (pos_ >= in_.size()) {
      return;
    }
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c < 0x80 && c != '\\') {
      std::size_t end = pos_ + 1;
      while (end < in_.size() && static_cast<unsigned char>(in_[end]) < 0x80 && in_[end] != '\\') {
        ++end;
      }
      take(end - pos_);
      return;
    }
    if (c >= 0x80) {
      const auto d = unicode::DecodeRune(in_.substr(pos_));
      if (d.rune == unicode::kReplacement && d.width == 1) {
        out_ = kReplacementUTF8;
        pos_ += 1;
      } else {
        take(d.width);
      }
      return;
    }
    // A backslash: the escape is passed whole, so an escaped backslash followed by "ud800" is
    // never read as an escape.
    const long v = escapeAt(pos_);
    if (v < 0) {
      take(std::min<std::size_t>(2, in_.size() - pos_));
    } else if (v >= 0xD800 && v <= 0xDBFF) {
      const long low = escapeAt(pos_ + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        take(12);
      } else {
        out_ = kReplacementEscape;
        pos_ += 6;
      }
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      out_ = kReplacementEscape;
      pos_ += 6;
    } else {
      take(6);
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string_view out_;
  char cur_ = 0;
  bool done_ = false;
};

// The single-pass iterator the JSON reader takes its input from; the end iterator has no cleaner.
class CleanIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CleanIterator() = default;
  explicit CleanIterator(Cleaner* c) : c_(c) {}

  char operator*() const { return c_->current(); }
  CleanIterator& operator++() {
    c_->next();
    return *this;
  }
  CleanIterator operator++(int) {
    CleanIterator before = *this;
    c_->next();
    return before;
  }
  bool operator==(const CleanIterator& o) const { return atEnd() == o.atEnd(); }

 private:
  bool atEnd() const { return c_ == nullptr || c_->done(); }
  Cleaner* c_ = nullptr;
};

// --- Events -------------------------------------------------------------------------------------

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Follows the reader's events. Records sit at `recordDepth` (inside the list, or at the top);
// what lies deeper belongs to one member and is rendered into that member's text, or skipped.
// Nothing here recurses: nesting is a counter and a stack no deeper than kMaxMemberDepth.
class Handler {
 public:
  enum class Shape { List, Object };

  Handler(Shape shape, Object& object, const std::function<void()>* each)
      : shape_(shape), recordDepth_(shape == Shape::List ? 2 : 1), object_(object), each_(each) {}

  std::optional<Error> shapeError;
  std::optional<Error> syntaxError;

  bool null() { return scalar("null", [](Value& v) { v.kind = Value::Kind::Null; }, "null"); }
  bool boolean(bool b) {
    return scalar("bool",
                  [b](Value& v) {
                    v.kind = Value::Kind::Bool;
                    v.boolean = b;
                  },
                  b ? "true" : "false");
  }
  bool number_integer(json::number_integer_t n) { return number(static_cast<double>(n), std::to_string(n)); }
  bool number_unsigned(json::number_unsigned_t n) {
    return number(static_cast<double>(n), std::to_string(n));
  }
  bool number_float(json::number_float_t n, const json::string_t& raw) { return number(n, raw); }
  bool string(json::string_t& s) {
    if (depth_ > recordDepth_) {
      if (skip_ == 0) {
        separate();
        appendQuoted(target_->text, s);
        capped();
      }
      return true;
    }
    return scalar("string",
                  [&s](Value& v) {
                    v.kind = Value::Kind::String;
                    v.text.assign(s);
                  },
                  {});
  }
  bool binary(json::binary_t&) { return true; }

  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(json::string_t& k) {
    if (failed()) {
      return true;
    }
    if (depth_ == recordDepth_) {
      slot_ = object_.slot(k);
    } else if (skip_ == 0) {
      Frame& f = stack_.back();
      if (!f.first) {
        target_->text.push_back(',');
      }
      f.first = false;
      appendQuoted(target_->text, k);
      target_->text.push_back(':');
      capped();
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view msg = e.what();
    if (msg.starts_with("[json.exception.")) {
      const auto close = msg.find("] ");
      if (close != std::string_view::npos) {
        msg.remove_prefix(close + 2);
      }
    }
    syntaxError = Error(fmt::format("json: {}", msg));
    return false;
  }

 private:
  struct Frame {
    bool isObject;
    bool first;
  };

  bool failed() const { return shapeError.has_value(); }

  void fail(std::string_view type, std::string_view as) {
    shapeError = Error(fmt::format("json: cannot read {} as {}", type, as));
  }

  // A value where a record, a list or a member value is expected, or inside a member.
  template <class Set>
  bool scalar(std::string_view type, Set set, std::string_view text) {
    if (failed()) {
      return true;
    }
    if (depth_ > recordDepth_) {
      if (skip_ == 0) {
        separate();
        target_->text += text;
        capped();
      }
    } else if (depth_ == recordDepth_) {
      if (slot_ >= 0) {
        Value& v = object_.at(slot_);
        v.text.clear();
        set(v);
      }
    } else if (type == "null") {
      // A null element is an empty record; a null answer is an empty list or object.
      if (depth_ == recordDepth_ - 1) {
        object_.clear();
        if (each_ != nullptr) {
          (*each_)();
        }
      }
    } else {
      wrongShape(type);
    }
    return true;
  }

  bool number(double d, std::string_view text) {
    return scalar("number",
                  [d](Value& v) {
                    v.kind = Value::Kind::Number;
                    v.number = d;
                  },
                  text);
  }

  void wrongShape(std::string_view type) {
    if (shape_ == Shape::List && depth_ == 0) {
      fail(type, "a list of objects");
    } else {
      fail(type, "an object");
    }
  }

  bool start(bool isObject) {
    if (failed()) {
      return true;
    }
    if (depth_ < recordDepth_) {
      const bool wanted = depth_ == recordDepth_ - 1 ? isObject : !isObject;
      if (!wanted) {
        wrongShape(isObject ? "object" : "array");
        return true;
      }
      ++depth_;
      if (depth_ == recordDepth_) {
        object_.clear();
        slot_ = -1;
      }
      return true;
    }
    if (depth_ == recordDepth_) {
      // A member's value that is a container: rendered when the member is read, else skipped.
      ++depth_;
      if (slot_ < 0) {
        skip_ = 1;
        return true;
      }
      target_ = &object_.at(slot_);
      target_->kind = Value::Kind::Composite;
      target_->text.clear();
      stack_.clear();
      skip_ = 0;
      open(isObject);
      return true;
    }
    ++depth_;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    separate();
    if (stack_.size() >= kMaxMemberDepth) {
      target_->text += "...";
      skip_ = 1;
      return true;
    }
    open(isObject);
    capped();
    return true;
  }

  bool end() {
    if (failed()) {
      return true;
    }
    if (depth_ > recordDepth_) {
      --depth_;
      if (skip_ > 0) {
        --skip_;
      } else {
        target_->text.push_back(stack_.back().isObject ? '}' : ']');
        stack_.pop_back();
      }
      return true;
    }
    if (depth_ == recordDepth_ && each_ != nullptr) {
      (*each_)();
    }
    --depth_;
    return true;
  }

  void open(bool isObject) {
    target_->text.push_back(isObject ? '{' : '[');
    stack_.push_back({isObject, true});
  }

  // The comma before a value inside a rendered array (inside an object it came with the key).
  void separate() {
    if (stack_.empty()) {
      return;
    }
    Frame& f = stack_.back();
    if (!f.isObject) {
      if (!f.first) {
        target_->text.push_back(',');
      }
      f.first = false;
    }
  }

  // Past the size cap the member's text ends in "..." and the rest of the member is skipped.
  void capped() {
    if (target_->text.size() <= kMaxRenderedBytes) {
      return;
    }
    target_->text += "...";
    skip_ += stack_.size();
    stack_.clear();
  }

  Shape shape_;
  std::size_t recordDepth_;
  Object& object_;
  const std::function<void()>* each_;
  std::size_t depth_ = 0;
  int slot_ = -1;
  Value* target_ = nullptr;
  std::vector<Frame> stack_;
  std::size_t skip_ = 0;  // open containers of the member being skipped
};

Status run(std::string_view body, Handler& h) {
  Cleaner cleaner(body);
  try {
    json::sax_parse(CleanIterator(&cleaner), CleanIterator(), &h);
  } catch (const std::exception& e) {
    // The reader reports through the handler; anything thrown is a failure of its own.
    return Fail(fmt::format("json: {}", e.what()));
  }
  if (h.syntaxError) {
    return Fail(*h.syntaxError);
  }
  if (h.shapeError) {
    return Fail(*h.shapeError);
  }
  return {};
}

}  // namespace

Status decodeList(std::string_view body, Object& object, const std::function<void()>& each) {
  Handler h(Handler::Shape::List, object, &each);
  return run(body, h);
}

Status decodeObject(std::string_view body, Object& object) {
  object.clear();
  Handler h(Handler::Shape::Object, object, nullptr);
  return run(body, h);
}

// --- Field readers ------------------------------------------------------------------------------

std::string formatNumber(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // sci is "[-]d[.ddd]e±XX" with the shortest digits that read back as v.
  const auto e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    return std::string(sci);
  }
  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (mant.starts_with('-')) {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mant) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const auto intLen = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen);
    out += '.';
    out += digits.substr(intLen);
  }
  return out;
}

namespace {

std::int64_t parseDecimal(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) {
      return 0;
    }
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) {
    return 0;
  }
  return v;
}

std::string trim(std::string_view s) { return std::string(unicode::TrimSpace(s)); }

}  // namespace

std::string getString(const Object& object, std::string_view key) {
  const Value& v = object.get(key);
  switch (v.kind) {
    case Value::Kind::Null:
      return "";
    case Value::Kind::String:
      return trim(v.text);
    case Value::Kind::Number:
      return trim(formatNumber(v.number));
    case Value::Kind::Bool:
      return v.boolean ? "true" : "false";
    case Value::Kind::Composite:
      return v.text;
  }
  return "";
}

std::int64_t getInt(const Object& object, std::string_view key) {
  const Value& v = object.get(key);
  if (v.kind == Value::Kind::String) {
    return parseDecimal(unicode::TrimSpace(v.text));
  }
  if (v.kind == Value::Kind::Number) {
    const double d = std::trunc(v.number);
    // Values beyond the 64-bit range stop at its ends.
    if (d >= 9223372036854775808.0) {
      return std::numeric_limits<std::int64_t>::max();
    }
    if (d < -9223372036854775808.0) {
      return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

std::int64_t getInt64(const Object& object, std::string_view key) { return getInt(object, key); }

}  // namespace mhaven::controller

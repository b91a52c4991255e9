// Answers nested far beyond the parser's comfort: the input picks a depth and the brackets of
// each level, and its remainder sits at the innermost level of one record's member. Decoding
// must neither crash nor recurse, must keep the member's text bounded, and must keep the record
// beside it whenever the whole answer is valid JSON. It runs on a thread with a small stack, so
// that any recursion by nesting level overflows within the depths tried here.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "controller/decode.h"

using namespace mhaven::controller;

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
};

void* decodeNested(void* arg) {
  const auto* in = static_cast<const Input*>(arg);
  const std::uint8_t* data = in->data;
  const std::size_t size = in->size;
  // Up to 4,095 levels: far past the member bound, and past what a recursion per level could
  // take on the small stack.
  const std::size_t depth = std::size_t{data[0]} << 4 | std::size_t{data[1]} >> 4;
  const std::uint8_t pattern = data[2];
  const std::string_view inner(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::string member;
  member.reserve(depth * 6 + inner.size());
  for (std::size_t i = 0; i < depth; ++i) {
    member += (pattern >> (i % 8) & 1) != 0 ? R"({"k":)" : "[";
  }
  member += inner;
  for (std::size_t i = depth; i-- > 0;) {
    member += (pattern >> (i % 8) & 1) != 0 ? '}' : ']';
  }

  const std::string list =
      R"([{"zone": )" + member + R"(, "insert_date": 1}, null, {"zone": "b.example"}])";
  Object zone{"zone", "insert_date"};
  std::size_t records = 0;
  std::string last;
  const auto ok = decodeList(list, zone, [&] {
    ++records;
    last = getString(zone, "zone");
    if (last.size() > kMaxRenderedBytes + 4 * kMaxMemberDepth + inner.size()) {
      std::abort();
    }
    static_cast<void>(getInt64(zone, "insert_date"));
  });
  if (nlohmann::json::accept(list)) {
    if (!ok || records != 3 || last != "b.example") {
      std::abort();
    }
  }

  // The same nesting as a whole answer, and around the heartbeat's message.
  Object heartbeat{"message"};
  static_cast<void>(decodeList(member, zone, [] {}));
  static_cast<void>(decodeObject(R"({"x": )" + member + R"(, "message": "ok"})", heartbeat));
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  Input in{data, size};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  if (pthread_create(&t, &attr, decodeNested, &in) != 0) {
    std::abort();
  }
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}

// Answers nested far beyond the parser's comfort: the input picks a depth and the brackets of
// each level, and its remainder sits at the innermost level of one record's member. Decoding
// must neither crash nor recurse, must keep the member's text bounded, and must keep the record
// beside it whenever the whole answer is valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "controller/decode.h"

using namespace mhaven::controller;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  // Up to 2^18 levels: past the member bound by far, within a zone list's size limit.
  const std::size_t depth = (std::size_t{data[0]} << 10 | std::size_t{data[1]} << 2) & 0x3FFFF;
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
  return 0;
}

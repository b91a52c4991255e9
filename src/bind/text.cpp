/*
 * Lower-cases text with unicode::Lower, which fills the offset map that LoweredText::original
 * reads.
 */
#include "bind/text.h"

#include "common/unicode.h"

namespace mhaven::bind {

LoweredText lowerMapped(std::string_view s) {
  LoweredText out;
  out.text = unicode::Lower(s, &out.from);
  return out;
}

}  // namespace mhaven::bind

/*
 * Lower-cases text, keeping the offset map used to find positions in the original.
 */
#include "dns/text.h"

#include "common/unicode.h"

namespace mhaven::dns {

LoweredText lowerMapped(std::string_view s) {
  LoweredText out;
  out.text = unicode::Lower(s, &out.from);
  return out;
}

}  // namespace mhaven::dns

/*
 * Turns a context name into a swatch index, case-sensitively.
 */
#include "TalvoKit/Backend/ContextAccentPalette.h"

#include "TalvoKit/Backend/SlowAgentContext.h"

namespace talvo::kit::ContextAccentPalette {

std::size_t index(std::string_view name) {
  if (name == SlowAgentContext::defaultName) return 0;
  std::uint32_t hash = 0x811C9DC5u;
  for (char c : name) {
    // Without the cast, bytes above 0x7F could sign-extend into the upper hash bits.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x01000193u;
  }
  return hash % 7 + 1;
}

}  // namespace talvo::kit::ContextAccentPalette

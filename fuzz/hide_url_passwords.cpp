// The password hider, on any program output: what it shows hides nothing more
// when hidden again, and text without an "@" comes back as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TalvoPlatform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string shown = talvo::platform::hideURLPasswords(text);
  if (talvo::platform::hideURLPasswords(shown) != shown) std::abort();
  if (text.find('@') == std::string_view::npos && shown != text) std::abort();
  return 0;
}

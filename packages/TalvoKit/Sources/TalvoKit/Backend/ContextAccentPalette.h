#pragma once
// A stable accent colour per context, chosen by its name alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talvo::kit::ContextAccentPalette {

/// 0xRRGGBB under the light and under the dark appearance.
struct Swatch {
  std::uint32_t light;
  std::uint32_t dark;
  bool operator==(const Swatch&) const = default;
};

/// Index 0 belongs to the default context; the others share 1 to 7.
inline constexpr std::array<Swatch, 8> swatches = {{
    {0x6C58B4, 0xB0A2F6},
    {0x326BB9, 0x80B4FB},
    {0x007A95, 0x5DC2E1},
    {0x008072, 0x62C9B7},
    {0x368041, 0x85C68A},
    {0x737000, 0xB9B75C},
    {0x925E00, 0xDBA45A},
    {0x99477D, 0xDE92C1},
}};

/// 0 for the default context; otherwise 1 + (32-bit FNV-1a of the name's
/// UTF-8 bytes) mod 7. A fixed hash, so a colour is the same everywhere.
std::size_t index(std::string_view name);

}  // namespace talvo::kit::ContextAccentPalette

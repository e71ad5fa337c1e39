/*
 * Pins how context names map to palette swatches: known names keep fixed indexes, only the exact
 * default name gets swatch 0, and a large run of generated names stays within the others.
 */
#include <gtest/gtest.h>

#include "TalvoKit/Backend/ContextAccentPalette.h"

namespace talvo::kit {
namespace {

TEST(ContextAccentPalette, NamesFallOnTheirFixedSwatch) {
  struct Case {
    const char* name;
    std::size_t index;
  };
  // Case counts in the hash: "work" gives 2 but "Work" gives 1.
  const Case cases[] = {
      {"talvo", 0}, {"", 3}, {"a", 6}, {"work", 2}, {"Work", 1}, {"research", 4}, {"docs", 5},
      {"\u00E9", 3},  // precomposed é, hashed as its two UTF-8 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(ContextAccentPalette::index(c.name), c.index) << c.name;
}

TEST(ContextAccentPalette, OnlyTheExactDefaultNameTakesTheFirstSwatch) {
  const std::size_t capitalised = ContextAccentPalette::index("TALVO");
  EXPECT_GE(capitalised, 1u);
  EXPECT_LE(capitalised, 7u);
  for (std::string name : {"talvo ", " talvo", "Talvo", "talvo2"}) EXPECT_NE(ContextAccentPalette::index(name), 0u) << name;
}

TEST(ContextAccentPalette, EveryIndexIsASwatch) {
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "context-" + std::to_string(i);
    const std::size_t index = ContextAccentPalette::index(name);
    // The lower bound is 1 because none of the generated names is the default one.
    ASSERT_GE(index, 1u);
    ASSERT_LT(index, ContextAccentPalette::swatches.size());
  }
  EXPECT_EQ(ContextAccentPalette::swatches[0], (ContextAccentPalette::Swatch{0x6C58B4, 0xB0A2F6}));
  EXPECT_EQ(ContextAccentPalette::swatches[7], (ContextAccentPalette::Swatch{0x99477D, 0xDE92C1}));
}

}  // namespace
}  // namespace talvo::kit

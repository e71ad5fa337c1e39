// A menu opened from the keyboard highlights its first item that can be picked:
// disabled, hidden items and separators are passed over; a menu with none is left alone.
#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QMenu>
#include <QString>

#include <gtest/gtest.h>

#include "TalvoMac/Style/MenuHighlight.h"

namespace talvo::mac {
namespace {

enum class Kind { pickable, disabled, hidden, separator };

struct Case {
  const char* name;
  std::vector<Kind> items;
  /// The index of the item expected highlighted; none when no item should be.
  std::optional<int> highlighted;
};

class MenuHighlightTest : public ::testing::TestWithParam<Case> {};

TEST_P(MenuHighlightTest, HighlightsTheFirstItemThatCanBePicked) {
  QMenu menu;
  std::vector<QAction*> added;
  for (const Kind kind : GetParam().items) {
    QAction* action = kind == Kind::separator ? menu.addSeparator()
                                              : menu.addAction(QStringLiteral("Item %1").arg(added.size()));
    if (kind == Kind::disabled) action->setEnabled(false);
    if (kind == Kind::hidden) action->setVisible(false);
    added.push_back(action);
  }
  menu.popup(QPoint(10, 10));
  highlightFirstPickable(menu);
  const std::optional<int> expected = GetParam().highlighted;
  EXPECT_EQ(menu.activeAction(), expected ? added.at(static_cast<size_t>(*expected)) : nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Menus, MenuHighlightTest,
    ::testing::Values(Case{"FirstPickable", {Kind::pickable, Kind::pickable}, 0},
                      Case{"FirstDisabled", {Kind::disabled, Kind::pickable, Kind::pickable}, 1},
                      Case{"SeparatorFirst", {Kind::separator, Kind::pickable}, 1},
                      Case{"HiddenFirst", {Kind::hidden, Kind::disabled, Kind::separator, Kind::pickable}, 3},
                      Case{"NothingPickable", {Kind::disabled, Kind::separator, Kind::hidden}, std::nullopt},
                      Case{"Empty", {}, std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvo::mac

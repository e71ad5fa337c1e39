// The snapshot's layout facts are what the view tests rely on to catch
// clipped text and broken layouts, so each fault kind is shown once here.
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ViewSnapshot.h"

namespace talvo::mac::testing {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

::testing::Matcher<const QString&> mentions(const char* kind, const char* what, const char* also = "") {
  // Matches a fault line by its kind at the start and by the widgets it names anywhere after that.
  // The lambda copies the pointers, not the characters, so the arguments must outlive the matcher,
  // as string literals do.
  return ::testing::Truly([=](const QString& line) {
    return line.startsWith(QLatin1String(kind)) && line.contains(QLatin1String(what)) &&
           line.contains(QLatin1String(also));
  });
}

TEST(ViewSnapshot, ALaidOutViewHasNoProblemsAndIsWritten) {
  QWidget view;
  auto* layout = new QVBoxLayout(&view);
  auto* label = new QLabel(QStringLiteral("A sentence long enough to wrap over a few lines in a narrow view."));
  label->setWordWrap(true);
  layout->addWidget(label);
  layout->addWidget(new QPushButton(QStringLiteral("Continue")));
  const ViewSnapshot shot = ViewSnapshot::take(view, QStringLiteral("ViewSnapshot-clean"), QSize(200, 160));
  EXPECT_THAT(shot.problems, IsEmpty());
  // QFileInfo reports size 0 for a file that doesn't exist, so this covers a missing picture as
  // well as an empty one.
  EXPECT_TRUE(QFileInfo(shot.path).size() > 0);
  EXPECT_EQ(shot.size, QSize(200, 160));
}

TEST(ViewSnapshot, ReportsEachKindOfFault) {
  QWidget view;
  // The view has no layout of its own, so the geometry set by hand below survives the settling in
  // take(), which is called without a size.
  view.resize(200, 100);
  auto* clipped = new QLabel(QStringLiteral("This line is far too long for its box"), &view);
  clipped->setGeometry(0, 0, 60, 20);
  auto* wrapped = new QLabel(QStringLiteral("Wrapped words need more lines than this label has room for"), &view);
  wrapped->setWordWrap(true);
  wrapped->setGeometry(0, 20, 60, 16);
  auto* first = new QWidget(&view);
  first->setObjectName(QStringLiteral("first"));
  first->setGeometry(100, 0, 40, 40);
  auto* second = new QWidget(&view);
  second->setObjectName(QStringLiteral("second"));
  // The first widget covers x 100 to 139 and y 0 to 39. Starting at (120,20), this one shares a 20
  // by 20 corner with it.
  second->setGeometry(120, 20, 40, 40);
  auto* outside = new QWidget(&view);
  outside->setObjectName(QStringLiteral("outside"));
  // Ends at (220,120), beyond the 200 by 100 view on both axes.
  outside->setGeometry(180, 80, 40, 40);
  auto* small = new QWidget(&view);
  small->setObjectName(QStringLiteral("small"));
  auto* content = new QWidget;
  // The fixed 50 by 50 content makes the layout's minimum at least that, while its container is
  // set to 30 by 30 below.
  content->setFixedSize(50, 50);
  (new QVBoxLayout(small))->addWidget(content);
  small->setGeometry(0, 60, 30, 30);

  const ViewSnapshot shot = ViewSnapshot::take(view, QStringLiteral("ViewSnapshot-faults"));
  EXPECT_THAT(shot.problems, Contains(mentions("clipped", "This line is far")));
  EXPECT_THAT(shot.problems, Contains(mentions("clipped", "Wrapped words")));
  EXPECT_THAT(shot.problems, Contains(mentions("overlap", "#first", "#second")));
  EXPECT_THAT(shot.problems, Contains(mentions("outside parent", "#outside")));
  EXPECT_THAT(shot.problems, Contains(mentions("below minimum", "#small")));
}

TEST(ViewSnapshot, FloatingControlsMayOverlap) {
  QWidget view;
  view.resize(100, 100);
  auto* pane = new QWidget(&view);
  pane->setGeometry(0, 0, 100, 100);
  auto* floating = new QWidget(&view);
  // One flagged widget of the pair is enough. The pane has no flag, and the floating widget lies
  // wholly inside it, so without the property this would be an overlap fault.
  floating->setProperty("talvoMayOverlap", true);
  floating->setGeometry(60, 60, 30, 30);
  EXPECT_THAT(ViewSnapshot::take(view, QStringLiteral("ViewSnapshot-floating")).problems, IsEmpty());
}

}  // namespace
}  // namespace talvo::mac::testing

/*
 * Shows a widget, saves a picture of it and measures its visible tree for layout faults. take()
 * sizes and shows the view, lets the layouts settle, grabs the picture and then runs checkText on
 * the view itself and checkTree on everything below it. The geometry is meaningful only after
 * settling, so that order matters. Faults are added as text lines to one list passed down the
 * recursion, and nothing here fails a test by itself: the caller decides what to expect of the
 * list.
 */
#include "ViewSnapshot.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>
#include <QtMath>

namespace talvo::mac::testing {

namespace {

// Gives a fault line enough to find the widget, such as QPushButton#save "Continue". The text is
// cut to 24 characters, so a test that looks for a label's words must use its beginning.
QString describe(const QWidget* w) {
  QString name = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) name += QLatin1Char('#') + w->objectName();
  QString text;
  if (const auto* label = qobject_cast<const QLabel*>(w)) text = label->text();
  if (const auto* button = qobject_cast<const QAbstractButton*>(w)) text = button->text();
  if (!text.isEmpty()) name += QStringLiteral(" \"") + text.left(24) + QStringLiteral("\"");
  return name;
}

QString sizeText(QSize s) { return QString::number(s.width()) + QLatin1Char('x') + QString::number(s.height()); }

// A widget without the property yields an invalid QVariant, which converts to false, so overlap
// counts as a fault by default.
bool mayOverlap(const QWidget* w) { return w->property("talvoMayOverlap").toBool(); }

// Scroll areas show part of a larger widget on purpose.
bool isScrolledContent(const QWidget* w) {
  // The content of a scroll area sits two levels down: the content's parent is the viewport, and
  // the viewport's parent is the area. Other children of the area fail the viewport comparison and
  // are still checked against their parent.
  const QWidget* parent = w->parentWidget();
  if (!parent) return false;
  const auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
  return area && area->viewport() == parent;
}

void checkText(const QWidget* w, QStringList& problems) {
  if (const auto* label = qobject_cast<const QLabel*>(w)) {
    if (label->text().isEmpty()) return;
    if (label->wordWrap()) {
      // A wrapping label is measured at the width it really got, as its size hint may assume
      // another width and so another number of lines.
      const int needed = label->heightForWidth(label->width());
      if (needed > label->height()) {
        problems << QStringLiteral("clipped: %1 needs height %2, has %3")
                        .arg(describe(w)).arg(needed).arg(label->height());
      }
    } else {
      const QSize needed = label->sizeHint();
      if (needed.width() > label->width() || needed.height() > label->height()) {
        problems << QStringLiteral("clipped: %1 needs %2, has %3")
                        .arg(describe(w), sizeText(needed), sizeText(label->size()));
      }
    }
    return;
  }
  if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
    if (button->text().isEmpty()) return;
    // Only the width is compared for buttons, although the fault line prints both dimensions.
    const QSize needed = button->minimumSizeHint();
    if (needed.width() > button->width()) {
      problems << QStringLiteral("clipped: %1 needs %2, has %3")
                      .arg(describe(w), sizeText(needed), sizeText(button->size()));
    }
    return;
  }
  if (const auto* edit = qobject_cast<const QTextEdit*>(w)) {
    // A text view without a vertical scroll bar must show its whole document.
    if (edit->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) return;
    // Document heights can be fractional. Rounding up reports a 40.2 pixel document in a 40 pixel
    // viewport as needing 41.
    const int needed = qCeil(edit->document()->size().height());
    if (needed > edit->viewport()->height()) {
      problems << QStringLiteral("clipped: %1 needs height %2, has %3")
                      .arg(describe(w)).arg(needed).arg(edit->viewport()->height());
    }
  }
}

void checkTree(const QWidget* parent, QStringList& problems) {
  QList<const QWidget*> children;
  for (const QObject* o : parent->children()) {
    const auto* w = qobject_cast<const QWidget*>(o);
    // Child windows such as dialogs are positioned on the screen rather than inside the parent, so
    // their geometry can't be compared here. Skipping a hidden widget also skips everything under
    // it.
    if (w && !w->isWindow() && w->isVisible()) children << w;
  }
  for (int i = 0; i < children.size(); ++i) {
    const QWidget* w = children[i];
    checkText(w, problems);
    // A container squeezed below what its layout needs hides or crushes its content.
    const QSize minimum = w->layout() ? w->minimumSizeHint() : QSize();
    if (minimum.isValid() && (w->width() < minimum.width() || w->height() < minimum.height())) {
      problems << QStringLiteral("below minimum: %1 is %2, needs %3")
                      .arg(describe(w), sizeText(w->size()), sizeText(minimum));
    }
    if (!isScrolledContent(w) && !parent->rect().contains(w->geometry())) {
      problems << QStringLiteral("outside parent: %1 at (%2,%3) %4 in %5 of %6")
                      .arg(describe(w))
                      .arg(w->x())
                      .arg(w->y())
                      .arg(sizeText(w->size()), describe(parent), sizeText(parent->size()));
    }
    // Starting at i + 1 compares each pair of siblings once and reports it once, earlier child
    // first. Rectangles that merely touch do not intersect, so widgets placed edge to edge pass.
    for (int j = i + 1; j < children.size(); ++j) {
      const QWidget* other = children[j];
      if (mayOverlap(w) || mayOverlap(other)) continue;
      if (w->geometry().intersects(other->geometry())) {
        problems << QStringLiteral("overlap: %1 and %2").arg(describe(w), describe(other));
      }
    }
    checkTree(w, problems);
  }
}

}  // namespace

ViewSnapshot ViewSnapshot::take(QWidget& view, const QString& name, QSize size) {
  // The default QSize is invalid, which leaves the view at the size its caller gave it.
  if (size.isValid()) view.resize(size);
  view.show();
  // Layouts settle over a few posted events (LayoutRequest, polish).
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    if (view.layout()) view.layout()->activate();
  }
  ViewSnapshot shot;
  // Read after settling, because a layout's minimum can make the view larger than was asked.
  shot.size = view.size();
  const QString dir = QStringLiteral(TALVO_SNAPSHOT_DIR);
  QDir().mkpath(dir);
  shot.path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
  // A picture that can't be written counts as a problem, so tests expecting an empty list catch
  // that too.
  if (!view.grab().save(shot.path, "PNG")) shot.problems << QStringLiteral("snapshot not written: ") + shot.path;
  // checkTree looks at children only, so a view that is itself a label or button needs this call.
  checkText(&view, shot.problems);
  checkTree(&view, shot.problems);
  return shot;
}

}  // namespace talvo::mac::testing

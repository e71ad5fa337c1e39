/*
 * Adapts Fusion through a proxy: links, prominent buttons, scroll handles, checkbox outlines and
 * focus rings are painted here, and the rest goes to the base style. Buttons are told apart by two
 * dynamic properties, which setButtonAppearance and setLinkAppearance write and the draw and size
 * methods read back. Custom painting reads its colours at paint time, while the application
 * palette is a snapshot that installTalvoStyle replaces when the appearance changes. A QFocusFrame
 * needs three methods to agree: pixelMetric sizes it, styleHint lifts and unmasks it, and
 * drawControl paints the ring.
 */
#include "TalvoMac/Style/TalvoStyle.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QFocusFrame>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>

#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Style/TalvoPalette.h"

namespace talvo::mac {

namespace {

// Style methods can be called without a widget, hence the null check. An unset property is an
// invalid QVariant, whose toBool() is false, so untouched buttons count as plain.
bool isProminent(const QWidget* widget) { return widget && widget->property("talvoProminent").toBool(); }
bool isLink(const QWidget* widget) { return widget && widget->property("talvoLink").toBool(); }

// Room around a text for the focus ring that a focus frame draws.
constexpr int focusRingRoom = 6;
// Room around a link's text for the focus ring.
constexpr int linkPaddingX = 4;
// sizeFromContents adds this room and drawLinkButton takes it off again, so both must use the same
// constants or the text gets elided. Contents of 60 by 16 make a button of 68 by 22, which leaves
// 60 by 16 for the text.
constexpr int linkPaddingY = 3;

// Focus alone is not enough: State_KeyboardFocusChange is what keeps the ring away after a mouse
// click.
bool keyboardFocused(const QStyleOption* option) {
  return (option->state & QStyle::State_HasFocus) && (option->state & QStyle::State_KeyboardFocusChange);
}

/// A link: the text alone, underlined under the pointer.
void drawLinkButton(const QStyleOptionButton& button, QPainter& painter) {
  const bool enabled = button.state & QStyle::State_Enabled;
  if (keyboardFocused(&button)) paintFocusRing(painter, QRectF(button.rect), 4);
  painter.save();
  QFont font = painter.font();
  if (enabled && (button.state & QStyle::State_MouseOver)) font.setUnderline(true);
  painter.setFont(font);
  painter.setPen(enabled ? linkColor() : TalvoPalette::text3());
  const QRect area = button.rect.adjusted(linkPaddingX, linkPaddingY, -linkPaddingX, -linkPaddingY);
  // Eliding and drawing both carry TextShowMnemonic, so the & of a shortcut is treated as a marker
  // in both and not as a visible character.
  const QString text = QFontMetrics(font).elidedText(button.text, Qt::ElideRight, area.width(), Qt::TextShowMnemonic);
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, text);
  painter.restore();
}

/// A scroll bar's handle that stands out from its groove: the base style
/// shades it from the button colour, nearly the groove's own.
void drawScrollHandle(const QStyleOptionSlider& bar, const QRect& slider, QPainter& painter) {
  const bool active = bar.activeSubControls & QStyle::SC_ScrollBarSlider;
  // The handle lights up only when it is itself the active part; pressing the groove or an arrow
  // leaves it in the resting colour.
  const bool engaged = active && (bar.state & (QStyle::State_Sunken | QStyle::State_MouseOver));
  QColor fill = engaged ? TalvoPalette::text2() : TalvoPalette::text3();
  if (!(bar.state & QStyle::State_Enabled)) fill = TalvoPalette::hairline();
  const bool horizontal = bar.orientation == Qt::Horizontal;
  // Trims 1 px at each end and 3 px on each long side: a vertical slider of 14 by 60 becomes a
  // handle of 8 by 58, and the radius of 4 rounds its ends fully.
  const QRectF handle = QRectF(slider).adjusted(horizontal ? 1 : 3, horizontal ? 3 : 1, horizontal ? -1 : -3,
                                                horizontal ? -3 : -1);
  const qreal radius = std::min(handle.width(), handle.height()) / 2;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(handle, radius, radius);
  painter.restore();
}

/// A standard icon read from the base style on its first use. Reading Fusion's
/// bitmap icons probes every image format plugin, which the menu bar would
/// otherwise pay for its rarely shown extension button.
class OnFirstUseIconEngine final : public QIconEngine {
 public:
  OnFirstUseIconEngine(QStyle* base, QStyle::StandardPixmap pixmap) : base_(base), pixmap_(pixmap) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    icon().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().pixmap(size, mode, state);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    return icon().pixmap(size, scale, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return icon().availableSizes(mode, state);
  }
  // A copy made before the first use reads the base style for itself; a later copy carries the
  // icon already read.
  QIconEngine* clone() const override { return new OnFirstUseIconEngine(*this); }

 private:
  const QIcon& icon() {
    if (!read_) {
      // Set before the read and whatever its result, so the base style is asked at most once per
      // engine, even if it is gone or has no such icon.
      read_ = true;
      if (base_) icon_ = base_->standardIcon(pixmap_);
    }
    return icon_;
  }

  // A weak pointer, because an icon can outlive the style. If the style is gone at first use, the
  // icon stays empty.
  QPointer<QStyle> base_;
  QStyle::StandardPixmap pixmap_;
  bool read_ = false;
  QIcon icon_;
};

}  // namespace

TalvoStyle::TalvoStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QIcon TalvoStyle::standardIcon(StandardPixmap pixmap, const QStyleOption* option, const QWidget* widget) const {
  if (pixmap == SP_ToolBarHorizontalExtensionButton || pixmap == SP_ToolBarVerticalExtensionButton) {
    // The QIcon takes ownership of the engine. The option and widget are not passed on, since they
    // may no longer exist when the icon is finally read.
    return QIcon(new OnFirstUseIconEngine(baseStyle(), pixmap));
  }
  return QProxyStyle::standardIcon(pixmap, option, widget);
}

void TalvoStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
  // Around a text or a row of figures made a Tab stop: the ring the controls show.
  if (element == CE_FocusFrame) {
    paintFocusRing(*painter, QRectF(option->rect));
    return;
  }
  // Taking over CE_PushButton as a whole keeps the base style from going on to the bevel, the
  // label and its own focus mark. Prominent buttons are caught later, at bevel and label
  // separately, so a button with both properties is drawn as a link.
  if (isLink(widget) && element == CE_PushButton) {
    if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
      drawLinkButton(*button, *painter);
      return;
    }
  }
  if (isProminent(widget) && element == CE_PushButtonBevel) {
    const bool enabled = option->state & State_Enabled;
    // A checked button looks pressed too, and pressed wins over hover. darker(115) divides the HSV
    // value by 1.15, so 230 becomes 200; lighter(108) multiplies it by 1.08.
    const bool pressed = option->state & (State_Sunken | State_On);
    QColor fill = TalvoPalette::violet();
    if (pressed) fill = fill.darker(115);
    else if (option->state & State_MouseOver) fill = fill.lighter(108);
    if (!enabled) fill.setAlphaF(0.4f);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    painter->fillPath(path, fill);
    // This outline follows focus of any origin, without the keyboard condition that
    // keyboardFocused adds.
    if (option->state & State_HasFocus) {
      painter->setPen(QPen(TalvoPalette::glow(), 2));
      painter->drawPath(path);
    }
    painter->restore();
    return;
  }
  if (isProminent(widget) && element == CE_PushButtonLabel) {
    if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
      // The option is const and belongs to the caller, so the text colour goes into a copy.
      // Setting it without a colour group covers the disabled group as well, and the base style
      // still lays out the label.
      QStyleOptionButton copy(*button);
      QColor text = TalvoPalette::onUser();
      if (!(option->state & State_Enabled)) text.setAlphaF(0.6f);
      copy.palette.setColor(QPalette::ButtonText, text);
      QProxyStyle::drawControl(element, &copy, painter, widget);
      return;
    }
  }
  QProxyStyle::drawControl(element, option, painter, widget);
  if (element == CE_PushButtonBevel) {
    // A flat button draws no bevel, so the base style shows no focus on it.
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    // A link is flat too, but drawLinkButton has already replaced its whole CE_PushButton, so it
    // gets no second ring here.
    if (button && (button->features & QStyleOptionButton::Flat) && (option->state & State_HasFocus) &&
        (option->state & State_KeyboardFocusChange)) {
      paintFocusRing(*painter, QRectF(option->rect));
    }
  }
}

void TalvoStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                    const QWidget* widget) const {
  // Transient scroll bars stay entirely with the base style, as does a bar whose slider is not
  // among the parts to draw.
  if (control == CC_ScrollBar && !styleHint(SH_ScrollBar_Transient, option, widget)) {
    if (const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
      if (bar->subControls & SC_ScrollBarSlider) {
        QStyleOptionSlider rest(*bar);
        // The base style draws the groove and arrows from this copy without the slider. The
        // slider's rectangle is then taken from the untouched option, and the handle is painted
        // last so that it lies on top.
        rest.subControls &= ~SC_ScrollBarSlider;
        QProxyStyle::drawComplexControl(control, &rest, painter, widget);
        const QRect slider = subControlRect(control, bar, SC_ScrollBarSlider, widget);
        if (slider.isValid()) drawScrollHandle(*bar, slider, *painter);
        return;
      }
    }
  }
  QProxyStyle::drawComplexControl(control, option, painter, widget);
  // The base style shows no focus on a borderless tool button (the toolbar's, the sidebar's).
  if (control == CC_ToolButton && (option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange) &&
      (option->state & State_AutoRaise)) {
    paintFocusRing(*painter, QRectF(option->rect));
  }
}

void TalvoStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
  // The base style goes first, so that the outline below covers its faint one.
  QProxyStyle::drawPrimitive(element, option, painter, widget);
  if (element == PE_IndicatorCheckBox && (option->state & State_Enabled)) {
    // The base style outlines the box in a shade of the window colour, which
    // all but vanishes on a dark window: outline it in a tertiary text colour,
    // or the focus ring's for the keyboard's focus.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The half-pixel shift centres the 1 px pen on whole pixels, which keeps the antialiased line
    // sharp. With the 1 px taken off right and bottom, a 16 by 16 box at 0 is traced from 0.5 to
    // 15.5 and so covers pixels 0 to 15.
    painter->translate(0.5, 0.5);
    painter->setPen(QPen(keyboardFocused(option) ? TalvoPalette::glow() : TalvoPalette::text3()));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(QRectF(option->rect).adjusted(0, 0, -1, -1));
    painter->restore();
  }
}

int TalvoStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
  const auto* frame = qobject_cast<const QFocusFrame*>(widget);
  if (frame != nullptr && frame->widget() != nullptr &&
      (metric == PM_FocusFrameHMargin || metric == PM_FocusFrameVMargin)) {
    // The ring lies a little way around the text, inside the widget's own
    // padding where it has some, else just outside its edges.
    const QMargins padding = frame->widget()->contentsMargins();
    const int inset = metric == PM_FocusFrameHMargin ? std::min(padding.left(), padding.right())
                                                     : std::min(padding.top(), padding.bottom());
    // One margin serves two opposite sides, so the smaller padding counts. Without padding the
    // frame reaches 6 px outside the widget; with 10 px on both sides the margin is -4 and the
    // frame lies 4 px inside.
    return focusRingRoom - inset;
  }
  return QProxyStyle::pixelMetric(metric, option, widget);
}

int TalvoStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                          QStyleHintReturn* returned) const {
  if (qobject_cast<const QFocusFrame*>(widget) != nullptr) {
    // Over the widget and the rows around it, unclipped by them; the ring is all it draws.
    if (hint == SH_FocusFrame_AboveWidget) return 1;
    if (hint == SH_FocusFrame_Mask) return 0;
  }
  return QProxyStyle::styleHint(hint, option, widget, returned);
}

QSize TalvoStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                   const QWidget* widget) const {
  // Bypassing the base style leaves out the margins of a bordered button, so a link lines up
  // closely with the text around it.
  if (type == CT_PushButton && isLink(widget)) return size + QSize(2 * linkPaddingX, 2 * linkPaddingY);
  return QProxyStyle::sizeFromContents(type, option, size, widget);
}

void paintFocusRing(QPainter& painter, const QRectF& area, qreal radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(TalvoPalette::glow(), 2));
  painter.setBrush(Qt::NoBrush);
  // The inset of 1 is half the pen width, so the stroke covers the outer 2 px of the area and
  // nothing beyond it.
  painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), radius, radius);
  painter.restore();
}

void paintFocusRingOnPicture(QPainter& painter, const QRectF& area, qreal radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(TalvoPalette::canvas(), 2));
  painter.setBrush(Qt::NoBrush);
  // The ring takes the outer 2 px, and a 2 px pen centred at 3 covers 2 to 4, so along the edges
  // the band meets the ring without a gap. A radius of 10 becomes 7 for the band; 3 or less gives
  // square corners.
  const qreal inset = 3;
  painter.drawRoundedRect(area.adjusted(inset, inset, -inset, -inset), qMax(radius - inset, 0.0),
                          qMax(radius - inset, 0.0));
  painter.restore();
  paintFocusRing(painter, area, radius);
}

QPalette talvoPalette(bool dark) {
  using TalvoPalette::Role;
  // Reads each role for the requested appearance and not the current one, so either palette can be
  // built at any time.
  const auto c = [dark](Role role) { return TalvoPalette::color(role, dark); };
  QPalette palette;
  palette.setColor(QPalette::Window, c(Role::canvas));
  palette.setColor(QPalette::WindowText, c(Role::text));
  palette.setColor(QPalette::Base, c(Role::surface));
  palette.setColor(QPalette::AlternateBase, c(Role::agentBubble));
  palette.setColor(QPalette::Text, c(Role::text));
  palette.setColor(QPalette::PlaceholderText, c(Role::text3));
  palette.setColor(QPalette::Button, c(Role::surface));
  palette.setColor(QPalette::ButtonText, c(Role::text));
  palette.setColor(QPalette::ToolTipBase, c(Role::surface));
  palette.setColor(QPalette::ToolTipText, c(Role::text));
  palette.setColor(QPalette::Highlight, TalvoPalette::violet());
  palette.setColor(QPalette::HighlightedText, TalvoPalette::onUser());
  palette.setColor(QPalette::Link, c(Role::glow));
  palette.setColor(QPalette::LinkVisited, c(Role::glow));
  palette.setColor(QPalette::BrightText, TalvoPalette::onUser());
  // Fusion shades bevels and frames from these.
  palette.setColor(QPalette::Light, dark ? c(Role::agentBubble) : QColor(Qt::white));
  palette.setColor(QPalette::Midlight, c(Role::hairline).lighter(dark ? 120 : 105));
  palette.setColor(QPalette::Mid, c(Role::hairline));
  palette.setColor(QPalette::Dark, c(Role::hairline).darker(130));
  palette.setColor(QPalette::Shadow, dark ? QColor(Qt::black) : c(Role::text3));
  // Must follow the calls above: setColor without a group writes every group and would overwrite
  // these disabled colours.
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, c(Role::text3));
  }
  return palette;
}

void installTalvoStyle(QApplication& app) {
  // QApplication takes ownership of the style. The same lambda then sets the palette once now and
  // is registered for later appearance changes.
  QApplication::setStyle(new TalvoStyle);
  const auto applyPalette = [] { QApplication::setPalette(talvoPalette(Appearance::current().isDark())); };
  applyPalette();
  Appearance::whenChanged(&app, applyPalette);
}

void setButtonAppearance(QAbstractButton* button, bool prominent) {
  button->setProperty("talvoProminent", prominent);
  // Repolishing lets the style redo its set-up for the button after the property has changed;
  // update() then repaints it, as drawControl reads the property at each paint.
  button->style()->unpolish(button);
  button->style()->polish(button);
  button->update();
}

void setLinkAppearance(QPushButton* button) {
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setProperty("talvoLink", true);
  // The property changes what sizeFromContents returns, so the layout has to ask for the size
  // again; this must come after setProperty.
  button->updateGeometry();
  button->update();
}

QColor linkColor() { return TalvoPalette::glow(); }

void setUpControlsScroll(QScrollArea* area, const QString& name) {
  area->setFocusPolicy(Qt::NoFocus);
  area->setAccessibleName(name);
  // The focus also moves while the area deletes its children, when it is a
  // scroll area no more: the cast fails then.
  QObject::connect(qApp, &QApplication::focusChanged, area, [object = static_cast<QObject*>(area)](QWidget*, QWidget* now) {
    auto* live = qobject_cast<QScrollArea*>(object);
    // The content widget is looked up at each focus change, so it may be set or replaced after
    // this call.
    QWidget* inside = live != nullptr ? live->widget() : nullptr;
    // `now` is null when no widget of the application has the focus. isAncestorOf also demands the
    // same window, so focus in a popup opened from a control does not scroll the area.
    if (now != nullptr && inside != nullptr && inside->isAncestorOf(now)) live->ensureWidgetVisible(now);
  });
}

}  // namespace talvo::mac

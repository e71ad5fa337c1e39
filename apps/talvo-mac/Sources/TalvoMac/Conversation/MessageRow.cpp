/*
 * Lays out one conversation event as a column hugging one side: the user's turns on the right, the
 * agent's on the left. The constructor stacks the sender label, the text bubble, the attachments,
 * the permission card and the footer, leaving out what the event lacks. Static helpers turn the
 * event into the sender, the spoken sentence and the bubble's HTML. Heights are derived from the
 * offered width at each level, down to the label that wraps the text. A change of appearance
 * renders the bubble's text again, because its colours are written into the HTML.
 */
#include "TalvoMac/Conversation/MessageRow.h"

#include <algorithm>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <QTextOption>
#include <QVBoxLayout>

#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoKit/Backend/TextLinks.h"
#include "TalvoKit/Cards/PermissionPromptCard.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/CopyableAttachmentRow.h"
#include "TalvoMac/Conversation/ImageAttachmentRow.h"
#include "TalvoMac/Conversation/LinkAttachmentRow.h"
#include "TalvoMac/Conversation/VideoAttachmentRow.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoMac/Style/TalvoTextStyle.h"

namespace talvo::mac {

namespace {

constexpr int kColumnSpacing = 7;
constexpr int kBubbleHorizontal = 16;
constexpr int kBubbleVertical = 12;
// In pixels; linkedText() writes it into the paragraph as the distance between lines.
constexpr int kLineGap = 4;

/// The bubble's rich text, breaking a word too long for its line anywhere, as
/// plain labels do: the label's own rich-text layout breaks only between words
/// and lets a long one (an address, a hash) run past the bubble's edge.
class BubbleTextLabel final : public QLabel {
 public:
  using QLabel::QLabel;

  // The wrap option is set before each measurement as well as before painting; otherwise the
  // height could be computed for other line breaks than the ones drawn.
  int heightForWidth(int width) const override {
    breakAnywhere();
    return QLabel::heightForWidth(width);
  }
  QSize sizeHint() const override {
    breakAnywhere();
    return QLabel::sizeHint();
  }
  QSize minimumSizeHint() const override {
    breakAnywhere();
    return QLabel::minimumSizeHint();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    breakAnywhere();
    QLabel::paintEvent(event);
  }

 private:
  void breakAnywhere() const {
    // A change of text, font or wrapping lays the text out again with the
    // label's own option, on the next measure: let that happen first.
    (void)QLabel::minimumSizeHint();
    // The label keeps its rich text in a child document; without one there is nothing to adjust.
    auto* document = findChild<QTextDocument*>();
    if (document == nullptr) return;
    QTextOption option = document->defaultTextOption();
    // Leaves the unwrapped mode alone, which MessageBubble::measure() relies on for the natural
    // width. It also ends the work when the option is already changed, so the text is not laid out
    // again at each call.
    if (option.wrapMode() != QTextOption::WordWrap) return;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document->setDefaultTextOption(option);
  }
};

/// The bubble: a rounded fill behind its text, sized to the text up to the
/// width it is given.
class MessageBubble final : public QWidget {
 public:
  // The label must already have its text and font, because measure() reads its width here.
  MessageBubble(bool user, QLabel* text, QWidget* parent = nullptr) : QWidget(parent), user_(user), text_(text) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kBubbleHorizontal, kBubbleVertical, kBubbleHorizontal, kBubbleVertical);
    layout->addWidget(text_);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    measure();
  }

  /// The text's width unwrapped, read again when the text changes.
  void measure() {
    // Wrapping has to be off while the hint is read, or the hint would be that of wrapped text.
    // The extra pixel gives the text slightly more room than it measured, so that it need not wrap
    // at its natural width.
    text_->setWordWrap(false);
    natural_ = text_->sizeHint().width() + 1;
    text_->setWordWrap(true);
    updateGeometry();
  }

  QSize sizeHint() const override {
    // Text with a natural_ of 200 asks for 232, or for the column's limit if that is smaller.
    const int width = std::min(natural_ + 2 * kBubbleHorizontal, MessageRow::maxColumnWidth);
    return {width, heightForWidth(width)};
  }
  QSize minimumSizeHint() const override { return {2 * kBubbleHorizontal + 24, 2 * kBubbleVertical}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    // Width beyond the natural one adds nothing, so it is cut off first: with a natural_ of 200,
    // an offered 400 measures the text at 200 and an offered 132 at 100. The floor of 1 covers
    // widths smaller than the padding.
    const int inner = std::max(1, std::min(width, natural_ + 2 * kBubbleHorizontal) - 2 * kBubbleHorizontal);
    return text_->heightForWidth(inner) + 2 * kBubbleVertical;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    QPainterPath shape;
    shape.addRoundedRect(box, MessageRow::bubbleRadius, MessageRow::bubbleRadius);
    // The user's bubble is a fill without an outline.
    if (user_) {
      painter.fillPath(shape, TalvoPalette::userBubbleFill(box));
      return;
    }
    painter.fillPath(shape, TalvoPalette::agentBubble());
    // Outlined inside the edge; heavier when the desktop asks for more contrast.
    const qreal line = Appearance::current().highContrast() ? 1.5 : 0.5;
    // The pen is centred on its path, so moving the path in by half the line keeps the stroke
    // inside the widget. The radius shrinks by the same amount to follow the fill's corner.
    const QRectF inside = box.adjusted(line / 2, line / 2, -line / 2, -line / 2);
    painter.setPen(QPen(TalvoPalette::hairline(), line));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(inside, MessageRow::bubbleRadius - line / 2, MessageRow::bubbleRadius - line / 2);
  }

 private:
  bool user_;
  QLabel* text_;
  int natural_ = 0;
};

/// A small symbol and a caption text side by side, secondary colour.
QWidget* captionLine(const QString& symbol, const QString& symbolName, const QString& text, QFont::Weight weight) {
  auto* line = new QWidget;
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(4, 0, 4, 0);
  layout->setSpacing(5);
  const QFont font = textFont(TextStyle::caption, weight);
  // An empty symbol leaves the icon out, as in the agent's footer; symbolName is given to
  // assistive tools only.
  if (!symbol.isEmpty()) {
    auto* icon = new SymbolView(symbol, QFontMetrics(font).height(), [] { return TalvoPalette::text2(); });
    icon->setObjectName(QStringLiteral("RowSymbol"));
    if (!symbolName.isEmpty()) icon->setAccessibleName(symbolName);
    layout->addWidget(icon, 0, Qt::AlignVCenter);
  }
  auto* label = new TalvoLabel(text, TextStyle::caption, weight, TalvoPalette::Role::text2);
  label->setObjectName(QStringLiteral("RowCaption"));
  layout->addWidget(label, 0, Qt::AlignVCenter);
  // Maximum keeps the line no wider than its content, so that it can hug the row's side.
  line->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  return line;
}

// A coroutine of its own holds the function and the id by value in its frame, so they stay alive
// while the answer is awaited even if the calling lambda is gone. An empty `allow` carries no
// decision.
QCoro::Task<kit::PermissionPrompt> askPermission(MessageRowServices::Permission permission, std::string pendingID,
                                                 std::optional<bool> allow) {
  co_return co_await permission(std::move(pendingID), allow);
}

}  // namespace

bool MessageRow::isUserTurn(const kit::LedgerEvent& event) { return event.eventType() == "user_turn"; }

// An "announce" action in the payload wins over the agent type. Without it "fast" gives fast, and
// any other type, or none, gives slow.
AgentKind MessageRow::kind(const kit::LedgerEvent& event) {
  if (const platform::Json* payload = event.payloadObject()) {
    const auto action = payload->find("action");
    if (action != payload->end() && action->is_string() && action->get<std::string>() == "announce") {
      return AgentKind::announce;
    }
  }
  return event.agentType() == std::optional<std::string>("fast") ? AgentKind::fast : AgentKind::slow;
}

std::optional<MessageRow::Label> MessageRow::label(const kit::LedgerEvent& event,
                                                   const std::optional<std::string>& contextName) {
  if (isUserTurn(event)) return std::nullopt;
  const bool announce = kind(event) == AgentKind::announce;
  Label label{announce ? QStringLiteral("Update") : QStringLiteral("Talvo"),
              announce ? QStringLiteral("bell") : QStringLiteral("waveform")};
  // A context name replaces the text but keeps the symbol, so an announcement still has its bell.
  if (contextName) label.text = QString::fromStdString(*contextName);
  return label;
}

// Joins the parts with commas, for example "Talvo, Build finished, 1 attachment, 14:05" or "You,
// Hello, Typed, 14:05".
QString MessageRow::spokenText(const kit::LedgerEvent& event, const std::optional<std::string>& contextName,
                              const QString& time) {
  QStringList parts;
  if (const auto sender = label(event, contextName)) {
    parts << sender->text;
  } else {
    parts << QStringLiteral("You");
  }
  // The agent's own words come first, also before the request they ask about.
  const QString text = QString::fromStdString(event.bubbleText());
  const auto prompt = event.permissionPrompt();
  // Text equal to the request's description is left out here, since the next part says it anyway.
  if (!text.isEmpty() && (!prompt || text != QString::fromStdString(prompt->description))) parts << text;
  if (prompt) parts << QStringLiteral("Permission request: ") + QString::fromStdString(prompt->description);
  // The four kinds are counted together: two images and a link are read as "3 attachments".
  const auto attachments = event.imageAttachments().size() + event.videoAttachments().size() +
                           event.copyableAttachments().size() + event.linkAttachments().size();
  if (attachments == 1) parts << QStringLiteral("1 attachment");
  if (attachments > 1) parts << QStringLiteral("%1 attachments").arg(attachments);
  if (isUserTurn(event)) parts << (event.isVoiceSourced() ? QStringLiteral("Spoken") : QStringLiteral("Typed"));
  parts << time;
  return parts.join(QStringLiteral(", "));
}

// A time from today stands alone; an older one is preceded by its day label, so the sentence makes
// sense without the list's visual grouping.
QString MessageRow::spokenTime(platform::TimePoint createdAt, platform::TimePoint now, const QTimeZone& zone,
                               const QLocale& locale) {
  const QString time = QString::fromStdString(kit::LocalizedDates::shortTime(createdAt, zone, locale));
  if (kit::LocalizedDates::sameDay(createdAt, now, zone)) return time;
  return QString::fromStdString(kit::LocalizedDates::dayLabel(createdAt, now, zone, locale)) + QStringLiteral(", ") +
         time;
}

// Builds the paragraph by walking the links in order and copying the text between them. Expects
// links that are sorted and do not overlap, because `at` moves to the end of each one in turn.
QString MessageRow::linkedText(const QString& text, const QColor& linkColor) {
  const kit::TextLinks::LinkedText linked = kit::TextLinks::linkified(text);
  const QString style = QStringLiteral("color:%1;text-decoration:underline").arg(linkColor.name(QColor::HexRgb));
  // pre-wrap keeps the message's own line feeds and runs of spaces, which HTML would otherwise
  // collapse.
  QString html = QStringLiteral("<p style=\"white-space:pre-wrap;-qt-line-height-type:line-distance;line-height:%1px;"
                                "margin:0\">")
                     .arg(kLineGap);
  // The link offsets count characters of the unescaped text, so each piece is cut out first and
  // escaped afterwards; escaping the whole text up front would shift them.
  qsizetype at = 0;
  for (const kit::TextLinks::Link& link : linked.links) {
    html += text.mid(at, link.start - at).toHtmlEscaped();
    // Both values go into one arg() call, which replaces them in a single pass. In chained calls
    // the "%20" of an encoded address could be taken for a place marker. Escaping keeps a quote or
    // ampersand from breaking the attribute.
    html += QStringLiteral("<a href=\"%1\" style=\"%2\">")
                .arg(QString::fromUtf8(link.url.toEncoded()).toHtmlEscaped(), style);
    html += text.mid(link.start, link.length).toHtmlEscaped();
    html += QStringLiteral("</a>");
    at = link.start + link.length;
  }
  html += text.mid(at).toHtmlEscaped();
  html += QStringLiteral("</p>");
  return html;
}

MessageRow::MessageRow(kit::LedgerEvent event, std::optional<std::string> contextName,
                       const MessageRowServices& services, QWidget* parent)
    : QWidget(parent), event_(std::move(event)) {
  const bool user = isUserTurn(event_);

  auto* column = new QWidget;
  column->setObjectName(QStringLiteral("MessageColumn"));
  // The limit sits on the column, so it holds for attachments and the card as well as for the
  // bubble.
  column->setMaximumWidth(maxColumnWidth);
  auto* items = new QVBoxLayout(column);
  items->setContentsMargins(0, 0, 0, 0);
  items->setSpacing(kColumnSpacing);
  // Each item on a line of its own, hugging the row's side: its height is
  // then measured at the width it is really given.
  const auto add = [items, user](QWidget* item) {
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    if (user) line->addStretch(1);
    line->addWidget(item);
    if (!user) line->addStretch(1);
    items->addLayout(line);
  };

  if (const auto sender = label(event_, contextName)) {
    auto* line = captionLine(sender->symbol, QString(), sender->text, QFont::Medium);
    line->setObjectName(QStringLiteral("SenderLabel"));
    add(line);
  }

  const std::optional<kit::PermissionPrompt> prompt = event_.permissionPrompt();
  const QString text = QString::fromStdString(event_.bubbleText());
  // The bubble is made only for an event that has text and no permission request; otherwise
  // renderBubbleText() finds no label and returns.
  if (!prompt && !text.isEmpty()) {
    bubbleText_ = new BubbleTextLabel;
    bubbleText_->setObjectName(QStringLiteral("BubbleText"));
    bubbleText_->setTextFormat(Qt::RichText);
    QFont font = textFont(TextStyle::body);
    // pixelSize() is -1 for a font set in points, so the enlargement is applied in whichever unit
    // the font uses: 13 pixels become 14.
    if (font.pixelSize() > 0) {
      font.setPixelSize(qRound(font.pixelSize() * 14.0 / 13.0));
    } else {
      font.setPointSizeF(font.pointSizeF() * 14.0 / 13.0);
    }
    bubbleText_->setFont(font);
    bubbleText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                         Qt::TextSelectableByKeyboard);
    // With this off the label emits linkActivated, and the link goes through the actions object.
    // The lambda holds a QPointer, since that object may be destroyed before the row.
    bubbleText_->setOpenExternalLinks(false);
    bubbleText_->setAccessibleName(text);
    connect(bubbleText_, &QLabel::linkActivated, this, [actions = QPointer(services.actions)](const QString& link) {
      if (actions) actions->openWebLink(QUrl(link));
    });
    // Must come before the bubble is created, whose constructor measures this text.
    renderBubbleText();
    auto* bubble = new MessageBubble(user, bubbleText_);
    bubble->setObjectName(QStringLiteral("Bubble"));
    bubble_ = bubble;
    add(bubble_);
    // Setting the text again can change its width, so the bubble is measured after rendering and
    // repainted last for its own fill and outline.
    Appearance::whenChanged(this, [this, bubble] {
      renderBubbleText();
      bubble->measure();
      bubble->update();
    });
  }

  // services.actions is dereferenced even when the event has no attachments, so it must not be
  // null.
  AttachmentActions& actions = *services.actions;
  for (const auto& image : event_.imageAttachments()) {
    add(new ImageAttachmentRow(image, services.imageFile, actions));
  }
  for (const auto& video : event_.videoAttachments()) {
    // A video row gets the image loader too, besides the one for the video file.
    add(new VideoAttachmentRow(video, services.imageFile, services.videoFile, actions));
  }
  for (const auto& copyable : event_.copyableAttachments()) {
    add(new CopyableAttachmentRow(copyable, actions, services.clock));
  }
  for (const auto& link : event_.linkAttachments()) {
    add(new LinkAttachmentRow(link, actions));
  }
  // Without a permission service no card is shown. The id and the function are copied into the
  // callbacks, because `services` is a reference that need not outlive this constructor.
  if (prompt && services.permission) {
    const std::string id = prompt->pendingID;
    const MessageRowServices::Permission permission = services.permission;
    // The first callback sends the user's decision; the second asks with no decision.
    card_ = new kit::PermissionPromptCard(
        *prompt, [permission, id](bool approve) { return askPermission(permission, id, approve); },
        [permission, id] { return askPermission(permission, id, std::nullopt); }, services.clock);
    card_->setObjectName(QStringLiteral("PermissionCard"));
    add(card_);
  }

  const QString time =
      QString::fromStdString(kit::LocalizedDates::shortTime(event_.createdAt(), services.zone, services.locale));
  QWidget* footer = nullptr;
  // Tells a spoken turn from a typed one by its symbol; the agent's footer is the time alone.
  if (user) {
    const bool spoken = event_.isVoiceSourced();
    footer = captionLine(spoken ? QStringLiteral("waveform") : QStringLiteral("keyboard"),
                         spoken ? QStringLiteral("Spoken") : QStringLiteral("Typed"), time, QFont::Normal);
  } else {
    footer = captionLine(QString(), QString(), time, QFont::Normal);
  }
  footer->setObjectName(QStringLiteral("Footer"));
  add(footer);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // The far side keeps at least sideGap free.
  if (user) row->addSpacerItem(new QSpacerItem(sideGap, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));
  // The spacer comes before the column for the user and after it for the agent, which pushes the
  // column to its side.
  row->addWidget(column);
  if (!user) row->addSpacerItem(new QSpacerItem(sideGap, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));

  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Makes the parent layout call heightForWidth(), so that the row grows when a narrower window
  // wraps its text.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);

  // One item of the conversation's list, read as one sentence; its buttons stay reachable.
  setFocusPolicy(Qt::ClickFocus);
  // Falls back to the system clock. The name is composed once, so whether the time needs a day
  // label is decided when the row is made.
  const platform::TimePoint now = (services.clock ? services.clock : kit::AsyncClock::system())->now();
  setAccessibleName(spokenText(event_, contextName, spokenTime(event_.createdAt(), now, services.zone, services.locale)));
  kit::setAccessibleElement(this, {QAccessible::ListItem, {}, {}, true});
}

void MessageRow::paintEvent(QPaintEvent*) {
  // The ring appears only while the window shows keyboard focus, so a row focused by a click stays
  // unmarked.
  if (!hasFocus() || !window()->testAttribute(Qt::WA_KeyboardFocusChange)) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintFocusRing(painter, QRectF(rect()).adjusted(2, 2, -2, -2), bubbleRadius / 2);
}

void MessageRow::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // The ring is drawn by paintEvent(), so a change of focus has to ask for a repaint.
  update();
}

void MessageRow::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

// Called once while building and again after each change of appearance. The colour goes into the
// palette for the text and into the HTML for the links; they share it, and the underline tells a
// link apart.
void MessageRow::renderBubbleText() {
  if (bubbleText_ == nullptr) return;
  const QColor color = isUserTurn(event_) ? TalvoPalette::onUser() : TalvoPalette::text();
  QPalette palette = bubbleText_->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  palette.setColor(QPalette::Link, color);
  bubbleText_->setPalette(palette);
  bubbleText_->setText(linkedText(QString::fromStdString(event_.bubbleText()), color));
}

// Asks the layout, which passes the width down through the column to the bubble and the
// attachments, with the side gap taken off.
int MessageRow::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

}  // namespace talvo::mac

/*
 * Shows a long conversation in time order while holding widgets only for rows near the viewport
 * and for the one with the keyboard focus. Every message is an Item with a height, estimated until
 * its widget is built and measured. Changes to entries, size, scroll position or focus lead to
 * relayout(), which turns heights into tops_, restores the scroll position, builds the rows on
 * screen, releases distant ones and places the rest. Code that alters items or heights takes
 * anchor() first, because it reads tops_ and the heights together. Afterwards prefetch() builds
 * neighbouring rows in short slices.
 */
#include "TalvoMac/Conversation/ConversationListView.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "TalvoMac/Conversation/DayDivider.h"
#include "TalvoMac/Conversation/ImageAttachmentRow.h"
#include "TalvoMac/Conversation/VideoAttachmentRow.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"

namespace talvo::mac {

namespace {

// Rough sizes of a row's parts, for rows not built yet.
constexpr int kDividerHeight = 8 + 16 + 8 + ConversationListView::spacing;
constexpr int kCaptionHeight = 16;
constexpr int kItemGap = 7;
constexpr int kLineHeight = 23;
constexpr int kBubblePadding = 24;
// An average: estimate() divides the bubble's width by it to guess how much text fits on a line.
constexpr double kCharacterWidth = 7.4;
constexpr int kCopyableHeight = 84;
constexpr int kLinkHeight = 44;
constexpr int kCardHeight = 200;
// Time one turn of the event loop may spend building rows off screen.
constexpr qint64 prefetchBudgetMs = 8;

// Equal times fall back to the id, so two events have one definite order. The append and prepend
// tests in update() and its merge depend on that.
bool isOlder(const kit::LedgerEvent& a, const kit::LedgerEvent& b) {
  if (a.createdAt() != b.createdAt()) return a.createdAt() < b.createdAt();
  return a.id() < b.id();
}

// Looks through the pointers and takes them by reference, so it also works on the move iterators
// in std::merge without moving anything.
constexpr auto isOlderItem = [](const auto& a, const auto& b) { return isOlder(a->event, b->event); };

}  // namespace

ConversationListView::ConversationListView(MessageRowServices services, DayLabel dayLabel, DayOf dayOf,
                                           QWidget* parent)
    : QAbstractScrollArea(parent),
      services_(std::move(services)),
      dayLabel_(std::move(dayLabel)),
      dayOf_(std::move(dayOf)) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(40);

  animation_.setDuration(followDurationMs);
  animation_.setEasingCurve(QEasingCurve::OutCubic);
  // The animation carries progress from 0 to 1 rather than an offset, because the target can shift
  // while rows are built and measured on the way.
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  // Tab may reach a row built beyond the screen's edge: bring it into view.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { revealFocus(now); });
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    // A value that arrives while the animation is not running must not move the list.
    if (animation_.state() != QAbstractAnimation::Running) return;
    const double progress = value.toDouble();
    const int target = targetOffset(followTarget_);
    // From 1000 towards 1400, half the progress gives 1200. If rows grow and the target becomes
    // 1500, the next step already aims there.
    setScroll(followStart_ + static_cast<int>(std::lround((target - followStart_) * progress)));
    relayout(anchor());
  });
  connect(&animation_, &QAbstractAnimation::finished, this, [this] {
    // The target may have been removed meanwhile. targetOffset() then returns the current offset,
    // and the list does not stick to the bottom.
    const auto index = indexOf(followTarget_);
    setScroll(targetOffset(followTarget_));
    stickToBottom_ = index && *index + 1 == items_.size();
    relayout(stickToBottom_ ? std::nullopt : anchor());
  });
}

// The handlers use the list's other members, so they are cut off before those are destroyed.
ConversationListView::~ConversationListView() {
  animation_.stop();
  disconnect(&animation_, nullptr, this, nullptr);
}

// Takes ownership and deletes the previous header; null just removes it. The event filter notices
// when the header changes size or is shown or hidden.
void ConversationListView::setHeader(QWidget* header) {
  delete header_;
  header_ = header;
  if (header_) {
    header_->setParent(viewport());
    header_->installEventFilter(this);
    header_->show();
  }
  contentChanged();
}

// Takes ownership as setHeader() does, but does not show the widget. Showing it later sends an
// event that eventFilter() answers with a new layout.
void ConversationListView::setOverlay(QWidget* overlay) {
  delete overlay_;
  overlay_ = overlay;
  if (overlay_) {
    overlay_->setParent(viewport());
    overlay_->setProperty("talvoMayOverlap", true);
    overlay_->installEventFilter(this);
  }
  contentChanged();
}

void ConversationListView::contentChanged() { relayout(anchor()); }

int ConversationListView::columnWidth() const {
  return std::max(1, std::min(viewport()->width(), maxWidth) - 2 * sidePadding);
}

// A viewport 200 px wider than maxWidth puts the column at 100 plus the side padding.
int ConversationListView::columnLeft() const {
  return std::max(0, (viewport()->width() - std::min(viewport()->width(), maxWidth)) / 2) + sidePadding;
}

// Wrapping content depends on the column's width, so its height is asked for that width; other
// widgets give their size hint.
int ConversationListView::measure(QWidget* widget) const {
  const int width = columnWidth();
  if (widget->hasHeightForWidth()) return std::max(0, widget->heightForWidth(width));
  return widget->sizeHint().height();
}

int ConversationListView::headerHeight() const {
  if (!header_ || header_->isHidden()) return 0;
  return measure(header_);
}

// Collects what the estimate needs from the event and does not depend on the width. This runs once
// per item, so a resize can estimate thousands of rows without reading their texts again.
void ConversationListView::prepare(Item& item) const {
  const kit::LedgerEvent& event = item.event;
  const bool user = MessageRow::isUserTurn(event);
  const bool prompt = event.permissionPrompt().has_value();
  int attachments = 0;
  // Each part brings its own gap. A user turn with a single link comes to 44 + 7 + 16 = 67; a turn
  // from the other side adds 23 for its caption.
  if (!user) attachments += kCaptionHeight + kItemGap;
  for (const auto& image : event.imageAttachments()) attachments += ImageAttachmentRow::boxSize(image).height() + kItemGap;
  for (const auto& video : event.videoAttachments()) {
    attachments += static_cast<int>(std::ceil(VideoAttachmentRow::boxSize(video).height())) + kItemGap;
  }
  attachments += static_cast<int>(event.copyableAttachments().size()) * (kCopyableHeight + kItemGap);
  attachments += static_cast<int>(event.linkAttachments().size()) * (kLinkHeight + kItemGap);
  if (prompt) attachments += kCardHeight + kItemGap;
  attachments += kCaptionHeight;
  item.attachmentHeight = attachments;
  // A permission prompt is counted as a card above, so its text is not counted as a bubble as
  // well.
  if (!prompt) {
    const std::string text = event.bubbleText();
    item.textLength = static_cast<int>(text.size());
    item.textLines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
}

// Guesses a height from the numbers of prepare(). With a bubble 592 wide, 80 characters fit on a
// line; a text of 200 without line breaks gives 1 + 2 = 3 lines, so 3 * 23 + 24 + 7 = 100 on top
// of the attachments.
int ConversationListView::estimate(const Item& item) const {
  int height = item.attachmentHeight + (item.divider ? kDividerHeight : 0);
  if (item.textLength > 0) {
    const int bubbleWidth = std::min(columnWidth() - MessageRow::sideGap, MessageRow::maxColumnWidth) - 32;
    const double perLine = std::max(10.0, bubbleWidth / kCharacterWidth);
    const int lines = item.textLines + static_cast<int>(item.textLength / perLine);
    height += lines * kLineHeight + kBubblePadding + kItemGap;
  }
  return height;
}

// Fills tops_ in content coordinates, with the scroll offset not yet subtracted. It must follow
// each change to items_ or a height before tops_ is used again. Spacing goes between rows, not
// after the last one.
void ConversationListView::computeOffsets() {
  tops_.resize(items_.size());
  int y = verticalPadding;
  if (const int header = headerHeight(); header > 0) y += header + spacing;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    tops_[i] = y;
    y += items_[i]->height;
    if (i + 1 < items_.size()) y += spacing;
  }
  contentHeight_ = y + verticalPadding;
}

int ConversationListView::maximumScrollOffset() const { return std::max(0, contentHeight_ - viewport()->height()); }

// Remembers the first row still in view and where its top lies relative to the viewport. A row at
// 100, 60 high, with the list scrolled to 130, gives an offset of -30. The size check refuses an
// answer while tops_ belongs to another set of items.
std::optional<ConversationListView::Anchor> ConversationListView::anchor() const {
  if (items_.empty() || tops_.size() != items_.size()) return std::nullopt;
  // The first item whose bottom lies below the top of the viewport.
  std::size_t lo = 0;
  std::size_t hi = items_.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (tops_[mid] + items_[mid]->height <= scrollY_) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= items_.size()) return std::nullopt;
  return Anchor{items_[lo]->event.id(), tops_[lo] - scrollY_};
}

// Needs fresh offsets. Sticking to the bottom wins over an anchor. Otherwise, if the row anchored
// at -30 has moved from 100 to 140, the scroll offset becomes 170 and the row stays where the user
// saw it. A vanished anchor leaves the old offset, clamped.
void ConversationListView::restore(const std::optional<Anchor>& keep) {
  if (stickToBottom_) {
    scrollY_ = maximumScrollOffset();
    return;
  }
  if (keep) {
    if (const auto index = indexOf(keep->id)) scrollY_ = tops_[*index] - keep->offset;
  }
  scrollY_ = std::clamp(scrollY_, 0, maximumScrollOffset());
}

// The map holds running numbers, not positions. Once 50 older rows are put in front, firstOrdinal_
// is -50 and the row numbered 0 is found at index 50.
std::optional<std::size_t> ConversationListView::indexOf(const std::string& id) const {
  const auto found = ordinals_.find(id);
  if (found == ordinals_.end()) return std::nullopt;
  return static_cast<std::size_t>(found->second - firstOrdinal_);
}

void ConversationListView::build(Item& item) {
  auto* widget = new QWidget(viewport());
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  if (item.divider) {
    const platform::TimePoint date = item.event.createdAt();
    layout->addWidget(new DayDivider(date, dayLabel_ ? dayLabel_(date) : QString()));
  }
  auto* row = new MessageRow(item.event, item.contextName, services_);
  // The row is watched for keys and focus, its wrapper for layout requests.
  row->installEventFilter(this);
  layout->addWidget(row);
  widget->installEventFilter(this);
  item.widget = widget;
  // The new widget lands last in the child and Tab order; the flag makes the next place() put both
  // right.
  orderStale_ = true;
  // The width has to be set before measuring, so that wrapping text is laid out for the real
  // column. The height of 1 is a filler until place() sets the measured one.
  widget->resize(columnWidth(), 1);
  item.height = measure(widget);
  item.measured = true;
  widget->show();
}

// Gives the widget back but keeps the item's height, so the rows below do not move.
void ConversationListView::release(Item& item) {
  QWidget* widget = std::exchange(item.widget, nullptr);
  if (widget == nullptr) return;
  // The widget lives on until the event loop deletes it, and its late events should not reach the
  // list.
  widget->removeEventFilter(this);
  if (auto* row = widget->findChild<MessageRow*>(QString(), Qt::FindDirectChildrenOnly)) {
    row->removeEventFilter(this);
  }
  // Hiding the row with the keyboard focus moves the focus, which the list
  // follows: not while its rows are being changed (the caller lays out after).
  const bool wasInLayout = std::exchange(inLayout_, true);
  widget->hide();
  inLayout_ = wasInLayout;
  // Not at once: the row may be inside one of its own handlers.
  widget->deleteLater();
}

std::unique_ptr<ConversationListView::Item> ConversationListView::itemFor(const Entry& entry) const {
  auto item = std::make_unique<Item>(Item{*entry.event, entry.contextName});
  // Without a dayOf_ function all items share day 0, so only the first one gets a divider.
  item->day = dayOf_ ? dayOf_(item->event.createdAt()) : 0;
  prepare(*item);
  item->height = estimate(*item);
  return item;
}

// Numbers the items from 0 again. It adds and overwrites but does not erase, so ids that have left
// must be taken out of the map beforehand.
void ConversationListView::reindex() {
  firstOrdinal_ = 0;
  ordinals_.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    ordinals_.insert_or_assign(items_[i]->event.id(), static_cast<qint64>(i));
  }
}

void ConversationListView::markDividers() {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    Item& item = *items_[i];
    // The first row of each day carries the divider. When older rows of the same day arrive in
    // front, the row that was first loses its own.
    const bool divider = i == 0 || items_[i - 1]->day != item.day;
    if (divider == item.divider) continue;
    // The row is built again with or without its divider.
    item.divider = divider;
    release(item);
    item.measured = false;
    item.height = estimate(item);
  }
}

void ConversationListView::setEntries(const std::vector<Entry>& entries) {
  for (const auto& item : items_) release(*item);
  items_.clear();
  ordinals_.clear();
  // Opened at the bottom from the start: rows built where the last list was
  // scrolled would be dropped again at once.
  animation_.stop();
  stickToBottom_ = true;
  items_.reserve(entries.size());
  for (const Entry& entry : entries) items_.push_back(itemFor(entry));
  std::stable_sort(items_.begin(), items_.end(), isOlderItem);
  reindex();
  markDividers();
  relayout(std::nullopt);
}

// Sorts each entry into one of four cases: unknown ids are added, unchanged ones skipped, those
// with a new time taken out and put in again, and others replaced in place. The anchor is taken
// before any of it, while tops_ still fits the items.
void ConversationListView::update(const std::vector<Entry>& upserted, const std::vector<std::string>& removed) {
  const auto keep = anchor();
  std::unordered_set<std::string> gone;
  for (const std::string& id : removed) {
    if (ordinals_.contains(id)) gone.insert(id);
  }
  std::vector<std::unique_ptr<Item>> fresh;
  for (const Entry& entry : upserted) {
    const auto index = indexOf(entry.event->id());
    if (!index) {
      fresh.push_back(itemFor(entry));
      continue;
    }
    Item& was = *items_[*index];
    // An unchanged message keeps its widget, and with it any state the row holds.
    if (was.event == *entry.event && was.contextName == entry.contextName) continue;
    if (was.event.createdAt() != entry.event->createdAt()) {
      // Its place in the order moves.
      gone.insert(entry.event->id());
      fresh.push_back(itemFor(entry));
      continue;
    }
    release(was);
    std::unique_ptr<Item> item = itemFor(entry);
    // Carried over so that the estimate includes the divider and markDividers() sees no change.
    item->divider = was.divider;
    item->height = estimate(*item);
    items_[*index] = std::move(item);
  }
  // Rows are held by pointer and numbered from the first: a page put before
  // the first row or rows after the last touch only themselves, not the
  // thousands already there.
  bool renumber = false;
  if (!gone.empty()) {
    for (const auto& item : items_) {
      if (gone.contains(item->event.id())) release(*item);
    }
    std::erase_if(items_, [&](const auto& item) { return gone.contains(item->event.id()); });
    // reindex() does not erase, so a stale number would still lead to some other row.
    for (const std::string& id : gone) ordinals_.erase(id);
    renumber = true;
  }
  if (!fresh.empty()) {
    std::stable_sort(fresh.begin(), fresh.end(), isOlderItem);
    // Both sides are sorted, so comparing the ends is enough: if the oldest new row is newer than
    // the last one here, all of them go behind it.
    if (items_.empty() || isOlderItem(items_.back(), fresh.front())) {
      const std::size_t previous = items_.size();
      items_.insert(items_.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
      // After a removal the positions have shifted, and reindex() numbers everything below.
      if (!renumber) {
        for (std::size_t i = previous; i < items_.size(); ++i) {
          ordinals_.emplace(items_[i]->event.id(), firstOrdinal_ + static_cast<qint64>(i));
        }
      }
    } else if (isOlderItem(fresh.back(), items_.front())) {
      const auto count = static_cast<qint64>(fresh.size());
      items_.insert(items_.begin(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
      if (!renumber) {
        // With 50 older rows and a first number of 0, the new rows get -50 to -1. The existing
        // numbers stay valid because indexOf() subtracts the new start.
        firstOrdinal_ -= count;
        for (std::size_t i = 0; i < fresh.size(); ++i) {
          ordinals_.emplace(items_[i]->event.id(), firstOrdinal_ + static_cast<qint64>(i));
        }
      }
    } else {
      std::vector<std::unique_ptr<Item>> merged;
      merged.reserve(items_.size() + fresh.size());
      // New rows fall between existing ones. Only the pointers move, so built widgets stay with
      // their items, but every position may change.
      std::merge(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()),
                 std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()),
                 std::back_inserter(merged), isOlderItem);
      items_ = std::move(merged);
      renumber = true;
    }
  }
  if (renumber) reindex();
  markDividers();
  relayout(keep);
}

std::optional<std::string> ConversationListView::lastID() const {
  if (items_.empty()) return std::nullopt;
  return items_.back()->event.id();
}

// The offset that puts the row's bottom edge at the viewport's: a top of 900 and a height of 100
// in a viewport of 600 give 400. The last row uses the maximum, so the padding below it shows too.
// An unknown id means no movement.
int ConversationListView::targetOffset(const std::string& id) const {
  const auto index = indexOf(id);
  if (!index || tops_.size() != items_.size()) return scrollY_;
  if (*index + 1 == items_.size()) return maximumScrollOffset();
  const int bottom = tops_[*index] + items_[*index]->height;
  return std::clamp(bottom - viewport()->height(), 0, maximumScrollOffset());
}

void ConversationListView::scrollToEvent(const std::string& id, bool animated) {
  const auto index = indexOf(id);
  if (!index) return;
  animation_.stop();
  // Built before the offsets are computed, so the target is aimed at with its measured height
  // instead of a guess.
  if (items_[*index]->widget == nullptr) build(*items_[*index]);
  computeOffsets();
  followTarget_ = id;
  if (!animated) {
    stickToBottom_ = *index + 1 == items_.size();
    setScroll(targetOffset(id));
    relayout(stickToBottom_ ? std::nullopt : anchor());
    return;
  }
  // While this is set, restore() would jump straight to the bottom at each step. The finished
  // handler sets it again if the target is the last row.
  stickToBottom_ = false;
  followStart_ = scrollY_;
  animation_.start();
}

void ConversationListView::scrollToBottom() {
  animation_.stop();
  stickToBottom_ = true;
  relayout(std::nullopt);
}

void ConversationListView::setScroll(int y) {
  scrollY_ = std::clamp(y, 0, maximumScrollOffset());
  syncScrollBar();
}

void ConversationListView::syncScrollBar() {
  // Setting the range or the value can call scrollContentsBy(), which would take it for the user's
  // scrolling and stop the animation.
  adjusting_ = true;
  QScrollBar* bar = verticalScrollBar();
  bar->setRange(0, maximumScrollOffset());
  bar->setPageStep(std::max(1, viewport()->height()));
  bar->setValue(scrollY_);
  adjusting_ = false;
}

void ConversationListView::relayout(std::optional<Anchor> keep) {
  // Building, showing and hiding rows sends events that can lead back here; the outer call
  // finishes the work.
  if (inLayout_) return;
  inLayout_ = true;
  const int width = columnWidth();
  // A new width makes old heights invalid: built rows are measured again, the others fall back to
  // an estimate.
  if (width != laidOutWidth_) {
    laidOutWidth_ = width;
    for (const auto& item : items_) {
      if (item->widget != nullptr) {
        item->height = measure(item->widget);
      } else {
        item->height = estimate(*item);
      }
    }
  }
  const int screen = std::max(1, viewport()->height());
  // Nothing is built before the list is on screen with its real size.
  const bool canBuild = isVisible() && viewport()->width() > 2 * sidePadding;
  // Building rows corrects their heights, which moves what lies below the
  // anchor; a few rounds settle it.
  // Only the rows on screen are built at once; those near it follow soon
  // after, so that one scroll step or arrival builds little in one frame.
  for (int round = 0; canBuild && round < 8; ++round) {
    computeOffsets();
    restore(keep);
    const int from = scrollY_;
    const int to = scrollY_ + screen;
    bool built = false;
    auto first = std::upper_bound(tops_.begin(), tops_.end(), from);
    // Starts at the last row that begins at or above the viewport's top. With tops of 0, 100 and
    // 220 and a top edge at 150, upper_bound() points at 220 and the search starts at 100.
    std::size_t i = first == tops_.begin() ? 0 : static_cast<std::size_t>(first - tops_.begin()) - 1;
    for (; i < items_.size() && tops_[i] < to; ++i) {
      if (items_[i]->widget != nullptr) continue;
      if (tops_[i] + items_[i]->height < from) continue;
      build(*items_[i]);
      built = true;
    }
    // Nothing new was built, so the heights used for this round still hold.
    if (!built) break;
  }
  // Needed again: the loop may not have run at all, or its last permitted round may have changed
  // heights.
  computeOffsets();
  restore(keep);
  // Rows well away from the viewport give their widgets back.
  const int keepFrom = scrollY_ - 2 * screen;
  const int keepTo = scrollY_ + 3 * screen;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->widget == nullptr) continue;
    // The row the keyboard is on stays, however far the user scrolls from it.
    if (items_[i]->widget->isAncestorOf(QApplication::focusWidget())) continue;
    if (tops_[i] + items_[i]->height < keepFrom || tops_[i] > keepTo) release(*items_[i]);
  }
  syncScrollBar();
  place();
  inLayout_ = false;
  if (canBuild) schedulePrefetch();
}

void ConversationListView::schedulePrefetch() {
  // One pending call is enough, since prefetch() reads the scroll position when it runs.
  if (prefetchPending_) return;
  prefetchPending_ = true;
  QTimer::singleShot(0, this, [this] {
    prefetchPending_ = false;
    prefetch();
  });
}

void ConversationListView::prefetch() {
  if (!isVisible() || tops_.size() != items_.size()) return;
  const int screen = std::max(1, viewport()->height());
  const int from = scrollY_ - screen;
  const int to = scrollY_ + 2 * screen;
  const auto keep = anchor();
  QElapsedTimer spent;
  spent.start();
  bool built = false;
  bool more = false;
  auto first = std::upper_bound(tops_.begin(), tops_.end(), from);
  std::size_t i = first == tops_.begin() ? 0 : static_cast<std::size_t>(first - tops_.begin()) - 1;
  for (; i < items_.size() && tops_[i] < to; ++i) {
    if (items_[i]->widget != nullptr || tops_[i] + items_[i]->height < from) continue;
    // Checked before each row, so a slow row can overrun the budget but the next one waits for
    // another turn of the event loop.
    if (spent.elapsed() >= prefetchBudgetMs) {
      more = true;
      break;
    }
    build(*items_[i]);
    built = true;
  }
  if (built) {
    // relayout() schedules the next slice itself, and the chain ends with a run that finds nothing
    // left to build.
    relayout(keep);
  } else if (more) {
    schedulePrefetch();
  }
}

// Moves the built widgets from content to viewport coordinates by subtracting the scroll offset.
// The vector follows items_, so it is in time order, as keepOrder() needs.
void ConversationListView::place() {
  const int left = columnLeft();
  const int width = columnWidth();
  if (header_ && !header_->isHidden()) {
    header_->setGeometry(left, verticalPadding - scrollY_, width, headerHeight());
  }
  std::vector<QWidget*> built;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->widget != nullptr) {
      items_[i]->widget->setGeometry(left, tops_[i] - scrollY_, width, items_[i]->height);
      built.push_back(items_[i]->widget);
    }
  }
  if (orderStale_) {
    orderStale_ = false;
    // Comes first: it chooses the list's focus policy, which keepOrder() changes for a while and
    // then puts back.
    updateFocusStops();
    keepOrder(built);
  }
  if (overlay_ && !overlay_->isHidden()) {
    const QSize area = viewport()->size();
    QSize size = overlay_->sizeHint().boundedTo(area);
    if (overlay_->hasHeightForWidth()) size.setHeight(std::min(area.height(), overlay_->heightForWidth(size.width())));
    overlay_->setGeometry(QRect(QPoint((area.width() - size.width()) / 2, (area.height() - size.height()) / 2), size));
    overlay_->raise();
  }
}

void ConversationListView::keepOrder(const std::vector<QWidget*>& built) {
  // Rows are built as the user scrolls, rows above the screen after the ones
  // below it. Assistive tools read them in the viewport's child order and Tab
  // follows the creation order (a late row comes after the composer): put
  // both back into time order, oldest first, between the header and what
  // follows the list.
  const std::unordered_set<const QObject*> rows(built.begin(), built.end());
  std::size_t next = 0;
  bool ordered = true;
  for (const QObject* child : viewport()->children()) {
    if (!rows.contains(child)) continue;
    if (built[next] != child) {
      ordered = false;
      break;
    }
    ++next;
  }
  if (!ordered) {
    // raise() moves a widget to the end of the child order, so raising them oldest first leaves
    // them in time order.
    for (QWidget* widget : built) widget->raise();
    if (overlay_) overlay_->raise();
  }
  // Tab reaches the current row first (the newest unless the user moved),
  // then the header's controls and those in the rows, oldest first. Qt
  // leaves the order of a widget that takes no focus alone: the list takes
  // it while the chain is made.
  const Qt::FocusPolicy listPolicy = focusPolicy();
  setFocusPolicy(Qt::StrongFocus);
  QWidget* previous = this;
  if (const auto current = currentID()) {
    if (MessageRow* currentRow = row(*current)) {
      QWidget::setTabOrder(previous, currentRow);
      previous = currentRow;
    }
  }
  const auto chain = [&previous](QWidget* holder) {
    for (QWidget* control : holder->findChildren<QWidget*>()) {
      // Message rows are skipped: the current one is already at the head of the chain, and the
      // others take focus by click, not by Tab.
      if (!(control->focusPolicy() & Qt::TabFocus) || qobject_cast<MessageRow*>(control)) continue;
      QWidget::setTabOrder(previous, control);
      previous = control;
    }
  };
  if (header_) chain(header_);
  for (QWidget* widget : built) chain(widget);
  setFocusPolicy(listPolicy);
}

// The row last focused, or the newest one if none was chosen or it has left the list.
std::optional<std::string> ConversationListView::currentID() const {
  if (!currentID_.empty() && ordinals_.contains(currentID_)) return currentID_;
  return lastID();
}

void ConversationListView::updateFocusStops() {
  const auto current = currentID();
  bool currentBuilt = false;
  for (const auto& item : items_) {
    if (item->widget == nullptr) continue;
    auto* row = item->widget->findChild<MessageRow*>(QString(), Qt::FindDirectChildrenOnly);
    if (row == nullptr) continue;
    const bool isCurrent = current && item->event.id() == *current;
    // One row at a time is a Tab stop; the arrow keys move between rows from there.
    row->setFocusPolicy(isCurrent ? Qt::StrongFocus : Qt::ClickFocus);
    currentBuilt = currentBuilt || isCurrent;
  }
  // The list itself is a stop only while it has no row to hand the focus to:
  // a stop before the row would send Shift+Tab from the row back into it.
  setFocusPolicy(currentBuilt ? Qt::NoFocus : Qt::StrongFocus);
}

// Makes the row current, has it built if needed, then gives it the focus. place() or
// scrollToEvent() must run before setFocus(), as they update which row is the Tab stop. False
// means the id is unknown or its row could not be found.
bool ConversationListView::focusRow(const std::string& id, Qt::FocusReason reason) {
  const auto index = indexOf(id);
  if (!index) return false;
  if (currentID_ != id) {
    currentID_ = id;
    orderStale_ = true;
  }
  if (items_[*index]->widget == nullptr) {
    scrollToEvent(id, false);
  } else {
    place();
  }
  MessageRow* target = row(id);
  if (target == nullptr) return false;
  target->setFocus(reason);
  return true;
}

// Returns true when the key is used up. At either end of the list the arrow keys are swallowed
// too. With modifiers other than the keypad's, the event goes on to the row.
bool ConversationListView::rowKey(MessageRow* focused, QKeyEvent* event) {
  if (event->modifiers() & ~Qt::KeypadModifier) return false;
  const auto index = indexOf(focused->event().id());
  if (!index || items_.empty()) return false;
  std::size_t next = *index;
  switch (event->key()) {
    case Qt::Key_Up:
      if (next == 0) return true;
      --next;
      break;
    case Qt::Key_Down:
      if (next + 1 >= items_.size()) return true;
      ++next;
      break;
    case Qt::Key_Home:
      next = 0;
      break;
    case Qt::Key_End:
      next = items_.size() - 1;
      break;
    default:
      return false;
  }
  focusRow(items_[next]->event.id(), Qt::OtherFocusReason);
  return true;
}

void ConversationListView::revealFocus(QWidget* focused) {
  if (focused == nullptr || !viewport()->isAncestorOf(focused)) return;
  if (!items_.empty() && items_.back()->widget != nullptr && items_.back()->widget->isAncestorOf(focused) &&
      !animation_.state()) {
    // On the newest row the list keeps following the bottom.
    stickToBottom_ = true;
    relayout(std::nullopt);
    return;
  }
  const QRect area(focused->mapTo(viewport(), QPoint(0, 0)), focused->size());
  constexpr int margin = 12;
  int y = scrollY_;
  // Takes the shortest way into view with 12 px to spare. In a viewport of 600, a control from 620
  // to 659 moves the list by 659 + 1 + 12 - 600 = 72. One too tall to fit is aligned by its top.
  if (area.top() < 0 || area.height() + 2 * margin > viewport()->height()) {
    y += area.top() - margin;
  } else if (area.bottom() >= viewport()->height()) {
    y += area.bottom() + 1 + margin - viewport()->height();
  } else {
    return;
  }
  animation_.stop();
  setScroll(y);
  stickToBottom_ = scrollY_ >= maximumScrollOffset();
  relayout(anchor());
}

// The pointers lead to the events held by the items, so they are for use before the next
// setEntries() or update().
std::vector<ConversationListView::Entry> ConversationListView::entries() const {
  std::vector<Entry> entries;
  entries.reserve(items_.size());
  for (const auto& item : items_) entries.push_back({&item->event, item->contextName});
  return entries;
}

bool ConversationListView::hasDivider(const std::string& id) const {
  const auto index = indexOf(id);
  return index && items_[*index]->divider;
}

std::vector<std::string> ConversationListView::builtIDs() const {
  std::vector<std::string> ids;
  for (const auto& item : items_) {
    if (item->widget != nullptr) ids.push_back(item->event.id());
  }
  return ids;
}

// Null for an unknown id and also for a known message whose widget is not built at the moment.
MessageRow* ConversationListView::row(const std::string& id) const {
  const auto index = indexOf(id);
  if (!index || items_[*index]->widget == nullptr) return nullptr;
  return items_[*index]->widget->findChild<MessageRow*>(QString(), Qt::FindDirectChildrenOnly);
}

// In viewport coordinates, so it can lie off screen, and the height of a row not built yet may be
// an estimate.
std::optional<QRect> ConversationListView::rowRect(const std::string& id) const {
  const auto index = indexOf(id);
  if (!index || tops_.size() != items_.size()) return std::nullopt;
  return QRect(columnLeft(), tops_[*index] - scrollY_, columnWidth(), items_[*index]->height);
}

void ConversationListView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout(anchor());
}

void ConversationListView::showEvent(QShowEvent* event) {
  QAbstractScrollArea::showEvent(event);
  // relayout() builds nothing while the list is hidden, so the first rows are made here.
  relayout(anchor());
}

void ConversationListView::scrollContentsBy(int, int) {
  if (adjusting_) return;
  // The user moved the scroll bar or the wheel.
  animation_.stop();
  scrollY_ = verticalScrollBar()->value();
  // Scrolling back down to the end makes the list follow new messages again; anywhere else it
  // holds its place.
  stickToBottom_ = scrollY_ >= maximumScrollOffset();
  relayout(anchor());
}

bool ConversationListView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::Paint) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), TalvoPalette::canvas());
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
      paintFocusRing(painter, QRectF(viewport()->rect()));
    }
    return true;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

void ConversationListView::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  // The list takes the focus itself only while its current row has no widget; focusRow() builds
  // that row and passes the focus on.
  viewport()->update();
  // Reached by Tab while its row was far off screen: the row takes it.
  if (const auto current = currentID(); current && isVisible()) focusRow(*current, event->reason());
}

void ConversationListView::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

bool ConversationListView::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  // Watched rows are handled apart: only their keys and focus matter here, while size changes are
  // noticed on the wrapper around them.
  if (auto* focused = qobject_cast<MessageRow*>(watched)) {
    if (type == QEvent::KeyPress) return rowKey(focused, static_cast<QKeyEvent*>(event));
    if (type == QEvent::FocusIn && currentID_ != focused->event().id()) {
      // Clicked: the row Tab comes back to.
      currentID_ = focused->event().id();
      orderStale_ = true;
      place();
    }
    return QAbstractScrollArea::eventFilter(watched, event);
  }
  const bool framing = watched == header_.data() || watched == overlay_.data();
  if (type == QEvent::LayoutRequest || (framing && (type == QEvent::ShowToParent || type == QEvent::HideToParent))) {
    // A row, the header or the overlay changed its size: measure again once.
    if (!remeasurePending_) {
      remeasurePending_ = true;
      QTimer::singleShot(0, this, [this] {
        remeasurePending_ = false;
        // Taken before the heights change, since it combines them with the tops_ of the last
        // layout.
        const auto keep = anchor();
        for (const auto& item : items_) {
          if (item->widget != nullptr) item->height = measure(item->widget);
        }
        relayout(keep);
      });
    }
  }
  return QAbstractScrollArea::eventFilter(watched, event);
}

}  // namespace talvo::mac

#pragma once
// The scrolling column of a conversation, built lazily: only the rows within
// about a screen of the viewport exist as widgets. The others keep an
// estimated height, corrected when they are built, while the first visible
// row stays where it is on screen. Rows are kept in order of creation time,
// then event ID; an update touches only the rows it names, so the other rows
// keep their widgets and what the user did in them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QAbstractScrollArea>
#include <QPointer>
#include <QVariantAnimation>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoMac/Conversation/MessageRow.h"
#include "TalvoPlatform/Time.h"

namespace talvo::mac {

class ConversationListView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  static constexpr int maxWidth = 780;  // padding included
  static constexpr int sidePadding = 32;
  static constexpr int verticalPadding = 24;
  static constexpr int spacing = 20;
  static constexpr int followDurationMs = 200;

  /// One row as the caller sees it; the event is read during the call only.
  struct Entry {
    const kit::LedgerEvent* event = nullptr;
    std::optional<std::string> contextName;
  };
  /// The text of a day divider above an event of that time.
  using DayLabel = std::function<QString(platform::TimePoint)>;
  /// The same number for every instant of one calendar day, another for any
  /// other day: a divider stands where it changes.
  using DayOf = std::function<qint64(platform::TimePoint)>;

  ConversationListView(MessageRowServices services, DayLabel dayLabel, DayOf dayOf, QWidget* parent = nullptr);
  ~ConversationListView() override;

  /// The first child of the column, always built (hidden: takes no room). Owned.
  void setHeader(QWidget* header);
  /// Centred over the viewport while visible. Owned.
  void setOverlay(QWidget* overlay);
  /// Tells the list that the header's or overlay's size may have changed.
  void contentChanged();

  /// All rows anew, opened at the bottom.
  void setEntries(const std::vector<Entry>& entries);
  /// Puts each of `upserted` in place of the row of its event ID, rebuilt
  /// only when it differs, or at its place in the order; removes the rows of
  /// `removed`. The other rows stay as they are.
  void update(const std::vector<Entry>& upserted, const std::vector<std::string>& removed);

  /// Scrolls so that the event's row ends at the bottom of the viewport;
  /// animated with an ease-out, or at once.
  void scrollToEvent(const std::string& id, bool animated);
  /// At once, and keeps the bottom in view until the user scrolls away.
  void scrollToBottom();

  // What is shown, for the window and for tests.
  std::size_t entryCount() const { return items_.size(); }
  /// The newest row's event ID.
  std::optional<std::string> lastID() const;
  /// Every row in order; the events live until the next change.
  std::vector<Entry> entries() const;
  /// A day divider stands above the event's row.
  bool hasDivider(const std::string& id) const;
  std::vector<std::string> builtIDs() const;
  /// The row of a built event, else null.
  MessageRow* row(const std::string& id) const;
  /// The event's row in viewport coordinates (estimated when not built).
  std::optional<QRect> rowRect(const std::string& id) const;
  int scrollOffset() const { return scrollY_; }
  int maximumScrollOffset() const;
  bool isFollowing() const { return animation_.state() == QAbstractAnimation::Running; }
  /// The row that takes the keyboard focus when Tab reaches the list: the
  /// one the user last moved to, else the newest.
  std::optional<std::string> currentID() const;
  /// Moves the keyboard focus to the event's row, building it when needed.
  bool focusRow(const std::string& id, Qt::FocusReason reason = Qt::OtherFocusReason);
  /// Rows still to be built or measured on a later turn of the event loop.
  bool hasPendingWork() const { return prefetchPending_ || remeasurePending_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  bool viewportEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Item {
    kit::LedgerEvent event;
    std::optional<std::string> contextName;
    qint64 day = 0;
    bool divider = false;
    int textLength = 0;   // for the estimate
    int textLines = 1;
    int attachmentHeight = 0;
    int height = 0;
    bool measured = false;
    QWidget* widget = nullptr;
  };
  struct Anchor {
    std::string id;
    int offset = 0;  // the item's top minus the scroll offset
  };

  std::unique_ptr<Item> itemFor(const Entry& entry) const;
  void prepare(Item& item) const;
  void reindex();
  void markDividers();
  int estimate(const Item& item) const;
  int columnWidth() const;
  int columnLeft() const;
  int headerHeight() const;
  void computeOffsets();
  int itemTop(std::size_t index) const { return tops_[index]; }
  std::optional<Anchor> anchor() const;
  void restore(const std::optional<Anchor>& anchor);
  void build(Item& item);
  void release(Item& item);
  int measure(QWidget* widget) const;
  std::optional<std::size_t> indexOf(const std::string& id) const;
  int targetOffset(const std::string& id) const;
  void setScroll(int y);
  /// Builds what is near the viewport, drops what is far, places the widgets.
  void relayout(std::optional<Anchor> keep);
  void place();
  void keepOrder(const std::vector<QWidget*>& built);
  void revealFocus(QWidget* focused);
  /// Only the current row is a Tab stop; the list is one while that row is not built.
  void updateFocusStops();
  bool rowKey(MessageRow* row, QKeyEvent* event);
  /// Builds rows of the screen above and the two below the viewport, a few
  /// at a time on later turns of the event loop.
  void schedulePrefetch();
  void prefetch();
  void syncScrollBar();

  MessageRowServices services_;
  DayLabel dayLabel_;
  DayOf dayOf_;
  QPointer<QWidget> header_;
  QPointer<QWidget> overlay_;
  std::vector<std::unique_ptr<Item>> items_;
  // A row's place is its ordinal minus the first row's.
  std::unordered_map<std::string, qint64> ordinals_;
  qint64 firstOrdinal_ = 0;
  std::vector<int> tops_;
  int contentHeight_ = 0;
  int scrollY_ = 0;
  int laidOutWidth_ = -1;
  bool stickToBottom_ = true;
  bool adjusting_ = false;
  bool inLayout_ = false;
  bool remeasurePending_ = false;
  bool prefetchPending_ = false;
  bool orderStale_ = false;
  QVariantAnimation animation_;
  std::string followTarget_;
  std::string currentID_;
  int followStart_ = 0;
};

}  // namespace talvo::mac

#pragma once
// The conversation of one pick: a context's own turns and replies, or every
// event for the automatic pick, each row labelled with its context. Above
// the messages a header reports loading and load failures and offers earlier
// messages; an empty pane explains what to do. When a pick is shown, older
// pages are loaded until 30 events show, the start is reached or 10 pages
// came in. A new last event is scrolled into view.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QLocale>
#include <QPointer>
#include <QString>
#include <QTimeZone>
#include <QWidget>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoKit/Support/Generation.h"

class QLabel;
class QPushButton;

namespace talvo::mac {

class AttachmentActions;
class ConversationListView;
class ConversationStore;
class InlineNotice;
class QuietState;

class ConversationView : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::size_t wantedEvents = 30;
  static constexpr int maximumPagingLoads = 10;
  /// Rebuilds of the list while events pour in are at least this far apart.
  static constexpr std::chrono::milliseconds refreshSpacing{50};

  enum class Header { none, loading, error, earlierMessages };

  /// Time, zone and locale of dividers, footers and cards (live ones by default).
  struct Options {
    std::shared_ptr<kit::AsyncClock> clock;
    QTimeZone zone = QTimeZone::systemTimeZone();
    std::optional<QLocale> locale;
  };

  /// `store` outlives the view; `actions` is the app's one set.
  ConversationView(std::string context, QString subtitle, ConversationStore* store, AttachmentActions& actions,
                   Options options, QWidget* parent = nullptr);
  ConversationView(std::string context, QString subtitle, ConversationStore* store, AttachmentActions& actions,
                   QWidget* parent = nullptr);
  ~ConversationView() override;

  /// Shows another pick: its own events, a new paging run, opened at the bottom.
  void setContext(std::string context, QString subtitle);
  void setSubtitle(QString subtitle);

  const std::string& context() const { return context_; }
  /// The window title: the pick itself.
  QString title() const { return QString::fromStdString(context_); }
  /// The window subtitle.
  const QString& subtitle() const { return subtitle_; }

  /// The events the pick shows, in order.
  std::vector<const kit::LedgerEvent*> visibleEvents() const;

  Header header() const { return header_; }
  bool showsEmptyState() const;
  /// The paging run of the current pick has not ended yet.
  bool isPaging() const { return pagingRun_; }
  /// A change of the store waits to be shown.
  bool hasPendingRefresh() const { return refreshPending_; }
  ConversationListView* list() const { return list_; }
  QuietState* emptyState() const { return empty_; }

 Q_SIGNALS:
  void titleChanged();
  /// The paging run of the current pick ended (isPaging() turned false).
  void pagingEnded();

 private:
  void scheduleRefresh();
  void refresh();
  /// Every visible event anew, or only those the store changed since.
  void rebuildList();
  void updateList();
  void startPaging();
  QCoro::Task<void> page(kit::Generation::Ticket ticket);
  QString emptyDetail() const;
  /// "Conversation with " and the pick.
  QString spokenName() const;
  /// Speaks a new reply to the user working in this window.
  void announceArrival(const std::string& id);

  std::string context_;
  QString subtitle_;
  QPointer<ConversationStore> store_;
  Options options_;
  QLocale locale_;

  ConversationListView* list_;
  QWidget* headerBox_;
  QWidget* loading_;
  QWidget* failure_;
  InlineNotice* failureNotice_;
  QPushButton* tryAgain_;
  QPushButton* earlier_;
  QuietState* empty_;

  Header header_ = Header::none;
  bool refreshPending_ = false;
  QElapsedTimer lastRefresh_;
  bool displayed_ = false;
  bool listed_ = false;  // the list holds the pick's events up to seenChanges_
  std::size_t seenChanges_ = 0;
  bool pagingRun_ = false;
  std::optional<std::string> lastID_;
  kit::Generation paging_;
};

}  // namespace talvo::mac

#include "TalvoMac/Style/SendAnnouncer.h"

#include <utility>

#include <QWidget>

#include "TalvoKit/Support/AccessibleElement.h"

namespace talvo::mac {

SendAnnouncer::SendAnnouncer(QWidget* speaker, const void* source)
    : speaker_(speaker), voice_(speaker, source), shown_(std::make_shared<News>()) {}

void SendAnnouncer::update(News news) {
  const bool speaks = voice_.speaks();
  // Said once a turn is in flight for long: a frozen backend answers only at the time-out.
  if (news.slow && !shown_->slow && speaks) {
    kit::announce(speaker_, *news.slow, [shown = std::weak_ptr<News>(shown_)] {
      const std::shared_ptr<News> now = shown.lock();
      return now && now->slow.has_value();
    });
  }
  if (news.failure) {
    // A failure gone before it is said (the turn or the pick made after all) is no news.
    if (news.failure != shown_->failure && speaks) {
      kit::announce(speaker_, *news.failure, [shown = std::weak_ptr<News>(shown_), failure = *news.failure] {
        const std::shared_ptr<News> now = shown.lock();
        return now && now->failure == failure;
      });
    }
  } else if (shown_->failure && news.afterAll) {
    kit::withdrawAnnouncement(speaker_, *shown_->failure);
    if (speaks) kit::announce(speaker_, *news.afterAll);
  }
  *shown_ = std::move(news);
}

}  // namespace talvo::mac

#pragma once
// The heading above the first message of a calendar day: "Today",
// "Yesterday" or the full date, centred, in small secondary text.
#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <QWidget>

#include "TalvoPlatform/Time.h"

namespace talvo::mac {

class DayDivider : public QWidget {
  Q_OBJECT
 public:
  DayDivider(platform::TimePoint date, const QString& text, QWidget* parent = nullptr);

  /// The text for `date` as seen at `now` in the zone and the locale.
  static QString label(platform::TimePoint date, platform::TimePoint now, const QTimeZone& zone,
                       const QLocale& locale);

  platform::TimePoint date() const { return date_; }
  QString text() const;

 private:
  platform::TimePoint date_;
  class QLabel* label_;
};

}  // namespace talvo::mac

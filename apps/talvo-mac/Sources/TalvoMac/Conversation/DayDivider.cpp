/*
 * Shows a given text as a centred caption and keeps its date beside it; label() makes the text
 * from a date and a caller-supplied now, so the wording is settled before construction and does
 * not change by itself at midnight.
 */
#include "TalvoMac/Conversation/DayDivider.h"

#include <QVBoxLayout>

#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoMac/Style/TalvoLabel.h"

namespace talvo::mac {

DayDivider::DayDivider(platform::TimePoint date, const QString& text, QWidget* parent)
    : QWidget(parent), date_(date) {
  label_ = new TalvoLabel(text, TextStyle::caption, QFont::Medium, TalvoPalette::Role::text2);
  label_->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 8);
  layout->addWidget(label_);
  // Holds the heading at its hinted height.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString DayDivider::label(platform::TimePoint date, platform::TimePoint now, const QTimeZone& zone,
                          const QLocale& locale) {
  return QString::fromStdString(kit::LocalizedDates::dayLabel(date, now, zone, locale));
}

QString DayDivider::text() const { return label_->text(); }

}  // namespace talvo::mac

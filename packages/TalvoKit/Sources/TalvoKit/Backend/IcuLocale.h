#pragma once
// The ICU locale for a Qt locale (kit-internal: only sources linking ICU include it).
#include <QLocale>

#include <unicode/locid.h>

namespace talvo::kit {

inline icu::Locale icuLocale(const QLocale& locale) {
  // The C locale has no ICU data of its own; read it as US English.
  if (locale.language() == QLocale::C) return icu::Locale("en_US");
  return icu::Locale(locale.name().toUtf8().constData());
}

}  // namespace talvo::kit

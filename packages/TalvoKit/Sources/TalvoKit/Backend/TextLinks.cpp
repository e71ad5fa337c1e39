#include "TalvoKit/Backend/TextLinks.h"

#include <algorithm>

namespace talvo::kit {

namespace {

bool isAsciiLetter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

bool isSchemeChar(QChar c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == u'+' || c == u'.' || c == u'-';
}

bool isLabelChar(QChar c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == u'-'; }

bool isMailLocalChar(QChar c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == u'.' || c == u'_' || c == u'%' || c == u'+' ||
         c == u'-';
}

/// Characters that may sit right before a candidate without joining it.
bool canPrecedeLink(QChar c) {
  return !(c.isLetterOrNumber() || c == u'.' || c == u'-' || c == u'_' || c == u'@' || c == u'/' ||
           c == u':' || c == u'+' || c == u'%');
}

bool endsLink(QChar c) {
  return c.isSpace() || c.category() == QChar::Other_Control || c == u'<' || c == u'>' ||
         c == u'"' || c == u'`';
}

/// The end of the link characters from `from`.
qsizetype extendLink(const QString& text, qsizetype from) {
  qsizetype end = from;
  while (end < text.size() && !endsLink(text[end])) ++end;
  return end;
}

/// Drops trailing punctuation and closers without an opener in [start, end).
qsizetype trimTrailing(const QString& text, qsizetype start, qsizetype end) {
  while (end > start) {
    const QChar last = text[end - 1];
    if (QStringView(u".,;:!?'*").contains(last)) {
      --end;
      continue;
    }
    QChar opener;
    if (last == u')') opener = u'(';
    else if (last == u']') opener = u'[';
    else if (last == u'}') opener = u'{';
    else break;
    const QStringView candidate = QStringView(text).mid(start, end - start);
    if (candidate.count(opener) >= candidate.count(last)) break;
    --end;
  }
  return end;
}

/// A domain of at least two labels whose last label is two or more letters;
/// returns its end, or -1.
qsizetype scanDomain(const QString& text, qsizetype from) {
  qsizetype pos = from;
  int labels = 0;
  qsizetype lastLabelStart = from;
  qsizetype end = -1;
  while (pos < text.size() && isLabelChar(text[pos])) {
    lastLabelStart = pos;
    while (pos < text.size() && isLabelChar(text[pos])) ++pos;
    ++labels;
    const QStringView label = QStringView(text).mid(lastLabelStart, pos - lastLabelStart);
    const bool alphabetic = label.size() >= 2 && std::all_of(label.begin(), label.end(), isAsciiLetter);
    if (labels >= 2 && alphabetic) end = pos;
    if (pos + 1 < text.size() && text[pos] == u'.' && isLabelChar(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return end;
}

struct Candidate {
  qsizetype end = -1;
  QUrl url;
};

Candidate schemeLink(const QString& text, qsizetype start) {
  if (!isAsciiLetter(text[start])) return {};
  qsizetype pos = start;
  while (pos < text.size() && isSchemeChar(text[pos])) ++pos;
  if (QStringView(text).mid(pos, 3) != u"://") return {};
  const qsizetype authority = pos + 3;
  const qsizetype end = trimTrailing(text, start, extendLink(text, authority));
  if (end <= authority || QStringView(u"/?#").contains(text[authority])) return {};
  QUrl url(text.mid(start, end - start), QUrl::TolerantMode);
  if (!url.isValid()) return {};
  return {end, url};
}

Candidate mailAddress(const QString& text, qsizetype start) {
  qsizetype pos = start;
  while (pos < text.size() && isMailLocalChar(text[pos])) ++pos;
  if (pos == start || pos >= text.size() || text[pos] != u'@') return {};
  const qsizetype end = scanDomain(text, pos + 1);
  if (end < 0) return {};
  QUrl url(QStringLiteral("mailto:") + text.mid(start, end - start), QUrl::TolerantMode);
  if (!url.isValid()) return {};
  return {end, url};
}

Candidate bareDomain(const QString& text, qsizetype start) {
  qsizetype end = scanDomain(text, start);
  if (end < 0) return {};
  if (end < text.size() && (text[end] == u'/' || text[end] == u':')) {
    end = trimTrailing(text, start, extendLink(text, end));
  }
  QUrl url(QStringLiteral("http://") + text.mid(start, end - start), QUrl::TolerantMode);
  if (!url.isValid()) return {};
  return {end, url};
}

}  // namespace

QList<TextLinks::Match> TextLinks::detect(const QString& text) {
  QList<Match> matches;
  qsizetype pos = 0;
  while (pos < text.size()) {
    if (pos > 0 && !canPrecedeLink(text[pos - 1])) {
      ++pos;
      continue;
    }
    Candidate found = schemeLink(text, pos);
    if (found.end < 0) found = mailAddress(text, pos);
    if (found.end < 0) found = bareDomain(text, pos);
    if (found.end < 0) {
      ++pos;
      continue;
    }
    matches.push_back({pos, found.end - pos, found.url});
    pos = found.end;
  }
  return matches;
}

std::optional<QUrl> TextLinks::webURL(const Match& match, const QString& text) {
  if (!match.url.isValid() || match.start < 0 || match.length <= 0 ||
      match.start + match.length > text.size()) {
    return std::nullopt;
  }
  // The text as written decides, not the URL the detector derived from it.
  const QString written = text.mid(match.start, match.length).toLower();
  if (written.startsWith(QStringLiteral("http://")) || written.startsWith(QStringLiteral("https://"))) {
    return match.url;
  }
  return std::nullopt;
}

std::optional<QUrl> TextLinks::webURL(const QString& text) {
  const QString trimmed = text.trimmed();
  const QList<Match> matches = detect(trimmed);
  if (matches.size() != 1 || matches[0].start != 0 || matches[0].length != trimmed.size()) {
    return std::nullopt;
  }
  return webURL(matches[0], trimmed);
}

TextLinks::LinkedText TextLinks::linkified(const QString& text) {
  LinkedText result{text, {}};
  for (const Match& match : detect(text)) {
    if (auto url = webURL(match, text)) result.links.push_back({match.start, match.length, *url});
  }
  return result;
}

}  // namespace talvo::kit

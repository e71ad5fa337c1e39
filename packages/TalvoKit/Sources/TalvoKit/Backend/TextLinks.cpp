#include "TalvoKit/Backend/TextLinks.h"

#include <algorithm>
#include <array>
#include <iterator>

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

bool isTrailingPunctuation(QChar c) { return QStringView(u".,;:!?'*").contains(c); }

bool endsAuthority(QChar c) { return c == u'/' || c == u'?' || c == u'#'; }

/// The end of the link characters from `from`.
qsizetype extendLink(const QString& text, qsizetype from) {
  qsizetype end = from;
  while (end < text.size() && !endsLink(text[end])) ++end;
  return end;
}

/// Drops trailing punctuation and closers without an opener in [start, end).
qsizetype trimTrailing(const QString& text, qsizetype start, qsizetype end) {
  constexpr char16_t openers[] = {u'(', u'[', u'{'};
  constexpr char16_t closers[] = {u')', u']', u'}'};
  // Counted once up front; dropping a closer only lowers its own count.
  std::optional<std::array<qsizetype, 3>> balance;  // openers less closers
  while (end > start) {
    const QChar last = text[end - 1];
    if (isTrailingPunctuation(last)) {
      --end;
      continue;
    }
    const auto* closer = std::find(std::begin(closers), std::end(closers), last.unicode());
    if (closer == std::end(closers)) break;
    const auto kind = static_cast<std::size_t>(closer - std::begin(closers));
    if (!balance) {
      balance.emplace();
      balance->fill(0);
      for (const QChar c : QStringView(text).mid(start, end - start)) {
        for (std::size_t k = 0; k < 3; ++k) {
          if (c == openers[k]) ++(*balance)[k];
          if (c == closers[k]) --(*balance)[k];
        }
      }
    }
    if ((*balance)[kind] >= 0) break;
    ++(*balance)[kind];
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

/// Whether [from, to) holds only characters that trimming may drop. No
/// candidate starts inside such a run, so runs scanned for different
/// candidates never overlap.
bool onlyTrimmable(const QString& text, qsizetype from, qsizetype to) {
  for (qsizetype pos = from; pos < to; ++pos) {
    const QChar c = text[pos];
    if (!isTrailingPunctuation(c) && c != u')' && c != u']' && c != u'}') return false;
  }
  return true;
}

struct Candidate {
  qsizetype end = -1;
  QUrl url;
};

// Each candidate below reads the text from `start` to `tokenEnd`, the end of
// the link characters there, which the caller finds once per run of them.
// What a candidate rejects is rejected after reading a part of the text that
// no later candidate reads again, so a message costs time in proportion to
// its length whatever it holds.

Candidate schemeLink(const QString& text, qsizetype start, qsizetype tokenEnd) {
  if (!isAsciiLetter(text[start])) return {};
  qsizetype pos = start;
  while (pos < tokenEnd && isSchemeChar(text[pos])) ++pos;
  if (QStringView(text).mid(pos, 3) != u"://") return {};
  const qsizetype authority = pos + 3;
  if (authority >= tokenEnd || endsAuthority(text[authority])) return {};
  if (tokenEnd - start > TextLinks::kMaxLinkLength) return {};
  // An authority that cannot parse rejects the candidate before the rest of
  // the run is trimmed and parsed. It ends at the next "://" at the latest,
  // so the authorities of two candidates never overlap.
  qsizetype authorityEnd = authority;
  while (authorityEnd < tokenEnd && !endsAuthority(text[authorityEnd])) ++authorityEnd;
  if (authorityEnd < tokenEnd && !QUrl(text.mid(start, authorityEnd - start), QUrl::TolerantMode).isValid()) {
    return {};
  }
  const qsizetype end = trimTrailing(text, start, tokenEnd);
  if (end <= authority) return {};
  QUrl url(text.mid(start, end - start), QUrl::TolerantMode);
  if (!url.isValid()) return {};
  return {end, url};
}

Candidate mailAddress(const QString& text, qsizetype start) {
  qsizetype pos = start;
  while (pos < text.size() && isMailLocalChar(text[pos])) ++pos;
  if (pos == start || pos >= text.size() || text[pos] != u'@') return {};
  const qsizetype end = scanDomain(text, pos + 1);
  if (end < 0 || end - start > TextLinks::kMaxLinkLength) return {};
  QUrl url(QStringLiteral("mailto:") + text.mid(start, end - start), QUrl::TolerantMode);
  if (!url.isValid()) return {};
  return {end, url};
}

Candidate bareDomain(const QString& text, qsizetype start, qsizetype tokenEnd) {
  qsizetype end = scanDomain(text, start);
  if (end < 0) return {};
  if (end < tokenEnd && (text[end] == u'/' || text[end] == u':')) {
    if (tokenEnd - start > TextLinks::kMaxLinkLength) return {};
    if (text[end] == u':') {
      // A port is digits; anything else after them must end the authority or
      // be trailing punctuation that trimming drops.
      qsizetype portEnd = end + 1;
      while (portEnd < tokenEnd && isAsciiDigit(text[portEnd])) ++portEnd;
      if (portEnd < tokenEnd && !endsAuthority(text[portEnd]) && !onlyTrimmable(text, portEnd, tokenEnd)) return {};
    }
    end = trimTrailing(text, start, tokenEnd);
  }
  if (end - start > TextLinks::kMaxLinkLength) return {};
  QUrl url(QStringLiteral("http://") + text.mid(start, end - start), QUrl::TolerantMode);
  if (!url.isValid()) return {};
  return {end, url};
}

}  // namespace

QList<TextLinks::Match> TextLinks::detect(const QString& text) {
  QList<Match> matches;
  qsizetype tokenEnd = -1;
  qsizetype pos = 0;
  while (pos < text.size()) {
    if (pos > 0 && !canPrecedeLink(text[pos - 1])) {
      ++pos;
      continue;
    }
    if (tokenEnd < pos) tokenEnd = extendLink(text, pos);
    Candidate found = schemeLink(text, pos, tokenEnd);
    if (found.end < 0) found = mailAddress(text, pos);
    if (found.end < 0) found = bareDomain(text, pos, tokenEnd);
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

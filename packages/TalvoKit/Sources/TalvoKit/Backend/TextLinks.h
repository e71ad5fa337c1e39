#pragma once
// Web links in message texts. A detector of our own finds candidate links
// (addresses with a scheme, mail addresses and bare domains); only those
// written with "http://" or "https://" (any letter case) are accepted.
//
// Where a candidate ends:
// - it runs to white space, a control character or one of < > " `;
// - trailing . , ; : ! ? ' * are dropped, and so is a trailing ) ] } that has
//   no opener inside the link, so "(see https://a.example/x_(y))." keeps
//   "https://a.example/x_(y)";
// - a scheme link needs something after "//" before any / ? #;
// - a candidate starts only after a character that cannot be part of an
//   address, so "xhttps://a.example" is a scheme "xhttps" and not accepted;
// - "name@host.tld" is a mail address and "host.tld[/path]" a bare domain:
//   both are found, so they never swallow or split a neighbouring link, and
//   neither is accepted;
// - a candidate longer than kMaxLinkLength is no link.
#include <optional>

#include <QList>
#include <QString>
#include <QUrl>

namespace talvo::kit {

class TextLinks {
 public:
  TextLinks() = delete;

  /// Longer candidates (UTF-16 units, before trailing punctuation is dropped)
  /// are not links: no real address is this long, and parsing one per message
  /// row on the GUI thread is not free.
  static constexpr qsizetype kMaxLinkLength = 8 * 1024;

  /// One accepted link: a range of the text in UTF-16 units and its URL.
  struct Link {
    qsizetype start = 0;
    qsizetype length = 0;
    QUrl url;
    bool operator==(const Link&) const = default;
  };

  /// The text unchanged, with the ranges that are links. Views add styling.
  struct LinkedText {
    QString text;
    QList<Link> links;
  };

  /// The URL when the trimmed text is exactly one accepted link, else none.
  static std::optional<QUrl> webURL(const QString& text);
  /// Every accepted link of the text, in order.
  static LinkedText linkified(const QString& text);

 private:
  struct Match {
    qsizetype start = 0;
    qsizetype length = 0;
    QUrl url;
  };
  static QList<Match> detect(const QString& text);
  static std::optional<QUrl> webURL(const Match& match, const QString& text);
};

}  // namespace talvo::kit

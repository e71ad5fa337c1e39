// TextLinks::linkified over messages of 12 KB to 96 KB that are one run of
// link characters, in shapes that each once made the detector quadratic. The
// complexity fit at the end of each family should read O(N): doubling the
// message doubles the time.
#include <benchmark/benchmark.h>

#include <QString>

#include "TalvoKit/Backend/TextLinks.h"

namespace {

using talvo::kit::TextLinks;

QString repeated(const QString& piece, qsizetype length) {
  QString text;
  text.reserve(length + piece.size());
  while (text.size() < length) text += piece;
  text.truncate(length);
  return text;
}

// Each shape is a message of `length` UTF-16 units without white space.
QString shape(int which, qsizetype length) {
  switch (which) {
    case 0:  // scheme links without an authority
      return repeated(QStringLiteral("(a:///"), length);
    case 1:  // one link followed by closers without openers
      return QStringLiteral("https://a.example/") + repeated(QStringLiteral(")"), length);
    case 2:  // authorities that do not parse
      return repeated(QStringLiteral("(a://["), length);
    case 3:  // bare domains with a port that is not one
      return repeated(QStringLiteral("(a.bc:x"), length);
    case 4:  // openers and closers around many short links
      return repeated(QStringLiteral("(https://a.example/(x)],"), length);
    default:  // plain text with a link now and then
      return repeated(QStringLiteral("word,https://a.example/p?q=1;"), length);
  }
}

void BM_Linkified(benchmark::State& state, int which) {
  const QString text = shape(which, state.range(0));
  for (auto _ : state) {
    auto linked = TextLinks::linkified(text);
    benchmark::DoNotOptimize(linked.links.size());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

#define TEXT_LINKS_SHAPE(name, which) \
  BENCHMARK_CAPTURE(BM_Linkified, name, which)->RangeMultiplier(2)->Range(12 << 10, 96 << 10)->Complexity(benchmark::oN)

TEXT_LINKS_SHAPE(no_authority, 0);
TEXT_LINKS_SHAPE(unmatched_closers, 1);
TEXT_LINKS_SHAPE(bad_authority, 2);
TEXT_LINKS_SHAPE(bad_port, 3);
TEXT_LINKS_SHAPE(brackets_and_links, 4);
TEXT_LINKS_SHAPE(prose_with_links, 5);

}  // namespace

BENCHMARK_MAIN();

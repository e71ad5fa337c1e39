// TalvoIconRender: draws the app icon's SVG at the sizes desktops ask for,
// as <out>/<N>x<N>/apps/<name>.png, the icon theme's layout. A build step.
#include <cstdio>
#include <cstdlib>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

// Loads the SVG once and renders it anew for each size, so that every image is drawn from the
// vectors and not scaled from another. Returns 2 for bad arguments and 1 when reading or writing
// fails; a bad size ends the run, but images written before it stay.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: TalvoIconRender <icon.svg> <output directory> <size>...\n");
    return 2;
  }
  // Must come before the QGuiApplication, which picks its platform plugin when built; offscreen
  // needs no display.
  qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
  QGuiApplication app(argc, argv);
  const QString source = QString::fromLocal8Bit(argv[1]);
  const QString output = QString::fromLocal8Bit(argv[2]);
  QSvgRenderer renderer(source);
  if (!renderer.isValid()) {
    std::fprintf(stderr, "TalvoIconRender: cannot read %s\n", argv[1]);
    return 1;
  }
  const QString name = QFileInfo(source).completeBaseName() + QStringLiteral(".png");
  for (int i = 3; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size <= 0) {
      std::fprintf(stderr, "TalvoIconRender: bad size %s\n", argv[i]);
      return 2;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    // %2 stands twice and takes the size both times: 48 gives "48x48/apps".
    const QString directory = QStringLiteral("%1/%2x%2/apps").arg(output).arg(size);
    if (!QDir().mkpath(directory) || !image.save(directory + QLatin1Char('/') + name, "PNG")) {
      std::fprintf(stderr, "TalvoIconRender: cannot write %s\n", qPrintable(directory));
      return 1;
    }
  }
  return 0;
}

// A plain Qt window with nothing of the app in it, for telling Qt's and a
// screen reader's limits from the app's own choices: run under Orca by
// apps/talvo-mac/Tests/EndToEnd/run-accessibility-probe.
//
// Two pages in a stack: the first shows from the start, the second only after
// its button is pressed, each with a line of text beside its button.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

namespace {

QWidget* page(const QString& text, QPushButton* button) {
  auto* widget = new QWidget;
  auto* row = new QHBoxLayout(widget);
  row->addWidget(new QLabel(text));
  row->addWidget(button);
  return widget;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Probe"));
  auto* stack = new QStackedWidget;
  auto* next = new QPushButton(QStringLiteral("Show the second page"));
  auto* back = new QPushButton(QStringLiteral("Back"));
  stack->addWidget(page(QStringLiteral("First page text"), next));
  stack->addWidget(page(QStringLiteral("Second page text"), back));
  QObject::connect(next, &QPushButton::clicked, stack, [stack, back] {
    stack->setCurrentIndex(1);
    back->setFocus();
  });
  QObject::connect(back, &QPushButton::clicked, stack, [stack, next] {
    stack->setCurrentIndex(0);
    next->setFocus();
  });
  auto* layout = new QHBoxLayout(&window);
  layout->addWidget(stack);
  window.resize(480, 120);
  window.show();
  next->setFocus();
  return QApplication::exec();
}

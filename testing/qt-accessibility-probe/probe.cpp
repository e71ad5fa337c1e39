// A plain Qt window with nothing of the app in it, for telling Qt's and a
// screen reader's limits from the app's own choices: run under Orca by
// apps/talvo-mac/Tests/EndToEnd/run-accessibility-probe.
//
// In Tab order: two pages in a stack (the second shown only after its button
// is pressed), a button that shows a hidden alert and one that shows a hidden
// notification, a button that renames itself, a checkable button, a check
// box, a drop-down named by its label and one named by its accessible name.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>

namespace {

QWidget* page(const QString& text, QPushButton* button) {
  auto* widget = new QWidget;
  auto* row = new QHBoxLayout(widget);
  row->addWidget(new QLabel(text));
  row->addWidget(button);
  return widget;
}

constexpr const char* kRole = "probeRole";

// Qt has no way to give a plain widget a role but its own interface.
QAccessibleInterface* roleFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr || !widget->property(kRole).isValid()) return nullptr;
  return new QAccessibleWidget(widget, static_cast<QAccessible::Role>(widget->property(kRole).toInt()));
}

/// A hidden widget with `role`, named `text`, shown by a button `label`.
QPushButton* shower(const QString& label, QAccessible::Role role, const QString& text, QWidget* parent) {
  auto* shown = new QLabel(text, parent);
  shown->setProperty(kRole, static_cast<int>(role));
  // An interface made as the label was built reads it as a label.
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(shown)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
  }
  shown->setAccessibleName(text);
  shown->hide();
  auto* button = new QPushButton(label);
  QObject::connect(button, &QPushButton::clicked, shown, [shown] { shown->show(); });
  return button;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QAccessible::installFactory(roleFactory);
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

  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(stack);
  layout->addWidget(shower(QStringLiteral("Show an alert"), QAccessible::AlertMessage,
                           QStringLiteral("Alert text shown"), &window));
  layout->addWidget(shower(QStringLiteral("Show a notification"), QAccessible::Notification,
                           QStringLiteral("Notification text shown"), &window));

  auto* rename = new QPushButton(QStringLiteral("Rename me"));
  QObject::connect(rename, &QPushButton::clicked, rename, [rename] {
    rename->setText(QStringLiteral("Renamed"));
    rename->setAccessibleName(QStringLiteral("Renamed"));
  });
  layout->addWidget(rename);

  auto* toggle = new QPushButton(QStringLiteral("Hold messages"));
  toggle->setCheckable(true);
  layout->addWidget(toggle);
  layout->addWidget(new QCheckBox(QStringLiteral("Keep running")));

  auto* form = new QFormLayout;
  auto* labelled = new QComboBox;
  labelled->addItems({QStringLiteral("Standard"), QStringLiteral("Terminal (tmux)")});
  form->addRow(QStringLiteral("Session host"), labelled);
  auto* named = new QComboBox;
  named->addItems({QStringLiteral("Puck"), QStringLiteral("Ariel")});
  named->setAccessibleName(QStringLiteral("Voice"));
  form->addRow(QStringLiteral("Voice"), named);
  layout->addLayout(form);

  window.resize(480, 360);
  window.show();
  next->setFocus();
  return QApplication::exec();
}

#pragma once
// A titled group whose content opens and closes under a chevron; closed at first.
#include <QList>
#include <QString>
#include <QWidget>

class QToolButton;
class QVBoxLayout;

namespace talvo::kit {

class DisclosureGroup : public QWidget {
  Q_OBJECT

 public:
  /// The title is shown as plain text.
  explicit DisclosureGroup(const QString& title, QWidget* parent = nullptr);

  const QString& title() const { return title_; }
  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded);

  /// Appends a widget to the content; the group takes ownership.
  void addWidget(QWidget* widget);
  QList<QWidget*> contentWidgets() const { return items_; }
  /// The title row; a click opens or closes the group.
  QToolButton* headerButton() const { return header_; }

 Q_SIGNALS:
  void expandedChanged(bool expanded);

 private:
  QString title_;
  QToolButton* header_;
  QWidget* content_;
  QVBoxLayout* contentLayout_;
  QList<QWidget*> items_;
  bool expanded_ = false;
};

}  // namespace talvo::kit

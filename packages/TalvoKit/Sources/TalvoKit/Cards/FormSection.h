#pragma once
// One section of a grouped form: a header, rows in a rounded box with
// separators between them, and a caption footer. Texts are shown as plain text.
#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace talvo::kit {

class FormSection : public QWidget {
  Q_OBJECT

 public:
  explicit FormSection(const QString& header = {}, QWidget* parent = nullptr);

  /// An empty text hides the header (or the footer).
  void setHeader(const QString& text);
  void setFooter(const QString& text);
  QString header() const;
  QString footer() const;

  /// Appends a row; the section takes ownership.
  void addRow(QWidget* row);
  /// Removes and deletes every row.
  void clearRows();
  QList<QWidget*> rows() const { return rows_; }

  /// A row with a label on the leading side and `value` on the trailing side.
  static QWidget* labeledRow(const QString& label, QWidget* value);

 private:
  QLabel* header_;
  QWidget* box_;
  QVBoxLayout* boxLayout_;
  QLabel* footer_;
  QList<QWidget*> rows_;
};

}  // namespace talvo::kit

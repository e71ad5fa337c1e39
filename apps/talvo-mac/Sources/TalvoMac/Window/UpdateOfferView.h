#pragma once
// The one-line banner of a newer release with its Download button, and under
// it the sentence when nothing opened the page; it takes no space while there
// is no newer release.
#include <QWidget>

class QPushButton;
class QUrl;

namespace talvo::mac {

class Opener;
class ElidedTextLabel;
class TalvoLabel;
class UpdateChecker;

class UpdateOfferView : public QWidget {
  Q_OBJECT

 public:
  UpdateOfferView(UpdateChecker& checker, Opener& opener, QWidget* parent = nullptr);

  UpdateChecker& checker() const { return checker_; }

 private:
  void refresh();
  void download();
  void showNothingOpened(const QUrl& page);

  UpdateChecker& checker_;
  Opener& opener_;
  TalvoLabel* label_ = nullptr;
  ElidedTextLabel* nothingOpened_ = nullptr;
  QPushButton* button_ = nullptr;
  bool hiddenHere_ = false;
};

}  // namespace talvo::mac

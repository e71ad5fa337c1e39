#pragma once
// The one-line banner of a newer release with its Download button; it takes
// no space while there is none.
#include <QWidget>

class QPushButton;

namespace talvo::mac {

class Opener;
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

  UpdateChecker& checker_;
  Opener& opener_;
  TalvoLabel* label_ = nullptr;
  QPushButton* button_ = nullptr;
  bool hiddenHere_ = false;
};

}  // namespace talvo::mac

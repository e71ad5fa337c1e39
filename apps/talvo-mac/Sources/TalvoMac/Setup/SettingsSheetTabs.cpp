// The sheet's tab contents: General, Account, and the Runtime tab's
// repository section (the Runtime and Usage views are their own types).
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "TalvoKit/Cards/FormSection.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/Host/ClaudeAccountModel.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Setup/RuntimeSettingsView.h"
#include "TalvoMac/Setup/SettingsSheet.h"
#include "TalvoMac/Setup/UsageSettingsView.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"

namespace talvo::mac {

namespace {

constexpr const char* generalFooter =
    "Closing the window keeps Talvo in the menu bar. Quitting Talvo leaves your contexts running.";
constexpr const char* manualFooter =
    "Your linked account is stored in the keyring. Manual details and the CLI session remain available as "
    "fallbacks.";
// Starts with a full stop because it closes the joined list: for tools "a" and "b" missing, the
// label reads "Tools not found: a, b. Install the tools for the providers you use, then rescan."
constexpr const char* missingToolsTail = ". Install the tools for the providers you use, then rescan.";

/// A labelled text field that takes the rest of the row.
QWidget* fieldRow(const QString& label, QLineEdit* field) {
  // The row has no parent yet; adding it to a section gives it one. The 90 pixel minimum on the
  // name lines up the fields of neighbouring rows as long as no label is wider than that.
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* name = new QLabel(label, row);
  name->setTextFormat(Qt::PlainText);
  name->setMinimumWidth(90);
  layout->addWidget(name);
  // The field arrives without a parent, so this makes the row its owner. The label is not its
  // buddy, so assistive tools get the field's name from the next line.
  field->setParent(row);
  field->setAccessibleName(label);
  layout->addWidget(field, 1);
  return row;
}

// The value goes in through the constructor, before any caller connects textChanged, so filling a
// field from a draft never counts as an edit.
QLineEdit* textField(const std::string& value, const QString& name) {
  auto* field = new QLineEdit(QString::fromStdString(value));
  field->setObjectName(name);
  return field;
}

/// A button on the leading side of its own row.
QWidget* buttonRow(QPushButton* button) {
  // The button must stay a direct child of this row: refreshGeneral() hides the row through the
  // button's parentWidget(), so that no empty row is left in the section.
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  button->setParent(row);
  layout->addWidget(button);
  layout->addStretch(1);
  return row;
}

}  // namespace

// Builds the controls without their state: the box starts unchecked and the approval button's row
// unhidden until refreshGeneral() applies loginStatus_. The two pointers are what refreshGeneral()
// later finds them by.
QWidget* SettingsSheet::buildGeneralTab() {
  auto* section = new kit::FormSection(QStringLiteral("On this Mac"));
  section->setObjectName(QStringLiteral("GeneralSection"));
  loginToggle_ = new QCheckBox;
  loginToggle_->setObjectName(QStringLiteral("LoginItemSwitch"));
  loginToggle_->setAccessibleName(QStringLiteral("Open Talvo at login"));
  section->addRow(kit::FormSection::labeledRow(QStringLiteral("Open Talvo at login"), loginToggle_));
  allowLogin_ = new QPushButton(QStringLiteral("Allow Talvo in startup applications\u2026"));
  allowLogin_->setObjectName(QStringLiteral("AllowLoginItem"));
  // Push buttons in a QDialog are auto-default unless told otherwise, which lets Return press
  // them; this one should open the login settings only when pressed itself.
  allowLogin_->setAutoDefault(false);
  section->addRow(buttonRow(allowLogin_));
  section->setFooter(QString::fromUtf8(generalFooter));

  // The switch always shows the status read last, never the click alone.
  // `toggled` so that a toggle from assistive tools acts the same as a click.
  // It is never disabled while its change runs, which would hand the keyboard
  // on to the next stop: a flip meanwhile is ignored instead.
  connect(loginToggle_, &QCheckBox::toggled, this, [this](bool on) {
    // Puts the box back to the last read status before anything is asked for. With notRegistered,
    // a click gives on = true, the box returns to unchecked, and setLoginItem(true) then runs with
    // the value the click asked for.
    refreshGeneral();
    if (!savingLoginItem_) setLoginItem(on);
  });
  connect(allowLogin_, &QPushButton::clicked, this, [this] { openLoginSettings(); });
  return section;
}

// Does nothing while another tab is shown, since the pointers clear themselves when the tab's
// widgets are destroyed. The box and the button are made together, so testing the box covers both.
void SettingsSheet::refreshGeneral() {
  if (!loginToggle_) return;
  {
    // Without the block, setChecked() would emit toggled and run the handler as if the user had
    // flipped the switch, registering or unregistering the login item again.
    const QSignalBlocker block(loginToggle_.data());
    // A registration waiting for approval still counts as on. So requiresApproval gives a checked
    // box with the approval row, enabled a checked box without it, and notRegistered an unchecked
    // box without it.
    loginToggle_->setChecked(loginStatus_ == ServiceStatus::enabled || loginStatus_ == ServiceStatus::requiresApproval);
  }
  // The button's row is what shows or hides.
  allowLogin_->parentWidget()->setVisible(loginStatus_ == ServiceStatus::requiresApproval);
}

// Mixes two sources on purpose: the linked section shows the stored credentials, the fields below
// show the draft. Text typed earlier therefore comes back when the tab is built again.
QWidget* SettingsSheet::buildAccountTab() {
  auto* tab = new QWidget;
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(18);

  // Tests the stored link, not the draft, so typing in the fields neither adds nor removes this
  // section.
  if (originalCredentials_.isComplete()) {
    auto* linked = new kit::FormSection(QStringLiteral("Linked account"));
    linked->setObjectName(QStringLiteral("LinkedAccountSection"));
    linkedSection_ = linked;
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(8);
    rowLayout->addWidget(
        new SymbolView(QStringLiteral("person.crop.circle"), 16, [] { return TalvoPalette::text2(); }, row));
    auto* user = new TalvoLabel(QString::fromStdString(originalCredentials_.userID), TextStyle::body, QFont::Normal,
                                std::nullopt, row);
    user->setObjectName(QStringLiteral("LinkedUserID"));
    user->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rowLayout->addWidget(user, 1);
    auto* unlinkButton = new QPushButton(QStringLiteral("Unlink"), row);
    unlinkButton->setObjectName(QStringLiteral("UnlinkButton"));
    // Keeps Return from pressing Unlink as an auto-default button of the dialog.
    unlinkButton->setAutoDefault(false);
    // "Unlink" alone does not say what it ends: the link of this Mac to the account beside it.
    unlinkButton->setAccessibleDescription(QStringLiteral("Unlinks this Mac from the account ") +
                                           QString::fromStdString(originalCredentials_.userID));
    rowLayout->addWidget(unlinkButton);
    unlink_ = unlinkButton;
    linked->addRow(row);
    layout->addWidget(linked);
    // unlink() is a coroutine and a click handler cannot await it, so it is started detached; it
    // closes the sheet or shows its error itself.
    connect(unlinkButton, &QPushButton::clicked, this, [this] { kit::detach(this, [this] { return unlink(); }); });
  }

  auto* manual = new kit::FormSection(QStringLiteral("Manual sign-in"));
  manual->setObjectName(QStringLiteral("ManualSignInSection"));
  QLineEdit* url = textField(draft_.backendURL, QStringLiteral("BackendURLField"));
  QLineEdit* user = textField(draft_.userID, QStringLiteral("UserIDField"));
  QLineEdit* token = textField(draft_.token, QStringLiteral("TokenField"));
  // Hides the characters on screen only; textChanged still delivers the real text to the draft.
  token->setEchoMode(QLineEdit::Password);
  manual->addRow(fieldRow(QStringLiteral("Backend URL"), url));
  manual->addRow(fieldRow(QStringLiteral("User ID"), user));
  manual->addRow(fieldRow(QStringLiteral("Token"), token));
  manual->setFooter(QString::fromUtf8(manualFooter));
  layout->addWidget(manual);

  // Ties a field to one member of the draft, named by a pointer to member. Each edit stores the
  // raw text, spaces included, since trimmed() works on a copy, and checks again whether Save may
  // be pressed.
  const auto bind = [this](QLineEdit* field, std::string Credentials::*value) {
    connect(field, &QLineEdit::textChanged, this, [this, value](const QString& text) {
      draft_.*value = text.toStdString();
      save_->setEnabled(canSave());
    });
  };
  bind(url, &Credentials::backendURL);
  bind(user, &Credentials::userID);
  bind(token, &Credentials::token);
  return tab;
}

// Both models are dereferenced here, so neither may be null. The view gets a plain pointer to the
// opener and a callback into this sheet, so it must not be used after the sheet is gone; the
// callback lets a failure to open the login settings show in the sheet's own notice line.
QWidget* SettingsSheet::buildRuntimeTab() {
  RuntimeSettingsView::Services services;
  services.opener = &opener();
  services.openLoginSettings = [this] { openLoginSettings(); };
  services.clock = services_.clock;
  auto* view = new RuntimeSettingsView(*host_, *account_, std::move(services));
  view->setObjectName(QStringLiteral("RuntimeSettingsView"));
  return view;
}

// Uses the stored credentials, so account details typed but not saved do not change whose usage is
// asked for.
QWidget* SettingsSheet::buildUsageTab() {
  auto* view = new UsageSettingsView(originalCredentials_, services_.network, services_.clock);
  view->setObjectName(QStringLiteral("UsageSettingsView"));
  return view;
}

// Edits touch only repoRoot_; the host keeps its path until Save. Visibility and the missing tools
// text are left to refreshRepository(), which must run after this.
QWidget* SettingsSheet::buildRepositorySection() {
  auto* section = new kit::FormSection(QStringLiteral("Repository"));
  section->setObjectName(QStringLiteral("RepositorySection"));
  QLineEdit* path = textField(repoRoot_, QStringLiteral("RepositoryPathField"));
  section->addRow(fieldRow(QStringLiteral("Path"), path));
  connect(path, &QLineEdit::textChanged, this, [this](const QString& text) { repoRoot_ = text.toStdString(); });
  missingTools_ = new TalvoLabel(TextStyle::callout, QFont::Normal, TalvoPalette::Role::text2);
  missingTools_->setObjectName(QStringLiteral("MissingTools"));
  missingTools_->setWordWrap(true);
  section->addRow(missingTools_);
  repository_ = section;
  return section;
}

// The section pointer also vouches for missingTools_, which is made with it and lives inside it.
void SettingsSheet::refreshRepository() {
  if (!repository_) return;
  repository_->setVisible(host_->mode() == runtime::RuntimeMode::developer);
  QString missing;
  // Until a tool lookup has given a result there is nothing to name, so the text stays empty and
  // the label hidden, the same as when no tool is missing.
  if (const auto& tools = host_->tools()) {
    QStringList names;
    for (const std::string& name : tools->missing()) names << QString::fromStdString(name);
    if (!names.isEmpty()) missing = QStringLiteral("Tools not found: ") + names.join(QStringLiteral(", ")) + QString::fromUtf8(missingToolsTail);
  }
  missingTools_->setText(missing);
  // Its row goes with it.
  missingTools_->setVisible(!missing.isEmpty());
}

}  // namespace talvo::mac

/*
 * Builds the settings sections for running contexts and keeps them in step with the host. Control
 * handlers pass the user's choice straight to HostManager, whose changed signal runs update(), and
 * update() reads the host's state back into the widgets. The run mode decides which sections
 * exist: when it differs from shownMode_, buildSections() replaces everything except the Runtime
 * section. The members that point into the replaceable sections are QPointers, which become empty
 * once those sections are deleted.
 */
#include "TalvoMac/Setup/RuntimeSettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "TalvoKit/Cards/FormSection.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/Host/ClaudeAccountModel.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Host/RuntimeKeepAliveController.h"
#include "TalvoMac/Setup/ClaudeAccountView.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Window/CommandSignInView.h"

namespace talvo::mac {

using runtime::RuntimeHostKind;
using runtime::RuntimeMode;
using runtime::RuntimePermission;

namespace {

constexpr const char* bundledFooter =
    "Talvo runs Claude contexts in their own workspaces. They keep running when you close the window.";
constexpr const char* developerFooter = "Use the scripts and tools in your repository checkout.";
constexpr const char* bypassWarning =
    "Claude can run commands, change files and access services without asking. Only use this with tasks and tools "
    "you trust.";
constexpr const char* permissionsFooter =
    "Auto mode reviews actions. Some operations still need your approval in Claude. Changes apply the next time a "
    "context starts.";
constexpr const char* advancedFooter =
    "Standard runs Claude without a terminal. Existing contexts keep their host; a session can move a stopped "
    "context with set-host.";

/// The new-context hosts in picker order.
constexpr std::array<RuntimeHostKind, 2> pickerHosts{RuntimeHostKind::headless, RuntimeHostKind::tmux};

// The row's label is a separate widget, so the check box has no text of its own and needs the
// label as its accessible name.
QCheckBox* switchFor(const QString& label, const QString& name) {
  auto* toggle = new QCheckBox;
  toggle->setObjectName(name);
  toggle->setAccessibleName(label);
  return toggle;
}

}  // namespace

// -- RuntimeKeepAliveStatus ------------------------------------------------------

RuntimeKeepAliveStatus::RuntimeKeepAliveStatus(RuntimeKeepAliveController& controller,
                                               std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  status_ = new TalvoLabel(TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2, this);
  status_->setObjectName(QStringLiteral("KeepAliveStatus"));
  status_->setWordWrap(true);
  layout->addWidget(status_);
  auto* note = new TalvoLabel(QString::fromUtf8(sleepNote), TextStyle::caption, QFont::Normal,
                              TalvoPalette::Role::text2, this);
  note->setWordWrap(true);
  layout->addWidget(note);
  auto* allow = new QPushButton(QStringLiteral("Allow Talvo\u2019s background item\u2026"), this);
  allow->setObjectName(QStringLiteral("KeepAliveAllow"));
  auto* allowRow = new QWidget(this);
  auto* allowLayout = new QHBoxLayout(allowRow);
  allowLayout->setContentsMargins(0, 0, 0, 0);
  allowLayout->addWidget(allow);
  allowLayout->addStretch(1);
  // The whole row is kept, not just the button, so hiding it also removes the spacing above it.
  allow_ = allowRow;
  layout->addWidget(allowRow);
  // The callback may be empty; a click then does nothing.
  connect(allow, &QPushButton::clicked, this, [openSettings = std::move(openSettings)] {
    if (openSettings) openSettings();
  });

  connect(&controller_, &RuntimeKeepAliveController::changed, this, &RuntimeKeepAliveStatus::update);
  // An approval given elsewhere shows on return to the app.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) return;
    kit::detach(this, [this] { return controller_.refreshStatus(); });
  });
  update();
}

// Hides QWidget::update(): this one reads the controller's state again rather than asking for a
// repaint. An empty status hides its label, so the layout leaves no blank line above the sleep
// note.
void RuntimeKeepAliveStatus::update() {
  status_->setText(controller_.status());
  status_->setVisible(!controller_.status().isEmpty());
  allow_->setVisible(controller_.requiresApproval());
}

// -- RuntimeSettingsView ---------------------------------------------------------

RuntimeSettingsView::RuntimeSettingsView(HostManager& host, ClaudeAccountModel& account, Services services,
                                         QWidget* parent)
    : QWidget(parent), host_(host), account_(account), services_(std::move(services)), shownMode_(host.mode()) {
  // shownMode_ starts as the host's mode, so the update() that ends this constructor neither
  // rebuilds the sections nor starts a tools lookup. The sections must be built before that call,
  // since it fills in their controls.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The controls sit in their own widget so that disabling them leaves the
  // confirmation (a window of this view) working.
  controls_ = new QWidget(this);
  outer->addWidget(controls_);
  sectionsLayout_ = new QVBoxLayout(controls_);
  sectionsLayout_->setContentsMargins(0, 0, 0, 0);
  sectionsLayout_->setSpacing(18);

  runtime_ = new kit::FormSection(QStringLiteral("Runtime"), controls_);
  runtime_->setObjectName(QStringLiteral("RuntimeSection"));
  modePicker_ = new QComboBox;
  modePicker_->setObjectName(QStringLiteral("RunModePicker"));
  modePicker_->setAccessibleName(QStringLiteral("Run contexts with"));
  kit::speakPicks(modePicker_);
  // Items follow the order of allRuntimeModes, so an item's index is also its mode's index, both
  // for the pick below and for update().
  for (RuntimeMode mode : runtime::allRuntimeModes) modePicker_->addItem(QString::fromStdString(runtime::toString(mode)));
  runtime_->addRow(kit::FormSection::labeledRow(QStringLiteral("Run contexts with"), modePicker_));
  sectionsLayout_->addWidget(runtime_);
  // Every pick goes to the host, the same mode included.
  connect(modePicker_, &QComboBox::activated, this, [this](int index) {
    if (index < 0 || index >= static_cast<int>(runtime::allRuntimeModes.size())) return;
    host_.setMode(runtime::allRuntimeModes[static_cast<std::size_t>(index)]);
  });

  buildSections();
  connect(&host_, &HostManager::changed, this, &RuntimeSettingsView::update);
  update();
}

// Reads the layout instead of keeping a list: a section taken out by buildSections() is gone from
// the answer at once, although deleteLater() destroys it later.
QList<kit::FormSection*> RuntimeSettingsView::sections() const {
  QList<kit::FormSection*> shown;
  for (int i = 0; i < sectionsLayout_->count(); ++i) {
    if (auto* section = qobject_cast<kit::FormSection*>(sectionsLayout_->itemAt(i)->widget())) shown << section;
  }
  return shown;
}

void RuntimeSettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A spontaneous show comes from the window system, for example when a minimised window returns.
  // The account is read again when the application itself shows the view.
  if (event->spontaneous()) return;
  // Captures a pointer to the account model, which must outlive the view, and not the view itself.
  kit::detach(this, [account = &account_] { return account->refresh(); });
}

// Replaces everything below the Runtime section. sections() returns a separate list, so taking
// widgets out of the layout does not disturb the loop. The Runtime section stays, because a pick
// in its own mode picker can be what led here.
void RuntimeSettingsView::buildSections() {
  for (kit::FormSection* section : sections()) {
    if (section == runtime_) continue;
    sectionsLayout_->removeWidget(section);
    section->hide();
    // Deferred, because a signal handler may still be on the call stack. Until the event loop
    // deletes the section, QPointers into it stay set unless a new section replaces them, and
    // update() may still write to these hidden widgets.
    section->deleteLater();
  }
  // Developer mode ends here, with the Runtime section alone.
  if (host_.mode() != RuntimeMode::bundled) return;

  auto* claude = new kit::FormSection(QStringLiteral("Claude Code"), controls_);
  claude->setObjectName(QStringLiteral("ClaudeCodeSection"));
  // The opener is dereferenced, so Services must carry one whenever bundled mode can be shown.
  accountView_ = new ClaudeAccountView(account_, *services_.opener, services_.clock, &host_);
  claude->addRow(accountView_);
  auto* commandSignIn = new CommandSignInView(host_, true);
  commandSignIn->setObjectName(QStringLiteral("CommandSignIn"));
  claude->addRow(commandSignIn);
  // Kept so that update() can leave this section operable while the others wait for a sign-in.
  claude_ = claude;
  sectionsLayout_->addWidget(claude);

  auto* background = new kit::FormSection(QStringLiteral("Background activity"), controls_);
  background->setObjectName(QStringLiteral("BackgroundSection"));
  keepRunning_ = switchFor(QStringLiteral("Keep contexts running"), QStringLiteral("KeepRunningSwitch"));
  background->addRow(kit::FormSection::labeledRow(QStringLiteral("Keep contexts running"), keepRunning_));
  background->addRow(new RuntimeKeepAliveStatus(host_.keepAlive(), services_.openLoginSettings));
  sectionsLayout_->addWidget(background);
  // `toggled`, not `clicked`: assistive tools toggle without a click; the
  // view's own updates are made with the signals blocked.
  connect(keepRunning_, &QCheckBox::toggled, this, [this](bool on) { host_.setKeepAliveEnabled(on); });

  auto* permissions = new kit::FormSection(QStringLiteral("Permissions"), controls_);
  permissions->setObjectName(QStringLiteral("PermissionsSection"));
  skipPermissions_ = switchFor(QStringLiteral("Skip permission checks"), QStringLiteral("SkipPermissionsSwitch"));
  permissions->addRow(kit::FormSection::labeledRow(QStringLiteral("Skip permission checks"), skipPermissions_));
  bypassNotice_ = new InlineNotice(QString::fromUtf8(bypassWarning));
  bypassNotice_->setObjectName(QStringLiteral("BypassNotice"));
  permissions->addRow(bypassNotice_);
  permissions->setFooter(QString::fromUtf8(permissionsFooter));
  sectionsLayout_->addWidget(permissions);
  // Turning the switch on changes no permission yet. From automatic: the toggle opens the
  // confirmation, update() reads automatic and sets the switch back to off, and after a confirmed
  // bypass the next update() turns it on. Turning it off needs no question and goes to the host
  // directly.
  connect(skipPermissions_, &QCheckBox::toggled, this, [this](bool on) {
    if (on) {
      confirmSkipPermissions();
    } else {
      host_.setPermission(RuntimePermission::automatic);
    }
    update();
  });

  auto* advanced = new kit::FormSection(QStringLiteral("Advanced"), controls_);
  advanced->setObjectName(QStringLiteral("AdvancedSection"));
  hostPicker_ = new QComboBox;
  hostPicker_->setObjectName(QStringLiteral("SessionHostPicker"));
  hostPicker_->setAccessibleName(QStringLiteral("Session host for new contexts"));
  kit::speakPicks(hostPicker_);
  // The items must stay in the order of pickerHosts: index 0 is headless, index 1 is tmux. The
  // handler below and update() both translate by position.
  hostPicker_->addItem(QStringLiteral("Standard"));
  hostPicker_->addItem(QStringLiteral("Terminal (tmux)"));
  advanced->addRow(kit::FormSection::labeledRow(QStringLiteral("Session host for new contexts"), hostPicker_));
  advanced->setFooter(QString::fromUtf8(advancedFooter));
  sectionsLayout_->addWidget(advanced);
  connect(hostPicker_, &QComboBox::activated, this, [this](int index) {
    if (index < 0 || index >= static_cast<int>(pickerHosts.size())) return;
    host_.setNewContextHost(pickerHosts[static_cast<std::size_t>(index)]);
  });
}

// Hides QWidget::update(): it copies the host's state into the controls and is safe to repeat, as
// the values it sets are derived afresh on each call.
void RuntimeSettingsView::update() {
  if (host_.mode() != shownMode_) {
    // Stored before the rebuild and the lookup, so that a further update() they cause finds the
    // modes equal and does not rebuild again.
    shownMode_ = host_.mode();
    buildSections();
    // Whatever changed the mode, the tools of the new one are looked up.
    kit::detach(this, [host = &host_] { return host->resolveTools(true); });
  }
  const bool bundled = host_.mode() == RuntimeMode::bundled;
  {
    const QSignalBlocker block(modePicker_);
    // The distance from the start of the list is the picker's index, the reverse of the lookup in
    // the pick handler.
    const auto mode = std::find(runtime::allRuntimeModes.begin(), runtime::allRuntimeModes.end(), host_.mode());
    modePicker_->setCurrentIndex(static_cast<int>(mode - runtime::allRuntimeModes.begin()));
  }
  runtime_->setFooter(QString::fromUtf8(bundled ? bundledFooter : developerFooter));
  // Empty in developer mode once the old sections are deleted, hence this test and the similar
  // ones below.
  if (keepRunning_) {
    const QSignalBlocker block(keepRunning_.data());
    keepRunning_->setChecked(host_.keepAliveEnabled());
  }
  if (skipPermissions_) {
    const bool bypass = host_.permission() == RuntimePermission::bypass;
    // Without the block, setChecked(false) would come back through toggled and set the permission
    // to automatic, and setChecked(true) would ask for confirmation again.
    const QSignalBlocker block(skipPermissions_.data());
    skipPermissions_->setChecked(bypass);
    bypassNotice_->setVisible(bypass);
  }
  if (hostPicker_) {
    const QSignalBlocker block(hostPicker_.data());
    const auto kind = std::find(pickerHosts.begin(), pickerHosts.end(), host_.newContextHost());
    hostPicker_->setCurrentIndex(static_cast<int>(kind - pickerHosts.begin()));
  }
  // While a command runs or tools are looked up, the sections are disabled. If the running command
  // waits on a sign-in, enabled is false and signInWaits is true, so the section equal to claude_
  // stays operable and the rest do not.
  const bool enabled = !host_.isRunning() && !host_.isResolving();
  const bool signInWaits = host_.waitsOnClaudeSignIn();
  if (accountView_) accountView_->setVisible(!signInWaits);
  for (kit::FormSection* section : sections()) {
    const bool operable = enabled || (signInWaits && section == claude_);
    // Parking has to come before setEnabled(false), because Qt moves the focus off a widget as it
    // is disabled.
    if (!operable) parkedFocus_.parkIfIn(section);
    section->setEnabled(operable);
  }
  // Runs after the loop, when the sections have their new state and a control that held the focus
  // may be enabled again.
  parkedFocus_.restore();
}

// Opens the question and returns; the answer arrives through the two connections below. A call
// while an alert is open does nothing, so there is at most one.
void RuntimeSettingsView::confirmSkipPermissions() {
  if (confirmation_) return;
  auto* alert = new QMessageBox(this);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setIcon(QMessageBox::Warning);
  alert->setWindowTitle(QStringLiteral("Skip Claude's permission checks?"));
  alert->setText(QStringLiteral("Skip Claude's permission checks?"));
  alert->setInformativeText(QStringLiteral(
      "Claude will be able to execute commands, edit or delete files, and use your connected services without "
      "asking. Auto mode is the recommended default."));
  alert->setTextFormat(Qt::PlainText);
  QPushButton* keep = alert->addButton(QStringLiteral("Keep auto mode"), QMessageBox::RejectRole);
  QPushButton* enable = alert->addButton(QStringLiteral("Enable skip-permissions"), QMessageBox::DestructiveRole);
  keep->setObjectName(QStringLiteral("KeepAutoMode"));
  enable->setObjectName(QStringLiteral("EnableSkipPermissions"));
  // Return and Escape both lead to the button that changes nothing.
  alert->setDefaultButton(keep);
  alert->setEscapeButton(keep);
  // buttonClicked comes before finished, so the permission is set by the time the finished handler
  // calls update(). The keep button needs no action here, as flipping the switch on left the
  // permission alone.
  connect(alert, &QMessageBox::buttonClicked, this, [this, enable](QAbstractButton* clicked) {
    if (clicked == enable) host_.setPermission(RuntimePermission::bypass);
  });
  // Closed by either button: the switch reads the permission again.
  connect(alert, &QDialog::finished, this, [this] {
    // The alert still exists at this point, since WA_DeleteOnClose deletes it later. Clearing the
    // pointer by hand makes confirmation() report it closed and lets a new one open.
    confirmation_ = nullptr;
    update();
  });
  confirmation_ = alert;
  // open() does not wait for an answer, so the toggle handler goes on at once to set the switch
  // back to the current permission.
  alert->open();
}

}  // namespace talvo::mac

#include "TalvoMac/Window/StartContextSheet.h"

#include <utility>

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "TalvoKit/Backend/ContextPickerModel.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Cards/FormSection.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/Host/ClaudeSignInDriver.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/SheetHeading.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TalvoMac/Window/CommandSignInView.h"

namespace talvo::mac {

namespace {

constexpr int kLabelWidth = 96;

QString sheetText(const std::string& value) { return QString::fromStdString(value); }

/// Around the name of the context whose command waits on the user's sign-in.
constexpr const char* otherCommandSignInLeadIn = "Talvo is finishing another command: ";
constexpr const char* otherCommandSignIn = " waits for your Claude sign-in.";

/// A form row: the field's name on the leading side, the field filling the rest.
QWidget* fieldRow(const QString& label, QWidget* field, bool tall = false) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* name = new TalvoLabel(label, TextStyle::body);
  name->setMinimumWidth(kLabelWidth);
  // Beside a one-line field the name sits on its middle; beside the charter, on its first line.
  if (tall) name->setContentsMargins(0, 5, 0, 0);
  layout->addWidget(name, 0, tall ? Qt::AlignTop : Qt::AlignVCenter);
  layout->addWidget(field, 1);
  // A drop-down's name is its value to assistive tools: the label names it.
  name->setBuddy(field);
  field->setAccessibleName(label);
  return row;
}

QLineEdit* lineEdit(const QString& prompt = {}) {
  auto* edit = new QLineEdit;
  edit->setPlaceholderText(prompt);
  return edit;
}

/// The button bar's background: the raised surface with a hairline on top.
class BarBackground : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), TalvoPalette::surface());
    painter.fillRect(QRect(0, 0, width(), 1), TalvoPalette::hairline());
  }
};

struct Provider {
  const char* shown;
  const char* stored;
};

constexpr Provider providers[] = {{"Remembered / Claude", ""},
                                  {"Claude", "claude"},
                                  {"Codex", "codex"},
                                  {"Antigravity", "antigravity"},
                                  {"Gemini (Code Assist)", "gemini"}};

QCoro::Task<void> loadVoices(QPointer<kit::ContextPickerModel> contexts) {
  if (contexts) co_await contexts->loadVoices();
}

}  // namespace

StartContextSheet::StartContextSheet(HostManager& host, kit::ContextPickerModel& contexts,
                                     std::function<void()> onStarted, QWidget* parent)
    : QDialog(parent), host_(host), contexts_(contexts), onStarted_(std::move(onStarted)) {
  setWindowTitle(QStringLiteral("Start a context"));
  setFixedSize(fixedSize);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  content_ = new QWidget;
  auto* contentLayout = new QVBoxLayout(content_);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(0);
  contentLayout->addWidget(new SheetHeading(QStringLiteral("Start a context"),
                                            QStringLiteral("A space for something you\u2019re working on."),
                                            QStringLiteral("bubble.left.and.bubble.right")));

  auto* form = new QWidget;
  auto* formLayout = new QVBoxLayout(form);
  formLayout->setContentsMargins(24, 8, 24, 16);
  formLayout->setSpacing(18);

  auto* context = new kit::FormSection(QStringLiteral("Context"));
  name_ = lineEdit(QStringLiteral("e.g. weekend-plans"));
  context->addRow(fieldRow(QStringLiteral("Name"), name_));
  directory_ = lineEdit();
  directoryRow_ = fieldRow(QStringLiteral("Directory"), directory_);
  context->addRow(directoryRow_);
  provider_ = new QComboBox;
  kit::speakPicks(provider_);
  for (const Provider& choice : providers) {
    provider_->addItem(QString::fromUtf8(choice.shown), QString::fromUtf8(choice.stored));
  }
  providerRow_ = fieldRow(QStringLiteral("Provider"), provider_);
  context->addRow(providerRow_);
  formLayout->addWidget(context);

  identity_ = new kit::FormSection(QStringLiteral("Identity"));
  voicePicker_ = new QComboBox;
  kit::speakPicks(voicePicker_);
  identity_->addRow(fieldRow(QStringLiteral("Voice"), voicePicker_));
  formLayout->addWidget(identity_);

  auto* optional = new kit::FormSection(QStringLiteral("Optional instructions"));
  model_ = lineEdit();
  optional->addRow(fieldRow(QStringLiteral("Model"), model_));
  effort_ = lineEdit();
  optional->addRow(fieldRow(QStringLiteral("Effort"), effort_));
  charter_ = new QPlainTextEdit;
  charter_->setTabChangesFocus(true);
  charter_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  optional->addRow(fieldRow(QStringLiteral("Charter"), charter_, true));

  auto* footer = new QWidget;
  auto* footerLayout = new QVBoxLayout(footer);
  footerLayout->setContentsMargins(12, 0, 12, 0);
  footerLayout->setSpacing(12);
  auto* reuse = new TalvoLabel(QStringLiteral("Leave these blank to reuse the context\u2019s saved choices."),
                               TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2);
  reuse->setWordWrap(true);
  footerLayout->addWidget(reuse);
  auto* voiceLine = new QHBoxLayout;
  voiceLine->setSpacing(6);
  voiceLine->addWidget(new SymbolView(QStringLiteral("waveform"), 12, [] { return TalvoPalette::text2(); }), 0,
                       Qt::AlignTop);
  modeFooter_ = new TalvoLabel(TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2);
  modeFooter_->setWordWrap(true);
  voiceLine->addWidget(modeFooter_, 1);
  footerLayout->addLayout(voiceLine);
  auto* optionalBlock = new QWidget;
  auto* optionalLayout = new QVBoxLayout(optionalBlock);
  optionalLayout->setContentsMargins(0, 0, 0, 0);
  optionalLayout->setSpacing(6);
  optionalLayout->addWidget(optional);
  optionalLayout->addWidget(footer);
  formLayout->addWidget(optionalBlock);
  formLayout->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setWidget(form);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setUpControlsScroll(scroll, QStringLiteral("Start context form"));
  contentLayout->addWidget(scroll, 1);

  noticeRow_ = new QWidget;
  auto* noticeLayout = new QVBoxLayout(noticeRow_);
  noticeLayout->setContentsMargins(24, 0, 24, 12);
  notice_ = new InlineNotice(QString(), QStringLiteral("exclamationmark.triangle"));
  noticeLayout->addWidget(notice_);
  contentLayout->addWidget(noticeRow_);
  layout->addWidget(content_, 1);

  // Outside the form, which the busy rule disables: a start that waits on a
  // sign-in is finished (or ended) here, where the keyboard is.
  signIn_ = new CommandSignInView(host_, true);
  signIn_->layout()->setContentsMargins(24, 0, 24, 16);
  signIn_->showOnly([this] { return ownCommand(); });
  layout->addWidget(signIn_);

  auto* bar = new BarBackground;
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(20, 20, 20, 20);
  barLayout->setSpacing(10);
  spinner_ = new kit::ActivityIndicator(16);
  barLayout->addWidget(spinner_, 0, Qt::AlignVCenter);
  otherCommand_ = new TalvoLabel(QString::fromUtf8(HostManagerTexts::busy), TextStyle::caption, QFont::Normal,
                                 TalvoPalette::Role::text2);
  otherCommand_->setObjectName(QStringLiteral("OtherCommand"));
  otherCommand_->setWordWrap(true);
  barLayout->addWidget(otherCommand_, 1, Qt::AlignVCenter);
  barLayout->addStretch(1);
  cancel_ = new QPushButton(QStringLiteral("Cancel"));
  setButtonAppearance(cancel_, false);
  cancel_->setAutoDefault(false);
  barLayout->addWidget(cancel_);
  start_ = new QPushButton(QStringLiteral("Start"));
  setButtonAppearance(start_, true);
  barLayout->addWidget(start_);
  layout->addWidget(bar);
  // Once in the sheet: only then does it become the sheet's own default, the
  // one Return presses again when a button that had the keyboard leaves it
  // (without one, the first such button, a sign-in's link, kept Return).
  start_->setDefault(true);

  connect(name_, &QLineEdit::textChanged, this, [this](const QString& value) {
    options_.name = value.toStdString();
    refresh();
  });
  connect(directory_, &QLineEdit::textChanged, this, [this](const QString& value) {
    options_.directory = value.toStdString();
    refresh();
  });
  connect(provider_, &QComboBox::currentIndexChanged, this,
          [this] { options_.provider = provider_->currentData().toString().toStdString(); });
  connect(voicePicker_, &QComboBox::currentIndexChanged, this,
          [this] { voice_ = voicePicker_->currentData().toString().toStdString(); });
  connect(model_, &QLineEdit::textChanged, this, [this](const QString& value) { options_.model = value.toStdString(); });
  connect(effort_, &QLineEdit::textChanged, this,
          [this](const QString& value) { options_.effort = value.toStdString(); });
  connect(charter_, &QPlainTextEdit::textChanged, this, [this] {
    options_.charter = charter_->toPlainText().toStdString();
    fitCharter();
  });
  connect(cancel_, &QPushButton::clicked, this, &StartContextSheet::leave);
  connect(start_, &QPushButton::clicked, this, [this] {
    if (!canStart()) return;
    focusBeforeStart_ = focusWidget();
    kit::detach(this, [this] { return startContext(); });
  });
  connect(&host_, &HostManager::changed, this, &StartContextSheet::refresh);
  connect(&contexts_, &kit::ContextPickerModel::changed, this, &StartContextSheet::fillVoices);

  fillVoices();
  fitCharter();
  refresh();
}

bool StartContextSheet::canStart() const {
  if (options_.name.empty()) return false;
  return !(host_.mode() == runtime::RuntimeMode::developer && options_.directory.empty());
}

void StartContextSheet::refresh() {
  const bool developer = host_.mode() == runtime::RuntimeMode::developer;
  directoryRow_->setVisible(developer);
  providerRow_->setVisible(developer);
  identity_->setVisible(!developer);
  modeFooter_->setText(developer ? QStringLiteral("You can also manage contexts by voice.")
                                 : QStringLiteral("A separate workspace, ready for your voice. Say \u201Cstart a "
                                                  "context\u201D on your phone to do this there, too."));

  const bool busy = host_.isRunning() || host_.isResolving();
  const bool ours = ownCommand();
  const bool others = host_.isRunning() && !ours;
  if (others) othersResult_ = true;
  content_->setEnabled(!busy);
  spinner_->setVisible(host_.isRunning());
  otherCommand_->setVisible(others);
  // Another command that waits on the user's sign-in ends only when the user
  // acts: say what it waits for.
  otherCommand_->setText(others && host_.waitsOnClaudeSignIn()
                             ? QString::fromUtf8(otherCommandSignInLeadIn) + sheetText(host_.claudeSignInContext()) +
                                   QString::fromUtf8(otherCommandSignIn)
                             : QString::fromUtf8(HostManagerTexts::busy));
  start_->setEnabled(!busy && canStart());
  // Cancel works whenever it can: it closes the sheet beside another's
  // command, and ends this sheet's start while that waits on its sign-in.
  cancel_->setEnabled(!busy || others || (ours && host_.waitsOnClaudeSignIn()));
  const bool ended = wasBusy_ && !busy;
  wasBusy_ = busy;
  if (ended && std::exchange(closeWhenEnded_, false)) {
    QDialog::reject();
    return;
  }
  if (ended) returnFocus();

  const bool failed = host_.lastError().has_value() && !othersResult_;
  notice_->setText(failed ? sheetText(*host_.lastError()) : QString());
  noticeRow_->setVisible(failed);
}

bool StartContextSheet::ownCommand() const {
  return ownStart_ && host_.isRunning() && host_.runningStart() == ownStart_;
}

void StartContextSheet::fillVoices() {
  // The list changes only when the catalogue arrives; keep the choice across it.
  const QString chosen = sheetText(voice_);
  QStringList ids{QString()};
  for (const kit::TTSVoice& voice : contexts_.voices()) ids << sheetText(voice.id);
  QStringList current;
  for (int i = 0; i < voicePicker_->count(); ++i) current << voicePicker_->itemData(i).toString();
  if (current == ids) return;

  const QSignalBlocker block(voicePicker_);
  voicePicker_->clear();
  voicePicker_->addItem(QStringLiteral("Choose automatically"), QString());
  for (const kit::TTSVoice& voice : contexts_.voices()) voicePicker_->addItem(sheetText(voice.name), sheetText(voice.id));
  const int index = voicePicker_->findData(chosen);
  voicePicker_->setCurrentIndex(index < 0 ? 0 : index);
  voice_ = voicePicker_->currentData().toString().toStdString();
}

void StartContextSheet::fitCharter() {
  // Grows from two lines to four, then scrolls.
  const int lines = qBound(2, static_cast<int>(charter_->document()->size().height()), 4);
  const QMargins margins = charter_->contentsMargins();
  const int height = lines * charter_->fontMetrics().lineSpacing() +
                     static_cast<int>(2 * charter_->document()->documentMargin()) + margins.top() + margins.bottom() +
                     2 * charter_->frameWidth() + 4;
  charter_->setFixedHeight(height);
}

void StartContextSheet::returnFocus() {
  // The disabled form dropped the keyboard, and the sign-in's rows took it
  // with them: it goes back to where the start began. A sign-in button that
  // had the keyboard took Return with it as it went; Return starts again.
  start_->setDefault(true);
  const QWidget* focus = focusWidget();
  if (focus != nullptr && focus->isVisible() && focus->isEnabled()) return;
  QWidget* target = focusBeforeStart_;
  if (target == nullptr || !target->isVisible() || !target->isEnabled()) target = name_;
  target->setFocus(Qt::OtherFocusReason);
}

bool StartContextSheet::endSignIn() {
  if (!ownCommand() || !host_.waitsOnClaudeSignIn()) return false;
  const std::shared_ptr<ClaudeSignInDriver> waiting = host_.claudeSignIn();  // held through the cancel's news
  waiting->cancel();
  return true;
}

void StartContextSheet::reject() {
  // Escape while this sheet's start waits on a sign-in ends the sign-in, as
  // its Cancel does; the form stays to show how the start ended.
  if (ownCommand()) {
    endSignIn();
    return;
  }
  QDialog::reject();
}

void StartContextSheet::leave() {
  if (!ownCommand()) {
    QDialog::reject();
    return;
  }
  // While this sheet's start waits on a sign-in, the sign-in ends; the sheet
  // goes once the start has ended, and the command strip tells how.
  if (endSignIn()) closeWhenEnded_ = true;
}

void StartContextSheet::closeEvent(QCloseEvent* event) {
  if (ownCommand()) {
    leave();
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void StartContextSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (event->spontaneous()) return;
  // Typing may begin the moment the sheet opens.
  name_->setFocus(Qt::OtherFocusReason);
  // An old result leaves every strip when the form opens.
  host_.clearLastError();
  host_.clearLastOutput();
  QPointer<kit::ContextPickerModel> contexts(&contexts_);
  kit::detach(this, [contexts] { return loadVoices(contexts); });
}

QCoro::Task<void> StartContextSheet::startContext() {
  const QPointer self(this);
  const QPointer<HostManager> host(&host_);
  const QPointer<kit::ContextPickerModel> contexts(&contexts_);
  const ContextStartOptions options = options_;
  const std::string voice = voice_;
  ownStart_ = options.name;
  othersResult_ = false;
  const bool started = co_await host_.start(options);
  if (!self) co_return;
  ownStart_.reset();
  if (!started) co_return;
  if (host && host->mode() == runtime::RuntimeMode::bundled && !voice.empty() && contexts) {
    co_await contexts->setVoice(options.name, voice);
    if (!self) co_return;
  }
  if (onStarted_) onStarted_();
  if (self) accept();
}

}  // namespace talvo::mac

// The elements of each step in the setup window's detail column.
#include <algorithm>
#include <functional>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Platform/AgentService.h"
#include "TalvoMac/Platform/Defaults.h"
#include "TalvoMac/Platform/LoginItem.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Setup/ClaudeAccountView.h"
#include "TalvoMac/Setup/SetupContent.h"
#include "TalvoMac/Setup/SetupLinks.h"
#include "TalvoMac/Setup/SetupModel.h"
#include "TalvoMac/Setup/SetupStepViews.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoGlass.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"

namespace talvo::mac {

namespace {

// Reads the bytes as UTF-8, so strings from the values must be in that encoding.
QString stepText(const std::string& value) { return QString::fromStdString(value); }

// Wraps the line and makes it a text stop here, so the steps can add it to their stack as it is.
TalvoLabel* noteLine(const QString& line, QWidget* parent) {
  auto* label = new TalvoLabel(line, TextStyle::callout, QFont::Normal, TalvoPalette::Role::text2, parent);
  label->setWordWrap(true);
  kit::makeTextStop(label);
  return label;
}

/// A symbol before a text in the third title font.
QWidget* symbolLine(const QString& symbol, const QString& line, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(new SymbolView(symbol, 18, [] { return TalvoPalette::text(); }, row), 0, Qt::AlignVCenter);
  auto* label = new TalvoLabel(line, TextStyle::title3, QFont::Normal, std::nullopt, row);
  label->setWordWrap(true);
  layout->addWidget(label, 1);
  // The symbol carries no words, so the row takes the text as its name and is itself the stop,
  // rather than the label inside it.
  row->setAccessibleName(line);
  return kit::makeTextStop(row);
}

QWidget* successLine(const QString& line, QWidget* parent) {
  QWidget* row = symbolLine(QStringLiteral("checkmark.circle"), line, parent);
  row->setObjectName(QStringLiteral("SuccessLine"));
  return row;
}

// The caller picks the colour: the agent's start uses the main text colour, the two waiting lines
// use the secondary one.
QWidget* spinnerRow(const QString& line, TalvoPalette::Role color, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("SpinnerRow"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(new kit::ActivityIndicator(16, row), 0, Qt::AlignVCenter);
  auto* label = new TalvoLabel(line, TextStyle::callout, QFont::Normal, color, row);
  label->setWordWrap(true);
  layout->addWidget(label, 1);
  row->setAccessibleName(line);
  return kit::makeTextStop(row);
}

// An empty accessible text falls back to the title, so a button made here has a name whenever its
// title is not empty.
QPushButton* button(const QString& title, bool prominent, const QString& accessible, QWidget* parent) {
  auto* b = new QPushButton(title, parent);
  setButtonAppearance(b, prominent);
  b->setAccessibleName(accessible.isEmpty() ? title : accessible);
  return b;
}

/// A button drawn as a link.
QPushButton* linkButton(const QString& title, const QString& accessible, QWidget* parent) {
  // Unlike button(), this has no fallback: an empty accessible text is set as it is, so the caller
  // has to pass a real name.
  auto* b = new QPushButton(title, parent);
  setLinkAppearance(b);
  b->setAccessibleName(accessible);
  return b;
}

/// A group box: the glass panel with its own padding.
std::pair<GlassPanel*, QVBoxLayout*> groupBox(int padding, int spacing, QWidget* parent) {
  // The layout belongs to the box, and the box to parent when one is given; the pair only spares
  // callers a lookup. They fill the layout and add the box to their own stack.
  auto* box = new GlassPanel(8, parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(padding, padding, padding, padding);
  layout->setSpacing(spacing);
  return {box, layout};
}

/// The QR image on a white rounded card.
class QrCard final : public QWidget {
 public:
  // The size is the 88-pixel image plus an 8-pixel border on each side: 8 + 88 + 8 = 104. Changing
  // one number means changing the rectangle in paintEvent() too.
  QrCard(QImage image, QWidget* parent) : QWidget(parent), image_(std::move(image)) { setFixedSize(104, 104); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // A fixed white instead of a palette colour: the code needs a light ground in a dark
    // appearance as well.
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
    // Smoothing would blur the edges of the code's squares when the image is scaled to 88 by 88,
    // and make it harder to scan.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(QRect(8, 8, 88, 88), image_);
  }

 private:
  QImage image_;
};

/// The charter: 2 to 5 lines high, stored under its key on every change and
/// following changes made elsewhere.
class CharterField final : public QPlainTextEdit {
 public:
  // Loads the stored text before textChanged is connected, so building the field does not write
  // the same value back. Without defaults the field still works, but its text is kept nowhere.
  CharterField(Defaults* defaults, QWidget* parent) : QPlainTextEdit(parent), defaults_(defaults) {
    setObjectName(QStringLiteral("CharterField"));
    setPlaceholderText(QStringLiteral("Optional"));
    setAccessibleName(QStringLiteral("Anything Talvo should know about you? Optional"));
    // Tab moves on to the next control instead of typing a tab into the text.
    setTabChangesFocus(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (defaults_) {
      setPlainText(defaults_->stringValue(SetupModel::charterKey).value_or(QString()));
      connect(defaults_, &Defaults::changed, this, [this](const QString& key) {
        if (key != SetupModel::charterKey) return;
        const QString stored = defaults_->stringValue(SetupModel::charterKey).value_or(QString());
        // Storing a keystroke can come back here as a change of the same key. The comparison ends
        // that circle, and it spares the user a setPlainText(), which would reset the cursor and
        // the undo history while typing.
        if (stored != toPlainText()) setPlainText(stored);
      });
    }
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
      if (defaults_) defaults_->setValue(SetupModel::charterKey, toPlainText());
      fit();
    });
    fit();
  }

 protected:
  // A new width wraps the text differently, so the number of lines has to be counted again.
  void resizeEvent(QResizeEvent* event) override {
    QPlainTextEdit::resizeEvent(event);
    fit();
  }

 private:
  void fit() {
    // The plain text layout measures its height in lines.
    int lines = 0;
    // Adds up the wrapped lines of every paragraph, not the paragraphs. A block that is not laid
    // out yet may report no lines and counts as one: blocks with 1, 0 and 3 lines make 1 + 1 + 3 =
    // 5.
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
      lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    }
    // An empty field has one line and is still drawn two lines high; nine lines are cut to five,
    // and the rest is reached by scrolling.
    lines = std::clamp(lines, 2, 5);
    const QMargins margins = contentsMargins();
    // With a line spacing of 16, a document margin of 4 and contents margins of 1 at the top and
    // bottom, two lines need 32 + 8 + 2 + 2 = 44 pixels.
    const int height = lines * fontMetrics().lineSpacing() + 2 * static_cast<int>(document()->documentMargin()) +
                       margins.top() + margins.bottom() + 2;
    // Setting the height causes another resizeEvent(), which calls fit() again; the second call
    // finds the height unchanged and stops there.
    if (height != this->height()) setFixedHeight(height);
  }

  // Not owned, and may be null; each use tests it or runs only when it was set.
  Defaults* defaults_;
};

}  // namespace

// Shows one of three contents, tested in this order: the linked account, a session check in
// progress, or the way to link. A known account wins even while a check is running.
void SetupContent::linkStep(QVBoxLayout* stack) {
  QWidget* parent = stack->parentWidget();
  if (values_.linkedAccount) {
    auto [box, rows] = groupBox(8, 10, parent);
    box->setObjectName(QStringLiteral("LinkedAccount"));
    rows->addWidget(setupLabeledRow(QStringLiteral("Account"), stepText(*values_.linkedAccount), box));
    rows->addWidget(setupLabeledRow(QStringLiteral("This Mac"), services_.hostname, box));
    stack->addWidget(box);
    auto* manage = button(QStringLiteral("Manage in Settings\u2026"), false,
                          QStringLiteral("Manage your linked account in Settings"), parent);
    // The action is looked up at the click, not when the button is built, and an empty one is
    // passed over. The other buttons that call an action follow the same pattern.
    connect(manage, &QPushButton::clicked, this, [this] {
      if (actions_.showSettings) actions_.showSettings();
    });
    stack->addWidget(manage, 0, Qt::AlignLeft);
    return;
  }
  if (values_.checkingSession) {
    stack->addWidget(spinnerRow(QStringLiteral("Checking your session\u2026"), TalvoPalette::Role::text2, parent));
    return;
  }
  stack->addWidget(noteLine(QStringLiteral("Talvo on your phone links this Mac to your account."), parent));
  // The pairing widget is not built here: the existing one is moved into the stack, so it does not
  // start anew each time the step is drawn. The try-it step does the same with permission_.
  if (pairing_) {
    unpark(pairing_, stack);
  }
  auto [box, boxLayout] = groupBox(6, 0, parent);
  box->setObjectName(QStringLiteral("DownloadBox"));
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  const QString site = SetupLinks::download().toString();
  const QString host = SetupLinks::downloadHost();
  // Both a missing qrImage function and a null image leave out the card alone; the link beside it
  // still leads to the same address.
  const QImage qr = services_.qrImage ? services_.qrImage(site) : QImage();
  if (!qr.isNull()) {
    auto* card = new QrCard(qr, box);
    card->setObjectName(QStringLiteral("DownloadQR"));
    card->setAccessibleName(QStringLiteral("QR code for ") + host);
    row->addWidget(card, 0, Qt::AlignVCenter);
  }
  auto* lines = new QVBoxLayout;
  lines->setSpacing(6);
  lines->addWidget(kit::makeTextStop(new TalvoLabel(QStringLiteral("Get Talvo on your iPhone first"),
                                                    TextStyle::headline, QFont::DemiBold, std::nullopt, box)));
  auto* link = linkButton(host, host, box);
  link->setObjectName(QStringLiteral("DownloadLink"));
  link->setToolTip(site);
  // nothingOpenedNotice() is called once, while the step is being built; tell carries its result
  // into every later click.
  connect(link, &QPushButton::clicked, this,
          [this, tell = nothingOpenedNotice(stack, QStringLiteral("DownloadNothingOpened"))] {
            if (!services_.opener) return;
            // Each click says its own outcome.
            tell(QString());
            const QUrl site = SetupLinks::download();
            // A failure can show up in two ways, as a false return value or through the callback,
            // and both end in the same sentence. The sentence is made beforehand, so the callback
            // needs nothing from this object.
            const auto failed = [tell, sentence = nothingOpenedSentence(site.toString())] { tell(sentence); };
            if (!services_.opener->openUrl(site, failed)) failed();
          });
  lines->addWidget(link, 0, Qt::AlignLeft);
  row->addLayout(lines);
  row->addStretch(1);
  boxLayout->addLayout(row);
  stack->addWidget(box);
}

void SetupContent::claudeStep(QVBoxLayout* stack) {
  QWidget* parent = stack->parentWidget();
  auto* column = new QWidget(parent);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(noteLine(QStringLiteral("Talvo\u2019s Mac agent runs Claude Code. You\u2019ll sign in with your "
                                            "Claude account; Talvo never sees your Claude password or tokens."),
                             column));
  auto [box, rows] = groupBox(8, 10, column);
  box->setObjectName(QStringLiteral("ClaudeAccountBox"));
  // The account view takes both services by reference, so both must be there; otherwise the box
  // stays empty under the note.
  if (services_.account && services_.opener) {
    rows->addWidget(
        new ClaudeAccountView(*services_.account, *services_.opener, services_.clock, services_.hostNews, box));
  }
  layout->addWidget(box);
  stack->addWidget(column);
}

// The agent's state picks the content. An agent that already runs gets one line, one running here
// gets its health, a restart error and the restart button; both return early. Everything below
// them is the form for an agent that is not started.
void SetupContent::agentStep(QVBoxLayout* stack, const SetupState& state) {
  QWidget* parent = stack->parentWidget();
  if (state.agent == AgentSetup::alreadyRunning) {
    stack->addWidget(successLine(QStringLiteral("Your main agent is already running."), parent));
    return;
  }
  if (state.agent == AgentSetup::runningHere) {
    stack->addWidget(successLine(QStringLiteral("Talvo is running on this Mac."), parent));
    if (values_.talvoHealth) {
      auto* health = noteLine(QStringLiteral("Status: ") + stepText(*values_.talvoHealth), parent);
      health->setObjectName(QStringLiteral("AgentHealth"));
      stack->addWidget(health);
    }
    if (values_.restartError) {
      auto* notice = new InlineNotice(stepText(*values_.restartError), QStringLiteral("exclamationmark.triangle"), parent);
      notice->setObjectName(QStringLiteral("RestartError"));
      kit::makeTextStop(notice);
      stack->addWidget(notice);
    }
    auto* restart =
        button(QStringLiteral("Restart Talvo"), false, QStringLiteral("Restart Talvo's agent on this Mac"), parent);
    restart->setObjectName(QStringLiteral("RestartAgent"));
    // Blocked while the host is busy running or resolving, so a second restart cannot be asked for
    // on top of it.
    restart->setEnabled(!values_.hostRunning && !values_.hostResolving);
    connect(restart, &QPushButton::clicked, this, [this] {
      if (actions_.restartAgent) actions_.restartAgent();
    });
    stack->addWidget(restart, 0, Qt::AlignLeft);
    return;
  }

  stack->addWidget(noteLine(QStringLiteral("Talvo\u2019s agent works in its own space on this Mac. It hears what "
                                           "you say to Talvo and does the longer jobs."),
                            parent));
  auto* charterGroup = new QWidget(parent);
  charterGroup->setObjectName(QStringLiteral("CharterGroup"));
  auto* charterLayout = new QVBoxLayout(charterGroup);
  charterLayout->setContentsMargins(0, 0, 0, 0);
  charterLayout->setSpacing(6);
  charterLayout->addWidget(new TalvoLabel(QStringLiteral("Anything Talvo should know about you?"), TextStyle::headline,
                                          QFont::DemiBold, std::nullopt, charterGroup));
  // The field stores its text on every change and loads it when built, so with defaults present
  // the words typed so far survive a rebuild of this step.
  auto* charter = new CharterField(services_.defaults, charterGroup);
  charterLayout->addWidget(charter);
  // Disables the heading and the field together while a start is in flight, since the start was
  // already given its text.
  charterGroup->setEnabled(!values_.startingAgent);
  stack->addWidget(charterGroup);

  // The spinner wins over the error, so a failure that is still recorded is not shown while a new
  // attempt is under way. The host's own output replaces the standard sentence as soon as there is
  // some.
  if (values_.startingAgent) {
    const QString line = values_.hostOutput && !values_.hostOutput->empty()
                             ? stepText(*values_.hostOutput)
                             : QStringLiteral("Starting Talvo. This can take up to a minute.");
    stack->addWidget(spinnerRow(line, TalvoPalette::Role::text, parent));
  } else if (values_.agentError) {
    auto* notice = new InlineNotice(stepText(*values_.agentError), QStringLiteral("exclamationmark.triangle"), parent);
    notice->setObjectName(QStringLiteral("AgentError"));
    kit::makeTextStop(notice);
    stack->addWidget(notice);
  }

  auto* row = new QHBoxLayout;
  // Says why the start button below is disabled when the Claude account is what is missing.
  if (state.claude != ClaudeSetup::ready) {
    auto* first = noteLine(QStringLiteral("Set up Claude first."), parent);
    first->setObjectName(QStringLiteral("ClaudeFirst"));
    row->addWidget(first, 0, Qt::AlignVCenter);
  }
  row->addStretch(1);
  // A recorded error alone turns the button into Retry, in both its visible and its spoken text;
  // what the click does stays the same.
  const bool retry = values_.agentError.has_value();
  auto* start = button(retry ? QStringLiteral("Retry") : QStringLiteral("Start Talvo"), true,
                       retry ? QStringLiteral("Retry starting Talvo's agent") : QStringLiteral("Start Talvo's agent"),
                       parent);
  start->setObjectName(QStringLiteral("StartAgent"));
  // Needs a ready Claude account and a linked account, and neither a start in flight nor a running
  // host.
  start->setEnabled(!values_.startingAgent && state.claude == ClaudeSetup::ready && values_.linkedAccount &&
                    !values_.hostRunning);
  // Reads the field at the click, so the action gets the latest text and not the one from when the
  // step was built.
  connect(start, &QPushButton::clicked, this, [this, charter] {
    if (actions_.startAgent) actions_.startAgent(charter->toPlainText().toStdString());
  });
  row->addWidget(start, 0, Qt::AlignVCenter);
  stack->addLayout(row);
}

// Picks at most one sentence, and the order of the tests decides which. With the switch on and a
// status given, that status is returned even when the background agent is unavailable; with the
// switch off, the missing service manager is explained; with neither, nothing is said.
std::optional<QString> SetupContent::recoveryLine(const SetupState& state) const {
  const SetupContentValues& v = values_;
  if (v.mode != runtime::RuntimeMode::bundled || state.keepRunning == KeepRunningSetup::needsApproval) return {};
  // Where an agent can run, "on" says it all.
  if (state.keepRunning == KeepRunningSetup::on && !v.backgroundUnavailable) return {};
  // Once the switch is on the controller says how recovery stands, in its own
  // words (a press that changed nothing is explained there); before a press,
  // why no press can keep it on after quit. One line, whichever holds.
  if (v.keepAliveEnabled && !v.keepAliveStatus.isEmpty()) return v.keepAliveStatus;
  if (v.backgroundUnavailable) {
    // Passes the length along, so the text need not end in a zero byte.
    return QString::fromUtf8(SystemdAgentService::noUserManager.data(),
                             static_cast<qsizetype>(SystemdAgentService::noUserManager.size()));
  }
  return {};
}

void SetupContent::keepRunningStep(QVBoxLayout* stack, const SetupState& state) {
  QWidget* parent = stack->parentWidget();
  // Without a service manager nothing brings the agent back after quit: the
  // step promises only what it can give.
  // Once on, the step's check line says the same in the past tense: one of them.
  const bool agentCanRun = values_.mode == runtime::RuntimeMode::bundled && !values_.backgroundUnavailable;
  if (state.keepRunning != KeepRunningSetup::on) {
    stack->addWidget(noteLine(agentCanRun ? QStringLiteral("Talvo opens when you log in and brings your agent back "
                                                           "if it stops, even after you quit the app.")
                                          : QStringLiteral("Talvo opens when you log in."),
                              parent));
  }
  const QString openTitle = QStringLiteral("Open startup applications\u2026");
  const QString openDescription = QStringLiteral("Open startup applications in Settings");
  // Shared by the approval and the on case. The old notice is cleared before the call, not after
  // it, so that a failure reported during the call is not wiped out. It copies what it needs,
  // because it runs long after this method has returned.
  const auto openSettings = [this, tell = nothingOpenedNotice(stack, QStringLiteral("LoginItemsNothingOpened"))] {
    if (!services_.loginItem) return;
    tell(QString());
    services_.loginItem->openSettings(tell);
  };
  // Captures by reference, unlike openSettings, so it may be called only inside this method and
  // must not be connected to a signal.
  const auto addRecoveryLine = [&] {
    const std::optional<QString> line = recoveryLine(state);
    if (!line) return;
    auto* status = noteLine(*line, parent);
    status->setObjectName(QStringLiteral("KeepAliveStatus"));
    stack->addWidget(status);
  };
  switch (state.keepRunning) {
    case KeepRunningSetup::off: {
      // While off, the line stands above the button, so the limits are read before the press; once
      // on, it follows the check line. The approval case leaves it out, and recoveryLine() would
      // return nothing there.
      addRecoveryLine();
      auto* row = new QHBoxLayout;
      row->addStretch(1);
      auto* keep = button(QStringLiteral("Keep Talvo running"), true,
                          QStringLiteral("Keep Talvo running in the background and open it at login"), parent);
      keep->setObjectName(QStringLiteral("KeepRunning"));
      connect(keep, &QPushButton::clicked, this, [this] {
        if (actions_.keepRunning) actions_.keepRunning();
      });
      row->addWidget(keep);
      stack->addLayout(row);
      break;
    }
    case KeepRunningSetup::needsApproval: {
      stack->addWidget(new InlineNotice(
          QStringLiteral("The system needs your OK. In Settings, turn on Talvo under startup applications."),
          QStringLiteral("lock"), parent));
      // Approval is given in the system's settings, so this button is the prominent one here; once
      // the step is on, the same target shrinks to a link.
      auto* open = button(openTitle, true, openDescription, parent);
      open->setObjectName(QStringLiteral("OpenLoginItems"));
      connect(open, &QPushButton::clicked, this, openSettings);
      stack->addWidget(open, 0, Qt::AlignLeft);
      break;
    }
    case KeepRunningSetup::on: {
      stack->addWidget(successLine(values_.mode == runtime::RuntimeMode::bundled && values_.backgroundUnavailable
                                       ? QStringLiteral("Talvo opens at login.")
                                       : QStringLiteral("Talvo opens at login and keeps your agent running."),
                                   parent));
      addRecoveryLine();
      auto* open = linkButton(openTitle, openDescription, parent);
      open->setObjectName(QStringLiteral("OpenLoginItems"));
      connect(open, &QPushButton::clicked, this, openSettings);
      stack->addWidget(open, 0, Qt::AlignLeft);
      break;
    }
  }
  // Placed after the switch, so a failed attempt is shown whichever of the three states it left
  // behind.
  if (values_.keepRunningError) {
    auto* notice =
        new InlineNotice(stepText(*values_.keepRunningError), QStringLiteral("exclamationmark.triangle"), parent);
    notice->setObjectName(QStringLiteral("KeepRunningError"));
    kit::makeTextStop(notice);
    stack->addWidget(notice);
  }
}

// Has three forms: the reply has been seen, this step is the current one and waits for it, or an
// earlier step is still open. A reply seen early shows as done even with earlier steps unfinished.
void SetupContent::tryItStep(QVBoxLayout* stack, const SetupState& state) {
  QWidget* parent = stack->parentWidget();
  if (state.status(SetupStep::tryIt) == SetupStepStatus::done) {
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->addWidget(successLine(QStringLiteral("You\u2019re set. Your Mac is doing the deep work now."), column));
    auto* row = new QHBoxLayout;
    auto* again = button(QStringLiteral("Try it again"), false, QStringLiteral("Try talking to Talvo again"), column);
    again->setObjectName(QStringLiteral("TryAgain"));
    connect(again, &QPushButton::clicked, this, [this] {
      if (actions_.tryAgain) actions_.tryAgain();
    });
    row->addWidget(again);
    row->addStretch(1);
    // Close is offered only when no step is left. If the reply was seen but keep running is still
    // off, current() gives that step and only "Try it again" appears.
    if (!state.current()) {
      auto* close = button(QStringLiteral("Close"), true, QStringLiteral("Close setup"), column);
      close->setObjectName(QStringLiteral("CloseSetup"));
      const auto run = [this] {
        if (actions_.close) actions_.close();
      };
      connect(close, &QPushButton::clicked, this, run);
      // Of the buttons these steps build, only this one is recorded as the default button.
      defaultButton_ = close;
      row->addWidget(close);
    }
    layout->addLayout(row);
    stack->addWidget(column);
    return;
  }
  stack->addWidget(symbolLine(QStringLiteral("waveform"), QStringLiteral("Say something to Talvo on your phone."), parent));
  // Current means that the four steps before it are done, so only then does waiting make sense and
  // is the permission widget brought in.
  if (state.current() == SetupStep::tryIt) {
    stack->addWidget(spinnerRow(QStringLiteral("Waiting for your agent\u2019s reply\u2026"), TalvoPalette::Role::text2,
                                parent));
    if (permission_) {
      unpark(permission_, stack);
    }
    return;
  }
  // Reached while the step is still to do: the invitation above stays visible, but no spinner
  // promises a reply that the open steps may prevent.
  stack->addWidget(noteLine(QStringLiteral("Finish the steps above first."), parent));
}

}  // namespace talvo::mac

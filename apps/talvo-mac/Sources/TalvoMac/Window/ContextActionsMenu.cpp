/*
 * Fills a menu with the commands for one named context and carries out the chosen one. Start,
 * restart and show run at once, while stop and both kinds of clear go through confirm(), whose box
 * reports to answered(); only its destructive button leads on to run(). Host commands run as
 * detached coroutines that refresh the context picker after the host has finished. pending_ and
 * confirmation_ describe the one open question and are replaced or cleared together.
 */
#include "TalvoMac/Window/ContextActionsMenu.h"

#include <QAbstractButton>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include "TalvoKit/Backend/ContextPickerModel.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMac/Platform/Clipboard.h"

namespace talvo::mac {

namespace {

QString menuText(const std::string& value) { return QString::fromStdString(value); }

// Each pointer is tested just before its use, because the picker may be deleted while the start is
// awaited.
QCoro::Task<void> startThenRefresh(QPointer<HostManager> host, QPointer<kit::ContextPickerModel> contexts,
                                   std::string name) {
  if (host) {
    // Only the name is set; the other options keep their defaults.
    ContextStartOptions options;
    options.name = std::move(name);
    co_await host->start(std::move(options));
  }
  if (contexts) co_await contexts->refresh();
}

QCoro::Task<void> changeVoice(QPointer<kit::ContextPickerModel> contexts, std::string name,
                              std::optional<std::string> voice) {
  if (contexts) co_await contexts->setVoice(std::move(name), std::move(voice));
}

}  // namespace

// The refresh waits for the action to end, so the picker reads the state it left behind. It also
// runs when the host is already gone.
QCoro::Task<void> runContextAction(QPointer<HostManager> host, QPointer<kit::ContextPickerModel> contexts,
                                   ContextAction action) {
  if (host) co_await host->perform(std::move(action));
  if (contexts) co_await contexts->refresh();
}

// No action, or a kind that needs no confirmation, gives an empty title. For a context called
// work, a clear with now set gives "Clear work now?", and without it "Clear work?".
QString confirmationTitle(const std::optional<ContextAction>& action) {
  if (!action) return {};
  const QString name = menuText(action->name);
  switch (action->kind) {
    case ContextAction::Kind::stop:
      return QStringLiteral("Stop ") + name + QStringLiteral("?");
    case ContextAction::Kind::clear:
      return action->now ? QStringLiteral("Clear ") + name + QStringLiteral(" now?")
                         : QStringLiteral("Clear ") + name + QStringLiteral("?");
    default:
      return {};
  }
}

QString confirmationMessage(const ContextAction& action) {
  switch (action.kind) {
    case ContextAction::Kind::stop:
      return QStringLiteral(
          "This interrupts the context's current work and prevents the supervisor from restarting it.");
    case ContextAction::Kind::clear:
      if (action.now) {
        return QStringLiteral("Clear this context without a wrap-up. Work that has not been preserved may be lost.");
      }
      return QStringLiteral(
          "Claude will first be asked to preserve its work and may defer clearing. Codex and Antigravity start a "
          "fresh thread immediately, without a wrap-up. The script queues the clear; it may finish later or abort.");
    default:
      return {};
  }
}

ContextActionsMenu::ContextActionsMenu(HostManager& host, kit::ContextPickerModel& contexts, Clipboard& clipboard,
                                       QWidget* window, Callbacks callbacks, QObject* parent)
    : QObject(parent),
      host_(host),
      contexts_(contexts),
      clipboard_(clipboard),
      window_(window),
      callbacks_(std::move(callbacks)) {}

// The box is a child of window_, not of this object, so it would stay on screen after the menu
// object unless deleted here.
ContextActionsMenu::~ContextActionsMenu() {
  if (confirmation_) delete confirmation_.data();
}

// The host's state is read once, during this call. Items keep the enabled state and wording they
// get here until the next fill.
void ContextActionsMenu::fill(QMenu& menu, const std::string& name) {
  menu.clear();
  // A listener hears which context the commands reach.
  menu.setWindowTitle(QStringLiteral("Actions for ") + menuText(name));
  const bool busy = host_.isRunning() || host_.isResolving();
  const bool developer = host_.mode() == runtime::RuntimeMode::developer;
  const bool headless = host_.isHeadless(name);

  // Everything in this group could start a second command while one runs.
  const auto grouped = [&](QAction* action, bool enabled = true) {
    // An item's own condition can only restrict further: while the host is busy, the whole group
    // is disabled whatever was passed.
    action->setEnabled(enabled && !busy);
    return action;
  };

  // The commands that run at once say whom they reach: a listener hears the item, not the row.
  const QString named = QStringLiteral(" ") + menuText(name).replace(QLatin1Char('&'), QStringLiteral("&&"));
  if (!developer) {
    grouped(menu.addAction(QStringLiteral("Start") + named, this, [this, name] { start(name); }));
  }
  grouped(menu.addAction(QStringLiteral("Restart") + named, this, [this, name] { run(ContextAction::restart(name)); }));
  // The extra condition fails only for the default context in developer mode, where Stop stays
  // disabled even when the host is idle. Other contexts can still be stopped in that mode.
  grouped(menu.addAction(QStringLiteral("Stop\u2026"), this, [this, name] { confirm(ContextAction::stop(name)); }),
          !(developer && name == kit::SlowAgentContext::defaultName));
  grouped(menu.addAction(QStringLiteral("Clear\u2026"), this,
                         [this, name] { confirm(ContextAction::clear(name, false)); }));
  grouped(menu.addAction(QStringLiteral("Clear now\u2026"), this,
                         [this, name] { confirm(ContextAction::clear(name, true)); }));
  menu.addSeparator();
  if (headless) {
    QAction* activity = grouped(menu.addAction(QStringLiteral("Show Activity"), this, [this, name] {
      // Calling an empty std::function throws, so without a callback the item does nothing.
      if (callbacks_.showActivity) callbacks_.showActivity(name);
    }));
    activity->setToolTip(QStringLiteral("Show activity for ") + menuText(name));
  } else {
    grouped(menu.addAction(developer ? QStringLiteral("Show in Ghostty") : QStringLiteral("Show terminal"), this,
                           [this, name] { run(ContextAction::show(name)); }));
  }
  if (host_.needsClaudeSignIn(name)) {
    grouped(menu.addAction(QStringLiteral("Sign in to Claude\u2026"), this, [this] {
      if (callbacks_.openRuntimeSettings) callbacks_.openRuntimeSettings();
    }));
  }

  QMenu* voices = menu.addMenu(QStringLiteral("Voice"));
  // Disabling the submenu's own entry puts every voice out of reach, so the voices need no
  // grouping of their own.
  grouped(voices->menuAction());
  voices->addAction(QStringLiteral("Choose automatically"), this, [this, name] { setVoice(name, std::nullopt); });
  for (const kit::TTSVoice& voice : contexts_.voices()) {
    // The id is copied into the lambda, since the click comes long after the loop's reference to
    // the voice has ended.
    voices->addAction(menuText(voice.name), this, [this, name, id = voice.id] { setVoice(name, id); });
  }

  // Outside the group: copying starts no command.
  if (!headless) {
    menu.addAction(QStringLiteral("Copy tmux attach command"), this, [this, name] { copyAttachCommand(name); });
  }
}

// The coroutine gets guarded pointers instead of the members' references, as the host or the
// picker may be deleted while the action is under way.
void ContextActionsMenu::run(ContextAction action) {
  QPointer<HostManager> host(&host_);
  QPointer<kit::ContextPickerModel> contexts(&contexts_);
  kit::detach(this, [host, contexts, action] { return runContextAction(host, contexts, action); });
}

void ContextActionsMenu::start(const std::string& name) {
  QPointer<HostManager> host(&host_);
  QPointer<kit::ContextPickerModel> contexts(&contexts_);
  kit::detach(this, [host, contexts, name] { return startThenRefresh(host, contexts, name); });
}

void ContextActionsMenu::setVoice(const std::string& name, std::optional<std::string> voice) {
  QPointer<kit::ContextPickerModel> contexts(&contexts_);
  kit::detach(this, [contexts, name, voice] { return changeVoice(contexts, name, voice); });
}

void ContextActionsMenu::copyAttachCommand(const std::string& name) {
  std::string command;
  // Any exception leaves the clipboard as it was.
  try {
    command = host_.attachCommand(name);
  } catch (...) {
    return;  // not one of this computer's tmux contexts: nothing to copy
  }
  clipboard_.setText(menuText(command), false);
}

void ContextActionsMenu::confirm(ContextAction action) {
  if (confirmation_) {
    // A newer request replaces an unanswered one, which then runs nothing.
    QMessageBox* old = confirmation_;
    // Cleared and disconnected before deletion, so a late finish of the old box cannot reach
    // answered() and be taken for a reply to the new question.
    confirmation_ = nullptr;
    old->disconnect(this);
    old->deleteLater();
  }
  // Set before the signal, so listeners already find the new action, although its box is not yet
  // built.
  pending_ = action;
  Q_EMIT pendingActionChanged();

  auto* box = new QMessageBox(window_);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  // Context names go into these texts; plain format keeps Qt from reading characters such as angle
  // brackets in them as markup.
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(confirmationTitle(action));
  box->setText(confirmationTitle(action));
  box->setInformativeText(confirmationMessage(action));
  QPushButton* destructive =
      box->addButton(action.kind == ContextAction::Kind::stop ? QStringLiteral("Stop") : QStringLiteral("Clear"),
                     QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  // Return and Escape both lead to Cancel, so the destructive choice has to be picked on purpose.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  // The signal comes however the box ends, so the clicked button is compared: anything but the
  // destructive one counts as a refusal.
  connect(box, &QMessageBox::finished, this, [this, box, destructive] {
    answered(box, box->clickedButton() == destructive);
  });
  // Must be set before the box opens, because answered() ignores a box that is not the current
  // one.
  confirmation_ = box;
  box->open();
}

void ContextActionsMenu::answered(QMessageBox* box, bool confirmed) {
  if (box != confirmation_) return;
  confirmation_ = nullptr;
  // Takes the action out before the signal: listeners then see nothing pending, and one answer can
  // run the action once at most. A refusal drops it here too.
  const std::optional<ContextAction> action = std::exchange(pending_, std::nullopt);
  Q_EMIT pendingActionChanged();
  if (confirmed && action) run(*action);
}

}  // namespace talvo::mac

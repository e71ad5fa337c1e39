/*
 * Carries voice and update actions from a command line to the one running app over D-Bus, and
 * serves both ends of that exchange. A starting process parses its flags, answers them itself or
 * forwards them with blocking calls; when no instance takes them, it registers the service and
 * performs them in its own process. On the serving side the two actions run as coroutines, and a
 * D-Bus caller gets its reply only when the work has ended. Both ends use the same raw action
 * names and error sentences.
 */
#include "TalvoMac/Shell/MacActionsService.h"

#include <exception>
#include <ostream>
#include <utility>

#include <QCryptographicHash>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusReply>
#include <QPointer>

#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoMac/App/AppIdentity.h"

namespace talvo::mac {

namespace {

// A voice action may wait 10 s for a session; a check waits for the network.
constexpr int kCallTimeoutMs = 120'000;

constexpr const char* kNotAnswering = "Talvo is already running but is not answering.";

std::string quoted(const QString& raw) { return "“" + raw.toStdString() + "”"; }

std::string unknownVoiceAction(const QString& raw) {
  return quoted(raw) + " is not a " + std::string(MacVoiceActionValues::typeDisplayName) + ".";
}

std::string unknownUpdateAction(const QString& raw) {
  return quoted(raw) + " is not a " + std::string(MacUpdateActions::typeDisplayName) + ".";
}

/// The value of `--name=value` or `--name value` at `index`; moves past it.
std::optional<QString> flagValue(const QStringList& arguments, qsizetype& index, const QString& name) {
  const QString& argument = arguments[index];
  // The extra 1 skips the equals sign.
  if (argument.startsWith(name + QLatin1Char('='))) return argument.mid(name.size() + 1);
  if (argument == name) {
    // The next argument is taken whatever it looks like, even with a leading dash. Moving the
    // caller's index keeps it from being parsed again: with the name at 1 and the value at 2, the
    // loop goes on at 3.
    if (index + 1 < arguments.size()) return arguments[++index];
    // A name at the very end still counts as found, with an empty value, so the caller does not go
    // on to report it as an unknown option.
    return QString();
  }
  return std::nullopt;
}

/// Calls `method` on the running instance. Nothing when it went away meanwhile.
std::optional<QDBusMessage> call(const QDBusConnection& bus, const QString& method, const QVariantList& arguments,
                                 int timeout = kCallTimeoutMs) {
  QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(MacActionsService::serviceName),
                                                        QString::fromLatin1(MacActionsService::objectPath),
                                                        QString::fromLatin1(MacActionsService::interfaceName), method);
  message.setArguments(arguments);
  QDBusMessage reply = bus.call(message, QDBus::Block, timeout);
  if (reply.type() != QDBusMessage::ErrorMessage) return reply;
  const QString error = reply.errorName();
  // The name was registered when the caller looked, but its owner has left since. Returning
  // nothing lets the caller carry on as if no instance had been running.
  if (error == QDBusError::errorString(QDBusError::ServiceUnknown) ||
      error == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner")) {
    return std::nullopt;
  }
  // The bus's own words for a time-out say nothing to the user.
  if (error == QDBusError::errorString(QDBusError::NoReply) || error == QDBusError::errorString(QDBusError::Timeout)) {
    // Only the text changes; the error name stays, and the result is still an error message, so
    // callers treat it like other failures.
    return QDBusMessage::createError(error, QString::fromLatin1(kNotAnswering));
  }
  return reply;
}

}  // namespace

// Index 0 is the program name. For a repeated option the last value wins but the first error
// stays, so a bad voice action followed by a good one still leaves an error. Arguments without a
// leading dash, and a lone dash, are ignored.
LaunchFlags parseLaunchFlags(const QStringList& arguments) {
  LaunchFlags flags;
  for (qsizetype index = 1; index < arguments.size(); ++index) {
    const QString& argument = arguments[index];
    if (auto raw = flagValue(arguments, index, QStringLiteral("--voice-action"))) {
      flags.voice = MacVoiceActionValues::fromRawValue(raw->toStdString());
      if (!flags.voice && !flags.error) flags.error = unknownVoiceAction(*raw);
    } else if (auto updateRaw = flagValue(arguments, index, QStringLiteral("--update-action"))) {
      flags.update = MacUpdateActions::fromRawValue(updateRaw->toStdString());
      if (!flags.update && !flags.error) flags.error = unknownUpdateAction(*updateRaw);
    } else if (argument == QStringLiteral("--help") || argument == QStringLiteral("-h")) {
      flags.help = true;
    } else if (argument == QStringLiteral("--version")) {
      flags.version = true;
    } else if (argument.startsWith(QLatin1Char('-')) && argument.size() > 1 && !flags.unknownOption) {
      flags.unknownOption = quoted(argument) + " is not an option of TalvoMac (see TalvoMac --help).";
    }
  }
  return flags;
}

// A result is the exit status; none means the start goes on. The order sets the precedence: help,
// then version, then an unknown option (2), then a bad action value (1). So --help together with a
// misspelt option still prints the usage and returns 0.
std::optional<int> answerFromCommandLine(const LaunchFlags& flags, std::ostream& out, std::ostream& err) {
  if (flags.help) {
    std::string voices;
    for (const MacVoiceAction action : MacVoiceActionValues::all) {
      voices += (voices.empty() ? "" : ", ") + std::string(MacVoiceActionValues::rawValue(action));
    }
    std::string updates;
    for (const MacUpdateAction action : MacUpdateActions::all) {
      updates += (updates.empty() ? "" : ", ") + std::string(MacUpdateActions::rawValue(action));
    }
    out << "Usage: TalvoMac [--voice-action=ACTION] [--update-action=ACTION]\n"
        << "Starts Talvo, or hands the action to the Talvo already running.\n\n"
        << "  --voice-action=ACTION   one of " << voices << "\n"
        << "  --update-action=ACTION  one of " << updates << "\n"
        << "  --help                  shows this text\n"
        << "  --version               shows the version\n";
    return 0;
  }
  if (flags.version) {
    out << "TalvoMac " << AppIdentity::shortVersion().toStdString() << '\n';
    return 0;
  }
  if (flags.unknownOption) {
    err << *flags.unknownOption << '\n';
    return 2;
  }
  if (flags.error) {
    err << *flags.error << '\n';
    return 1;
  }
  return std::nullopt;
}

// A result is the exit status of this second start; none means no running instance took the flags
// and this process should go on as the app. Calls block the calling thread until the reply or the
// timeout.
std::optional<int> forwardToRunningInstance(const LaunchFlags& flags, const QDBusConnection& bus, std::ostream& out,
                                            std::ostream& err, int activateTimeout) {
  // Checked before the bus, so a bad value is reported the same way with or without a running
  // instance.
  if (flags.error) {
    err << *flags.error << '\n';
    return 1;
  }
  if (!bus.isConnected() || !bus.interface()) return std::nullopt;
  const QDBusReply<bool> running = bus.interface()->isServiceRegistered(QString::fromLatin1(MacActionsService::serviceName));
  if (!running.isValid() || !running.value()) return std::nullopt;

  const auto failed = [&](const QDBusMessage& reply) {
    err << reply.errorMessage().toStdString() << '\n';
    return 1;
  };
  if (!flags.voice && !flags.update) {
    // Showing a window is quick: a running instance that takes longer hangs.
    const auto reply = call(bus, QStringLiteral("Activate"), {}, activateTimeout);
    if (!reply) return std::nullopt;
    return reply->type() == QDBusMessage::ErrorMessage ? failed(*reply) : 0;
  }
  // With both actions given, the update is sent only after the voice action has been answered
  // without an error, because the service replies when the action has ended.
  if (flags.voice) {
    const auto reply =
        call(bus, QStringLiteral("VoiceAction"),
             {QString::fromLatin1(MacVoiceActionValues::rawValue(*flags.voice).data(),
                                  static_cast<qsizetype>(MacVoiceActionValues::rawValue(*flags.voice).size()))});
    if (!reply) return std::nullopt;
    if (reply->type() == QDBusMessage::ErrorMessage) return failed(*reply);
  }
  if (flags.update) {
    // The length is passed along because the data of a string_view need not end in a null
    // character.
    const std::string_view raw = MacUpdateActions::rawValue(*flags.update);
    const auto reply = call(bus, QStringLiteral("UpdateAction"),
                            {QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()))});
    if (!reply) return std::nullopt;
    if (reply->type() == QDBusMessage::ErrorMessage) return failed(*reply);
    // The reply carries the text that runUpdate() got in the running instance; it is printed in
    // the terminal that asked.
    if (!reply->arguments().isEmpty()) out << reply->arguments().constFirst().toString().toStdString() << '\n';
  }
  return 0;
}

// Null means the lock was not obtained, be it for want of a folder or because RuntimeLock failed.
// AppShell::main then only starts its model later, after the bus has answered, so null must not be
// read as proof of another instance.
std::unique_ptr<runtime::RuntimeLock> takeInstanceLock(const QString& runtimeFolder, const QString& busAddress) {
  if (runtimeFolder.isEmpty()) return nullptr;
  // One lock per bus, as the name is: instances on other buses never wait for each other.
  const QByteArray bus = QCryptographicHash::hash(busAddress.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
  const QString path = runtimeFolder + QStringLiteral("/talvo-mac-") + QString::fromLatin1(bus) + QStringLiteral(".lock");
  try {
    return std::make_unique<runtime::RuntimeLock>(path.toStdString());
  } catch (const runtime::RuntimeFailure&) {
    return nullptr;
  }
}

std::unique_ptr<runtime::RuntimeLock> takeInstanceLock() {
  return takeInstanceLock(qEnvironmentVariable("XDG_RUNTIME_DIR"), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
}

MacActionsService::MacActionsService(Hooks hooks, Environment environment, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), environment_(std::move(environment)) {
  // Defaults fill only what the caller left empty, so a given clock or update function is kept.
  if (!environment_.clock) environment_.clock = kit::AsyncClock::system();
  if (!environment_.update) {
    environment_.update = [](MacUpdateAction action) { return MacUpdateIntent::perform(action); };
  }
}

// Gives the name back, so the next start does not find an instance that is going away.
MacActionsService::~MacActionsService() { unregister(); }

// Also false when already registered, so a caller that wants to know whether the service is up
// asks isRegistered() first, as AppShell::serveActions does.
bool MacActionsService::registerOn(QDBusConnection bus) {
  if (registered_ || !bus.isConnected() || !bus.interface()) return false;
  const QString path = QString::fromLatin1(objectPath);
  // The object goes on the bus before the name: whoever sees the name can already call it.
  if (!bus.registerObject(path, QString::fromLatin1(interfaceName), this, QDBusConnection::ExportAllSlots)) {
    return false;
  }
  // Without queueing, a taken name fails at once instead of being handed over later; without
  // replacement, a later instance cannot take the name from this one.
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned = bus.interface()->registerService(
      QString::fromLatin1(serviceName), QDBusConnectionInterface::DontQueueService,
      QDBusConnectionInterface::DontAllowReplacement);
  if (!owned.isValid() || owned.value() != QDBusConnectionInterface::ServiceRegistered) {
    // Undoes the first step, so a failed attempt leaves nothing exported and can be repeated.
    bus.unregisterObject(path);
    return false;
  }
  registered_ = bus;
  return true;
}

// The reverse of registerOn(): the name goes first, so calls by name stop before the object
// disappears. A second call does nothing.
void MacActionsService::unregister() {
  if (!registered_) return;
  registered_->unregisterService(QString::fromLatin1(serviceName));
  registered_->unregisterObject(QString::fromLatin1(objectPath));
  registered_.reset();
}

// Does not wait for the actions to finish. Both streams are kept by pointer inside the coroutines,
// so they must outlive them, as std::cout and std::cerr do. Unlike a forwarded pair, the update
// does not wait for the voice action to end.
void MacActionsService::performLaunchFlags(const LaunchFlags& flags, std::ostream& out, std::ostream& err) {
  if (flags.error) {
    err << *flags.error << '\n';
    return;
  }
  if (flags.voice) {
    const MacVoiceAction action = *flags.voice;
    kit::detach(this, [this, action, &err] { return runVoice(action, std::nullopt, &err); });
  }
  if (flags.update) {
    const MacUpdateAction action = *flags.update;
    kit::detach(this, [this, action, &out, &err] { return runUpdate(action, std::nullopt, &out, &err); });
  }
}

// Must be called inside the slot, before it returns: the connection and message of a D-Bus call
// are available only then, so copies are kept for the coroutine. A direct C++ call has no one to
// answer and gives nothing.
std::optional<MacActionsService::PendingCall> MacActionsService::delay() {
  if (!calledFromDBus()) return std::nullopt;
  // Stops Qt from sending its automatic reply when the slot returns, which would tell the caller
  // the action was done while it still runs.
  setDelayedReply(true);
  return PendingCall{connection(), message()};
}

void MacActionsService::VoiceAction(const QString& action) {
  const auto parsed = MacVoiceActionValues::fromRawValue(action.toStdString());
  if (!parsed) {
    // A bad name is refused at once, before the reply is delayed. sendErrorReply() needs a D-Bus
    // message to answer, hence the test.
    if (calledFromDBus()) sendErrorReply(QDBusError::InvalidArgs, QString::fromStdString(unknownVoiceAction(action)));
    return;
  }
  auto call = delay();
  kit::detach(this, [this, action = *parsed, call] { return runVoice(action, call, nullptr); });
}

QString MacActionsService::UpdateAction(const QString& action) {
  const auto parsed = MacUpdateActions::fromRawValue(action.toStdString());
  if (!parsed) {
    if (calledFromDBus()) sendErrorReply(QDBusError::InvalidArgs, QString::fromStdString(unknownUpdateAction(action)));
    return {};
  }
  auto call = delay();
  kit::detach(this, [this, action = *parsed, call] { return runUpdate(action, call, nullptr, nullptr); });
  // Not what a D-Bus caller receives: its reply is delayed, and runUpdate() sends the real text.
  // The return type still declares a string result on the interface.
  return {};
}

void MacActionsService::Activate() { showMain(); }

void MacActionsService::showMain() {
  if (hooks_.showMain) hooks_.showMain();
}

QCoro::Task<void> MacActionsService::runVoice(MacVoiceAction action, std::optional<PendingCall> call,
                                              std::ostream* err) {
  // This object can be destroyed while the action is awaited; the check after it keeps the rest of
  // the coroutine from touching members that are gone.
  const QPointer self(this);
  // Recording stays in sight: the window comes up before anything records.
  showMain();
  // Stored rather than reported in the catch block, so the check on self comes first for success
  // and failure alike.
  std::exception_ptr failure;
  try {
    co_await MacVoiceIntent::perform(action, environment_.clock, this);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    reportFailure(call, err, failure);
    co_return;
  }
  // An empty reply is enough: it ends the blocking wait in forwardToRunningInstance(), which then
  // returns 0.
  if (call) call->bus.send(call->request.createReply());
}

// A D-Bus request comes with a call, a launch flag with a stream. The sentence in the error reply
// is what the asking process prints, so the user reads the same words either way.
void MacActionsService::reportFailure(const std::optional<PendingCall>& call, std::ostream* err,
                                      const std::exception_ptr& failure) {
  const std::string sentence = kit::userSentence(failure);
  if (call) call->bus.send(call->request.createErrorReply(QString::fromLatin1(failedError), QString::fromStdString(sentence)));
  if (err) *err << sentence << '\n';
}

QCoro::Task<void> MacActionsService::runUpdate(MacUpdateAction action, std::optional<PendingCall> call,
                                               std::ostream* out, std::ostream* err) {
  const QPointer self(this);
  std::exception_ptr failure;
  QString dialog;
  try {
    dialog = co_await environment_.update(action);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    reportFailure(call, err, failure);
    co_return;
  }
  // The dialog text is the reply's first argument, where forwardToRunningInstance() looks for it.
  if (call) call->bus.send(call->request.createReply(QVariant(dialog)));
  if (out) *out << dialog.toStdString() << '\n';
}

}  // namespace talvo::mac

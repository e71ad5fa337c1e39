/*
 * Turns the desktop's settings into three flags and tells listeners when they change. Listeners
 * connect to one fallback object that lives for the whole process and relays the installed
 * appearance's signal, so replacing the appearance does not lose them. The portal-backed
 * appearance starts from the palette, sends three asynchronous reads as one round and gathers the
 * replies in a shared record. The last reply applies them together, so a round emits at most one
 * change. A change notice from the portal starts another round, and a counter discards rounds that
 * have been overtaken.
 */
#include "TalvoMac/Platform/Appearance.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

namespace talvo::mac {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString gnomeInterfaceGroup = QStringLiteral("org.gnome.desktop.interface");

/// What the views draw with until an appearance is installed: light, normal
/// contrast, motion on. It never changes; setCurrent() emits through it.
class FixedLightAppearance final : public Appearance {
 public:
  using Appearance::Appearance;
  bool isDark() const override { return false; }
  bool highContrast() const override { return false; }
  bool reduceMotion() const override { return false; }
};

Appearance& defaultAppearance() {
  static FixedLightAppearance* fallback = new FixedLightAppearance;  // lives for the process
  return *fallback;
}

// The QPointer turns null when the appearance is destroyed, so current() then returns the fallback
// instead of a dangling reference.
QPointer<Appearance>& installed() {
  static QPointer<Appearance> appearance;
  return appearance;
}

// The relay that re-emits the installed appearance's changes from current().
QMetaObject::Connection& relay() {
  static QMetaObject::Connection connection;
  return connection;
}

// The portal wraps each value in one or two variants, depending on its version.
QVariant unwrap(QVariant value) {
  // Peels until a plain value is left: a variant holding a variant holding 1 takes two passes and
  // gives 1. An unwrapped value passes through unchanged.
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

bool paletteIsDark() {
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  return window.lightness() < 128;
}

}  // namespace

Appearance::~Appearance() = default;

Appearance& Appearance::current() {
  Appearance* appearance = installed().data();
  return appearance ? *appearance : defaultAppearance();
}

void Appearance::setCurrent(Appearance* appearance) {
  // Without this, a replaced appearance that is still alive would keep notifying listeners. On the
  // first call the connection is empty and disconnecting it does nothing.
  QObject::disconnect(relay());
  installed() = appearance;
  Appearance& fallback = defaultAppearance();
  if (appearance) {
    relay() = QObject::connect(appearance, &Appearance::changed, &fallback, &Appearance::changed);
  }
  Q_EMIT fallback.changed();
}

QMetaObject::Connection Appearance::whenChanged(QObject* context, std::function<void()> onChange) {
  // Connects to the fallback, not to current(), so the subscription holds across every
  // setCurrent(). It ends when the context is destroyed.
  return QObject::connect(&defaultAppearance(), &Appearance::changed, context, std::move(onChange));
}

PortalAppearance::PortalAppearance(QObject* parent) : Appearance(parent) {
  // Until the portal answers, the palette's guess.
  dark_ = paletteIsDark();
}

PortalAppearance::PortalAppearance(QDBusConnection bus, QObject* parent) : PortalAppearance(parent) {
  follow(std::move(bus));
}

void PortalAppearance::follow(QDBusConnection bus, const QList<QDBusPendingCall>& asked) {
  // A second pass would connect the slot again and run each change notice twice.
  if (bus_) return;
  bus_ = std::move(bus);
  // The slot leaves out the value: a change only prompts a re-read, and a QDBusVariant parameter makes
  // the connection fail silently until that type happens to be registered.
  bus_->connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QString, QString)));
  if (asked.size() == 3) {
    start(asked);
  } else {
    refresh();
  }
}

QList<QDBusPendingCall> PortalAppearance::ask(const QDBusConnection& bus) {
  const auto read = [&bus](const QString& group, const QString& key) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    call << group << key;
    return bus.asyncCall(call, 2000);
  };
  // start() picks the replies by position, so this order must match its three reads.
  return {read(appearanceGroup, QStringLiteral("color-scheme")), read(appearanceGroup, QStringLiteral("contrast")),
          read(gnomeInterfaceGroup, QStringLiteral("enable-animations"))};
}

struct PortalAppearance::Answers {
  std::uint64_t refresh = 0;
  int waiting = 3;
  QVariant scheme;
  QVariant contrast;
  QVariant animations;
};

// Asynchronous: a portal that hangs must not hold the window, at start or on a change.
void PortalAppearance::read(const QDBusPendingCall& call, QVariant Answers::* into,
                            const std::shared_ptr<Answers>& answers) {
  const auto take = [this, into, answers](const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      (*answers).*into = unwrap(reply.arguments().first());
    }
    // The count drops first, even for an overtaken round. If round 2 starts while round 1 waits,
    // round 1's last reply finds 1 against 2 and returns, leaving reading_ true for round 2.
    if (--answers->waiting > 0 || answers->refresh != refreshes_) return;
    reading_ = false;
    apply(*answers);
  };
  if (call.isFinished()) {
    take(call.reply());
    return;
  }
  // Parented to this object, so destroying the appearance also drops the pending callback that
  // captures it.
  auto* watcher = new QDBusPendingCallWatcher(call, this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, take] {
    watcher->deleteLater();
    take(watcher->reply());
  });
}

void PortalAppearance::refresh() {
  if (bus_) start(ask(*bus_));
}

void PortalAppearance::start(const QList<QDBusPendingCall>& calls) {
  auto answers = std::make_shared<Answers>();
  answers->refresh = ++refreshes_;
  // Set before the reads, because calls that have already finished can complete the round, and
  // clear this flag, inside the third read.
  reading_ = true;
  read(calls[0], &Answers::scheme, answers);
  read(calls[1], &Answers::contrast, answers);
  read(calls[2], &Answers::animations, answers);
}

void PortalAppearance::apply(const Answers& answers) {
  bool dark = paletteIsDark();
  // A failed read leaves its value invalid, so the palette decides. It also decides for any number
  // other than 1 or 2, such as 0.
  if (answers.scheme.isValid()) {
    const uint value = answers.scheme.toUInt();
    if (value == 1) dark = true;
    if (value == 2) dark = false;
  }
  const bool highContrast = answers.contrast.isValid() && answers.contrast.toUInt() == 1;
  const QVariant& animations = answers.animations;
  // Only a real boolean false reduces motion; a missing value or one of another type leaves motion
  // on.
  const bool reduceMotion = animations.isValid() && animations.typeId() == QMetaType::Bool && !animations.toBool();
  if (dark == dark_ && highContrast == highContrast_ && reduceMotion == reduceMotion_) return;
  dark_ = dark;
  highContrast_ = highContrast;
  reduceMotion_ = reduceMotion;
  Q_EMIT changed();
}

void PortalAppearance::settingChanged(const QString& group, const QString&) {
  if (group == appearanceGroup || group == gnomeInterfaceGroup) refresh();
}

}  // namespace talvo::mac

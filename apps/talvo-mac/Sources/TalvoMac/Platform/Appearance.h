#pragma once
// The desktop's look: dark or light, high contrast, reduced motion.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

namespace talvo::mac {

class Appearance : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~Appearance() override;

  virtual bool isDark() const = 0;
  virtual bool highContrast() const = 0;
  virtual bool reduceMotion() const = 0;

  /// The one the views draw with; a fixed light appearance until one is set.
  static Appearance& current();
  /// Installs `appearance` (not owned; it must outlive its use) and
  /// re-emits its changes from current(); nullptr goes back to the default.
  static void setCurrent(Appearance* appearance);
  /// Calls `onChange` (in `context`) whenever the current appearance changes
  /// or another one is installed.
  static QMetaObject::Connection whenChanged(QObject* context, std::function<void()> onChange);

 Q_SIGNALS:
  void changed();
};

/// Reads the settings portal (org.freedesktop.appearance "color-scheme" and
/// "contrast", org.gnome.desktop.interface "enable-animations") and follows its
/// changes. Without a portal or a key, the palette's lightness decides dark and
/// the other two read off.
class PortalAppearance final : public Appearance {
  Q_OBJECT
 public:
  /// Until follow(): the palette's guess, the other two off.
  explicit PortalAppearance(QObject* parent = nullptr);
  explicit PortalAppearance(QDBusConnection bus, QObject* parent = nullptr);

  /// Asks the portal on `bus` for the three settings; callable on any thread, so the answers travel
  /// while the caller does other work. follow() takes them.
  static QList<QDBusPendingCall> ask(const QDBusConnection& bus);
  /// Reads the portal on `bus` and follows its changes; once, later calls do nothing. With the
  /// calls of ask() on that bus, reads nothing again, and answers already in apply before it returns.
  void follow(QDBusConnection bus, const QList<QDBusPendingCall>& asked = {});

  bool isDark() const override { return dark_; }
  bool highContrast() const override { return highContrast_; }
  bool reduceMotion() const override { return reduceMotion_; }

  /// Asks for every key again without waiting; emits changed() when all three
  /// answers (or their 2 s timeouts) are in and anything differs. A refresh
  /// started later wins over the answers of an earlier one. Nothing before follow().
  void refresh();
  /// A refresh waits for the portal.
  bool isReading() const { return reading_; }

 private Q_SLOTS:
  void settingChanged(const QString& group, const QString& key);

 private:
  struct Answers;
  void start(const QList<QDBusPendingCall>& calls);
  void read(const QDBusPendingCall& call, QVariant Answers::* into, const std::shared_ptr<Answers>& answers);
  void apply(const Answers& answers);

  std::optional<QDBusConnection> bus_;
  bool dark_ = false;
  bool highContrast_ = false;
  bool reduceMotion_ = false;
  bool reading_ = false;
  std::uint64_t refreshes_ = 0;
};

}  // namespace talvo::mac

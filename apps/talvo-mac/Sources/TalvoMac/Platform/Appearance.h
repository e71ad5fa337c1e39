#pragma once
// The desktop's look: dark or light, high contrast, reduced motion.
#include <functional>

#include <QDBusConnection>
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
  explicit PortalAppearance(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  bool isDark() const override { return dark_; }
  bool highContrast() const override { return highContrast_; }
  bool reduceMotion() const override { return reduceMotion_; }

  /// Reads every key again; emits changed() when anything differs.
  void refresh();

 private Q_SLOTS:
  void settingChanged(const QString& group, const QString& key);

 private:
  QVariant read(const QString& group, const QString& key) const;

  QDBusConnection bus_;
  bool dark_ = false;
  bool highContrast_ = false;
  bool reduceMotion_ = false;
};

}  // namespace talvo::mac

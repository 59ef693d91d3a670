// What the desktop reports about its appearance, read from the freedesktop
// settings portal on the session bus and followed while it changes:
// org.freedesktop.appearance color-scheme, accent-color and contrast, and
// org.gnome.desktop.interface text-scaling-factor. Without a portal (or for
// a value it does not give): light, no accent, normal contrast, scale 1.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>

#include "gui/kit/theme.h"

namespace wrenmoor::gui {

// One portal setting applied to `appearance`; unknown keys and values of
// the wrong type change nothing.
void ApplyPortalSetting(SystemAppearance& appearance, const QString& ns, const QString& key, const QVariant& value);

class SystemAppearanceWatcher : public QObject {
  Q_OBJECT

 public:
  // Reads the portal on `bus` at once (a missing portal answers at once).
  explicit SystemAppearanceWatcher(QDBusConnection bus, QObject* parent = nullptr);

  const SystemAppearance& appearance() const noexcept { return appearance_; }

  // Called on the main loop after a change of the appearance.
  void OnChanged(std::function<void()> callback) { on_changed_ = std::move(callback); }

 public slots:
  // The portal's SettingChanged signal (namespace, key, value).
  void SettingChanged(const QDBusMessage& message);

 private:
  QDBusConnection bus_;
  SystemAppearance appearance_;
  std::function<void()> on_changed_;
};

}  // namespace wrenmoor::gui

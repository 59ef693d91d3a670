#include "gui/shell/system_appearance.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QMap>
#include <QStringList>
#include <QVariantMap>

namespace wrenmoor::gui {
namespace {

constexpr auto kService = "org.freedesktop.portal.Desktop";
constexpr auto kPath = "/org/freedesktop/portal/desktop";
constexpr auto kInterface = "org.freedesktop.portal.Settings";
constexpr auto kAppearance = "org.freedesktop.appearance";
constexpr auto kGnomeInterface = "org.gnome.desktop.interface";
constexpr int kReadTimeoutMs = 2000;

using NamespaceMap = QMap<QString, QVariantMap>;

// Values arrive wrapped in variants, once or (from the older Read) twice.
QVariant Unwrap(QVariant value) {
  while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
  return value;
}

std::optional<std::uint32_t> UnsignedValue(const QVariant& value) {
  const QMetaType type = value.metaType();
  if (type == QMetaType::fromType<uint>()) return value.toUInt();
  // A signed value counts while it is not negative: 1 gives 1, but -1 gives nullopt and the caller
  // keeps what it had.
  if (type == QMetaType::fromType<int>() && value.toInt() >= 0) return static_cast<std::uint32_t>(value.toInt());
  return std::nullopt;
}

std::optional<double> DoubleValue(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<double>()) return value.toDouble();
  return std::nullopt;
}

// accent-color is (ddd), each channel 0..1; anything outside means unset.
std::optional<Color> AccentValue(const QVariant& value) {
  if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
  const QDBusArgument arg = value.value<QDBusArgument>();
  if (arg.currentType() != QDBusArgument::StructureType) return std::nullopt;
  double channels[3];
  bool whole = true;
  // Every beginStructure needs its endStructure, or the structure's reader leaks.
  arg.beginStructure();
  for (double& c : channels) {
    if (arg.atEnd() || arg.currentSignature() != QLatin1String("d")) {
      whole = false;
      break;
    }
    arg >> c;
  }
  arg.endStructure();
  if (!whole) return std::nullopt;
  for (const double c : channels) {
    if (!(c >= 0 && c <= 1)) return std::nullopt;
  }
  auto byte = [](double c) { return static_cast<std::uint8_t>(c * 255 + 0.5); };
  return Color{byte(channels[0]), byte(channels[1]), byte(channels[2]), 255};
}

}  // namespace

void ApplyPortalSetting(SystemAppearance& a, const QString& ns, const QString& key, const QVariant& raw) {
  const QVariant value = Unwrap(raw);
  if (ns == QLatin1String(kAppearance)) {
    if (key == QLatin1String("color-scheme")) {
      // A number other than 1 clears the flag, while a value of the wrong type leaves it as it
      // was.
      if (auto v = UnsignedValue(value)) a.dark = *v == 1;
    } else if (key == QLatin1String("contrast")) {
      if (auto v = UnsignedValue(value)) a.high_contrast = *v == 1;
    } else if (key == QLatin1String("accent-color")) {
      // A triple outside the range must clear an earlier accent, so AccentValue's nullopt is
      // assigned. The type test in front keeps a plain number or string from doing the same.
      if (value.metaType() == QMetaType::fromType<QDBusArgument>()) a.accent = AccentValue(value);
    }
  } else if (ns == QLatin1String(kGnomeInterface) && key == QLatin1String("text-scaling-factor")) {
    if (auto v = DoubleValue(value)) a.text_scale = *v;
  }
}

SystemAppearanceWatcher::SystemAppearanceWatcher(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) return;
  // Subscribed before the read, so a change made while ReadAll is under way still arrives as a
  // signal.
  bus_.connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
               QStringLiteral("SettingChanged"), this, SLOT(SettingChanged(QDBusMessage)));
  QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                     QLatin1String(kInterface), QStringLiteral("ReadAll"));
  call << QStringList{QLatin1String(kAppearance), QLatin1String(kGnomeInterface)};
  // Holds up the calling thread for at most 2000 ms; after an error or a timeout the defaults stay
  // in place.
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kReadTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return;
  const QVariant first = reply.arguments().front();
  if (first.metaType() != QMetaType::fromType<QDBusArgument>()) return;
  const QDBusArgument arg = first.value<QDBusArgument>();
  // Compared before the extraction, which relies on this exact layout: namespace to key to
  // variant.
  if (arg.currentSignature() != QLatin1String("a{sa{sv}}")) return;
  NamespaceMap namespaces;
  arg >> namespaces;
  for (auto ns = namespaces.cbegin(); ns != namespaces.cend(); ++ns) {
    for (auto it = ns.value().cbegin(); it != ns.value().cend(); ++it) {
      ApplyPortalSetting(appearance_, ns.key(), it.key(), it.value());
    }
  }
}

void SystemAppearanceWatcher::SettingChanged(const QDBusMessage& message) {
  const QList<QVariant> args = message.arguments();
  if (args.size() != 3) return;
  // Applied to a copy, so that a repeated value or an unknown key compares equal below and the
  // callback is not run.
  SystemAppearance next = appearance_;
  ApplyPortalSetting(next, args[0].toString(), args[1].toString(), args[2]);
  if (next == appearance_) return;
  appearance_ = next;
  if (on_changed_) on_changed_();
}

}  // namespace wrenmoor::gui

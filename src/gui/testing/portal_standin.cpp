// A stand-in for the desktop's settings portal on a private session bus:
// org.freedesktop.portal.Settings (ReadAll, Read, ReadOne, SettingChanged)
// at the portal's name and path, with a control interface through which a
// test changes a setting. Starting values come from the arguments:
//   color-scheme=<u> contrast=<u> accent=<r>,<g>,<b> text-scale=<d>
// Prints "ready" once the name is taken.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <cstdio>

namespace {

constexpr auto kPath = "/org/freedesktop/portal/desktop";
constexpr auto kSettings = "org.freedesktop.portal.Settings";
constexpr auto kControl = "org.wrenmoor.test.PortalControl";

// Gives the D-Bus structure "(ddd)". The begin and end calls bind the three doubles into one
// value; without them they would be marshalled as three separate ones.
QVariant AccentValue(double r, double g, double b) {
  QDBusArgument arg;
  arg.beginStructure();
  arg << r << g << b;
  arg.endStructure();
  return QVariant::fromValue(arg);
}

// Strips every variant layer, so that settings holds bare values and each reply adds just the
// layers it needs. A value 1 sent inside two variants comes out as the plain 1.
QVariant Unwrap(QVariant v) {
  while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
    // A structure passed in by the control call is passed on as it came.
    const QDBusArgument in = v.value<QDBusArgument>();
    // Only three doubles, the shape AccentValue builds, are read out and built anew; an argument
    // with another signature falls through to the last return unchanged.
    if (in.currentSignature() == QLatin1String("(ddd)")) {
      double r = 0, g = 0, b = 0;
      in.beginStructure();
      in >> r >> g >> b;
      in.endStructure();
      return AccentValue(r, g, b);
    }
  }
  return v;
}

// Answers the calls on the portal's path by hand, matching interface and member names itself, and
// keeps the settings that Set changes and the read calls return.
class Portal : public QDBusVirtualObject {
 public:
  // Namespace to key to value, the values without a variant around them.
  QMap<QString, QVariantMap> settings;

  // Only describes the interfaces; handleMessage does the dispatch, so a new method has to be
  // added in both places.
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.portal.Settings\">"
        "<method name=\"ReadAll\"><arg type=\"as\" direction=\"in\"/><arg type=\"a{sa{sv}}\" direction=\"out\"/>"
        "</method>"
        "<method name=\"Read\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"v\" direction=\"out\"/></method>"
        "<method name=\"ReadOne\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"v\" direction=\"out\"/></method>"
        "<signal name=\"SettingChanged\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"v\"/></signal>"
        "<property name=\"version\" type=\"u\" access=\"read\"/>"
        "</interface>"
        "<interface name=\"org.wrenmoor.test.PortalControl\">"
        "<method name=\"Set\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
        "<arg type=\"v\" direction=\"in\"/></method>"
        "</interface>");
  }

  // Returns true once it has sent a reply or an error, and false for a call it doesn't know, which
  // leaves that message unhandled for Qt.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QList<QVariant> args = message.arguments();
    if (message.interface() == QLatin1String(kSettings) && message.member() == QLatin1String("ReadAll")) {
      // An empty or absent list selects every namespace. Otherwise names must match exactly; no
      // wildcard is expanded.
      const QStringList wanted = args.value(0).toStringList();
      QDBusArgument out;
      // The declared key and value types give the reply its signature a{sa{sv}}, even when no
      // namespace matches and the map stays empty.
      out.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QVariantMap>());
      for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        if (!wanted.isEmpty() && !wanted.contains(it.key())) continue;
        out.beginMapEntry();
        out << it.key() << it.value();
        out.endMapEntry();
      }
      out.endMap();
      connection.send(message.createReply(QVariant::fromValue(out)));
      return true;
    }
    if (message.interface() == QLatin1String(kSettings) &&
        (message.member() == QLatin1String("Read") || message.member() == QLatin1String("ReadOne"))) {
      const QString ns = args.value(0).toString();
      const QString key = args.value(1).toString();
      // value() looks up a copy, whereas settings[ns] would insert an empty namespace for an
      // unknown name, and ReadAll would list it from then on.
      if (!settings.value(ns).contains(key)) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                 QStringLiteral("Requested setting not found")));
        return true;
      }
      QVariant value = QVariant::fromValue(QDBusVariant(settings[ns][key]));
      // ReadOne answers with one variant around the value, Read with two. For a color-scheme of 1,
      // ReadOne sends variant(1) and Read sends variant(variant(1)).
      if (message.member() == QLatin1String("Read")) value = QVariant::fromValue(QDBusVariant(value));
      connection.send(message.createReply(value));
      return true;
    }
    if (message.interface() == QLatin1String(kControl) && message.member() == QLatin1String("Set")) {
      const QString ns = args.value(0).toString();
      const QString key = args.value(1).toString();
      const QVariant value = Unwrap(args.value(2));
      // Stored before the signal goes out, so a client that reads the setting on SettingChanged
      // gets the new value. A key or namespace not seen before is created here.
      settings[ns][key] = value;
      QDBusMessage changed =
          QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kSettings), QStringLiteral("SettingChanged"));
      changed << ns << key << QVariant::fromValue(QDBusVariant(value));
      // The signal goes out before the reply on the same connection, so it is already sent when
      // the caller's Set returns. It is sent even when the value is the same as before.
      connection.send(changed);
      connection.send(message.createReply());
      return true;
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Portal portal;
  const QString appearance = QStringLiteral("org.freedesktop.appearance");
  const QString gnome = QStringLiteral("org.gnome.desktop.interface");
  // The unsigned literal matters: the variant's type decides the D-Bus type, and a plain 0 would
  // go out as a signed "i" instead of "u".
  portal.settings[appearance][QStringLiteral("color-scheme")] = QVariant::fromValue(0u);
  portal.settings[appearance][QStringLiteral("contrast")] = QVariant::fromValue(0u);
  // Channels run from 0 to 1, so -1 stands for no accent colour set.
  portal.settings[appearance][QStringLiteral("accent-color")] = AccentValue(-1, -1, -1);
  portal.settings[gnome][QStringLiteral("text-scaling-factor")] = 1.0;
  // Arguments override the defaults above, a later one winning over an earlier one. Unknown names
  // are ignored, and a number that doesn't parse becomes 0.
  for (const QString& arg : app.arguments().mid(1)) {
    const QString name = arg.section(QLatin1Char('='), 0, 0);
    const QString value = arg.section(QLatin1Char('='), 1);
    if (name == QLatin1String("color-scheme") || name == QLatin1String("contrast")) {
      portal.settings[appearance][name] = QVariant::fromValue(value.toUInt());
    } else if (name == QLatin1String("accent")) {
      // "accent=0.2,0.4,0.6" gives the channels 0.2, 0.4 and 0.6; a channel left out becomes 0, as
      // "accent=0.2" gives 0.2, 0, 0.
      const QStringList c = value.split(QLatin1Char(','));
      portal.settings[appearance][QStringLiteral("accent-color")] =
          AccentValue(c.value(0).toDouble(), c.value(1).toDouble(), c.value(2).toDouble());
    } else if (name == QLatin1String("text-scale")) {
      portal.settings[gnome][QStringLiteral("text-scaling-factor")] = value.toDouble();
    }
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The object is registered before the name is taken, so a client that sees the name appear finds
  // the object already there.
  if (!bus.isConnected() || !bus.registerVirtualObject(QLatin1String(kPath), &portal, QDBusConnection::SingleNode) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "portal stand-in: cannot take the portal's name: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  // Output to a pipe is buffered in blocks, so without the flush the waiting test would not see
  // the line while the event loop runs.
  std::fflush(stdout);
  return app.exec();
}

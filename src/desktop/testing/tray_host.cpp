// A tray host for the desktop tests on a private session bus: it owns
// org.kde.StatusNotifierWatcher (with a host registered), keeps the items
// that register with it, and through a control interface does to the
// newest item what a panel's tray does: presses it (Activate, ContextMenu),
// reads its properties, opens its com.canonical.dbusmenu menu, reads the
// entries and clicks one.
//   Items() -> as                 the registered items
//   Activate(), ContextMenu()     press the newest item
//   Property(s name) -> s         one of its org.kde.StatusNotifierItem properties as text: a
//                                 string as it is, ToolTip as its title, IconPixmap as "WxH" sizes
//   Menu() -> as                  opens the menu ("opened"): "label|shortcut" per entry, "-" per separator
//   Click(s label) -> b           clicks the entry with that label, then closes the menu
// Prints "ready" once the name is taken.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

namespace {

// One object path serves both the watcher interface and the control interface; handleMessage tells
// them apart by the interface name of each message.
constexpr auto kPath = "/StatusNotifierWatcher";
constexpr auto kWatcher = "org.kde.StatusNotifierWatcher";
constexpr auto kControl = "org.wrenmoor.test.TrayHost";
constexpr auto kItem = "org.kde.StatusNotifierItem";
constexpr auto kMenu = "com.canonical.dbusmenu";
constexpr auto kProperties = "org.freedesktop.DBus.Properties";

// A separator leaves `label` empty, so Click("-") does not match it.
struct Entry {
  int id = 0;
  QString text;  // "label|shortcut" or "-"
  QString label;
};

// Peels nested variants until a plain value is left. A value that is no variant passes through
// unchanged, and so does the invalid one that stands for a missing argument.
QVariant Unwrap(QVariant v) {
  while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  return v;
}

// "Control+Shift+O" from [["Control", "Shift", "O"]].
QString Shortcut(const QVariant& value) {
  const QVariant v = Unwrap(value);
  // QtDBus hands over an array of string arrays undecoded, as a QDBusArgument. An entry without a
  // shortcut has no such value and gets an empty text, so its line ends in a bare "|".
  if (v.metaType() != QMetaType::fromType<QDBusArgument>()) return {};
  const QDBusArgument arg = v.value<QDBusArgument>();
  QStringList sequences;
  arg.beginArray();
  while (!arg.atEnd()) {
    QStringList keys;
    arg >> keys;
    sequences << keys.join(QLatin1Char('+'));
  }
  arg.endArray();
  // Alternatives are kept apart by a comma: [["Control", "Q"], ["Alt", "F4"]] gives "Control+Q,
  // Alt+F4".
  return sequences.join(QLatin1String(", "));
}

// Walks one menu node, made of id, properties and children, and appends the visible nodes depth
// first, which keeps the menu's order. The argument is a read cursor, so the three parts must be
// taken in this order even when the node itself is not listed. `top` leaves out the root, which
// only holds the entries.
void ReadLayout(const QDBusArgument& arg, QList<Entry>& out, bool top) {
  int id = 0;
  QVariantMap props;
  arg.beginStructure();
  arg >> id >> props;
  // A dbusmenu item may omit properties that have their default value, so a missing "visible"
  // counts as true and a missing "type" as an ordinary entry.
  if (!top && props.value(QStringLiteral("visible"), true).toBool()) {
    Entry e;
    e.id = id;
    if (props.value(QStringLiteral("type")).toString() == QLatin1String("separator")) {
      e.text = QStringLiteral("-");
    } else {
      e.label = props.value(QStringLiteral("label")).toString();
      e.text = e.label + QLatin1Char('|') + Shortcut(props.value(QStringLiteral("shortcut")));
    }
    out << e;
  }
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    // Each child is a variant around the same kind of structure, with an argument of its own to
    // read from.
    ReadLayout(child.variant().value<QDBusArgument>(), out, false);
  }
  arg.endArray();
  arg.endStructure();
}

// The sizes of an a(iiay) icon list: "16x16,22x22".
QStringList IconSizes(const QDBusArgument& arg) {
  QStringList sizes;
  arg.beginArray();
  while (!arg.atEnd()) {
    int w = 0, h = 0;
    QByteArray pixels;
    arg.beginStructure();
    arg >> w >> h >> pixels;
    arg.endStructure();
    // Lists an icon only when its data has four bytes for each pixel: 22x22 needs 1936 bytes. The
    // cast comes before the multiplication so that large sizes are not multiplied as int.
    if (pixels.size() == static_cast<qsizetype>(w) * h * 4) sizes << QStringLiteral("%1x%2").arg(w).arg(h);
  }
  arg.endArray();
  return sizes;
}

QString Describe(const QString& name, const QVariant& value) {
  // Simple types arrive decoded and print as they are; only structures and arrays go on to the
  // readers below.
  if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return value.toString();
  const QDBusArgument arg = value.value<QDBusArgument>();
  if (name == QLatin1String("IconPixmap")) return IconSizes(arg).join(QLatin1Char(','));
  if (name == QLatin1String("ToolTip")) {
    QString icon, title, text;
    arg.beginStructure();
    arg >> icon;
    // The sizes are dropped: the call is needed to move the cursor past the icon list, so that the
    // next read finds the title.
    IconSizes(arg);
    arg >> title >> text;
    arg.endStructure();
    return title;
  }
  return {};
}

// As a virtual object it gets the messages for its path in handleMessage and sends the replies
// itself. Tray items talk to it through the watcher interface, which fills `items`; the tests talk
// to it through the control interface, which acts on the newest of them.
class Host : public QDBusVirtualObject {
 public:
  // Service name and path in one string, or the service name alone. Entries are appended and not
  // removed, so back() is the newest.
  QStringList items;

  // Announces the watcher interface only; the control interface answers without being listed here.
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierHostRegistered\"/>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QList<QVariant> args = message.arguments();
    const QString member = message.member();
    // An invalid value stands for a reply without arguments. The result is true, meaning handled,
    // so a branch can return the call directly.
    auto reply = [&](const QVariant& value) {
      connection.send(value.isValid() ? message.createReply(value) : message.createReply());
      return true;
    };
    if (message.interface() == QLatin1String(kProperties)) {
      // Get carries the interface first and the property second, hence index 1. GetAll carries the
      // interface only, which leaves `name` empty.
      const QString name = args.value(1).toString();
      if (member == QLatin1String("GetAll")) {
        QVariantMap all{{QStringLiteral("RegisteredStatusNotifierItems"), items},
                        {QStringLiteral("IsStatusNotifierHostRegistered"), true},
                        {QStringLiteral("ProtocolVersion"), 0}};
        return reply(all);
      }
      QVariant value;
      if (name == QLatin1String("RegisteredStatusNotifierItems")) value = items;
      if (name == QLatin1String("IsStatusNotifierHostRegistered")) value = true;
      if (name == QLatin1String("ProtocolVersion")) value = 0;
      // Get has to answer with a D-Bus variant, so the value is wrapped; sent bare it would go out
      // with its own type.
      return reply(QVariant::fromValue(QDBusVariant(value)));
    }
    // D-Bus lets a method call omit its interface, so such a call is tried as a watcher call.
    if (message.interface() == QLatin1String(kWatcher) || message.interface().isEmpty()) {
      if (member == QLatin1String("RegisterStatusNotifierItem")) {
        QString item = args.value(0).toString();
        // An item may name its path only; it then lives on the caller's connection.
        if (item.startsWith(QLatin1Char('/'))) item = message.service() + item;
        // For example, "/StatusNotifierItem" from connection ":1.7" is kept as
        // ":1.7/StatusNotifierItem", which Service() and ItemPath() split again.
        items << item;
        QDBusMessage registered =
            QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kWatcher), "StatusNotifierItemRegistered");
        registered << item;
        connection.send(registered);
        return reply({});
      }
      if (member == QLatin1String("RegisterStatusNotifierHost")) return reply({});
    }
    // On false QtDBus answers the caller with an error.
    if (message.interface() != QLatin1String(kControl)) return false;
    if (member == QLatin1String("Items")) return reply(items);
    // The commands below use items.back(), which needs a non-empty list. Items is answered before
    // this check so that a test can poll it until an item registers.
    if (items.isEmpty()) {
      connection.send(message.createErrorReply(QStringLiteral("org.wrenmoor.test.NoItem"), QStringLiteral("no item")));
      return true;
    }
    if (member == QLatin1String("Activate") || member == QLatin1String("ContextMenu")) {
      QDBusMessage press = ItemCall(kItem, member);
      press << 0 << 0;
      return Forward(message, connection, press);
    }
    if (member == QLatin1String("Property")) {
      QDBusMessage get = ItemCall(kProperties, QStringLiteral("Get"));
      get << QString::fromLatin1(kItem) << args.value(0).toString();
      // This call blocks until the item answers, so the item's process must keep serving its bus
      // connection while it waits for the host.
      const QDBusMessage got = QDBusConnection::sessionBus().call(get);
      if (got.type() == QDBusMessage::ErrorMessage) {
        connection.send(message.createErrorReply(got.errorName(), got.errorMessage()));
        return true;
      }
      return reply(Describe(args.value(0).toString(), Unwrap(got.arguments().value(0))));
    }
    if (member == QLatin1String("Menu")) {
      // Id 0 is the menu's root. The event goes out before the layout is read, so the application
      // learns of the opening even if the caller ignores the entries; Menu itself sends no
      // "closed".
      MenuEvent(0, QStringLiteral("opened"));
      QStringList texts;
      for (const Entry& e : Layout()) texts << e.text;
      return reply(texts);
    }
    if (member == QLatin1String("Click")) {
      bool found = false;
      for (const Entry& e : Layout()) {
        // Compares the label without the shortcut: "Settings" finds the entry listed as
        // "Settings|Control+,". The first match wins.
        if (e.label != args.value(0).toString()) continue;
        MenuEvent(e.id, QStringLiteral("clicked"));
        found = true;
        break;
      }
      // Sent whether or not an entry matched, so the menu does not stay open after a wrong label.
      MenuEvent(0, QStringLiteral("closed"));
      return reply(found);
    }
    return false;
  }

 private:
  QString Service() const { return items.back().section(QLatin1Char('/'), 0, 0); }
  // Everything after the first slash is the path: ":1.7/a/b" gives "/a/b". An entry without a
  // slash gets the conventional path.
  QString ItemPath() const {
    const QString path = items.back().section(QLatin1Char('/'), 1);
    return path.isEmpty() ? QStringLiteral("/StatusNotifierItem") : QLatin1Char('/') + path;
  }
  QDBusMessage ItemCall(const char* interface, const QString& member) const {
    return QDBusMessage::createMethodCall(Service(), ItemPath(), QLatin1String(interface), member);
  }
  // Asks the item anew on each use, so one MenuEvent makes two calls on the bus and one Layout
  // makes four.
  QString MenuPath() const {
    QDBusMessage get = ItemCall(kProperties, QStringLiteral("Get"));
    get << QString::fromLatin1(kItem) << QStringLiteral("Menu");
    const QDBusMessage got = QDBusConnection::sessionBus().call(get);
    return Unwrap(got.arguments().value(0)).value<QDBusObjectPath>().path();
  }
  // Waits for the reply but drops it; the wait ensures that an event has been answered before the
  // next step starts.
  void MenuEvent(int id, const QString& event) const {
    QDBusMessage call = QDBusMessage::createMethodCall(Service(), MenuPath(), QLatin1String(kMenu), "Event");
    call << id << event << QVariant::fromValue(QDBusVariant(QString()))
         << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
    QDBusConnection::sessionBus().call(call);
  }
  QList<Entry> Layout() const {
    // Gives the application the chance to bring its menu up to date before the layout is fetched.
    QDBusMessage about = QDBusMessage::createMethodCall(Service(), MenuPath(), QLatin1String(kMenu), "AboutToShow");
    about << 0;
    QDBusConnection::sessionBus().call(about);
    QDBusMessage call = QDBusMessage::createMethodCall(Service(), MenuPath(), QLatin1String(kMenu), "GetLayout");
    // From the root, to any depth, with all properties: -1 sets no depth limit and the empty list
    // no filter.
    call << 0 << -1 << QStringList();
    const QDBusMessage got = QDBusConnection::sessionBus().call(call);
    QList<Entry> out;
    // The reply holds a revision and then the layout, hence two arguments. Any other outcome gives
    // no entries, so Menu returns an empty list and Click false.
    if (got.type() != QDBusMessage::ReplyMessage || got.arguments().size() < 2) return out;
    ReadLayout(got.arguments().at(1).value<QDBusArgument>(), out, true);
    return out;
  }
  // Relays the item's answer or error to the test under the original message, so a failed press
  // shows up as the item's own error.
  static bool Forward(const QDBusMessage& message, const QDBusConnection& connection, const QDBusMessage& call) {
    const QDBusMessage got = QDBusConnection::sessionBus().call(call);
    if (got.type() == QDBusMessage::ErrorMessage) {
      connection.send(message.createErrorReply(got.errorName(), got.errorMessage()));
    } else {
      connection.send(message.createReply(got.arguments()));
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Host host;
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The object is registered before the name is taken, so a client that sees the name appear can
  // already call the path.
  if (!bus.isConnected() || !bus.registerVirtualObject(QLatin1String(kPath), &host, QDBusConnection::SingleNode) ||
      !bus.registerService(QLatin1String(kWatcher))) {
    std::fprintf(stderr, "tray host: cannot take the watcher's name: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  // Standard output into a pipe is buffered in blocks, so without the flush the starting process
  // would keep waiting for this line.
  std::fflush(stdout);
  return app.exec();
}

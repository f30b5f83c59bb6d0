// A stand-in for a desktop's side of the session bus: a tray host (org.kde.StatusNotifierWatcher, as
// KDE's and the AppIndicator hosts are) and a notification server (org.freedesktop.Notifications).
// Usage: desktop-bus FOLDER, with DBUS_SESSION_BUS_ADDRESS naming the test's own bus.
//
// Every notification goes to FOLDER/notices.jsonl as one JSON line ("app", "replaces", "icon",
// "title", "body", "actions", "hints", "timeout"). A call of com.zelk.test.Probe.Dump(PATH) on
// /Probe writes what the tray shows to PATH as JSON: the registered items, the first one's service and
// menu path, its tooltip
// title, its icon's pixels (the smallest pixmap of at least 22 px, as hex ARGB) and its menu's items
// (label, enabled, type, visible) as the host reads them over com.canonical.dbusmenu.
// "ready" goes to standard output once both names are taken.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <cstdio>

namespace {

const QString watcher_name = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString notices_name = QStringLiteral("org.freedesktop.Notifications");

QJsonValue plain(const QVariant& v) {
    if (v.canConvert<QDBusVariant>()) return plain(v.value<QDBusVariant>().variant());
    return QJsonValue::fromVariant(v);
}

QVariant property_of(const QDBusConnection& bus, const QString& service, const QString& path, const QString& iface,
                     const QString& name) {
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << iface << name;
    QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().at(0).value<QDBusVariant>().variant();
}

// a(iiay): the smallest pixmap of at least 22 px, else the largest.
QJsonObject read_pixmaps(const QDBusArgument& a) {
    QJsonObject best;
    int best_w = 0;
    a.beginArray();
    while (!a.atEnd()) {
        int w = 0, h = 0;
        QByteArray bytes;
        a.beginStructure();
        a >> w >> h >> bytes;
        a.endStructure();
        bool better = best_w == 0 || (w >= 22 && (best_w < 22 || w < best_w)) || (best_w < 22 && w > best_w);
        if (better) {
            best_w = w;
            best = QJsonObject{{"width", w}, {"height", h}, {"argb", QString::fromLatin1(bytes.toHex())}};
        }
    }
    a.endArray();
    return best;
}

// (ia{sv}av), the children being the same inside variants.
QJsonArray read_layout_children(const QDBusArgument& a);

QJsonObject read_layout(const QDBusArgument& a) {
    int id = 0;
    QVariantMap props;
    a.beginStructure();
    a >> id >> props;
    QJsonArray children = read_layout_children(a);
    a.endStructure();
    QJsonObject item{{"id", id},
                     {"label", props.value(QStringLiteral("label")).toString()},
                     {"enabled", props.value(QStringLiteral("enabled"), true).toBool()},
                     {"visible", props.value(QStringLiteral("visible"), true).toBool()},
                     {"type", props.value(QStringLiteral("type"), QStringLiteral("standard")).toString()}};
    if (!children.isEmpty()) item.insert(QStringLiteral("children"), children);
    return item;
}

QJsonArray read_layout_children(const QDBusArgument& a) {
    QJsonArray out;
    a.beginArray();
    while (!a.atEnd()) {
        QDBusVariant v;
        a >> v;
        out.append(read_layout(v.variant().value<QDBusArgument>()));
    }
    a.endArray();
    return out;
}

class Host : public QDBusVirtualObject {
public:
    explicit Host(QString folder) : folder_(std::move(folder)) {}

    QString introspect(const QString& path) const override {
        if (path == QLatin1String("/StatusNotifierWatcher"))
            return QStringLiteral(
                "<interface name=\"org.kde.StatusNotifierWatcher\">"
                "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
                "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
                "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
                "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
                "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
                "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
                "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
                "<signal name=\"StatusNotifierHostRegistered\"/>"
                "</interface>");
        if (path == QLatin1String("/org/freedesktop/Notifications"))
            return QStringLiteral(
                "<interface name=\"org.freedesktop.Notifications\">"
                "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/>"
                "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
                "<arg type=\"as\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/>"
                "<arg type=\"u\" direction=\"out\"/></method>"
                "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
                "<method name=\"GetServerInformation\"><arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/>"
                "<arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/></method>"
                "<method name=\"CloseNotification\"><arg type=\"u\" direction=\"in\"/></method>"
                "<signal name=\"NotificationClosed\"><arg type=\"u\"/><arg type=\"u\"/></signal>"
                "<signal name=\"ActionInvoked\"><arg type=\"u\"/><arg type=\"s\"/></signal>"
                "</interface>");
        if (path == QLatin1String("/Probe"))
            return QStringLiteral(
                "<interface name=\"com.zelk.test.Probe\"><method name=\"Dump\"><arg type=\"s\" direction=\"in\"/></method>"
                "</interface>");
        return {};
    }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        const QString member = m.member();
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
            const QString name = m.arguments().value(1).toString();
            QVariant v;
            if (name == QLatin1String("IsStatusNotifierHostRegistered")) v = true;
            else if (name == QLatin1String("ProtocolVersion")) v = 0;
            else if (name == QLatin1String("RegisteredStatusNotifierItems")) v = items_;
            else return false;
            bus.send(m.createReply(QVariant::fromValue(QDBusVariant(v))));
            return true;
        }
        if (member == QLatin1String("RegisterStatusNotifierItem")) {
            QString arg = m.arguments().value(0).toString();
            // A path names an item on the caller's own connection.
            QString item = arg.startsWith(QLatin1Char('/')) ? m.service() + arg : arg + QStringLiteral("/StatusNotifierItem");
            if (!items_.contains(item)) items_ << item;
            bus.send(m.createReply());
            return true;
        }
        if (member == QLatin1String("RegisterStatusNotifierHost")) {
            bus.send(m.createReply());
            return true;
        }
        if (member == QLatin1String("Notify")) {
            const QVariantList a = m.arguments();
            QJsonObject hints;
            const QVariantMap h = qdbus_cast<QVariantMap>(a.value(6));
            for (auto it = h.begin(); it != h.end(); ++it) hints.insert(it.key(), plain(it.value()));
            QJsonObject line{{"app", a.value(0).toString()},      {"replaces", a.value(1).toInt()},
                             {"icon", a.value(2).toString()},     {"title", a.value(3).toString()},
                             {"body", a.value(4).toString()},     {"actions", QJsonArray::fromStringList(a.value(5).toStringList())},
                             {"hints", hints},                     {"timeout", a.value(7).toInt()}};
            QFile log(folder_ + QStringLiteral("/notices.jsonl"));
            if (log.open(QIODevice::Append)) log.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
            bus.send(m.createReply(QVariant::fromValue(uint(++notices_))));
            return true;
        }
        if (member == QLatin1String("GetCapabilities")) {
            bus.send(m.createReply(QStringList{QStringLiteral("body")}));
            return true;
        }
        if (member == QLatin1String("GetServerInformation")) {
            bus.send(m.createReply(QVariantList{QStringLiteral("desktop-bus"), QStringLiteral("zelk"),
                                                QStringLiteral("1"), QStringLiteral("1.2")}));
            return true;
        }
        if (member == QLatin1String("CloseNotification")) {
            bus.send(m.createReply());
            return true;
        }
        if (member == QLatin1String("Dump")) {
            QFile out(m.arguments().value(0).toString() + QStringLiteral(".tmp"));
            if (out.open(QIODevice::WriteOnly)) {
                out.write(QJsonDocument(dump(bus)).toJson());
                out.close();
                QFile::remove(m.arguments().value(0).toString());
                out.rename(m.arguments().value(0).toString());
            }
            bus.send(m.createReply());
            return true;
        }
        return false;
    }

private:
    QJsonObject dump(const QDBusConnection& bus) const {
        QJsonObject out{{"items", QJsonArray::fromStringList(items_)}};
        if (items_.isEmpty()) return out;
        const QString item = items_.first();
        const QString service = item.left(item.indexOf(QLatin1Char('/')));
        const QString path = item.mid(item.indexOf(QLatin1Char('/')));
        out.insert(QStringLiteral("service"), service);
        const QString sni = QStringLiteral("org.kde.StatusNotifierItem");
        // (sa(iiay)ss): icon name, pixmaps, title, text.
        QVariant tip = property_of(bus, service, path, sni, QStringLiteral("ToolTip"));
        if (tip.canConvert<QDBusArgument>()) {
            const QDBusArgument a = tip.value<QDBusArgument>();
            QString icon, title, text;
            a.beginStructure();
            a >> icon;
            (void)read_pixmaps(a);
            a >> title >> text;
            a.endStructure();
            out.insert(QStringLiteral("tooltip"), title);
        }
        QVariant pixmaps = property_of(bus, service, path, sni, QStringLiteral("IconPixmap"));
        if (pixmaps.canConvert<QDBusArgument>()) out.insert(QStringLiteral("icon"), read_pixmaps(pixmaps.value<QDBusArgument>()));
        QVariant menu = property_of(bus, service, path, sni, QStringLiteral("Menu"));
        QString menu_path = menu.value<QDBusObjectPath>().path();
        out.insert(QStringLiteral("menuPath"), menu_path);
        if (!menu_path.isEmpty()) {
            QDBusMessage get = QDBusMessage::createMethodCall(service, menu_path, QStringLiteral("com.canonical.dbusmenu"),
                                                              QStringLiteral("GetLayout"));
            get << 0 << -1 << QStringList();
            QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
            if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() >= 2) {
                QJsonObject root = read_layout(reply.arguments().at(1).value<QDBusArgument>());
                out.insert(QStringLiteral("menu"), root.value(QStringLiteral("children")).toArray());
            }
        }
        return out;
    }

    QString folder_;
    QStringList items_;
    unsigned notices_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: desktop-bus FOLDER\n");
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "desktop-bus: no session bus\n");
        return 1;
    }
    Host host(QString::fromLocal8Bit(argv[1]));
    for (const char* path : {"/StatusNotifierWatcher", "/org/freedesktop/Notifications", "/Probe"})
        if (!bus.registerVirtualObject(QString::fromLatin1(path), &host)) {
            std::fprintf(stderr, "desktop-bus: cannot serve %s\n", path);
            return 1;
        }
    for (const QString& name : {watcher_name, notices_name})
        if (!bus.registerService(name)) {
            std::fprintf(stderr, "desktop-bus: cannot take %s\n", qPrintable(name));
            return 1;
        }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "notice.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

#include "core/base/identity.hpp"

namespace zbc::shell {

namespace {
constexpr const char* service = "org.freedesktop.Notifications";
// The notification server's own default for how long it stays.
constexpr int server_default_timeout = -1;
}  // namespace

void send_notice(QSystemTrayIcon& tray, const QString& title, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a notification server (a bare X session), the tray's own message is all there is.
    QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
    const QString name = QString::fromLatin1(service);
    if (names == nullptr || (!names->isServiceRegistered(name).value() &&
                             !names->activatableServiceNames().value().contains(name))) {
        tray.showMessage(title, body, QSystemTrayIcon::Information);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QString::fromLatin1(service), QStringLiteral("Notify"));
    const QString app_id = QString::fromUtf8(identity::app_id.data(), qsizetype(identity::app_id.size()));
    QVariantMap hints;
    // The server finds the program's name and icon through its desktop entry.
    hints.insert(QStringLiteral("desktop-entry"), app_id);
    call << QString::fromUtf8(identity::product.data(), qsizetype(identity::product.size())) << uint(0) << app_id
         << title << body << QStringList() << hints << server_default_timeout;
    // Never waited for: a slow server holds up no tray.
    bus.call(call, QDBus::NoBlock);
}

}  // namespace zbc::shell

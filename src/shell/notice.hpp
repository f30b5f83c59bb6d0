#pragma once
// One desktop notification, the platform's way: freedesktop notifications over D-Bus on Linux
// (notice_linux.cpp), the tray's own on macOS (notice_mac.cpp: Qt hands it to the Notification Center).
#include <QString>
#include <QSystemTrayIcon>

namespace zbc::shell {

void send_notice(QSystemTrayIcon& tray, const QString& title, const QString& body);

}  // namespace zbc::shell

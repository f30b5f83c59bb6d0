#include "notice.hpp"

namespace zbc::shell {

// Qt posts a tray message on macOS as a user notification of the program.
void send_notice(QSystemTrayIcon& tray, const QString& title, const QString& body) {
    tray.showMessage(title, body, QSystemTrayIcon::Information);
}

}  // namespace zbc::shell

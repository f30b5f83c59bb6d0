#include "desktop.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <future>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app/app.hpp"
#include "core/base/identity.hpp"
#include "core/instance/instance.hpp"
#include "window_launcher.hpp"

namespace zbc::shell {

namespace {

constexpr const char* show_text = "Open Zelk Bridge Connect";
constexpr const char* quit_text = "Quit (disconnects every database)";
// Longer than the window process takes to end (5 s to write its storage, then 1 s after a kill).
constexpr auto restart_window_wait = std::chrono::seconds(10);

void build_error(const std::string& why) {
    std::fprintf(stderr,
                 "error while building %s: %s (run it with --headless, or --headless --serve for a background "
                 "service, to work without a window)\n",
                 std::string(identity::product).c_str(), why.c_str());
}

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// A session with no display at all (a server over SSH, a service): Qt could only fail with advice to
// reinstall, so say what to run instead. A platform chosen on purpose (-platform, QT_QPA_PLATFORM) is
// left to Qt.
bool no_display(int argc, char** argv) {
#if defined(Q_OS_MACOS)
    (void)argc;
    (void)argv;
    return false;
#else
    if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "-platform" || std::string_view(argv[i]).starts_with("-platform=")) return false;
    return true;
#endif
}

void no_display_error() {
    const std::string p(identity::package);
    std::fprintf(stderr,
                 "error while building %s: there is no display to show the window and tray on (neither DISPLAY nor "
                 "WAYLAND_DISPLAY is set). Without a desktop, run `%s --headless` (commands as JSON Lines on standard "
                 "input and output) or `%s --headless --serve` (a background service; `%s status` and the other "
                 "commands talk to it).\n",
                 std::string(identity::product).c_str(), p.c_str(), p.c_str(), p.c_str());
}

// No display, or a platform plugin that cannot start, is a clear error and an ordinary exit, not an
// abort with a core dump.
void on_qt_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtFatalMsg) {
        build_error(text.toStdString());
        std::fflush(stderr);
        ::_exit(1);
    }
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

// SIGTERM, SIGINT and SIGHUP take the Quit path, so a logout never leaves a tunnel running.
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(signal_pipe[1], &c, 1);
}

bool has_hidden(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (std::string_view(argv[i]) == "--hidden") return true;
    return false;
}

QIcon default_icon() {
    QIcon icon;
    icon.addFile(":/icons/icon-32.png", QSize(32, 32));
    icon.addFile(":/icons/icon-128.png", QSize(128, 128));
    icon.addFile(":/icons/icon-128@2x.png", QSize(256, 256));
    return icon;
}

// The X tray icon reports a left click at its press; the window is shown at its release, as
// everywhere else. Only the X tray's own icon widget is watched.
class ReleaseClick : public QObject {
public:
    explicit ReleaseClick(std::function<void()> on_release) : on_release_(std::move(on_release)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease &&
            event->type() != QEvent::MouseButtonDblClick)
            return false;
        if (std::strcmp(watched->metaObject()->className(), "QSystemTrayIconSys") != 0) return false;
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
        if (event->type() == QEvent::MouseButtonRelease) on_release_();
        return true;
    }

private:
    std::function<void()> on_release_;
};

class Desktop : public QObject {
public:
    Desktop(App& app, const InstancePaths& paths)
        : app_(app),
          launcher_(QCoreApplication::applicationDirPath() + "/" + QString::fromUtf8(identity::package.data(),
                                                                                   qsizetype(identity::package.size())) +
                        "-window",
                    QString::fromStdString(paths.socket.string())) {}

    Result<void> setup_tray(bool hidden) {
        QIcon icon = QApplication::windowIcon();
        if (icon.isNull()) return fail("The application has no default window icon for the tray.");
        auto* show = menu_.addAction(show_text);
        auto* quit = menu_.addAction(quit_text);
        connect(show, &QAction::triggered, this, [this] { show_main(); });
        connect(quit, &QAction::triggered, this, [this] { this->quit(); });
        tray_.setIcon(icon);
        tray_.setToolTip(QString::fromUtf8(identity::product.data(), qsizetype(identity::product.size())));
#if defined(Q_OS_MACOS)
        // A menu set on the icon would take the left click; the window keeps it.
        connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Context) menu_.popup(QCursor::pos());
        });
#else
        tray_.setContextMenu(&menu_);
#endif
        connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Trigger) show_main();
        });
        launcher_.on_refused([this](const QString& why) {
            if (QSystemTrayIcon::isSystemTrayAvailable())
                tray_.showMessage(QString::fromUtf8(identity::product.data(), qsizetype(identity::product.size())), why,
                                  QSystemTrayIcon::Warning);
        });
        qApp->installEventFilter(&release_click_);
        // With no tray host yet, Qt shows the icon once one starts.
        tray_.show();
        if (!hidden) {
            show_main();
        } else {
            // A hidden start that still has no tray after the grace period could never be reached.
            QTimer::singleShot(timings().trayGrace, this, [this] {
                if (!QSystemTrayIcon::isSystemTrayAvailable()) show_main();
            });
        }
        return {};
    }

    void show_main() { launcher_.show(); }

    // The socket this instance serves, closed first when quitting.
    void serve(std::shared_ptr<InstanceServer> server) { server_ = std::move(server); }

    void quit() {
        if (quitting_) return;
        quitting_ = true;
        // A launch from now on waits for this process to end and then starts anew, instead of being
        // told a window was shown by an instance that is going away.
        if (server_) server_->close();
        // The window process writes the page's storage out while the tunnels stop.
        launcher_.begin_stop();
        std::optional<Core> core = app_.core();
        quit_task_ = app_.runtime().spawn([core]() -> Awaitable<void> {
            if (core) co_await core->stop_all();
            QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
    }

    void stop_window() { launcher_.stop(int(timings().windowExit.count())); }

    // Before an update's restart, on a task thread: the window process ends first (a web engine must not
    // outlive its instance, nor share its storage with the next one's), and the new version starts with
    // its window shown only if it shows now.
    void before_restart(std::vector<std::string>& args) {
        auto answer = std::make_shared<std::promise<bool>>();
        auto was_shown = answer->get_future();
        QMetaObject::invokeMethod(
            this,
            [this, answer] {
                bool shown = launcher_.shown();
                launcher_.stop(int(timings().windowExit.count()));
                answer->set_value(shown);
            },
            Qt::QueuedConnection);
        // The UI thread may be on its way out and never get to it; the restart then keeps its arguments.
        if (was_shown.wait_for(restart_window_wait) != std::future_status::ready) return;
        bool shown = false;
        try {
            shown = was_shown.get();
        } catch (const std::future_error&) {
            return;
        }
        std::erase(args, std::string("--hidden"));
        if (!shown) args.emplace_back("--hidden");
    }

private:
    App& app_;
    QSystemTrayIcon tray_;
    QMenu menu_;
    ReleaseClick release_click_{[this] { show_main(); }};
    WindowLauncher launcher_;
    bool quitting_ = false;
    std::shared_ptr<InstanceServer> server_;
    Task quit_task_;
};

}  // namespace

int run_desktop(int argc, char** argv) {
    bool hidden = has_hidden(argc, argv);
    if (no_display(argc, argv)) {
        no_display_error();
        return 1;
    }

    // A second launch asks the running instance to show its window and ends, touching no data.
    auto folder = data_folder();
    if (!folder) {
        build_error(folder.error().message);
        return 1;
    }
    auto claim = claim_instance(*folder, true, timings().instanceAnswer);
    if (!claim) {
        build_error(claim.error().message);
        return 1;
    }
    if (!claim->lock) return 0;

    qInstallMessageHandler(on_qt_message);
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(identity::package.data(), qsizetype(identity::package.size())));
    QApplication::setApplicationDisplayName(QString::fromUtf8(identity::product.data(), qsizetype(identity::product.size())));
    QApplication::setApplicationVersion(QString::fromUtf8(identity::version.data(), qsizetype(identity::version.size())));
    QApplication::setDesktopFileName(QString::fromUtf8(identity::app_id.data(), qsizetype(identity::app_id.size())));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(default_icon());

    App app;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) {
        build_error("cannot watch for signals");
        return 1;
    }
    auto desktop = std::make_unique<Desktop>(app, claim->paths);
    QSocketNotifier signal_notifier(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(&signal_notifier, &QSocketNotifier::activated, desktop.get(), [&desktop] {
        char buf[16];
        [[maybe_unused]] auto n = ::read(signal_pipe[0], buf, sizeof buf);
        desktop->quit();
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);

    auto finish = [&](int code) {
        desktop->stop_window();
        app.exit_handler();
        // No task thread may reach the UI objects once they go.
        app.runtime().shutdown();
        desktop.reset();
        return code;
    };

    if (auto r = app.start(); !r) {
        build_error(r.error().message);
        return finish(1);
    }
    if (auto r = desktop->setup_tray(hidden); !r) {
        build_error(r.error().message);
        return finish(1);
    }
    Desktop* d = desktop.get();
    if (const auto& update = app.self_update())
        update->on_restart([d](std::vector<std::string>& args) { d->before_restart(args); });
    Broadcaster& b = app.broadcaster();
    auto server = InstanceServer::listen(
        claim->paths, *claim->lock, app.router(), app.runtime(),
        {[&b](std::function<void()> l) { return b.add(std::move(l)); }, [&b](int key) { b.remove(key); }},
        [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); },
        [d] { QMetaObject::invokeMethod(qApp, [d] { d->show_main(); }, Qt::QueuedConnection); });
    if (!server) {
        build_error(server.error().message + ": " + server.error().cause);
        return finish(1);
    }
    desktop->serve(*server);
    int code = QApplication::exec();
    (*server)->close();
    return finish(code);
}

}  // namespace zbc::shell

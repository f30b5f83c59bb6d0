#include "desktop.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <future>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "core/app/app.hpp"
#include "core/base/identity.hpp"
#include "core/connections/glance.hpp"
#include "core/instance/client.hpp"
#include "core/instance/instance.hpp"
#include "core/store/settings.hpp"
#include "notice.hpp"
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

QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The tray's icon for the whole: the program's own with nothing set up, else with a badge in the
// state's colour (the colours the page's chips use), drawn at every size a tray asks for.
QIcon state_icon(const QIcon& base, Overall o) {
    if (o == Overall::Empty) return base;
    QColor colour = o == Overall::Connected ? QColor(0x1f, 0x9d, 0x55)
                    : o == Overall::Connecting ? QColor(0xe0, 0xa1, 0x00)
                                               : QColor(0xd2, 0x36, 0x36);
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap p = base.pixmap(QSize(size, size));
        if (p.isNull()) continue;
        p = p.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPainter painter(&p);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal d = size * 0.5;
        const QRectF badge(size - d, size - d, d, d);
        painter.setPen(QPen(Qt::white, std::max(1.0, size * 0.06)));
        painter.setBrush(colour);
        painter.drawEllipse(badge.adjusted(0.5, 0.5, -0.5, -0.5));
        painter.end();
        icon.addPixmap(p);
    }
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

// The tray and the window of one instance: its own (`app` set), or a headless one this process is
// attached to over its socket (`app` null).
class Desktop : public QObject {
public:
    Desktop(App* app, const InstancePaths& paths)
        : app_(app),
          launcher_(QCoreApplication::applicationDirPath() + "/" + qtext(identity::package) + "-window",
                    QString::fromStdString(paths.socket.string())),
          notices_(timings().failNotice) {
        due_.setSingleShot(true);
        connect(&due_, &QTimer::timeout, this, [this] { tell(notices_.update(glance_, Notices::Clock::now())); });
    }

    Result<void> setup_tray(bool hidden) {
        base_icon_ = QApplication::windowIcon();
        if (base_icon_.isNull()) return fail("The application has no default window icon for the tray.");
        show_action_ = menu_.addAction(show_text);
        auto* quit = menu_.addAction(quit_text);
        connect(show_action_, &QAction::triggered, this, [this] { show_main(); });
        connect(quit, &QAction::triggered, this, [this] { this->quit(); });
        tray_.setIcon(base_icon_);
        tray_.setToolTip(qtext(identity::product));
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
                tray_.showMessage(qtext(identity::product), why, QSystemTrayIcon::Warning);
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

    // The list_connections answer: the icon, the tooltip and the menu's lines follow it, and the
    // notices it makes due go out.
    void take_list(const Json& list) {
        glance_ = read_glance(list);
        tell(notices_.update(glance_, Notices::Clock::now()));
        // Most announcements change nothing the tray shows (a share's pass, a check): it is redrawn only
        // when the whole or a line differs.
        auto lines = glance_.lines();
        if (shown_overall_ == glance_.overall && shown_lines_ == lines) return;
        if (shown_overall_ != glance_.overall) tray_.setIcon(state_icon(base_icon_, glance_.overall));
        shown_overall_ = glance_.overall;
        tray_.setToolTip(QString::fromStdString(glance_.tooltip()));
        for (QAction* a : lines_) {
            menu_.removeAction(a);
            a->deleteLater();
        }
        lines_.clear();
        for (const auto& text : lines) {
            auto* line = new QAction(QString::fromStdString(text), &menu_);
            // A line tells; it does nothing when clicked.
            line->setEnabled(false);
            menu_.insertAction(show_action_, line);
            lines_.push_back(line);
        }
        if (!lines_.empty()) lines_.push_back(menu_.insertSeparator(show_action_));
        shown_lines_ = std::move(lines);
    }

    // Own instance: asks for the list again, once per burst of changes.
    void changed() {
        if (app_ == nullptr || refresh_posted_.exchange(true)) return;
        QMetaObject::invokeMethod(
            this,
            [this] {
                refresh_posted_ = false;
                if (!app_->core()) return;
                auto list = app_->core()->list();
                if (!list) return;
                Json a = Json::array();
                for (const auto& v : *list) a.push_back(view_to_json(v));
                take_list(a);
            },
            Qt::QueuedConnection);
    }

    // Whether notices are wanted, asked when one is due: the instance's settings, read at that time.
    void on_ask_notices(std::function<void(std::function<void(bool)>)> ask) { ask_notices_ = std::move(ask); }
    // What Quit does for an attached tray: the instance it shows stops.
    void on_quit(std::function<void()> quit) { quit_ = std::move(quit); }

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
        if (app_ == nullptr) {
            if (quit_) quit_();
            return;
        }
        std::optional<Core> core = app_->core();
        quit_task_ = app_->runtime().spawn([core]() -> Awaitable<void> {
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
    void tell(std::vector<Notice> due) {
        if (auto at = notices_.next_due()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Notices::Clock::now());
            due_.start(std::max<std::chrono::milliseconds>(left, std::chrono::milliseconds(0)));
        } else {
            due_.stop();
        }
        if (due.empty() || !ask_notices_) return;
        ask_notices_([this, due = std::move(due)](bool on) {
            if (!on) return;
            for (const auto& n : due) send_notice(tray_, QString::fromStdString(n.title), QString::fromStdString(n.body));
        });
    }

    App* app_;
    QSystemTrayIcon tray_;
    QMenu menu_;
    QIcon base_icon_;
    QAction* show_action_ = nullptr;
    std::vector<QAction*> lines_;  // the connections' lines and the separator below them
    std::optional<Overall> shown_overall_;
    std::vector<std::string> shown_lines_;
    ReleaseClick release_click_{[this] { show_main(); }};
    WindowLauncher launcher_;
    Glance glance_;
    Notices notices_;
    QTimer due_;
    std::atomic<bool> refresh_posted_{false};
    std::function<void(std::function<void(bool)>)> ask_notices_;
    std::function<void()> quit_;
    bool quitting_ = false;
    std::shared_ptr<InstanceServer> server_;
    Task quit_task_;
};

// A tray attached to a headless instance over its socket: it hears the instance's changes and the
// shows other launches ask for, reads the list after each change, and asks the instance to quit.
class Attachment : public QObject {
public:
    Attachment(Desktop& desktop, InstancePaths paths) : desktop_(desktop), paths_(std::move(paths)) {}

    // False when the instance cannot be reached or did not take the requests.
    bool start() {
        auto stream = InstanceStream::open(paths_, timings().instanceAnswer);
        if (!stream) return false;
        stream_ = std::move(*stream);
        notifier_ = std::make_unique<QSocketNotifier>(stream_->fd(), QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { read(); });
        listing_ = relist_ = false;
        if (!send("attach", "attach") || !list()) return false;
        // A notice that waited for the settings while the instance was away asks again.
        return waiting_.empty() || send("settings", "get_settings");
    }

    void ask_notices(std::function<void(bool)> done) {
        waiting_.push_back(std::move(done));
        if (waiting_.size() == 1 && !send("settings", "get_settings")) answer_settings(true);
    }

    void quit() {
        quitting_ = true;
        // The instance closes this connection as it ends, and this process ends with it; one that never
        // does is not waited for long.
        if (!send("quit", "quit")) QCoreApplication::exit(0);
        QTimer::singleShot(quit_wait, this, [] { QCoreApplication::exit(0); });
    }

private:
    static constexpr auto send_limit = std::chrono::seconds(5);
    static constexpr auto quit_wait = std::chrono::seconds(30);
    // An instance that restarts (an update's restart by exec) listens again within this.
    static constexpr auto reattach_wait = std::chrono::seconds(30);
    static constexpr auto reattach_pause = std::chrono::milliseconds(250);

    bool send(const char* id, const char* command) {
        return stream_ && stream_->send(Json(id), command, Json::object(), std::chrono::duration_cast<Millis>(send_limit));
    }

    // One list request at a time; changes meanwhile ask for one more after it.
    bool list() {
        if (listing_) {
            relist_ = true;
            return true;
        }
        listing_ = true;
        return send("list", "list_connections");
    }

    void answer_settings(bool on) {
        auto waiting = std::exchange(waiting_, {});
        for (auto& w : waiting) w(on);
    }

    void read() {
        std::vector<std::string> lines;
        bool open = stream_->read(lines);
        for (const auto& l : lines) take(l);
        if (open) return;
        notifier_->setEnabled(false);
        if (quitting_) {
            QCoreApplication::exit(0);
            return;
        }
        reattach_until_ = std::chrono::steady_clock::now() + reattach_wait;
        QTimer::singleShot(reattach_pause, this, [this] { reattach(); });
    }

    void reattach() {
        if (start()) return;
        if (std::chrono::steady_clock::now() >= reattach_until_) {
            std::fprintf(stderr, "%s: the instance this tray showed has ended\n", std::string(identity::product).c_str());
            QCoreApplication::exit(0);
            return;
        }
        QTimer::singleShot(reattach_pause, this, [this] { reattach(); });
    }

    void take(const std::string& line) {
        Json j = Json::parse(line, nullptr, false);
        if (!j.is_object()) return;
        if (auto e = j.find("event"); e != j.end()) {
            if (*e == "connections-changed") list();
            else if (*e == "show") desktop_.show_main();
            return;
        }
        const bool ok = j.value("ok", false);
        const Json id = j.value("id", Json());
        if (id == "list") {
            listing_ = false;
            if (ok) desktop_.take_list(j.value("result", Json::array()));
            if (std::exchange(relist_, false)) list();
        } else if (id == "settings") {
            // A settings file that cannot be read leaves notices on, as the defaults have them.
            const Json result = j.value("result", Json::object());
            answer_settings(!ok || !result.is_object() || result.value("notifications", true));
        } else if (id == "attach" && !ok) {
            build_error(j.value("error", std::string("the running instance refused a tray")));
            QCoreApplication::exit(1);
        }
    }

    Desktop& desktop_;
    InstancePaths paths_;
    std::optional<InstanceStream> stream_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool listing_ = false;
    bool relist_ = false;
    bool quitting_ = false;
    std::chrono::steady_clock::time_point reattach_until_{};
    std::vector<std::function<void(bool)>> waiting_;
};

void set_up_application() {
    QApplication::setApplicationName(qtext(identity::package));
    QApplication::setApplicationDisplayName(qtext(identity::product));
    QApplication::setApplicationVersion(qtext(identity::version));
    QApplication::setDesktopFileName(qtext(identity::app_id));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(default_icon());
}

// SIGTERM, SIGINT and SIGHUP call `then` on the UI thread, for as long as `context` lives.
bool watch_signals(QObject* context, std::function<void()> then) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return false;
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [then = std::move(then)] {
        char buf[16];
        [[maybe_unused]] auto n = ::read(signal_pipe[0], buf, sizeof buf);
        then();
    });
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    return true;
}

// This launch found a headless instance with no tray: it becomes that instance's window and tray.
// The tunnels stay the instance's; a logout (a signal) ends only this process.
int run_attached(int argc, char** argv, const InstancePaths& paths, bool hidden) {
    qInstallMessageHandler(on_qt_message);
    QApplication qapp(argc, argv);
    set_up_application();
    auto desktop = std::make_unique<Desktop>(nullptr, paths);
    auto attachment = std::make_unique<Attachment>(*desktop, paths);
    Attachment* a = attachment.get();
    desktop->on_ask_notices([a](std::function<void(bool)> done) { a->ask_notices(std::move(done)); });
    desktop->on_quit([a] { a->quit(); });
    if (!watch_signals(desktop.get(), [] { QCoreApplication::exit(0); })) {
        build_error("cannot watch for signals");
        return 1;
    }
    if (auto r = desktop->setup_tray(hidden); !r) {
        build_error(r.error().message);
        return 1;
    }
    if (!attachment->start()) {
        build_error(fmt::format("cannot reach the running {} at {}", identity::product, paths.socket.string()));
        return 1;
    }
    int code = QApplication::exec();
    desktop->stop_window();
    attachment.reset();
    desktop.reset();
    return code;
}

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
    if (claim->attach) return run_attached(argc, argv, claim->paths, hidden);
    if (!claim->lock) return 0;

    qInstallMessageHandler(on_qt_message);
    QApplication qapp(argc, argv);
    set_up_application();

    App app;
    auto desktop = std::make_unique<Desktop>(&app, claim->paths);
    const std::filesystem::path folder_path = *folder;
    desktop->on_ask_notices([folder_path](std::function<void(bool)> done) {
        // A settings file that cannot be read leaves notices on, as the defaults have them.
        done(read_settings(folder_path).value_or(Settings{}).notifications);
    });
    Desktop* d = desktop.get();
    if (!watch_signals(desktop.get(), [d] { d->quit(); })) {
        build_error("cannot watch for signals");
        return 1;
    }
    // Listen before start-up, which starts the tunnels: the tray sees their first changes too.
    int listener = app.broadcaster().add([d] { d->changed(); });

    auto finish = [&](int code) {
        app.broadcaster().remove(listener);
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
    d->changed();
    if (const auto& update = app.self_update())
        update->on_restart([d](std::vector<std::string>& args) { d->before_restart(args); });
    Broadcaster& b = app.broadcaster();
    auto server = InstanceServer::listen(
        claim->paths, *claim->lock, app.router(), app.runtime(),
        {[&b](std::function<void()> l) { return b.add(std::move(l)); }, [&b](int key) { b.remove(key); }},
        [](std::function<void()> fn) { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); },
        [d] { QMetaObject::invokeMethod(qApp, [d] { d->show_main(); }, Qt::QueuedConnection); },
        [d] { QMetaObject::invokeMethod(qApp, [d] { d->quit(); }, Qt::QueuedConnection); });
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

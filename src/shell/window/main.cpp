// The window process: hosts the web view for the running instance and talks to it only over the
// instance's user-only socket. Started by the instance on a show; ends with it, or once hidden for
// the release delay.
#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QPalette>
#include <QSocketNotifier>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "frame.hpp"
#include "instance_channel.hpp"
#include "palette.hpp"
#include "preference_channel.hpp"
#include "core/app/app.hpp"
#include "core/base/door.hpp"
#include "core/base/identity.hpp"
#include "scheme.hpp"
#include "view.hpp"

namespace {

// Tells the instance whether the window shows, so an update's restart brings it back as it was.
void report(const char* line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
}
void acknowledge() { report("shown\n"); }

QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The colours the page shows now, each "#rrggbb", the translucent header's as it shows over the
// surface (a canvas pixel resolves any colour the stylesheet may write); null on a page without them.
constexpr char shown_colours[] = R"js((() => {
  const css = getComputedStyle(document.documentElement);
  const names = {surface: '--surface', header: '--paper-88', line: '--line', ink: '--ink', muted: '--muted',
                 accent: '--accent'};
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const g = canvas.getContext('2d', {willReadFrequently: true});
  const out = {};
  for (const [key, name] of Object.entries(names)) {
    const value = css.getPropertyValue(name).trim();
    if (!value) return null;
    g.fillStyle = '#ffffff';
    g.fillRect(0, 0, 1, 1);
    g.fillStyle = css.getPropertyValue('--surface').trim();
    g.fillRect(0, 0, 1, 1);
    g.fillStyle = value;
    g.fillRect(0, 0, 1, 1);
    const d = g.getImageData(0, 0, 1, 1).data;
    out[key] = '#' + [d[0], d[1], d[2]].map((v) => v.toString(16).padStart(2, '0')).join('');
  }
  return JSON.stringify(out);
})())js";

// A signal ends the window the way a quit does, so the web engine shuts down in order and writes the
// page's local storage out; the default action would drop what it had not written yet.
int quit_pipe[2] = {-1, -1};
void on_quit_signal(int) {
    char c = 'q';
    ssize_t ignored = ::write(quit_pipe[1], &c, 1);
    (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
    QString socket;
    long parent = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--socket") socket = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--parent") parent = std::strtol(argv[++i], nullptr, 10);
    }
    if (socket.isEmpty()) {
        std::fprintf(stderr, "This program is started by %s itself.\n", std::string(zbc::identity::product).c_str());
        return 2;
    }
#if defined(__linux__)
    // Dies with the instance, even if the instance is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (parent != 0 && ::getppid() != parent) return 0;
#endif
    if (auto r = zbc::open_door(); !r) {
        std::fprintf(stderr, "%s: %s\n", r.error().message.c_str(), r.error().cause.c_str());
        return 2;
    }
    auto folder = zbc::data_folder();
    if (!folder) {
        std::fprintf(stderr, "%s\n", folder.error().message.c_str());
        return 1;
    }

    zbc::window::register_scheme();
    QApplication app(argc, argv);
    QApplication::setApplicationName(qtext(zbc::identity::package));
    QApplication::setApplicationDisplayName(qtext(zbc::identity::product));
    QApplication::setDesktopFileName(qtext(zbc::identity::app_id));
    QApplication::setQuitOnLastWindowClosed(false);
    QIcon icon;
    icon.addFile(":/icons/icon-32.png", QSize(32, 32));
    icon.addFile(":/icons/icon-128.png", QSize(128, 128));
    icon.addFile(":/icons/icon-128@2x.png", QSize(256, 256));
    QApplication::setWindowIcon(icon);

    zbc::window::InstanceChannel instance;
    QString error;
    if (!instance.connect_to(socket, error)) {
        std::fprintf(stderr, "window: cannot reach %s: %s\n", qPrintable(socket), qPrintable(error));
        return 1;
    }
    QObject::connect(&instance, &zbc::window::InstanceChannel::lost, &app, [] { QCoreApplication::exit(0); });

    // The frame shows first: the web engine's start and the page's load take longer than the window
    // should wait to appear. It is in the colours the page last showed; before the page ever showed
    // any, the light theme's (the dark one's on a dark desktop).
    const std::filesystem::path colours_file = *folder / "webview" / "frame.json";
    std::string problem;
    auto stored = zbc::window::read_palette(colours_file, problem);
    if (!problem.empty()) std::fprintf(stderr, "window: the first frame's colours are not used: %s\n", problem.c_str());
    const bool dark_desktop = QApplication::palette().color(QPalette::Window).lightness() < 128;
    zbc::window::PagePalette palette =
        stored.value_or(dark_desktop ? zbc::window::dark_palette : zbc::window::light_palette);
    auto* frame = new zbc::window::Frame(palette);
    zbc::window::MainWindow window(frame, int(zbc::timings().windowRelease.count()));
    QObject::connect(&window, &zbc::window::MainWindow::released, &app, [] { QCoreApplication::exit(0); });
    QObject::connect(&window, &zbc::window::MainWindow::hidden, &app, [] { report("hidden\n"); });
    // The view is in the window from its creation: a web view added to a window already on the screen
    // has Qt make that window anew (its surface type changes), which would unmap and map it again.
    auto* view = new zbc::window::LockedView;
    window.attach(view);
    window.show_main();
    acknowledge();
    {
        // Until the frame is on the screen (or a display that never exposes it has had its second).
        QEventLoop until_painted;
        QObject::connect(frame, &zbc::window::Frame::painted, &until_painted, &QEventLoop::quit);
        QTimer::singleShot(1000, &until_painted, &QEventLoop::quit);
        until_painted.exec(QEventLoop::ExcludeUserInputEvents);
        QGuiApplication::sync();
    }

    // The web engine's own data lives beside the connections (earlier versions kept the page's
    // preferences in its local storage, where the page still finds them once).
    QWebEngineProfile profile("main");
    profile.setPersistentStoragePath(QString::fromStdString((*folder / "webview").string()));
    profile.setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile.installUrlSchemeHandler(zbc::window::scheme_name, new zbc::window::PageScheme(&app));
    zbc::window::OriginGuard guard;
    profile.setUrlRequestInterceptor(&guard);

    auto* page = new zbc::window::LockedPage(&profile, view);
    view->setPage(page);
    QWebEngineSettings* s = page->settings();
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);  // the cards copy addresses
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);

    QWebChannel channel;
    channel.registerObject("zbc", &instance);

    // The page's preferences, in a file of their own beside the connections. The page reads them as
    // it starts from a script placed before its own, which each change renews for the next load.
    const auto preferences_path = *folder / "page-preferences.json";
    auto stored_preferences = zbc::window::PreferenceFile::load(preferences_path);
    if (!stored_preferences.problem.empty())
        std::fprintf(stderr, "window: the page's preferences start afresh: %s\n", stored_preferences.problem.c_str());
    zbc::window::PreferenceChannel preferences(
        zbc::window::PreferenceFile(preferences_path, std::move(stored_preferences.values)));
    channel.registerObject("preferences", &preferences);
    auto place_preferences = [page, &preferences] {
        for (const auto& old : page->scripts().find("zbc-preferences")) page->scripts().remove(old);
        QWebEngineScript script;
        script.setName("zbc-preferences");
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        script.setSourceCode(QString::fromStdString(
            "window.__zbcPreferences = " + zbc::window::PreferenceFile::json(preferences.file().values()) + ";"));
        page->scripts().insert(script);
    };
    place_preferences();
    QObject::connect(&preferences, &zbc::window::PreferenceChannel::changed, page, place_preferences);
    page->setWebChannel(&channel);
    QObject::connect(page, &QWebEnginePage::loadStarted, &instance, &zbc::window::InstanceChannel::new_page);

    // The page's own background until its first paint, and the frame until it has loaded: no white.
    page->setBackgroundColor(QColor::fromRgb(QRgb(palette.surface)));
    QObject::connect(page, &QWebEnginePage::loadFinished, &window, [&window] { window.reveal(); });

    // The page's colours are read again once it has loaded and whenever the window is hidden or left
    // (its theme may have changed), and kept for the next first frame when they differ; never from a
    // page still loading, which may not have applied its theme yet. In the page's own world: an
    // isolated one costs its renderer another script context, about 7 MB.
    zbc::window::PagePalette kept = palette;
    bool loaded = false;
    QObject::connect(page, &QWebEnginePage::loadStarted, &window, [&loaded] { loaded = false; });
    QObject::connect(page, &QWebEnginePage::loadFinished, &window, [&loaded](bool ok) { loaded = ok; });
    auto keep_colours = [&] {
        if (!loaded) return;
        page->runJavaScript(QString::fromUtf8(shown_colours), QWebEngineScript::MainWorld, [&](const QVariant& v) {
            if (v.typeId() != QMetaType::QString) return;
            std::string why;
            auto shown = zbc::window::parse_palette(v.toString().toStdString(), why);
            if (!shown) {
                std::fprintf(stderr, "window: the page's colours: %s\n", why.c_str());
                return;
            }
            if (*shown == kept) return;
            if (auto r = zbc::window::write_palette(colours_file, *shown); !r)
                std::fprintf(stderr, "window: %s: %s\n", r.error().message.c_str(), r.error().cause.c_str());
            else
                kept = *shown;
        });
    };
    QObject::connect(page, &QWebEnginePage::loadFinished, &window, keep_colours);
    QObject::connect(&window, &zbc::window::MainWindow::hidden, &window, keep_colours);
    QObject::connect(&window, &zbc::window::MainWindow::deactivated, &window, keep_colours);
    // A preference sent (a theme chosen) comes after the page has applied it.
    QObject::connect(&preferences, &zbc::window::PreferenceChannel::changed, &window, keep_colours);

    // The instance writes "show" on our input; its end means the instance is gone.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[256];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        pending.append(buf, n);
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            if (line == "show") {
                window.show_main();
                acknowledge();
            }
        }
    });

    QSocketNotifier* quit_signal = nullptr;
    if (::pipe(quit_pipe) == 0) {
        for (int fd : quit_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        quit_signal = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, &app);
        QObject::connect(quit_signal, &QSocketNotifier::activated, &app, [] { QCoreApplication::exit(0); });
        struct sigaction sa {};
        sa.sa_handler = on_quit_signal;
        ::sigemptyset(&sa.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    }

    page->load(QUrl(QString("%1://%2/index.html").arg(zbc::window::scheme_name, zbc::window::page_host)));
    int code = QApplication::exec();
    // The window outlives the profile; its page must not.
    delete view;
    profile.setUrlRequestInterceptor(nullptr);
    return code;
}

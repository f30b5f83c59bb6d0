#include "window_launcher.hpp"

#include <QCoreApplication>
#include <cstdio>
#include <optional>
#include <unistd.h>

namespace zbc::shell {

WindowLauncher::WindowLauncher(QString program, QString socket, QObject* parent)
    : QObject(parent), program_(std::move(program)), socket_(std::move(socket)) {}

WindowLauncher::~WindowLauncher() { stop(0); }

qint64 WindowLauncher::pid() const { return process_ != nullptr ? process_->processId() : 0; }

bool WindowLauncher::shown() const { return shown_ && process_ != nullptr && process_->state() != QProcess::NotRunning; }

namespace {

// The web engine does not start as root with its sandbox on: say so, rather than start a window
// process that shows nothing.
std::optional<QString> cannot_start() {
#if defined(Q_OS_MACOS)
    return std::nullopt;
#else
    if (::geteuid() != 0) return std::nullopt;
    if (!qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) return std::nullopt;
    if (qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains("--no-sandbox")) return std::nullopt;
    return QStringLiteral(
        "The window cannot open: Zelk Bridge Connect runs as root, and its web engine does not start as root. "
        "Start it as your own user, or with QTWEBENGINE_DISABLE_SANDBOX=1 to open the window as root without the "
        "web engine's sandbox.");
#endif
}

}  // namespace

void WindowLauncher::show() {
    if (stopping_) return;
    if (auto why = cannot_start()) {
        std::fprintf(stderr, "window: %s\n", qPrintable(*why));
        if (refused_) refused_(*why);
        return;
    }
    show_pending_ = true;
    restarts_left_ = 1;
    if (process_ != nullptr && process_->state() != QProcess::NotRunning) {
        process_->write("show\n");
        return;
    }
    start();
}

void WindowLauncher::start() {
    if (process_ != nullptr) {
        process_->disconnect(this);
        process_->deleteLater();
    }
    shown_ = false;
    process_ = new QProcess(this);
    process_->setProgram(program_);
    process_->setArguments({"--socket", socket_, "--parent", QString::number(QCoreApplication::applicationPid())});
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(process_, &QProcess::readyReadStandardOutput, this, &WindowLauncher::read_output);
    connect(process_, &QProcess::finished, this, &WindowLauncher::finished);
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            std::fprintf(stderr, "window: %s: %s\n", qPrintable(program_), qPrintable(process_->errorString()));
            show_pending_ = false;
        }
    });
    process_->start();
}

void WindowLauncher::read_output() {
    output_ += process_->readAllStandardOutput();
    qsizetype nl;
    while ((nl = output_.indexOf('\n')) >= 0) {
        QByteArray line = output_.left(nl);
        output_.remove(0, nl + 1);
        if (line == "shown") {
            show_pending_ = false;
            shown_ = true;
        } else if (line == "hidden") {
            shown_ = false;
        }
    }
}

void WindowLauncher::finished(int, QProcess::ExitStatus status) {
    // Only an orderly end lets the web engine write the page's local storage out.
    if (status == QProcess::CrashExit) std::fprintf(stderr, "window: the window process was ended by a signal\n");
    output_.clear();
    shown_ = false;
    if (show_pending_ && restarts_left_ > 0) {
        --restarts_left_;
        start();
    }
}

void WindowLauncher::begin_stop() {
    if (stopping_) return;
    stopping_ = true;
    show_pending_ = false;
    if (process_ == nullptr || process_->state() == QProcess::NotRunning) return;
    process_->disconnect(this);
    // End of its input tells it the instance is going; the web engine writes the page's local storage
    // out as it closes.
    process_->closeWriteChannel();
}

void WindowLauncher::stop(int limit_ms) {
    // Only a quit keeps shows off for good; after a stop of its own (a restart that may fail) the
    // next show starts the window again.
    bool quitting = stopping_;
    begin_stop();
    if (process_ != nullptr && process_->state() != QProcess::NotRunning && !process_->waitForFinished(limit_ms)) {
        std::fprintf(stderr, "window: the window process did not end within %d ms; it is killed\n", limit_ms);
        process_->kill();
        process_->waitForFinished(1000);
    }
    stopping_ = quitting;
}

}  // namespace zbc::shell

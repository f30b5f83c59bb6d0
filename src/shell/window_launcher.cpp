#include "window_launcher.hpp"

#include <QCoreApplication>
#include <cstdio>

namespace zbc::shell {

WindowLauncher::WindowLauncher(QString program, QString socket, QObject* parent)
    : QObject(parent), program_(std::move(program)), socket_(std::move(socket)) {}

WindowLauncher::~WindowLauncher() { stop(); }

qint64 WindowLauncher::pid() const { return process_ != nullptr ? process_->processId() : 0; }

bool WindowLauncher::shown() const { return shown_ && process_ != nullptr && process_->state() != QProcess::NotRunning; }

void WindowLauncher::show() {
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

void WindowLauncher::finished() {
    output_.clear();
    shown_ = false;
    if (show_pending_ && restarts_left_ > 0) {
        --restarts_left_;
        start();
    }
}

void WindowLauncher::stop() {
    if (process_ == nullptr || process_->state() == QProcess::NotRunning) return;
    show_pending_ = false;
    process_->disconnect(this);
    // End of its input tells it the instance is going. The web engine writes the page's local storage
    // out as it closes, which can take a few seconds on a busy machine; only then is it ended for sure.
    process_->closeWriteChannel();
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(1000);
    }
}

}  // namespace zbc::shell

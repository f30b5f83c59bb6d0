#pragma once
// Starts the window process on a show and raises it when it runs. The instance never waits on it:
// a crashed or released window process is simply started again by the next show.
#include <QObject>
#include <QProcess>
#include <QString>
#include <functional>

namespace zbc::shell {

class WindowLauncher : public QObject {
    Q_OBJECT
public:
    WindowLauncher(QString program, QString socket, QObject* parent = nullptr);
    ~WindowLauncher() override;

    // Ignored once stopping began. Where the window process could not start at all, `refused` is told
    // why instead.
    void show();
    void on_refused(std::function<void(const QString&)> refused) { refused_ = std::move(refused); }
    // Asks the window process to end (at quit): it writes the page's storage out and exits. Nothing
    // starts it again after this.
    void begin_stop();
    // Ends the window process (at exit, or before a restart): waits for it up to `limit`, then kills
    // it, so a hung window process never holds up an exit.
    void stop(int limit_ms);
    [[nodiscard]] qint64 pid() const;
    // Whether the window shows now, as the window process last said.
    [[nodiscard]] bool shown() const;

private:
    void start();
    void read_output();
    void finished(int code, QProcess::ExitStatus status);

    QString program_;
    QString socket_;
    std::function<void(const QString&)> refused_;
    QProcess* process_ = nullptr;
    QByteArray output_;
    // A show not yet acknowledged by the window process; one restart is allowed for it, so a show
    // that meets a window process just ending is not lost and a crash loop is not started.
    bool show_pending_ = false;
    bool shown_ = false;
    int restarts_left_ = 0;
    bool stopping_ = false;
};

}  // namespace zbc::shell

#pragma once
// Starts the window process on a show and raises it when it runs. The instance never waits on it:
// a crashed or released window process is simply started again by the next show.
#include <QObject>
#include <QProcess>
#include <QString>

namespace zbc::shell {

class WindowLauncher : public QObject {
    Q_OBJECT
public:
    WindowLauncher(QString program, QString socket, QObject* parent = nullptr);
    ~WindowLauncher() override;

    void show();
    // Ends the window process (at exit).
    void stop();
    [[nodiscard]] qint64 pid() const;
    // Whether the window shows now, as the window process last said.
    [[nodiscard]] bool shown() const;

private:
    void start();
    void read_output();
    void finished();

    QString program_;
    QString socket_;
    QProcess* process_ = nullptr;
    QByteArray output_;
    // A show not yet acknowledged by the window process; one restart is allowed for it, so a show
    // that meets a window process just ending is not lost and a crash loop is not started.
    bool show_pending_ = false;
    bool shown_ = false;
    int restarts_left_ = 0;
};

}  // namespace zbc::shell

#pragma once
// The page's command channel: one object on the QWebChannel, named "zbc", that carries each call to
// the instance over its socket as a JSON Lines request and each answer and event back.
#include <QHash>
#include <QLocalSocket>
#include <QObject>
#include <QString>

namespace zbc::window {

class InstanceChannel : public QObject {
    Q_OBJECT
public:
    explicit InstanceChannel(QObject* parent = nullptr);
    // Connects to the instance; false with the reason in `error`.
    bool connect_to(const QString& socket, QString& error);
    // A new page is loading: answers meant for the old one are dropped.
    void new_page();

public Q_SLOTS:
    void call(int callId, const QString& name, const QString& argsJson);

Q_SIGNALS:
    // payload: the result as JSON text when ok, else the error text itself.
    void answer(int callId, bool ok, const QString& payload);
    void event(const QString& name, const QString& payloadJson);
    void lost();

private:
    void read_lines();
    void handle_line(const QByteArray& line);

    struct Pending {
        int call_id;
        int page;
    };
    QLocalSocket socket_;
    QByteArray input_;
    QHash<qint64, Pending> pending_;
    qint64 next_id_ = 1;
    int page_ = 0;
};

}  // namespace zbc::window

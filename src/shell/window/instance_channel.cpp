#include "instance_channel.hpp"

#include <string>

#include "core/base/json.hpp"

namespace zbc::window {

namespace {

constexpr qsizetype max_line = 64 << 20;

QString qtext(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

InstanceChannel::InstanceChannel(QObject* parent) : QObject(parent) {
    connect(&socket_, &QLocalSocket::readyRead, this, &InstanceChannel::read_lines);
    connect(&socket_, &QLocalSocket::disconnected, this, &InstanceChannel::lost);
}

bool InstanceChannel::connect_to(const QString& socket, QString& error) {
    socket_.connectToServer(socket);
    if (!socket_.waitForConnected(5000)) {
        error = socket_.errorString();
        return false;
    }
    return true;
}

void InstanceChannel::new_page() { ++page_; }

void InstanceChannel::call(int callId, const QString& name, const QString& argsJson) {
    // The same strict reader as the core: a duplicate key or trailing text is refused here already,
    // and what goes on is exactly the object the page wrote, on one line.
    auto args = parse_json(argsJson.toStdString());
    if (!args) {
        Q_EMIT answer(callId, false, qtext("The arguments are not JSON: " + args.error().text() + "."));
        return;
    }
    if (args->type != JsonNode::Type::Object) {
        Q_EMIT answer(callId, false, "The arguments of a command are one JSON object.");
        return;
    }
    if (socket_.state() != QLocalSocket::ConnectedState) {
        Q_EMIT answer(callId, false, "Zelk Bridge Connect is not running.");
        return;
    }
    qint64 id = next_id_++;
    Json request = Json::object();
    request["id"] = id;
    request["command"] = name.toStdString();
    request["args"] = to_json(*args);
    pending_.insert(id, {callId, page_});
    socket_.write(QByteArray::fromStdString(compact(request) + "\n"));
}

void InstanceChannel::read_lines() {
    input_ += socket_.readAll();
    qsizetype nl;
    while ((nl = input_.indexOf('\n')) >= 0) {
        QByteArray line = input_.left(nl);
        input_.remove(0, nl + 1);
        handle_line(line);
    }
    if (input_.size() > max_line) socket_.abort();
}

void InstanceChannel::handle_line(const QByteArray& line) {
    auto doc = parse_json(std::string_view(line.constData(), std::size_t(line.size())));
    if (!doc || doc->type != JsonNode::Type::Object) return;
    if (const JsonNode* e = doc->find("event"); e != nullptr && e->type == JsonNode::Type::String) {
        const JsonNode* payload = doc->find("payload");
        Q_EMIT event(qtext(e->text), qtext(payload != nullptr ? compact(to_json(*payload)) : "null"));
        return;
    }
    const JsonNode* id = doc->find("id");
    if (id == nullptr || id->type != JsonNode::Type::Number) return;
    auto it = pending_.find(QString::fromStdString(id->text).toLongLong());
    if (it == pending_.end()) return;
    Pending p = *it;
    pending_.erase(it);
    if (p.page != page_) return;
    const JsonNode* ok = doc->find("ok");
    if (ok != nullptr && ok->type == JsonNode::Type::Bool && ok->boolean) {
        const JsonNode* result = doc->find("result");
        Q_EMIT answer(p.call_id, true, qtext(result != nullptr ? compact(to_json(*result)) : "null"));
        return;
    }
    const JsonNode* error = doc->find("error");
    Q_EMIT answer(p.call_id, false,
                error != nullptr && error->type == JsonNode::Type::String ? qtext(error->text)
                                                                           : QString("The command failed."));
}

}  // namespace zbc::window

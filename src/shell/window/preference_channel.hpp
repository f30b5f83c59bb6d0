#pragma once
// The page's preferences on the channel, as the object "preferences": the page reads them from a
// script placed before its own (see main.cpp) and sends each change here.
#include <QObject>
#include <QString>
#include <cstdio>
#include <utility>

#include "preferences.hpp"

namespace zbc::window {

class PreferenceChannel : public QObject {
    Q_OBJECT
public:
    explicit PreferenceChannel(PreferenceFile file, QObject* parent = nullptr)
        : QObject(parent), file_(std::move(file)) {}
    [[nodiscard]] const PreferenceFile& file() const { return file_; }

public Q_SLOTS:
    void set(const QString& key, const QString& value) { done(file_.set(key.toStdString(), value.toStdString())); }
    void remove(const QString& key) { done(file_.remove(key.toStdString())); }

Q_SIGNALS:
    void changed();

private:
    void done(const Result<void>& r) {
        if (!r) std::fprintf(stderr, "window: a preference was not kept: %s%s%s\n", r.error().message.c_str(),
                             r.error().cause.empty() ? "" : ": ", r.error().cause.c_str());
        Q_EMIT changed();
    }
    PreferenceFile file_;
};

}  // namespace zbc::window

#include "scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QMap>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace zbc::window {

void register_scheme() {
    QWebEngineUrlScheme scheme(scheme_name);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_page_origin(const QUrl& url) { return url.scheme() == scheme_name && url.host() == page_host && url.port() == -1; }

namespace {

QByteArray mime_type(const QString& path) {
    static const QMap<QString, QByteArray> types{
        {"html", "text/html"},        {"js", "text/javascript"},  {"mjs", "text/javascript"},
        {"css", "text/css"},          {"json", "application/json"}, {"svg", "image/svg+xml"},
        {"png", "image/png"},         {"ico", "image/x-icon"},    {"webp", "image/webp"},
        {"jpg", "image/jpeg"},        {"woff2", "font/woff2"},    {"woff", "font/woff"},
        {"txt", "text/plain"},        {"map", "application/json"},
    };
    return types.value(path.section('.', -1).toLower(), "application/octet-stream");
}

QString html_text(const QString& s) { return s.toHtmlEscaped(); }

}  // namespace

void PageScheme::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || !is_page_origin(url)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty() || path == "/") path = "/index.html";
    QString resource;
    if (path == "/qwebchannel.js") resource = ":/qtwebchannel/qwebchannel.js";
    else if (!path.split('/').contains("..")) resource = ":/ui" + path;
    auto* file = new QFile(resource, job);
    if (resource.isEmpty() || !file->open(QIODevice::ReadOnly)) {
        delete file;
        QString last = path.section('/', -1);
        if (!last.contains('.') || last.endsWith(".html")) {
            // A page that is not there gets the page's own error page, not the engine's.
            auto* page = new QBuffer(job);
            page->setData(QString("<!doctype html><meta charset=\"utf-8\"><title>404</title>"
                                  "<h1>404</h1><p>There is no page %1 here.</p>")
                              .arg(html_text(path))
                              .toUtf8());
            page->open(QIODevice::ReadOnly);
            job->reply("text/html", page);
            return;
        }
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    job->reply(mime_type(path), file);
}

void OriginGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
    const QUrl url = info.requestUrl();
    if (is_page_origin(url) || url.scheme() == "data" || url.scheme() == "blob") return;
    info.block(true);
}

}  // namespace zbc::window

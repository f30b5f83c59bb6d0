#pragma once
// The page's own origin, zbc://app/: the built page from resources and the channel's script, and
// nothing else. A secure scheme, so 'self' is this origin; CORS-enabled for module scripts.
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

namespace zbc::window {

inline constexpr const char* scheme_name = "zbc";
inline constexpr const char* page_host = "app";

// Before the application object exists.
void register_scheme();

bool is_page_origin(const QUrl& url);

class PageScheme : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// Every request to another origin is refused, whatever asked for it.
class OriginGuard : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

}  // namespace zbc::window

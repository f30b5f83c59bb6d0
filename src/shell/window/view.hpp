#pragma once
// The main window: the page in a locked-down web view. Closing hides it; hidden for the release delay,
// the process ends (the next show starts a new one).
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

namespace zbc::window {

// Navigation stays in the page's origin; new windows are refused.
class LockedPage : public QWebEnginePage {
    Q_OBJECT
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
};

// The context menu keeps only edit actions.
class LockedView : public QWebEngineView {
    Q_OBJECT
public:
    using QWebEngineView::QWebEngineView;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow(LockedView* view, int release_ms);
    // Un-minimise, show, focus.
    void show_main();

Q_SIGNALS:
    void released();
    // The close button hid the window.
    void hidden();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    LockedView* view_;
    QTimer release_;
};

}  // namespace zbc::window

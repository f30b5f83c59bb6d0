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

class Frame;

// Shows the native first frame until its web view has loaded the page, then the web view.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow(Frame* frame, int release_ms);
    // Puts the web view under the frame: it renders there, unseen, until `reveal`.
    void attach(LockedView* view);
    // The frame goes; the web view shows.
    void reveal();
    // Un-minimise, show, focus.
    void show_main();

Q_SIGNALS:
    void released();
    // The close button hid the window.
    void hidden();
    // Another window took the focus.
    void deactivated();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Frame* frame_;
    LockedView* view_ = nullptr;
    QTimer release_;
};

}  // namespace zbc::window

#include "view.hpp"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QMenu>
#include <QVBoxLayout>

#include "scheme.hpp"

namespace zbc::window {

bool LockedPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return is_page_origin(url); }

QWebEnginePage* LockedPage::createWindow(WebWindowType) { return nullptr; }

void LockedView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    const QList<QAction*> keep{
        pageAction(QWebEnginePage::Undo),  pageAction(QWebEnginePage::Redo),
        pageAction(QWebEnginePage::Cut),   pageAction(QWebEnginePage::Copy),
        pageAction(QWebEnginePage::Paste), pageAction(QWebEnginePage::PasteAndMatchStyle),
        pageAction(QWebEnginePage::SelectAll),
    };
    for (QAction* a : menu->actions())
        if (!a->isSeparator() && !keep.contains(a)) menu->removeAction(a);
    // Separators left at the ends or side by side say nothing.
    QAction* last = nullptr;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() && (last == nullptr || last->isSeparator())) menu->removeAction(a);
        else last = a;
    }
    if (last != nullptr && last->isSeparator()) menu->removeAction(last);
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

MainWindow::MainWindow(LockedView* view, int release_ms) : view_(view) {
    setObjectName("main");
    setWindowTitle("Zelk Bridge Connect");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    resize(760, 640);
    setMinimumSize(560, 480);
    release_.setSingleShot(true);
    release_.setInterval(release_ms);
    connect(&release_, &QTimer::timeout, this, &MainWindow::released);
}

void MainWindow::show_main() {
    release_.stop();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
    release_.start();
    Q_EMIT hidden();
}

}  // namespace zbc::window

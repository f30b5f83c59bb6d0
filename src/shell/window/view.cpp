#include "view.hpp"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QMenu>
#include <QStackedLayout>

#include "frame.hpp"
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

MainWindow::MainWindow(Frame* frame, int release_ms) : frame_(frame) {
    setObjectName("main");
    setWindowTitle("Zelk Bridge Connect");
    // Every child shows, the frame on top, so the web view renders the page behind it.
    auto* layout = new QStackedLayout(this);
    layout->setStackingMode(QStackedLayout::StackAll);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame_);
    resize(760, 640);
    setMinimumSize(560, 480);
    release_.setSingleShot(true);
    release_.setInterval(release_ms);
    connect(&release_, &QTimer::timeout, this, &MainWindow::released);
}

void MainWindow::attach(LockedView* view) {
    view_ = view;
    auto* stack = static_cast<QStackedLayout*>(layout());
    stack->insertWidget(0, view_);
    stack->setCurrentWidget(frame_);
    frame_->raise();
}

void MainWindow::reveal() {
    if (frame_ == nullptr) return;
    frame_->hide();
    frame_->deleteLater();
    frame_ = nullptr;
    if (view_ != nullptr) static_cast<QStackedLayout*>(layout())->setCurrentWidget(view_);
}

void MainWindow::show_main() {
    release_.stop();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) Q_EMIT deactivated();
    QWidget::changeEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
    release_.start();
    Q_EMIT hidden();
}

}  // namespace zbc::window

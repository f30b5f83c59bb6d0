#pragma once
// The window's first frame: the page's background and header, painted natively the moment the window
// maps, while the web engine starts and loads the page behind it (a web view shows nothing, or white,
// until its page has painted).
#include <QWidget>

#include "palette.hpp"

namespace zbc::window {

class Frame : public QWidget {
    Q_OBJECT
public:
    explicit Frame(const PagePalette& palette, QWidget* parent = nullptr);

Q_SIGNALS:
    // The first paint is done (once).
    void painted();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PagePalette palette_;
    bool painted_ = false;
};

}  // namespace zbc::window

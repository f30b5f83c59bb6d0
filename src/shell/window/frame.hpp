#pragma once
// The window's first frame: the page's background and header, painted natively the moment the window
// maps, while the web engine starts and loads the page behind it (a web view shows nothing, or white,
// until its page has painted).
#include <QWidget>

namespace zbc::window {

// Colours of the page (ui/src/styles.css, the light theme): the frame and the web view's own
// background before its first paint.
struct PagePalette {
    unsigned surface, header, line, ink, muted, accent;
};
inline constexpr PagePalette light_palette{0xf6f8fb, 0xfefefe, 0xe5e9f0, 0x0f172a, 0x64748b, 0x2563eb};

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

#include "frame.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "core/base/identity.hpp"

namespace zbc::window {

namespace {

QColor rgb(unsigned v) { return QColor::fromRgb(QRgb(v)); }

// The page's header: 12 px above and below a 28 px icon and two lines of text, a 1 px line under it.
constexpr int header_height = 60;
constexpr int side = 20;

}  // namespace

Frame::Frame(const PagePalette& palette, QWidget* parent) : QWidget(parent), palette_(palette) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void Frame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), rgb(palette_.surface));
    p.fillRect(0, 0, width(), header_height, rgb(palette_.header));
    p.fillRect(0, header_height, width(), 1, rgb(palette_.line));

    p.setRenderHint(QPainter::Antialiasing);
    const QRectF icon(side, (header_height - 28) / 2.0, 28, 28);
    p.setPen(Qt::NoPen);
    p.setBrush(rgb(palette_.accent));
    p.drawRoundedRect(icon, 7, 7);
    QPainterPath z;
    z.moveTo(icon.x() + 8, icon.y() + 9);
    z.lineTo(icon.x() + 20, icon.y() + 9);
    z.lineTo(icon.x() + 8, icon.y() + 19);
    z.lineTo(icon.x() + 20, icon.y() + 19);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(z);

    const int text_x = side + 28 + 10;
    QFont name = font();
    name.setPixelSize(14);
    name.setWeight(QFont::DemiBold);
    p.setFont(name);
    p.setPen(rgb(palette_.ink));
    p.drawText(QRectF(text_x, 12, width() - text_x - side, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromUtf8(identity::product.data(), qsizetype(identity::product.size())));
    QFont tagline = font();
    tagline.setPixelSize(12);
    p.setFont(tagline);
    p.setPen(rgb(palette_.muted));
    p.drawText(QRectF(text_x, 30, width() - text_x - side, 18), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Private links to your servers"));

    if (!painted_) {
        painted_ = true;
        // After this paint reaches the screen.
        QTimer::singleShot(0, this, &Frame::painted);
    }
}

}  // namespace zbc::window

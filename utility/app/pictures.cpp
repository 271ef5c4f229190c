/*
 * Draws the window's pictures with QPainter on transparent pixmaps: a fixed 160 by 48 logo, and
 * round lamps. draw_lamp paints one lamp, and lamp_pixmap caches the result so each colour and
 * size is painted once per run.
 */
#include "utility/app/pictures.h"

#include <QHash>
#include <QPainter>
#include <QRadialGradient>

namespace kqr {

QPixmap logo_pixmap() {
    QPixmap logo(160, 48);
    logo.fill(Qt::transparent);
    QPainter p(&logo);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(20, 70, 150));
    p.setPen(Qt::NoPen);
    // The 1 px inset leaves room for the antialiased edge inside the 160 by 48 pixmap.
    p.drawRoundedRect(QRectF(1, 1, 158, 46), 8, 8);
    QFont font("Sans", 20, QFont::Bold);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 160, 48), Qt::AlignCenter, "KQR");
    return logo;
}

namespace {

QPixmap draw_lamp(Lamp lamp, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(60, 60, 60));
    // Inset 2 px on each side for the outline pen: at the default size 18 the dot is 14 by 14 at
    // (2, 2).
    const QRectF dot(2, 2, size - 4, size - 4);
    switch (lamp) {
        case Lamp::Grey:
            p.setBrush(QColor(160, 160, 160));
            break;
        case Lamp::Red:
            p.setBrush(QColor(220, 30, 30));
            break;
        case Lamp::Blue:
            p.setBrush(QColor(40, 80, 230));
            break;
        case Lamp::Green: {
            // Moving the centre up and left by size / 6 (3 px at size 18) puts the highlight
            // off-centre; the radius is 9 px at that size.
            QRadialGradient ball(dot.center() - QPointF(size / 6.0, size / 6.0), size / 2.0);
            ball.setColorAt(0, QColor(200, 255, 200));
            ball.setColorAt(1, QColor(0, 150, 0));
            p.setBrush(ball);
            break;
        }
    }
    p.drawEllipse(dot);
    return pixmap;
}

}  // namespace

QPixmap lamp_pixmap(Lamp lamp, int size) {
    // The lamps are shown at every timer tick: draw each picture once.
    static QHash<int, QPixmap> drawn;
    // At size 18 the keys run from 72 upwards, one per Lamp value.
    const int key = size * 4 + static_cast<int>(lamp);
    auto at = drawn.find(key);
    if (at == drawn.end()) at = drawn.insert(key, draw_lamp(lamp, size));
    return *at;
}

}  // namespace kqr

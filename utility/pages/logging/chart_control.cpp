/*
 * Paints a ChartModel into an off-screen image and copies that image to the widget. render draws,
 * in order, the grid lines with their labels, each band's axes, ticks and title, the separators
 * between bands, the column traces picked by trace_mask, the legend, the power trace and the
 * cursor line. paintEvent reallocates the buffer only when the widget size changes, and it clears
 * repaint_pending after every render. Mouse moves and leaving report the x position to on_hover.
 */
#include "utility/pages/logging/chart_control.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

#include "utility/operations/logging/value_axis.h"

namespace kqr {

namespace {

QColor colour(const Rgb& rgb) {
    return QColor(rgb.r, rgb.g, rgb.b);
}

// Text with its top-left corner at (x, y), as the labels are placed.
void text_at(QPainter& p, int x, int y, const std::string& text) {
    // drawText takes a baseline y, so adding the ascent moves the text's top to y.
    p.drawText(x, y + p.fontMetrics().ascent(), QString::fromStdString(text));
}

void line(QPainter& p, const QPen& pen, int x0, int y0, int x1, int y1) {
    p.setPen(pen);
    p.drawLine(x0, y0, x1, y1);
}

// One trace: at each column down (or up) from lo to hi, then on to the next
// column's lo.
void draw_columns(QPainter& p, const ChartModel& m, const ChartModel::Columns& columns) {
    const int first = m.plot_left + m.first_column_offset;
    // Clamping keeps the index x - plot_left below kMaxColumns. For example, with plot_left 80 and
    // plot_right 2200, last is 2079, which is index 1999.
    const int last = std::min(m.plot_right, m.plot_left + ChartModel::kMaxColumns - 1);
    // Nothing is drawn for a negative offset or an empty range.
    if (first > last || first < m.plot_left) return;
    QPolygon path;
    path.reserve(2 * (last - first + 1));
    for (int x = first; x <= last; ++x) {
        const ChartColumn& c = columns[x - m.plot_left];
        // Each column adds its lo and hi points, so the polyline draws a vertical stroke and then
        // joins it to the next column's lo.
        path << QPoint(x, c.lo) << QPoint(x, c.hi);
    }
    p.drawPolyline(path);
}

// Band i's ticks: round values, each with a dashed line across the plot and
// its label (with its unit) right-aligned against the axis; the band's title
// runs up the left edge.
void value_axis(QPainter& p, const ChartModel& m, int i, const QPen& dashed) {
    static constexpr const char* kTitles[] = {"Temperature", "Voltage", "Current", "Power"};
    static constexpr const char* kUnits[] = {" \u00B0C", " V", " A", " W"};
    const int top = m.band_top[i], bottom = m.band_bottom[i];
    const double top_value = m.band_top_value[i], bottom_value = m.band_bottom_value[i];
    const int height = p.fontMetrics().height();
    const AxisTicks ticks =
        axis_ticks(bottom_value, top_value, std::clamp((bottom - top) / (2 * height), 2, 6));
    const double span = top_value - bottom_value;
    for (double v : ticks.values) {
        // Values map linearly onto the band. For example, with a band of 10..230 px and a scale of
        // 0..100, v = 50 lands at 230 - 50*220/100 = 120. A span that is not positive puts every
        // tick at the bottom.
        const int y = span > 0
                          ? static_cast<int>(bottom - (v - bottom_value) * (bottom - top) / span)
                          : bottom;
        line(p, dashed, m.plot_left - 5, y, m.plot_right, y);
        p.setPen(colour(m.text));
        // The labels end 7 px left of the axis and start at x 14, which leaves the left strip for
        // the rotated title.
        const QRect box(14, y - height / 2, m.plot_left - 21, height);
        p.drawText(box, Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(v, 'f', ticks.decimals) + kUnits[i]);
    }
    p.save();
    p.setPen(QColor(0, 0, 255));
    p.translate(0, bottom);
    // After moving to the band's bottom and turning -90 degrees, a box as wide as the band's
    // height centres the title vertically along it.
    p.rotate(-90);
    p.drawText(QRect(0, 0, bottom - top, 14), Qt::AlignCenter, kTitles[i]);
    p.restore();
}

// Right of the plot: the colour and name of each trace shown, then the power's.
void legend(QPainter& p, const ChartModel& m) {
    const int x = m.plot_right + 8;
    int y = m.band_top[0];
    // Each entry is at least one text line plus 2 px tall.
    const int step = std::max(m.legend_step, p.fontMetrics().height() + 2);
    auto entry = [&](const QColor& c, const std::string& name) {
        p.fillRect(QRect(x, y + step / 2 - 3, 12, 6), c);
        p.setPen(colour(m.text));
        // Names are elided to the space left between the swatch and the right edge, which is why
        // render records width.
        const QRect box(x + 16, y, m.width - x - 18, step);
        p.drawText(
            box, Qt::AlignLeft | Qt::AlignVCenter,
            p.fontMetrics().elidedText(QString::fromStdString(name), Qt::ElideRight, box.width()));
        y += step;
    };
    for (int t = 0; t < ChartModel::kTraces; ++t)
        if (((m.trace_mask >> t) & 1) != 0) entry(colour(m.trace_colour[t]), m.trace_name[t]);
    entry(QColor(0, 0, 255), "Total Power");
}

}  // namespace

void ChartModel::load_page_defaults(int w, int h) {
    // Entries 7..9 also colour the axes of bands 1..3 in render.
    static constexpr Rgb kTable[kColours] = {
        {255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {255, 128, 0}, {0, 128, 0},
        {0, 0, 128},   {255, 0, 255}, {128, 0, 128}, {0, 128, 128}, {255, 128, 128},
        {128, 128, 0}, {0, 225, 225}, {0, 0, 255}};
    for (int i = 0; i < kColours; ++i) trace_colour[i] = kTable[i];
    background = {255, 255, 255};
    text = {0, 0, 0};

    band_top[0] = 10;
    // Bands are fractions of the height. With h = 600, they are 10..280, 300..405, 415..510 and
    // 520..598.
    band_bottom[0] = h / 2 - 20;
    band_top[1] = h / 2;
    band_bottom[1] = static_cast<int>(0.675 * h);
    band_top[2] = static_cast<int>(0.675 * h) + 10;
    band_bottom[2] = static_cast<int>(0.85 * h);
    band_top[3] = static_cast<int>(0.85 * h) + 10;
    band_bottom[3] = h - 2;
    plot_left = 80;
    plot_right = w - 20 - kLegendWidth;
    legend_step = 20;

    band_top_value = {100, 20, 10, 1000};
    band_bottom_value = {0, -20, -10, 0};
    // 4095 has exactly the low 12 bits set, so all kTraces traces are shown.
    trace_mask = 4095;
    for (int t = 0; t < kTraces; ++t)
        trace_name[t] = t < kChannelTraces ? "TEC_CH" + std::to_string(t + 1)
                                           : "Source " + std::to_string(t + 1);
}

ChartControl::ChartControl(QWidget* parent)
    : QWidget(parent), model_(std::make_unique<ChartModel>()) {
    // Tracking makes move events arrive without a button held, so on_hover follows the mouse.
    setMouseTracking(true);
}

bool ChartControl::render(ChartModel& m, QImage& image) {
    m.width = image.width();
    m.height = image.height();
    image.fill(colour(m.background));
    // A zero top value for power means the scales are unset. The image stays filled with the
    // background and nothing else is drawn.
    if (m.band_top_value[3] == 0) return false;

    QPainter p(&image);
    const int left = m.plot_left;
    const int right = m.plot_right;

    const QPen grid_pen(QColor(128, 128, 128), 1, Qt::SolidLine);
    p.setPen(grid_pen);
    for (int k = 0; k < ChartModel::kGridLines; ++k) {
        const int gx = m.grid_x[k];
        if (gx <= left) continue;
        line(p, grid_pen, gx, m.band_top[0], gx, m.band_bottom[3]);
        // A label is drawn only when more than 50 px remain before the plot's right edge, and it
        // is cut to kGridLabelChars characters.
        if (right - gx > 50) {
            p.setPen(colour(m.text));
            text_at(p, gx + 2, m.band_bottom[0],
                    m.grid_label[k].substr(0, ChartModel::kGridLabelChars));
        }
    }

    for (int i = 0; i < ChartModel::kBands; ++i) {
        // Band 0's axis is black, while bands 1..3 take trace_colour[7..9].
        const QColor c = i == 0 ? QColor(0, 0, 0) : colour(m.trace_colour[6 + i]);
        const QPen solid(c, 2, Qt::SolidLine);
        line(p, solid, left, m.band_bottom[i], left, m.band_top[i]);
        line(p, solid, left - 5, m.band_bottom[i], right, m.band_bottom[i]);
        value_axis(p, m, i, QPen(i == 0 ? QColor(32, 32, 32) : c, 1, Qt::DashLine));
    }

    // Half the gap between bands 1 and 2 sets the offset of every separator. With h = 600, d is 5.
    const int d = (m.band_top[2] - m.band_bottom[1]) / 2;
    const QPen separator(QColor(0, 0, 0), 1, Qt::DashDotLine);
    for (int i = 1; i < ChartModel::kBands; ++i)
        line(p, separator, 0, m.band_top[i] - d, right, m.band_top[i] - d);

    for (int t = 0; t < ChartModel::kTraces; ++t) {
        if (((m.trace_mask >> t) & 1) == 0) continue;
        p.setPen(QPen(colour(m.trace_colour[t]), 1, Qt::SolidLine));
        draw_columns(p, m, m.temperature[t]);
        // Only the first kChannelTraces traces have voltage and current columns.
        if (t < ChartModel::kChannelTraces) {
            draw_columns(p, m, m.voltage[t]);
            draw_columns(p, m, m.current[t]);
        }
    }
    legend(p, m);
    p.setPen(QPen(QColor(0, 0, 255), 1, Qt::SolidLine));
    // Power is drawn whatever trace_mask holds.
    draw_columns(p, m, m.power);
    // The default cursor_x of -1 falls outside the plot, so no line is drawn.
    if (m.cursor_x >= left && m.cursor_x <= right)
        line(p, QPen(QColor(64, 64, 64), 1, Qt::DotLine), m.cursor_x, m.band_top[0], m.cursor_x,
             m.band_bottom[3]);
    return true;
}

void ChartControl::mouseMoveEvent(QMouseEvent* event) {
    if (on_hover) on_hover(static_cast<int>(event->position().x()));
    QWidget::mouseMoveEvent(event);
}

void ChartControl::leaveEvent(QEvent* event) {
    if (on_hover) on_hover(-1);
    QWidget::leaveEvent(event);
}

void ChartControl::paintEvent(QPaintEvent*) {
    if (buffer_.size() != size()) buffer_ = QImage(size(), QImage::Format_RGB32);
    const bool shown = render(*model_, buffer_);
    // This is cleared even when render returns false.
    model_->repaint_pending = false;
    if (!shown) return;
    QPainter screen(this);
    screen.drawImage(0, 0, buffer_);
}

}  // namespace kqr

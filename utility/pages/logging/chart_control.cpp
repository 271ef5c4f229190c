#include "utility/pages/logging/chart_control.h"

#include <cstdio>

#include <QPainter>
#include <QPolygon>

namespace kqr {

namespace {

QColor colour(const Rgb& rgb) {
    return QColor(rgb.r, rgb.g, rgb.b);
}

// Text with its top-left corner at (x, y), as the labels are placed.
void text_at(QPainter& p, int x, int y, const std::string& text) {
    p.drawText(x, y + p.fontMetrics().ascent(), QString::fromStdString(text));
}

template <typename... Args>
std::string label(const char* pattern, Args... args) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, args...);
    return std::string(text).substr(0, 10);
}

void line(QPainter& p, const QPen& pen, int x0, int y0, int x1, int y1) {
    p.setPen(pen);
    p.drawLine(x0, y0, x1, y1);
}

// One trace: at each column down (or up) from lo to hi, then on to the next
// column's lo.
void draw_columns(QPainter& p, const ChartModel& m, const ChartModel::Columns& columns) {
    const int first = m.plot_left + m.first_column_offset;
    const int last = std::min(m.plot_right, m.plot_left + ChartModel::kMaxColumns - 1);
    if (first > last || first < m.plot_left) return;
    QPolygon path;
    path.reserve(2 * (last - first + 1));
    for (int x = first; x <= last; ++x) {
        const ChartColumn& c = columns[x - m.plot_left];
        path << QPoint(x, c.lo) << QPoint(x, c.hi);
    }
    p.drawPolyline(path);
}

}  // namespace

void ChartModel::load_page_defaults(int w, int h) {
    static constexpr Rgb kTable[kColours] = {
        {255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {255, 128, 0}, {0, 128, 0},
        {0, 0, 128},   {255, 0, 255}, {128, 0, 128}, {0, 128, 128}, {255, 128, 128},
        {128, 128, 0}, {0, 225, 225}, {0, 0, 255}};
    for (int i = 0; i < kColours; ++i) trace_colour[i] = kTable[i];
    background = {255, 255, 255};
    text = {0, 0, 0};

    band_top[0] = 10;
    band_bottom[0] = h / 2 - 20;
    band_top[1] = h / 2;
    band_bottom[1] = static_cast<int>(0.675 * h);
    band_top[2] = static_cast<int>(0.675 * h) + 10;
    band_bottom[2] = static_cast<int>(0.85 * h);
    band_top[3] = static_cast<int>(0.85 * h) + 10;
    band_bottom[3] = h - 2;
    plot_left = 80;
    plot_right = w - 20;
    legend_step = 20;

    band_top_value = {100, 20, 10, 1000};
    band_bottom_value = {0, -20, -10, 0};
    trace_mask = 4095;
}

ChartControl::ChartControl(QWidget* parent)
    : QWidget(parent), model_(std::make_unique<ChartModel>()) {}

bool ChartControl::render(ChartModel& m, QImage& image) {
    m.width = image.width();
    m.height = image.height();
    image.fill(colour(m.background));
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
        if (right - gx > 50) {
            p.setPen(colour(m.text));
            text_at(p, gx + 2, m.band_bottom[0],
                    m.grid_label[k].substr(0, ChartModel::kGridLabelChars));
        }
    }

    for (int i = 0; i < ChartModel::kBands; ++i) {
        const QColor c = i == 0 ? QColor(0, 0, 0) : colour(m.trace_colour[6 + i]);
        const int top = m.band_top[i];
        const int bottom = m.band_bottom[i];
        const QPen solid(c, 2, Qt::SolidLine);
        line(p, solid, left, bottom, left, top);
        line(p, solid, left - 5, bottom, right, bottom);
        const QPen dashed(i == 0 ? QColor(32, 32, 32) : c, 1, Qt::DashLine);
        const int span = top - bottom;  // negative: y grows downwards
        for (int y : {top, bottom + span / 2, bottom + span / 4, bottom + 3 * span / 4})
            line(p, dashed, left - 5, y, right, y);
    }

    p.setPen(colour(m.text));
    {
        const float top = m.band_top_value[0];
        const float bottom = m.band_bottom_value[0];
        text_at(p, 1, m.band_top[0], label("%8.4f C", top));
        text_at(p, 1, m.band_bottom[0] - 16, label("%8.4f C", bottom));
        text_at(p, 1, (m.band_top[0] + m.band_bottom[0]) / 2 - 8,
                label("%8.4f C", (top + bottom) / 2));
    }
    static constexpr const char* kScaleFormats[] = {nullptr, "  %+7.3fV", "  %+7.3fA", "  %7.2fW"};
    for (int i = 1; i < ChartModel::kBands; ++i) {
        text_at(p, 1, m.band_top[i], label(kScaleFormats[i], m.band_top_value[i]));
        text_at(p, 1, m.band_bottom[i] - 16, label(kScaleFormats[i], m.band_bottom_value[i]));
    }

    p.setPen(QColor(0, 0, 255));
    text_at(p, 1, ((m.band_top[0] + m.band_bottom[0]) / 2 + m.band_top[0]) / 2 - 8, "Temperature");
    static constexpr const char* kTitles[] = {nullptr, "Voltage", "Current", "  Power"};
    for (int i = 1; i < ChartModel::kBands; ++i)
        text_at(p, 20, (m.band_top[i] + m.band_bottom[i]) / 2 - 8, kTitles[i]);

    const int d = (m.band_top[2] - m.band_bottom[1]) / 2;
    const QPen separator(QColor(0, 0, 0), 1, Qt::DashDotLine);
    for (int i = 1; i < ChartModel::kBands; ++i)
        line(p, separator, 0, m.band_top[i] - d, right, m.band_top[i] - d);

    const int step = m.legend_step;
    for (int t = 0; t < ChartModel::kTraces; ++t) {
        if (((m.trace_mask >> t) & 1) == 0) continue;
        const QColor c = colour(m.trace_colour[t]);
        p.setPen(QPen(c, 5, Qt::SolidLine));
        p.setBrush(Qt::NoBrush);
        const int y0 = static_cast<int>(1.02 * step * t - step / 8 + 20);
        const int y1 = static_cast<int>(1.02 * step * t + step / 8 + 20);
        p.drawRect(QRect(QPoint(m.width - 15, y0), QPoint(m.width - 3, y1)));

        p.setPen(QPen(c, 1, Qt::SolidLine));
        draw_columns(p, m, m.temperature[t]);
        if (t < ChartModel::kChannelTraces) {
            draw_columns(p, m, m.voltage[t]);
            draw_columns(p, m, m.current[t]);
        }
    }
    p.setPen(QPen(QColor(0, 0, 255), 1, Qt::SolidLine));
    draw_columns(p, m, m.power);
    return true;
}

void ChartControl::paintEvent(QPaintEvent*) {
    if (buffer_.size() != size()) buffer_ = QImage(size(), QImage::Format_RGB32);
    const bool shown = render(*model_, buffer_);
    model_->repaint_pending = false;
    if (!shown) return;
    QPainter screen(this);
    screen.drawImage(0, 0, buffer_);
}

}  // namespace kqr

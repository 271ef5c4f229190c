#pragma once

// The four-band strip chart (temperature, voltage, current, power) of the
// Wave form page. The page sets the whole input model (geometry, scale and
// grid labels, colours, one pre-reduced lo..hi pixel range per trace and
// column); the control only paints it, into an off-screen image that reaches
// the screen in one copy.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QImage>
#include <QWidget>

namespace kqr {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// The pixel rows one trace covers in one column.
struct ChartColumn {
    std::int16_t lo = 0;
    std::int16_t hi = 0;
};

struct ChartModel {
    static constexpr int kBands = 4;  // temperature, voltage, current, power
    static constexpr int kTraces = 12;
    static constexpr int kChannelTraces = 6;
    static constexpr int kColours = 13;
    static constexpr int kGridLines = 6;
    static constexpr int kGridLabelChars = 20;
    static constexpr int kMaxColumns = 2000;
    static constexpr int kLegendWidth = 130;  // right of the plot: colour and name of each trace
    using Columns = std::array<ChartColumn, kMaxColumns>;

    int width = 0, height = 0;  // set at every paint
    int plot_left = 0, plot_right = 0;
    std::array<int, kBands> band_bottom{}, band_top{};
    int legend_step = 0;
    std::array<int, kGridLines> grid_x{};
    std::array<std::string, kGridLines> grid_label;
    Rgb background{255, 255, 255};
    Rgb text{0, 0, 0};
    std::array<Rgb, kColours> trace_colour{};
    std::array<std::string, kTraces> trace_name;
    std::array<float, kBands> band_top_value{}, band_bottom_value{};
    std::uint16_t trace_mask = 0;
    int first_column_offset = 0;
    std::array<Columns, kTraces> temperature{};
    std::array<Columns, kChannelTraces> voltage{};
    std::array<Columns, kChannelTraces> current{};
    Columns power{};
    bool repaint_pending = false;
    int cursor_x = -1;  // the mouse's column, marked by a line; -1 when away

    // The colour table, default scales and mask that the Wave form page loads,
    // and its band geometry for a client area of width x height.
    void load_page_defaults(int width, int height);
};

class ChartControl : public QWidget {
  public:
    explicit ChartControl(QWidget* parent = nullptr);

    ChartModel& model() { return *model_; }
    const ChartModel& model() const { return *model_; }

    // Paints the model into image (whose size is the client size). False when
    // the scales are not set yet: then nothing is to be shown.
    static bool render(ChartModel& model, QImage& image);

    // Told the mouse's x as it moves over the chart, -1 when it leaves.
    std::function<void(int x)> on_hover;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    std::unique_ptr<ChartModel> model_;
    QImage buffer_;
};

}  // namespace kqr

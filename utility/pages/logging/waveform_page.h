#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QBasicTimer>

#include "link/register_map.h"
#include "link/serial_port.h"
#include "utility/models/stability.h"
#include "utility/operations/logging/waveform_operations.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kqr {

class Link;
class ChartControl;
struct ChartModel;

// The chart's input model, fed from the history column by column: only the
// columns that gained samples are rescanned; scales and pixels follow from a
// cache of per-column extremes.
class WaveformChart {
  public:
    WaveformChart();

    // Geometry, colours and default scales for a control of width x height.
    void initialise(ChartModel& model, int width, int height);
    // Brings model up to date with history; everything is recomputed when
    // full is set or the view window or size changed.
    void update(const WaveformHistory& history, const WaveformValues& values, ChartModel& model,
                bool full);
    // "hh:mm:ss" of the newest sample in the column at x, then the name and
    // value of each trace shown; empty where the column holds no sample.
    std::string values_at(const WaveformHistory& history, const ChartModel& model, int x) const;

  private:
    static constexpr int kSeries = 25;  // 12 temperature, 6 voltage, 6 current, power
    struct Range {
        float lo, hi;
    };
    void rescan(const WaveformHistory& history, int from_column, int end_column);
    void scale(const WaveformValues& values, ChartModel& model) const;
    void to_pixels(ChartModel& model) const;
    void time_grid(const WaveformHistory& history, ChartModel& model) const;

    std::vector<Range> cache_;  // series-major: kSeries x columns
    int columns_ = 0;
    int per_column_ = 0;
    long newest_group_ = -1;
    long dropped_ = 0;  // of the history at the last update
    int first_column_ = 0;
};

// The "Wave form" page: samples, history, strip chart and waveform CSV files.
class WaveformPage : public Page {
  public:
    // clock: the wall clock unless a test gives the simulator's.
    explicit WaveformPage(Shell& shell, QWidget* parent = nullptr, Clock* clock = nullptr);
    ~WaveformPage() override;

    bool take_values() override;
    void show_values() override;

    WaveformActions& actions() { return *actions_; }
    ChartControl& chart() { return *chart_; }
    // Runs one timer tick (also what the timer does).
    void tick();
    // "Stop": also what the firmware update runs before it takes the link.
    void stop();
    // "Data analysis": the stability dialog over the history, modally.
    void open_analysis();

  protected:
    void showEvent(QShowEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

  private:
    void build();
    QWidget* build_sources();
    QWidget* build_controls();
    void run(void (WaveformActions::*action)());
    void redraw(bool full);
    void show_warnings();
    void hover(int x);

    SystemClock clock_;
    std::unique_ptr<WaveformActions> actions_;
    WaveformChart chart_model_;
    QBasicTimer timer_;
    bool shown_before_ = false;
    bool warning_open_ = false;

    ChartControl* chart_ = nullptr;
    std::array<QComboBox*, waveform::kSelectors> sources_{};
    std::array<QCheckBox*, waveform::kTraces> traces_{};
    QComboBox* view_window_ = nullptr;
    QCheckBox* auto_scale_ = nullptr;
    QLineEdit* max_ = nullptr;
    QLineEdit* min_ = nullptr;
    QCheckBox* auto_logging_ = nullptr;
    QPushButton* start_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* value_ = nullptr;
    QLabel* cursor_values_ = nullptr;
};

}  // namespace kqr

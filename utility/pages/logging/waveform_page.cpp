/*
 * Turns the sample history held by WaveformActions into the strip chart's ChartModel, and hosts
 * the page's controls. WaveformChart keeps, for each of 25 series and each plot column, the lowest
 * and highest value of the samples grouped into that column. Its update shifts that cache as new
 * groups arrive and rescans only the columns that gained or lost samples. It then derives band
 * scales, pixel rows and the time grid from the cache. WaveformPage copies its widgets into
 * WaveformActions::values, runs actions, and on each timer tick samples, redraws and shows queued
 * warnings. show_values starts or stops that timer to follow the running flag.
 */
#include "utility/pages/logging/waveform_page.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/pages/controls.h"
#include "utility/pages/fields.h"
#include "utility/pages/logging/chart_control.h"
#include "utility/pages/logging/stability_dialog.h"
#include "utility/pages/operation/operation_page.h"
#include "utility/pages/settings/settings_block.h"
#include "utility/pages/shell.h"

namespace kqr {

using namespace waveform;

// Chart -----------------------------------------------------------------------

namespace {

// Band of each chart series and the record index it shows.
constexpr int kTemperatureSeries = 12;
// Series 12 to 17 are voltages, 18 to 23 currents and 24 total power; kTemperatureSeries equals
// kVoltageSeries because the temperature band ends where the voltage band begins.
constexpr int kVoltageSeries = 12;
constexpr int kCurrentSeries = 18;
constexpr int kPowerSeries = 24;

// Maps a series number to its field in a history record. The first reg::kChannels series are
// channel temperatures, the rest of the first twelve are plot sources, then voltages, currents
// and, for any higher number, total power.
int series_index(int s) {
    if (s < reg::kChannels) return kTemperature + s;
    if (s < kTemperatureSeries) return kSource + s - reg::kChannels;
    if (s < kCurrentSeries) return kVoltage + s - kVoltageSeries;
    if (s < kPowerSeries) return kCurrent + s - kCurrentSeries;
    return kTotalPower;
}

// Band 0 holds the twelve temperature and source series, 1 voltage, 2 current, 3 power; scale and
// to_pixels use this to pick a band's limits.
int series_band(int s) {
    return s < kVoltageSeries ? 0 : s < kCurrentSeries ? 1 : s < kPowerSeries ? 2 : 3;
}

// The series that a trace mask shows in a band.
bool series_visible(int s, std::uint16_t mask) {
    // Total power has no check box and is always shown.
    if (s == kPowerSeries) return true;
    // Temperature and source series use their own trace bit; a voltage or current series uses the
    // bit of its channel, so series 19 (current of channel 2) follows trace 1.
    const int trace = s < kTemperatureSeries ? s : (s - kVoltageSeries) % reg::kChannels;
    return ((mask >> trace) & 1) != 0;
}

// Rounds the bottom down and the top up to multiples of step: with bottom 25.0012, top 25.0031 and
// step 0.0005 the band becomes 25.0010 to 25.0035.
void widen(float& bottom, float& top, double step) {
    const double b = std::floor(bottom / step) * step;
    double t = std::ceil(top / step) * step;
    if (t <= b) t = b + step;  // a flat trace still gets a band to sit in
    bottom = static_cast<float>(b);
    top = static_cast<float>(t);
}

std::int16_t pixel(float value, int band_top, int band_bottom, float top_value,
                   float bottom_value) {
    // A column with no samples holds NaN; it is drawn flat on the band's bottom line.
    if (!std::isfinite(value)) return static_cast<std::int16_t>(band_bottom);
    double span = static_cast<double>(top_value) - bottom_value;
    // A zero span would divide by zero; using 1 puts every value at or below the band's bottom.
    if (span == 0) span = 1;
    // Linear map with the value range upside down on screen: band 10 to 110 px, values 20 to 30,
    // value 25 gives 110 - 5 * 100 / 10 = 60.
    double y =
        band_bottom - (static_cast<double>(value) - bottom_value) * (band_bottom - band_top) / span;
    // Values outside the scale, for example with a manual Max and Min, stick to the band's edge
    // instead of spilling into the next band.
    y = std::clamp(std::trunc(y), static_cast<double>(band_top), static_cast<double>(band_bottom));
    return static_cast<std::int16_t>(y);
}

}  // namespace

WaveformChart::WaveformChart() = default;

void WaveformChart::initialise(ChartModel& model, int width, int height) {
    model.load_page_defaults(width, height);
    // kMaxColumns as offset leaves every column empty until update finds samples.
    model.first_column_offset = ChartModel::kMaxColumns;
    model.grid_x.fill(0);
    columns_ = 0;
}

void WaveformChart::update(const WaveformHistory& history, const WaveformValues& values,
                           ChartModel& model, bool full) {
    // One column per pixel between plot_left and plot_right inclusive, never fewer than 1 nor more
    // than the model's arrays hold.
    const int columns =
        std::clamp(model.plot_right - model.plot_left + 1, 1, ChartModel::kMaxColumns);
    const int k = kPeriodSamplesPerColumn[values.view_window];
    // A new size, a new view window or a forced redraw makes the cached extremes useless; the
    // cache is refilled with NaN and newest_group_ = -1 forces a full rescan below.
    if (full || columns != columns_ || k != per_column_) {
        columns_ = columns;
        per_column_ = k;
        cache_.assign(static_cast<std::size_t>(kSeries) * columns, Range{NAN, NAN});
        newest_group_ = -1;
    }
    std::uint16_t mask = 0;
    for (int t = 0; t < kTraces; ++t)
        if (values.traces[t]) mask |= static_cast<std::uint16_t>(1u << t);
    model.trace_mask = mask;
    // Only selectors whose trace index still fits in kTraces get a name; the names label the
    // source series in the legend and in values_at.
    for (int s = 0; s < kSelectors && reg::kChannels + s < kTraces; ++s)
        model.trace_name[reg::kChannels + s] = plot_source_name(values.sources[s]);
    if (history.count() == 0) {
        // With first_column_ at columns_, scale, to_pixels and values_at see no column to use.
        first_column_ = columns_;
        model.first_column_offset = ChartModel::kMaxColumns;
        return;
    }

    // Samples are grouped k to a column by their absolute index: group g holds samples g*k up to
    // (g+1)*k - 1, and the newest group is drawn in the last column.
    const long newest = (history.total() - 1) / k;
    const long dropped = history.dropped();
    int from = 0;
    // Incremental path: the cache was built for the same geometry, time has not gone back, fewer
    // than columns_ groups are new and no dropped samples came back. Each row moves left by the
    // number of new groups. With newest_group_ 100 and newest 102, the shift is 2 and columns_-3
    // to columns_-1 are rescanned.
    if (newest_group_ >= 0 && newest >= newest_group_ && newest - newest_group_ < columns_ &&
        dropped >= dropped_) {
        const int shift = static_cast<int>(newest - newest_group_);
        for (int s = 0; s < kSeries && shift > 0; ++s) {
            Range* row = &cache_[static_cast<std::size_t>(s) * columns_];
            std::copy(row + shift, row + columns_, row);
        }
        from = columns_ - 1 - shift;  // the old newest column may have grown
    }
    newest_group_ = newest;
    rescan(history, from, columns_);
    // Columns first to last held samples between the old and the new drop count. first may be
    // below 0, which rescan clamps, and the range stops at from, which the rescan above already
    // covered.
    if (from > 0 && dropped > dropped_) {
        // The oldest samples went: only the columns that held them change.
        const int first = static_cast<int>(columns_ - 1 - (newest - dropped_ / k));
        const int last = static_cast<int>(columns_ - 1 - (newest - (dropped - 1) / k));
        rescan(history, first, std::min(last + 1, from));
    }
    dropped_ = dropped;
    const long oldest = dropped / k;
    // Columns left of the oldest surviving group stay empty: with 720 columns, newest group 100
    // and oldest group 0, the first 619 columns are skipped.
    first_column_ = static_cast<int>(std::max(0L, columns_ - 1 - (newest - oldest)));
    model.first_column_offset = first_column_;

    scale(values, model);
    to_pixels(model);
    time_grid(history, model);
}

std::string WaveformChart::values_at(const WaveformHistory& history, const ChartModel& model,
                                     int x) const {
    // Outside the filled columns, on an empty history or before the first update there is nothing
    // to report, so the text is empty.
    const int c = x - model.plot_left;
    if (c < first_column_ || c >= columns_ || history.count() == 0 || per_column_ == 0) return "";
    // The newest sample of the column: two samples a second back from the latest.
    const long group = newest_group_ - (columns_ - 1 - c);
    // a is the absolute index of the column's last sample, capped at the latest one for the still
    // growing newest column.
    const long a = std::min((group + 1) * per_column_, history.total()) - 1;
    if (a < history.dropped()) return "";
    // The history keeps only records from dropped() on, so the absolute index is shifted back by
    // that count.
    const float* r = history.record(static_cast<int>(a - history.dropped()));
    const std::tm t = local_time(history.latest_time() - (history.total() - 1 - a) / 2);
    std::string text = format_text("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    // Only temperature and source series are listed; each channel's voltage and current follow its
    // temperature, and total power ends the line whatever is ticked.
    for (int s = 0; s < kTemperatureSeries; ++s) {
        if (!series_visible(s, model.trace_mask)) continue;
        text += format_text("   %s %.4f C", model.trace_name[s].c_str(), r[series_index(s)]);
        if (s < reg::kChannels)
            text += format_text(" %.3f V %.3f A", r[kVoltage + s], r[kCurrent + s]);
    }
    return text + format_text("   Total Power %.2f W", r[kTotalPower]);
}

void WaveformChart::rescan(const WaveformHistory& history, int from_column, int end_column) {
    const long dropped = history.dropped();
    const long total = history.total();
    // Each column c is re-derived from its group: first and end bound the group's absolute
    // samples, cut to what the history still holds.
    for (int c = std::max(0, from_column); c < end_column; ++c) {
        const long group = newest_group_ - (columns_ - 1 - c);
        const long first = std::max(group * per_column_, dropped);
        const long end = std::min((group + 1) * per_column_, total);
        std::array<Range, kSeries> r;
        // Comparisons with NaN are false, so NaN samples never widen a range, and a column with no
        // finite sample keeps lo > hi and is stored as NaN.
        r.fill(Range{INFINITY, -INFINITY});
        for (long a = first; a < end; ++a) {
            const float* record = history.record(static_cast<int>(a - dropped));
            for (int s = 0; s < kSeries; ++s) {
                const float v = record[series_index(s)];
                if (v < r[s].lo) r[s].lo = v;
                if (v > r[s].hi) r[s].hi = v;
            }
        }
        for (int s = 0; s < kSeries; ++s)
            cache_[static_cast<std::size_t>(s) * columns_ + c] =
                r[s].lo <= r[s].hi ? r[s] : Range{NAN, NAN};
    }
}

void WaveformChart::scale(const WaveformValues& values, ChartModel& model) const {
    // Per-band extremes over the visible series in the filled columns only; NaN columns drop out
    // because their comparisons fail.
    std::array<float, ChartModel::kBands> lo, hi;
    lo.fill(INFINITY);
    hi.fill(-INFINITY);
    for (int s = 0; s < kSeries; ++s) {
        if (!series_visible(s, model.trace_mask)) continue;
        const int b = series_band(s);
        const Range* row = &cache_[static_cast<std::size_t>(s) * columns_];
        for (int c = first_column_; c < columns_; ++c) {
            if (row[c].lo < lo[b]) lo[b] = row[c].lo;
            if (row[c].hi > hi[b]) hi[b] = row[c].hi;
        }
    }
    // Rounding step for each band in series_band order: temperature, voltage, current, power.
    static constexpr double kSteps[] = {0.0005, 0.001, 0.01, 0.01};
    for (int b = 0; b < ChartModel::kBands; ++b) {
        // With Auto Scale off, only the temperature band takes Max and Min as they are, without
        // rounding; the other bands always scale themselves.
        if (b == 0 && !values.auto_scale) {
            model.band_top_value[0] = static_cast<float>(values.max);
            model.band_bottom_value[0] = static_cast<float>(values.min);
            continue;
        }
        if (!(lo[b] <= hi[b])) continue;  // nothing shown in the band: scale kept
        // Power's band never starts below zero, even when every visible sample is above it.
        if (b == 3) lo[b] = std::max(lo[b], 0.0f);
        widen(lo[b], hi[b], kSteps[b]);
        model.band_bottom_value[b] = lo[b];
        model.band_top_value[b] = hi[b];
    }
}

void WaveformChart::to_pixels(ChartModel& model) const {
    for (int s = 0; s < kSeries; ++s) {
        const int b = series_band(s);
        // Picks the model's row for the series; series numbers are turned into indexes inside each
        // kind, so voltage 12 lands in model.voltage[0].
        ChartModel::Columns& out = s < kTemperatureSeries ? model.temperature[s]
                                   : s < kCurrentSeries   ? model.voltage[s - kVoltageSeries]
                                   : s < kPowerSeries     ? model.current[s - kCurrentSeries]
                                                          : model.power;
        const Range* row = &cache_[static_cast<std::size_t>(s) * columns_];
        // Hidden series are converted too, so their rows stay current if their check box is ticked
        // before the next update.
        for (int c = first_column_; c < columns_; ++c) {
            out[c].lo = pixel(row[c].lo, model.band_top[b], model.band_bottom[b],
                              model.band_top_value[b], model.band_bottom_value[b]);
            out[c].hi = pixel(row[c].hi, model.band_top[b], model.band_bottom[b],
                              model.band_top_value[b], model.band_bottom_value[b]);
        }
    }
}

void WaveformChart::time_grid(const WaveformHistory& history, ChartModel& model) const {
    // 120 columns are k minutes; the newest column is the latest sample.
    const int k = per_column_;
    const std::tm latest = local_time(history.latest_time());
    const int minute = latest.tm_hour * 60 + latest.tm_min;
    // back is the minutes since the last multiple of k on the clock, so grid lines sit on round
    // times: with k = 5 and the latest sample at 10:07:30, back is 2 and seconds_back 150.
    const int back = minute % k;
    const long seconds_back = back * 60L + latest.tm_sec;
    const int x0 = model.plot_right - static_cast<int>(seconds_back * 2 / k);
    for (int j = 0; j < ChartModel::kGridLines; ++j) {
        const int x = x0 - 120 * j;
        // Adding 1440 before the second modulo keeps a line before midnight at, for example, 23:55
        // instead of going negative.
        const int m = ((minute - back - j * k) % 1440 + 1440) % 1440;
        // The last line, and any line already left of the plot, carries the unit.
        const bool unit = j == ChartModel::kGridLines - 1 || x < model.plot_left;
        model.grid_x[j] = x;
        model.grid_label[j] = format_text(unit ? "%02d:%02d [hh:mm]" : "%02d:%02d", m / 60, m % 60);
    }
}

// Widgets ---------------------------------------------------------------------

namespace {

// One caption per view window; the combo index is stored as view_window and selects
// kPeriodSamplesPerColumn in WaveformChart::update.
constexpr const char* kViewWindows[kPeriodCount] = {"6 Minutes", "12 Minutes", "30 Minutes",
                                                    "1 Hour",    "8 Hours",    "24 Hours",
                                                    "48 Hours",  "72 Hours"};

// A check box whose caption has its trace's colour, so it reads as the legend.
QCheckBox* trace_box(const QString& caption, const Rgb& colour) {
    // The check box is the legend: its caption takes the trace's colour from the chart defaults.
    auto* box = new QCheckBox(caption);
    box->setStyleSheet(
        QString("QCheckBox { color: rgb(%1,%2,%3); }").arg(colour.r).arg(colour.g).arg(colour.b));
    return box;
}

}  // namespace

// Without a test clock the page's own clock_ is used; it is declared before actions_, so it is
// built before actions_ takes the reference. The log folder is asked of the shell each time it is
// needed.
WaveformPage::WaveformPage(Shell& shell, QWidget* parent, Clock* clock)
    : Page(shell, parent),
      actions_(std::make_unique<WaveformActions>(shell.link(), shell.ui(), clock ? *clock : clock_,
                                                 [&shell] { return shell.log_folder(); })) {
    build();
    show_values();
}

WaveformPage::~WaveformPage() = default;

void WaveformPage::build() {
    auto* layout = new QVBoxLayout(this);
    chart_ = new ChartControl;
    chart_->setObjectName("waveform_chart");
    // 721 columns beside the legend; bands tall enough for their labels.
    chart_->setMinimumSize(820 + ChartModel::kLegendWidth, 380);
    chart_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(chart_, 1);
    cursor_values_ = new QLabel;
    cursor_values_->setObjectName("cursor_values");
    cursor_values_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(cursor_values_);
    // Moving over the chart reports x, which hover turns into the cursor line and the values text.
    chart_->on_hover = [this](int x) { hover(x); };
    auto* row = new QHBoxLayout;
    row->addWidget(build_sources());
    row->addWidget(build_controls());
    layout->addLayout(row);
    status_ = new QLabel;
    status_->setObjectName("status");
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_);
}

QWidget* WaveformPage::build_sources() {
    // A throw-away model, loaded only for its trace colours, so the legend boxes match the chart.
    ChartModel colours;
    colours.load_page_defaults(0, 0);
    auto* box = new QGroupBox("Plot sources");
    auto* grid = new QGridLayout(box);
    grid->setVerticalSpacing(2);
    for (int s = 0; s < kSelectors; ++s) {
        sources_[s] = new QComboBox;
        sources_[s]->setObjectName(QString("source_%1").arg(s + 1));
        for (int e = 0; e < kSources; ++e)
            sources_[s]->addItem(QString::fromStdString(plot_source_name(e)));
        // Selectors fill four rows, each taking a label or check box column and a combo column, so
        // selector 5 starts the second pair of columns.
        const int r = s % 4, c = 2 * (s / 4);
        // Selectors below reg::kChannels get a check box named from 7 on and use trace slots from
        // 6 on, the same slots their colours come from; the others only get a number.
        if (s < reg::kChannels) {
            QCheckBox* t = trace_box(QString::number(s + 7), colours.trace_colour[6 + s]);
            t->setObjectName(QString("trace_source_%1").arg(s + 1));
            traces_[6 + s] = t;
            grid->addWidget(t, r, c);
        } else {
            grid->addWidget(new QLabel(QString::number(s + 7)), r, c);
        }
        grid->addWidget(sources_[s], r, c + 1);
        connect(sources_[s], &QComboBox::activated, this, [this] {
            if (!take_values()) return;
            // A new source changes what WaveformActions samples, so actions handle it before the
            // widgets are refreshed.
            actions_->sources_changed();
            show_values();
        });
    }
    value_ = new QLabel;
    value_->setObjectName("source_7_value");
    value_->setMinimumWidth(90);
    grid->addWidget(value_, 2, 4);
    for (int t = 0; t < reg::kChannels; ++t) {
        traces_[t] = trace_box(QString("TEC_CH%1").arg(t + 1), colours.trace_colour[t]);
        traces_[t]->setObjectName(QString("TEC_CH%1").arg(t + 1));
        grid->addWidget(traces_[t], 4 + t / 3, 2 * (t % 3), 1, 2);
    }
    for (QCheckBox* t : traces_)
        connect(t, &QCheckBox::clicked, this, [this] {
            // Ticking a trace keeps the cache: the mask only changes scale and pixels, which
            // update recomputes every time.
            if (take_values()) redraw(false);
        });
    return box;
}

QWidget* WaveformPage::build_controls() {
    auto* box = new QGroupBox;
    auto* grid = new QGridLayout(box);
    grid->setVerticalSpacing(2);
    grid->addWidget(new QLabel("View window"), 0, 0);
    view_window_ = new QComboBox;
    view_window_->setObjectName("view_window");
    for (const char* w : kViewWindows) view_window_->addItem(w);
    grid->addWidget(view_window_, 0, 1, 1, 2);
    auto_scale_ = new QCheckBox("Auto Scale");
    auto_scale_->setObjectName("auto_scale");
    grid->addWidget(auto_scale_, 1, 0);
    max_ = new QLineEdit;
    max_->setObjectName("max");
    min_ = new QLineEdit;
    min_->setObjectName("min");
    for (QLineEdit* e : {max_, min_}) e->setMaximumWidth(80);
    grid->addWidget(new QLabel("Max"), 1, 1);
    grid->addWidget(max_, 1, 2);
    grid->addWidget(new QLabel("Min"), 2, 1);
    grid->addWidget(min_, 2, 2);
    auto_logging_ = new QCheckBox("Auto_Logging");
    auto_logging_->setObjectName("auto_logging");
    grid->addWidget(auto_logging_, 2, 0);

    start_ = new QPushButton("Start");
    start_->setObjectName("start");
    auto* stop = new QPushButton("Stop");
    stop->setObjectName("stop");
    auto* restart = new QPushButton("Restart");
    restart->setObjectName("restart");
    auto* analysis = new QPushButton("Data analysis");
    analysis->setObjectName("data_analysis");
    auto* buttons = new QGridLayout;
    buttons->addWidget(start_, 0, 0);
    buttons->addWidget(stop, 0, 1);
    buttons->addWidget(restart, 1, 0);
    buttons->addWidget(analysis, 1, 1);
    grid->addLayout(buttons, 3, 0, 1, 3);

    connect(start_, &QPushButton::clicked, this, [this] { run(&WaveformActions::start_pause); });
    connect(stop, &QPushButton::clicked, this, [this] { this->stop(); });
    connect(restart, &QPushButton::clicked, this, [this] { run(&WaveformActions::restart); });
    connect(analysis, &QPushButton::clicked, this, [this] { open_analysis(); });
    connect(view_window_, &QComboBox::activated, this, [this] {
        // A new view window changes samples per column, which clears the cache anyway; full makes
        // the rebuild explicit.
        if (take_values()) redraw(true);
    });
    connect(auto_scale_, &QCheckBox::clicked, this, [this] {
        if (take_values()) redraw(true);
        // show_values runs even when reading failed, so Max and Min are enabled or disabled to
        // match the box and the stored values are shown again.
        show_values();
    });
    connect(auto_logging_, &QCheckBox::clicked, this, [this] { take_values(); });
    for (QLineEdit* e : {max_, min_})
        connect(e, &QLineEdit::editingFinished, this, [this] {
            if (take_values()) redraw(true);
        });
    return box;
}

bool WaveformPage::take_values() {
    // Works on a copy so a bad Max or Min leaves the stored values untouched and the caller does
    // nothing.
    WaveformValues v = actions_->values;
    for (int s = 0; s < kSelectors; ++s) v.sources[s] = sources_[s]->currentIndex();
    for (int t = 0; t < kTraces; ++t) v.traces[t] = traces_[t]->isChecked();
    v.view_window = view_window_->currentIndex();
    v.auto_scale = auto_scale_->isChecked();
    v.auto_logging = auto_logging_->isChecked();
    // Max and Min are read only for a manual scale; with Auto Scale on, their fields are disabled
    // and their old values kept.
    if (!v.auto_scale) {
        FieldReader read(shell_.ui());
        read.number(*max_, v.max);
        read.number(*min_, v.min);
        if (!read.ok()) return false;
    }
    actions_->values = v;
    return true;
}

void WaveformPage::show_values() {
    const WaveformValues& v = actions_->values;
    for (int s = 0; s < kSelectors; ++s) sources_[s]->setCurrentIndex(v.sources[s]);
    for (int t = 0; t < kTraces; ++t) traces_[t]->setChecked(v.traces[t]);
    view_window_->setCurrentIndex(v.view_window);
    auto_scale_->setChecked(v.auto_scale);
    max_->setText(field_text(v.max));
    min_->setText(field_text(v.min));
    max_->setEnabled(!v.auto_scale);
    min_->setEnabled(!v.auto_scale);
    auto_logging_->setChecked(v.auto_logging);
    start_->setText(v.frozen ? "Start" : "Pause");
    status_->setText(QString::fromStdString(v.status_text));
    value_->setText(QString::fromStdString(v.value_text));
    // The sampling timer follows the running flag, so any path that refreshes the widgets also
    // starts or stops sampling.
    if (v.running && !timer_.isActive()) timer_.start(kTickMs, this);
    if (!v.running) timer_.stop();
}

void WaveformPage::run(void (WaveformActions::*action)()) {
    Page::act([&] { ((*actions_).*action)(); });
    // take_history_reset tells whether the action cleared the history; if so the chart is rebuilt
    // from scratch.
    redraw(actions_->take_history_reset());
}

void WaveformPage::stop() {
    run(&WaveformActions::stop);
}

void WaveformPage::tick() {
    actions_->tick();
    redraw(actions_->take_history_reset());
    // Only the texts the timer changes: the user may be typing in Max or Min.
    const WaveformValues& v = actions_->values;
    start_->setText(v.frozen ? "Start" : "Pause");
    status_->setText(QString::fromStdString(v.status_text));
    value_->setText(QString::fromStdString(v.value_text));
    if (!v.running) timer_.stop();
    show_warnings();
}

void WaveformPage::redraw(bool full) {
    ChartModel& model = chart_->model();
    // These two values are what initialise derives from the control's size; when they no longer
    // match, the control has been resized and the model is set up again.
    if (model.band_bottom[3] != chart_->height() - 2 ||
        model.plot_right != chart_->width() - 20 - ChartModel::kLegendWidth) {
        chart_model_.initialise(model, chart_->width(), chart_->height());
        full = true;
    }
    chart_model_.update(actions_->history(), actions_->values, model, full);
    // While frozen the model is still brought up to date, but the visible chart is not repainted.
    if (!actions_->values.frozen) chart_->update();
}

void WaveformPage::hover(int x) {
    ChartModel& model = chart_->model();
    model.cursor_x = x;
    cursor_values_->setText(
        QString::fromStdString(chart_model_.values_at(actions_->history(), model, x)));
    chart_->update();
}

void WaveformPage::show_warnings() {
    // Shown outside the sampling step: the timer keeps sampling while a box is open.
    if (warning_open_) return;
    // A message box runs its own event loop, in which timer ticks call this again; the flag keeps
    // those calls from opening more boxes on top of it.
    warning_open_ = true;
    for (const std::string& text : actions_->take_warnings())
        shell_.ui().message(text, "Warning", MessageIcon::Warning);
    warning_open_ = false;
}

void WaveformPage::open_analysis() {
    // The dialog works from the current values, so a bad Max or Min stops it from opening.
    if (!take_values()) return;
    StabilityDialog dialog(*actions_, shell_.link(), shell_.ui(), shell_.log_folder(), this);
    // exec blocks here while the dialog runs its own event loop; the page's timer keeps sampling
    // meanwhile.
    dialog.exec();
}

void WaveformPage::showEvent(QShowEvent* event) {
    Page::showEvent(event);
    // Set-up runs once, on first show, when the chart has its real size.
    if (shown_before_) return;
    shown_before_ = true;
    chart_model_.initialise(chart_->model(), chart_->width(), chart_->height());
    // The ambient sensor is read only when the link is already open.
    if (shell_.link().is_open()) actions_->read_ambient_sensor();
}

void WaveformPage::timerEvent(QTimerEvent* event) {
    // Only the sampling timer ticks; other timers go on to Page.
    if (event->timerId() == timer_.timerId())
        tick();
    else
        Page::timerEvent(event);
}

}  // namespace kqr

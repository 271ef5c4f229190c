#pragma once

// Batch evaluations of the fits' error functions for the parallel search:
// several candidates per instruction (sixteen float lanes with AVX-512, eight
// with AVX2, four otherwise, chosen at run time), each lane doing exactly the
// operations of the scalar function in the same order, so every complete
// error is bit for bit the scalar one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "utility/models/fit_engine.h"
#include "utility/models/model_equations.h"
#include "utility/models/tec_model.h"

namespace kqr::models {

// The values of a range loop: from lo while not above hi, adding step in
// float. A step too small to move the value ends the range.
std::vector<float> float_range(float lo, float hi, float step);

// Candidate grid: axes outermost first, each a list of values.
class Grid {
  public:
    explicit Grid(std::vector<std::vector<float>> axes);
    std::int64_t size() const { return size_; }
    const std::vector<float>& axis(int a) const { return axes_[static_cast<std::size_t>(a)]; }
    int axes() const { return static_cast<int>(axes_.size()); }
    // Axis positions of a candidate.
    void decode(std::int64_t index, int* digits) const;
    // Moves digits to the next candidate (inline: it runs once per candidate).
    void next(int* digits) const {
        for (int a = axes() - 1; a >= 0; --a) {
            if (++digits[a] < static_cast<int>(axes_[static_cast<std::size_t>(a)].size())) return;
            digits[a] = 0;
        }
    }
    // The candidate whose values lie nearest to the given ones (one per axis).
    std::int64_t nearest(const float* values) const;
    // Candidates per value of the outermost axis.
    std::int64_t outer_unit() const {
        return axes_.empty() ? 1 : size_ / static_cast<std::int64_t>(axes_[0].size());
    }

  private:
    std::vector<std::vector<float>> axes_;
    std::int64_t size_ = 0;
};

// One series of a TEC kernel as it is given: the compensated plate (tc), or
// the plate with the delay to compensate it for, and the heat sink, voltages
// and currents, read in place (the series or the log must outlive the kernel).
// Each thread forms the terms of the series it works on in a buffer of its
// own, kept between kernels and fits: fresh memory costs a fault per page
// (about 20 us on a virtual machine, 7 when made present in one call), and
// the terms of every delay at once were hundreds of pages, most of what a
// first fit in a process cost more than the next.
struct TecSource {
    const float* tc = nullptr;
    const float* plate = nullptr;
    double dt = 1;
    float delay = 0;
    const float* th = nullptr;
    const float* volts = nullptr;
    const float* amps = nullptr;
    int n = 0;
};
std::vector<TecSource> tec_sources(const std::vector<TecSeries>& series);
std::vector<TecSource> tec_sources(const TecLog& log, const std::vector<float>& delays);

// Axes: series index (one per delay), P1, P2, P3, P4.
class TecPlateKernel : public BatchKernel {
  public:
    TecPlateKernel(const std::vector<TecSeries>& series, float c, Grid grid);
    // One series per delay, from the log (which must outlive the kernel).
    TecPlateKernel(const TecLog& log, const std::vector<float>& delays, float c, Grid grid);
    std::int64_t size() const override { return grid_.size(); }
    const Grid& grid() const { return grid_; }
    void prepare() const override;
    void evaluate(std::int64_t first, int count, std::atomic<double>& bound, double* errors,
                  bool* complete) const override;

    // Per-step terms that do not depend on the parameters, of one series.
    struct Terms {
        int n = 0;
        const float* tc = nullptr;
        const float* volts = nullptr;
        const float* scale = nullptr;  // (Tc + Th + 546) / 600
        const float* dtemp = nullptr;
        const float* tc273 = nullptr;
    };

  private:
    TecPlateKernel(std::vector<TecSource> sources, float c, Grid grid);

    std::vector<TecSource> sources_;
    std::uint64_t id_;
    float c_;
    Grid grid_;
    std::vector<float> conductance_;  // 1 / P4 of each P4 value
};

// Axes: series index, P1, P2.
class TecCurrentKernel : public BatchKernel {
  public:
    TecCurrentKernel(const std::vector<TecSeries>& series, Grid grid);
    // As the plate kernel's.
    TecCurrentKernel(const TecLog& log, const std::vector<float>& delays, Grid grid);
    std::int64_t size() const override { return grid_.size(); }
    const Grid& grid() const { return grid_; }
    void prepare() const override;
    void evaluate(std::int64_t first, int count, std::atomic<double>& bound, double* errors,
                  bool* complete) const override;

    // As the plate kernel's, n - 1 steps of a series of n.
    struct Terms {
        int steps = 0;
        const float* volts = nullptr;
        const float* amps = nullptr;
        const float* next_volts = nullptr;  // the voltage one record on
        const float* scale = nullptr;
        const float* dtemp = nullptr;
    };

  private:
    TecCurrentKernel(std::vector<TecSource> sources, Grid grid);

    std::vector<TecSource> sources_;
    std::uint64_t id_;
    Grid grid_;
};

// The sample model's data for the evaluation.
struct SampleData {
    std::vector<float> plate, sink, lid, ambient;
    std::vector<float> corrected;  // D: object with the sensor delay removed
    double dt = 1;
    double c1 = 0.42;
    int size() const { return static_cast<int>(plate.size()); }
};

// Axes: R1, R2, R3, R4, R5, C2.
class SampleKernel : public BatchKernel {
  public:
    SampleKernel(const SampleData& data, Grid grid);
    std::int64_t size() const override { return grid_.size(); }
    const Grid& grid() const { return grid_; }
    void prepare() const override;
    void evaluate(std::int64_t first, int count, std::atomic<double>& bound, double* errors,
                  bool* complete) const override;

  private:
    const SampleData& data_;
    Grid grid_;
};

// What one candidate's evaluation starts from (shared by the scalar
// evaluation and the kernel).
using SampleFactors = SampleFactorsOf<float>;
SampleFactors sample_factors(const SampleData& data, float r1, float r2, float r3, float r4,
                             float r5, float c2);

// Starts the engine's workers and makes their scratch present for logs of up
// to `records` records, so that the next fit runs as fast as a later one: a
// first fit otherwise also pays for starting the workers and for their fresh
// pages (about 20 us each here). ready_tec_fit calls it when a log is loaded.
void ready_fit_engine(std::size_t records);

}  // namespace kqr::models

#pragma once

// The ticks of a chart band's value axis: multiples of a round step (1, 2 or
// 5 times a power of ten), so that a value can be read off at a glance while
// the band itself stays fitted to the traces.

#include <vector>

namespace kqr {

struct AxisTicks {
    double step = 0;
    int decimals = 0;            // that the ticks' labels need
    std::vector<double> values;  // from the bottom up
};

// The smallest round step that cuts span into at most `intervals` parts.
double round_step(double span, int intervals);

// Digits after the point that multiples of step need (0 for steps of 1 and more).
int step_decimals(double step);

// The multiples of step within bottom..top.
std::vector<double> tick_values(double bottom, double top, double step);

// The ticks of a band from bottom to top: at least two and at most `most`
// (where the band has room for that many), on the largest round step that
// gives them.
AxisTicks axis_ticks(double bottom, double top, int most);

}  // namespace kqr

/*
 * Writes a few named, coloured value series that share one time step as one SVG line chart.
 * write_trace_svg first scans every trace for a common value range and the longest length. It then
 * pads that range and maps sample index to x and value to y inside one plot box. It draws five
 * grid lines with labels, the start and end times, and one polyline per trace with a legend entry.
 * It returns false when no scale can be formed or the file fails to open or close.
 */
#pragma once

// A plot of a few traces over time as an SVG file: the pictures of fitted
// models against their logs in docs/models.md come from the tests that fit them.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kqr::test {

// One plotted series: `colour` goes verbatim into SVG stroke and fill attributes, and `values` are
// taken as one sample per `dt`.
struct Trace {
    std::string name;
    std::string colour;
    std::vector<double> values;
};

inline bool write_trace_svg(const std::string& path, const std::string& title, double dt,
                            const std::vector<Trace>& traces) {
    constexpr double kWidth = 900, kHeight = 360, kLeft = 60, kRight = 20, kTop = 52, kBottom = 40;
    double low = 1e300, high = -1e300;
    std::size_t n = 0;
    for (const Trace& t : traces) {
        for (double v : t.values) low = std::min(low, v), high = std::max(high, v);
        n = std::max(n, t.values.size());
    }
    // No scale exists with fewer than two samples in the longest trace, or with all values equal
    // or absent (low and high stay at their sentinels): x divides by n - 1 and y by high - low.
    if (n < 2 || !(high > low)) return false;
    // A 5 % margin each side, e.g. values 20..30 plot over 19.5..30.5.
    const double pad = 0.05 * (high - low);
    low -= pad;
    high += pad;
    // Every trace is spaced by the longest length, so a shorter trace ends early rather than being
    // stretched.
    auto x = [&](std::size_t i) { return kLeft + (kWidth - kLeft - kRight) * i / (n - 1.0); };
    // SVG y grows downwards, so `high - v` puts the highest value at kTop.
    auto y = [&](double v) {
        return kTop + (kHeight - kTop - kBottom) * (high - v) / (high - low);
    };
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                 "font-family=\"sans-serif\" font-size=\"12\">\n"
                 "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
                 "<text x=\"%.0f\" y=\"20\" font-size=\"14\">%s</text>\n",
                 kWidth, kHeight, kLeft, title.c_str());
    for (int tick = 0; tick <= 4; ++tick) {
        const double v = low + (high - low) * tick / 4;
        std::fprintf(f,
                     "<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                     "<text x=\"6\" y=\"%.1f\">%.1f C</text>\n",
                     kLeft, kWidth - kRight, y(v), y(v), y(v) + 4, v);
    }
    std::fprintf(
        f, "<text x=\"%.0f\" y=\"%.0f\">0 s</text><text x=\"%.0f\" y=\"%.0f\">%.0f s</text>\n",
        kLeft, kHeight - 14, kWidth - kRight - 50, kHeight - 14, dt * (n - 1));
    double legend = kLeft;
    for (const Trace& t : traces) {
        std::fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" points=\"",
                     t.colour.c_str());
        for (std::size_t i = 0; i < t.values.size(); ++i)
            std::fprintf(f, "%.1f,%.1f ", x(i), y(t.values[i]));
        std::fprintf(f,
                     "\"/>\n<rect x=\"%.0f\" y=\"33\" width=\"14\" height=\"3\" fill=\"%s\"/>"
                     "<text x=\"%.0f\" y=\"39\">%s</text>\n",
                     legend, t.colour.c_str(), legend + 18, t.name.c_str());
        // Legend entries advance by a 20 px swatch and gap plus about 7 px per name character.
        legend += 20 + 7.0 * t.name.size();
    }
    std::fputs("</svg>\n", f);
    return std::fclose(f) == 0;
}

}  // namespace kqr::test

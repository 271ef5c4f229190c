#pragma once

// Push-data logs as the Operation page records them: a header line, then one
// line per sample with 14 fields per logged channel, written from values a
// test chooses (the model equations, or a simulator run).

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace kqr::test {

// The fields of one channel block the model tools read.
struct ChannelSample {
    double model = 0, object = 0, lid = 0, volts = 0, plate = 0, sink = 0, profile = 0, current = 0,
           ambient = 0;
};

inline std::string channel_fields(const ChannelSample& s) {
    char text[400];
    std::snprintf(text, sizeof text,
                  ",%.5f,%.5f,%.5f,%.5f,%.5f,%.5f,%d,%.5f,%.5f,%.5f,%.5f,%.5f,%.5f,%.5f", s.plate,
                  s.model, 0.0, 0.0, s.object, s.lid, 1, s.volts, s.plate, s.sink, s.profile,
                  s.current, s.volts * s.current, s.ambient);
    return text;
}

class LogWriter {
  public:
    LogWriter(std::string path, int node, unsigned mask) : path_(std::move(path)) {
        char head[64];
        std::snprintf(head, sizeof head, "x%02X,%02X, Time_S", node, mask);
        text_ = head;
        for (int c = 1; c <= 6; ++c)
            if (mask & (1u << (c - 1)))
                for (const char* n : {"T", "MODEL", "TGT", "SP", "OBJ", "LID", "STATE", "V",
                                      "PLATE", "HS", "PROF", "I", "P", "AMB"})
                    text_ += ", CH" + std::to_string(c) + "_" + n;
        text_ += "\r\n";
        node_ = node;
    }
    // One line: time, then the blocks of the logged channels in order.
    void line(double t, const std::vector<ChannelSample>& blocks) {
        char head[64];
        std::snprintf(head, sizeof head, "x%02X,%d,%.3f", node_, seq_++, t);
        text_ += head;
        for (const ChannelSample& b : blocks) text_ += channel_fields(b);
        text_ += "\r\n";
    }
    void raw(const std::string& line) { text_ += line + "\r\n"; }
    void write() const {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(text_.data(), 1, text_.size(), f);
        std::fclose(f);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string text_;
    int node_ = 1;
    int seq_ = 0;
};

// The TEC model's own plate: each step moves it by the heat of the step's
// end state (the error function's convention), solved by iteration; the
// sensor lags with t90 `delay`.
struct TecTruth {
    float p1 = 1.2f, p2 = 0.055f, p3 = 0.055f, p4 = 0.6f;
    float delay = 1.05f;
};

inline std::vector<ChannelSample> tec_samples(const TecTruth& truth, int n, double dt,
                                              float capacity /* J/C per step and module */) {
    std::vector<ChannelSample> out;
    float tc = 25, th = 25, sensor = 25;
    const auto a = static_cast<float>(1.0 - std::exp(-2.30259 * dt / truth.delay));
    for (int k = 0; k < n; ++k) {
        const float v = (k / 150) % 3 == 0 ? -5.0f : ((k / 150) % 3 == 1 ? 7.0f : 2.0f);
        const float previous = tc;
        float r = 0, i = 0, q = 0;
        for (int it = 0; it < 40; ++it) {
            r = truth.p1 * ((tc + th + 546.0f) / 600.0f);
            i = (v - truth.p2 * (th - tc)) / r;
            q = 0.5f * r * i * i - truth.p3 * (tc + 273.0f) * i + (th - tc) / truth.p4;
            tc = previous + (k > 0 ? q / capacity : 0.0f);
        }
        sensor = k > 0 ? sensor + a * (tc - sensor) : tc;
        ChannelSample s;
        s.volts = v;
        s.plate = sensor;
        s.sink = th;
        s.current = i;
        s.ambient = 25;
        out.push_back(s);
        th = th + 0.004f * (v * i - q) - 0.002f * (th - 25);
    }
    return out;
}

// The sample model's own object (double precision), no sensor delay.
struct SampleTruth {
    double r1 = 40, r2 = 2000, r3 = 800, r4 = 60, r5 = 1500, c2 = 0.5, c1 = 0.42;
};

inline std::vector<ChannelSample> sample_samples(const SampleTruth& t, int n, double dt) {
    std::vector<ChannelSample> out;
    double m = 0, node = 0;
    for (int i = 0; i < n; ++i) {
        ChannelSample s;
        s.plate = 30 + 25 * std::sin(i * 0.01) + ((i / 120) % 2 ? 15 : 0);
        s.sink = 30 + 4 * std::sin(i * 0.003);
        s.lid = 26 + ((i / 200) % 2 ? 30 : 0);
        s.ambient = 25 + ((i / 300) % 2 ? 3 : 0);
        const double g = 1 / t.r1 + 1 / t.r2 + 1 / t.r3 + 1 / t.r4 + 1 / t.r5;
        if (i == 0) {
            m = (s.plate / t.r1 + s.sink / t.r2 + s.lid / t.r3 + s.ambient / t.r5) /
                (1 / t.r1 + 1 / t.r2 + 1 / t.r3 + 1 / t.r5);
            node = m;
        }
        s.object = m;
        out.push_back(s);
        const double target =
            (s.plate / t.r1 + s.sink / t.r2 + s.lid / t.r3 + node / t.r4 + s.ambient / t.r5) / g;
        m += (1 - std::exp(-dt * g / t.c1)) * (target - m);
        node += (1 - std::exp(-dt / (t.r4 * t.c2))) * (m - node);
    }
    return out;
}

}  // namespace kqr::test

#include "utility/models/fit_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

// Every lane repeats the scalar error functions operation for operation; the
// file is built with -ffp-contract=off so that no multiply-add fuses two of
// them, and nothing here may be reassociated.

namespace kqr::models {

std::vector<float> float_range(float lo, float hi, float step) {
    std::vector<float> values;
    for (float v = lo; v <= hi; v += step) {
        values.push_back(v);
        if (v + step == v) break;
    }
    return values;
}

Grid::Grid(std::vector<std::vector<float>> axes) : axes_(std::move(axes)) {
    size_ = 1;
    for (const auto& a : axes_) size_ *= static_cast<std::int64_t>(a.size());
    if (axes_.empty()) size_ = 0;
}

void Grid::decode(std::int64_t index, int* digits) const {
    for (int a = axes() - 1; a >= 0; --a) {
        const auto n = static_cast<std::int64_t>(axes_[static_cast<std::size_t>(a)].size());
        digits[a] = static_cast<int>(index % n);
        index /= n;
    }
}

std::int64_t Grid::nearest(const float* values) const {
    std::int64_t index = 0;
    for (int a = 0; a < axes(); ++a) {
        const auto& axis = axes_[static_cast<std::size_t>(a)];
        std::size_t best = 0;
        for (std::size_t i = 1; i < axis.size(); ++i)
            if (std::fabs(axis[i] - values[a]) < std::fabs(axis[best] - values[a])) best = i;
        index = index * static_cast<std::int64_t>(axis.size()) + static_cast<std::int64_t>(best);
    }
    return index;
}

void Grid::next(int* digits) const {
    for (int a = axes() - 1; a >= 0; --a) {
        if (++digits[a] < static_cast<int>(axes_[static_cast<std::size_t>(a)].size())) return;
        digits[a] = 0;
    }
}

namespace {

// Lane vectors never cross a call: every helper is inlined into its
// instruction-set wrapper, so the vector ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#define KQR_LANES_INLINE inline __attribute__((always_inline))

template <int W>
struct Lanes {
    typedef float vf __attribute__((vector_size(W * sizeof(float))));
    typedef float vf_half __attribute__((vector_size(W / 2 * sizeof(float))));
    // Double sums are kept as two halves of register width.
    typedef double vd __attribute__((vector_size(W / 2 * sizeof(double))));
    typedef int vi __attribute__((vector_size(W * sizeof(int))));
};

// Low and high halves of a float vector, widened to double.
template <int W>
struct Widen;
template <>
struct Widen<4> {
    using L = Lanes<4>;
    static KQR_LANES_INLINE L::vd low(L::vf x) {
        return __builtin_convertvector(__builtin_shufflevector(x, x, 0, 1), L::vd);
    }
    static KQR_LANES_INLINE L::vd high(L::vf x) {
        return __builtin_convertvector(__builtin_shufflevector(x, x, 2, 3), L::vd);
    }
};
template <>
struct Widen<8> {
    using L = Lanes<8>;
    static KQR_LANES_INLINE L::vd low(L::vf x) {
        return __builtin_convertvector(__builtin_shufflevector(x, x, 0, 1, 2, 3), L::vd);
    }
    static KQR_LANES_INLINE L::vd high(L::vf x) {
        return __builtin_convertvector(__builtin_shufflevector(x, x, 4, 5, 6, 7), L::vd);
    }
};

template <int W>
KQR_LANES_INLINE typename Lanes<W>::vf load(const float* p) {
    typename Lanes<W>::vf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <int W>
KQR_LANES_INLINE typename Lanes<W>::vf splat(float x) {
    typename Lanes<W>::vf v;
    for (int l = 0; l < W; ++l) v[l] = x;
    return v;
}

// |x| by clearing the sign bit, as fabs does.
template <int W>
KQR_LANES_INLINE typename Lanes<W>::vf abs_lanes(typename Lanes<W>::vf x) {
    using vi = typename Lanes<W>::vi;
    vi bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= 0x7FFFFFFF;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Candidates are evaluated step-synchronously in blocks of steps: after each
// block the candidates whose partial error passed the bound leave and the
// others close ranks, so the lanes stay full however unevenly they stop. Most
// candidates of a grid stop within a few steps, so blocks start short and
// double up to a limit.
constexpr int kFirstBlock = 2;
constexpr int kLongestBlock = 64;
constexpr int kPad = 16;  // room to round a batch up to whole lane groups
constexpr int kSlots = BatchKernel::kMaxBatch + kPad;

// ---- TEC plate error: R, I, Q, w in float, E in double. A run of candidates
// shares P1 and P2, so R, I and the Joule term of each step are formed once
// per run (the same operations the scalar function does) and broadcast.
struct PlateState {
    alignas(64) float p3[kSlots], g4[kSlots], w[kSlots];
    alignas(64) double e[kSlots];
    int id[kSlots];
};

// The per-step terms of one (P1, P2), filled as far as the run has stepped.
struct PlateRunTerms {
    std::vector<float> joule, current;  // 0.5 R I I, and I
    int filled = 0;

    void start(std::size_t n) {
        if (joule.size() < n) {
            joule.resize(n);
            current.resize(n);
        }
        filled = 0;
    }
    void fill(const TecPlateKernel::Terms& t, float p1, float p2, int upto) {
        for (int k = filled; k < upto; ++k) {
            const auto j = static_cast<std::size_t>(k);
            const float r = p1 * t.scale[j];
            const float i = (t.volts[j] - p2 * t.dtemp[j]) / r;
            joule[j] = 0.5f * r * i * i;
            current[j] = i;
        }
        filled = std::max(filled, upto);
    }
};

template <int W>
KQR_LANES_INLINE void plate_block_impl(const TecPlateKernel::Terms& t, const PlateRunTerms& run,
                                       float inverse_c, int k0, int k1, PlateState& s, int count) {
    using vf = typename Lanes<W>::vf;
    using vd = typename Lanes<W>::vd;
    const float* joule = run.joule.data();
    const float* current = run.current.data();
    for (int v = 0; v < count; v += W) {
        const vf P3 = load<W>(s.p3 + v), G4 = load<W>(s.g4 + v);
        vf w = load<W>(s.w + v);
        vd e_low, e_high;
        std::memcpy(&e_low, s.e + v, sizeof e_low);
        std::memcpy(&e_high, s.e + v + W / 2, sizeof e_high);
        for (int k = k0; k < k1; ++k) {
            const vf q = joule[k] - P3 * t.tc273[k] * current[k] + t.dtemp[k] * G4;
            w = w + q * inverse_c;
            const vf d = t.tc[k] - w;
            const vd low = Widen<W>::low(d), high = Widen<W>::high(d);
            e_low = e_low + low * low;
            e_high = e_high + high * high;
        }
        std::memcpy(s.w + v, &w, sizeof w);
        std::memcpy(s.e + v, &e_low, sizeof e_low);
        std::memcpy(s.e + v + W / 2, &e_high, sizeof e_high);
    }
}

// ---- TEC current error: F in double of float terms.
struct CurrentState {
    alignas(64) float p1[kSlots], p2[kSlots];
    alignas(64) double f[kSlots];
    int id[kSlots];
};

template <int W>
KQR_LANES_INLINE void current_block_impl(const TecCurrentKernel::Terms& t, int k0, int k1,
                                         CurrentState& s, int count) {
    using vf = typename Lanes<W>::vf;
    using vd = typename Lanes<W>::vd;
    for (int v = 0; v < count; v += W) {
        const vf P1 = load<W>(s.p1 + v), P2 = load<W>(s.p2 + v);
        vd f_low, f_high;
        std::memcpy(&f_low, s.f + v, sizeof f_low);
        std::memcpy(&f_high, s.f + v + W / 2, sizeof f_high);
        for (int k = k0; k < k1; ++k) {
            const vf r = P1 * t.scale[k];
            const vf i = (t.volts[k] - P2 * t.dtemp[k]) / r;
            const vf term = abs_lanes<W>((i - t.amps[k]) * t.next_volts[k]);
            f_low = f_low + Widen<W>::low(term);
            f_high = f_high + Widen<W>::high(term);
        }
        std::memcpy(s.f + v, &f_low, sizeof f_low);
        std::memcpy(s.f + v + W / 2, &f_high, sizeof f_high);
    }
}

// ---- Sample model: float throughout. Several lane groups side by side hide
// the latency of the inner node's feedback.
constexpr int kSampleGroups = 4;
struct SampleState {
    alignas(64) float g1[kSlots], g2[kSlots], g3[kSlots], g4[kSlots], g5[kSlots];
    alignas(64) float ginv[kSlots], a1[kSlots], a2[kSlots], m[kSlots], node[kSlots], e[kSlots];
    int id[kSlots];
};

template <int W>
KQR_LANES_INLINE void sample_block_impl(const SampleData& d, int i0, int i1, SampleState& s,
                                        int count) {
    using vf = typename Lanes<W>::vf;
    constexpr int G = kSampleGroups;
    const float* P = d.plate.data();
    const float* H = d.sink.data();
    const float* L = d.lid.data();
    const float* A = d.ambient.data();
    const float* D = d.corrected.data();
    for (int v = 0; v < count; v += G * W) {
        vf G1[G], G2[G], G3[G], G4[G], G5[G], ginv[G], a1[G], a2[G], m[G], node[G], e[G];
        for (int g = 0; g < G; ++g) {
            const int o = v + g * W;
            G1[g] = load<W>(s.g1 + o);
            G2[g] = load<W>(s.g2 + o);
            G3[g] = load<W>(s.g3 + o);
            G4[g] = load<W>(s.g4 + o);
            G5[g] = load<W>(s.g5 + o);
            ginv[g] = load<W>(s.ginv + o);
            a1[g] = load<W>(s.a1 + o);
            a2[g] = load<W>(s.a2 + o);
            m[g] = load<W>(s.m + o);
            node[g] = load<W>(s.node + o);
            e[g] = load<W>(s.e + o);
        }
        for (int i = i0; i < i1; ++i) {
            for (int g = 0; g < G; ++g) {
                const vf t = (P[i - 1] * G1[g] + H[i - 1] * G2[g] + L[i - 1] * G3[g] +
                              node[g] * G4[g] + A[i - 1] * G5[g]) *
                             ginv[g];
                m[g] = m[g] + a1[g] * (t - m[g]);
                node[g] = node[g] + a2[g] * (m[g] - node[g]);
                vf term = abs_lanes<W>(D[i] - m[g]);
                term = term > 5.0f ? splat<W>(5.0f) : term;
                e[g] = e[g] + term;
            }
        }
        for (int g = 0; g < G; ++g) {
            const int o = v + g * W;
            std::memcpy(s.m + o, &m[g], sizeof m[g]);
            std::memcpy(s.node + o, &node[g], sizeof node[g]);
            std::memcpy(s.e + o, &e[g], sizeof e[g]);
        }
    }
}

// The instruction sets: eight lanes where AVX2 runs, four (SSE2) elsewhere.
constexpr int kBaseLanes = 4;
constexpr int kWideLanes = 8;

#if defined(__x86_64__) || defined(__i386__)
#define KQR_WIDE __attribute__((target("avx2")))
#else
#define KQR_WIDE
#endif

void plate_block_base(const TecPlateKernel::Terms& t, const PlateRunTerms& run, float c, int k0,
                      int k1, PlateState& s, int count) {
    plate_block_impl<kBaseLanes>(t, run, c, k0, k1, s, count);
}
KQR_WIDE void plate_block_wide(const TecPlateKernel::Terms& t, const PlateRunTerms& run, float c,
                               int k0, int k1, PlateState& s, int count) {
    plate_block_impl<kWideLanes>(t, run, c, k0, k1, s, count);
}
void current_block_base(const TecCurrentKernel::Terms& t, int k0, int k1, CurrentState& s,
                        int count) {
    current_block_impl<kBaseLanes>(t, k0, k1, s, count);
}
KQR_WIDE void current_block_wide(const TecCurrentKernel::Terms& t, int k0, int k1, CurrentState& s,
                                 int count) {
    current_block_impl<kWideLanes>(t, k0, k1, s, count);
}
void sample_block_base(const SampleData& d, int i0, int i1, SampleState& s, int count) {
    sample_block_impl<kBaseLanes>(d, i0, i1, s, count);
}
KQR_WIDE void sample_block_wide(const SampleData& d, int i0, int i1, SampleState& s, int count) {
    sample_block_impl<kWideLanes>(d, i0, i1, s, count);
}

bool wide() {
    static const bool w = has_avx2();
    return w;
}
int lanes() {
    return wide() ? kWideLanes : kBaseLanes;
}

// Copies slot `from` into the slots up to the next multiple of `group`.
template <typename State, typename Copy>
int pad(State& s, int m, int group, Copy copy) {
    const int padded = (m + group - 1) / group * group;
    for (int i = m; i < padded; ++i) copy(s, m - 1, i);
    return padded;
}

// Steps candidates [0, m) from `from` to `to` (exclusive) in blocks; after each
// block those whose error exceeds the bound are reported incomplete and the
// rest move up. Once one survivor is left per lane group, lanes would mostly
// carry padding: each survivor then finishes on its own with the scalar
// operations (finish(i, k, to, bound) returns its error). Survivors at the end
// are complete.
template <typename State, typename Error, typename Copy, typename Block, typename Finish>
void run_in_blocks(State& s, int m, int from, int to, int group,
                   const std::atomic<double>& shared_bound, double* errors, bool* complete,
                   Error error, Copy copy, Block block, Finish finish) {
    int steps = kFirstBlock;
    int k = from;
    for (; m > 0 && k < to; steps = std::min(2 * steps, kLongestBlock)) {
        if (8 * m <= group && k > from) break;
        const int end = std::min(k + steps, to);
        block(k, end, pad(s, m, group, copy));
        k = end;
        // Errors are exact in their own type; a float error compares with
        // the double bound as it would with the float it came from.
        const double bound = shared_bound.load(std::memory_order_relaxed);
        int kept = 0;
        for (int i = 0; i < m; ++i) {
            if (error(s, i) > bound) {
                errors[s.id[i]] = error(s, i);
                complete[s.id[i]] = false;
            } else {
                if (kept != i) copy(s, i, kept);
                ++kept;
            }
        }
        m = kept;
    }
    for (int i = 0; i < m; ++i) {
        const double bound = shared_bound.load(std::memory_order_relaxed);
        const double e = k < to ? finish(i, k, to, bound) : error(s, i);
        errors[s.id[i]] = e;
        complete[s.id[i]] = !(e > bound);
    }
}

// Scratch state of a batch, one per worker thread, allocated once.
template <typename State>
State& scratch() {
    thread_local std::unique_ptr<State> state(new State);
    return *state;
}

}  // namespace

SampleFactors sample_factors(const SampleData& d, float r1, float r2, float r3, float r4, float r5,
                             float c2) {
    SampleFactors f;
    f.g1 = 1.0f / r1;
    f.g2 = 1.0f / r2;
    f.g3 = 1.0f / r3;
    f.g4 = 1.0f / r4;
    f.g5 = 1.0f / r5;
    const float g = f.g1 + f.g2 + f.g3 + f.g4 + f.g5;
    f.inverse_g = 1.0f / g;
    f.a1 = static_cast<float>(1.0 - std::exp(-d.dt * static_cast<double>(g) / d.c1));
    f.a2 = static_cast<float>(1.0 - std::exp(-d.dt / (static_cast<double>(r4) * c2)));
    f.m0 = (d.plate[0] * f.g1 + d.sink[0] * f.g2 + d.lid[0] * f.g3 + d.ambient[0] * f.g5) /
           (f.g1 + f.g2 + f.g3 + f.g5);
    return f;
}

// ---- TEC plate ---------------------------------------------------------------------

TecPlateKernel::TecPlateKernel(const std::vector<TecSeries>& series, float c, Grid grid)
    : c_(c), grid_(std::move(grid)) {
    for (float p4 : grid_.axis(4)) conductance_.push_back(1.0f / p4);
    for (const TecSeries& s : series) {
        Terms t;
        t.tc = s.tc;
        t.volts = s.volts;
        for (int k = 0; k < s.n; ++k) {
            const float tc = s.tc[static_cast<std::size_t>(k)];
            const float th = s.th[static_cast<std::size_t>(k)];
            t.scale.push_back((tc + th + 546.0f) / 600.0f);
            t.dtemp.push_back(th - tc);
            t.tc273.push_back(tc + 273.0f);
        }
        terms_.push_back(std::move(t));
    }
}

void TecPlateKernel::evaluate(std::int64_t first, int count, const std::atomic<double>& bound,
                              double* errors, bool* complete) const {
    PlateState& s = scratch<PlateState>();
    PlateRunTerms& run = scratch<PlateRunTerms>();
    const float inverse_c = 1.0f / c_;
    int d[8];
    grid_.decode(first, d);
    // One run per delay, P1 and P2: its candidates share the series and R, I.
    for (int i = 0; i < count;) {
        const int series = d[0], p1 = d[1], p2 = d[2];
        const Terms& t = terms_[static_cast<std::size_t>(series)];
        int m = 0;
        for (; i < count && d[0] == series && d[1] == p1 && d[2] == p2; ++i, ++m, grid_.next(d)) {
            s.p3[m] = grid_.axis(3)[static_cast<std::size_t>(d[3])];
            s.g4[m] = conductance_[static_cast<std::size_t>(d[4])];
            s.w[m] = t.tc[0];
            s.e[m] = 0;
            s.id[m] = i;
        }
        const float p1_value = grid_.axis(1)[static_cast<std::size_t>(p1)];
        const float p2_value = grid_.axis(2)[static_cast<std::size_t>(p2)];
        const int n = static_cast<int>(t.tc.size());
        run.start(t.tc.size());
        run_in_blocks(
            s, m, 1, n - 1, lanes(), bound, errors, complete,
            [](const PlateState& st, int i) { return st.e[i]; },
            [](PlateState& st, int from, int to) {
                st.p3[to] = st.p3[from];
                st.g4[to] = st.g4[from];
                st.w[to] = st.w[from];
                st.e[to] = st.e[from];
                st.id[to] = st.id[from];
            },
            [&](int k0, int k1, int padded) {
                run.fill(t, p1_value, p2_value, k1);
                if (wide())
                    plate_block_wide(t, run, inverse_c, k0, k1, s, padded);
                else
                    plate_block_base(t, run, inverse_c, k0, k1, s, padded);
            },
            [&](int i, int k0, int k1, double bound) {
                run.fill(t, p1_value, p2_value, k1);
                float w = s.w[i];
                double e = s.e[i];
                for (int k = k0; k < k1; ++k) {
                    const auto j = static_cast<std::size_t>(k);
                    const float q =
                        run.joule[j] - s.p3[i] * t.tc273[j] * run.current[j] + t.dtemp[j] * s.g4[i];
                    w = w + q * inverse_c;
                    const float d = t.tc[j] - w;
                    e = e + static_cast<double>(d) * static_cast<double>(d);
                    if (e > bound) break;
                }
                return e;
            });
    }
}

// ---- TEC current -------------------------------------------------------------------

TecCurrentKernel::TecCurrentKernel(const std::vector<TecSeries>& series, Grid grid)
    : grid_(std::move(grid)) {
    for (const TecSeries& s : series) {
        Terms t;
        for (int k = 0; k + 1 < s.n; ++k) {
            const auto j = static_cast<std::size_t>(k);
            t.scale.push_back((s.tc[j] + s.th[j] + 546.0f) / 600.0f);
            t.dtemp.push_back(s.th[j] - s.tc[j]);
            t.volts.push_back(s.volts[j]);
            t.amps.push_back(s.amps[j]);
            t.next_volts.push_back(s.volts[j + 1]);
        }
        terms_.push_back(std::move(t));
    }
}

void TecCurrentKernel::evaluate(std::int64_t first, int count, const std::atomic<double>& bound,
                                double* errors, bool* complete) const {
    CurrentState& s = scratch<CurrentState>();
    int d[8];
    grid_.decode(first, d);
    for (int i = 0; i < count;) {
        const int series = d[0];
        const Terms& t = terms_[static_cast<std::size_t>(series)];
        int m = 0;
        for (; i < count && d[0] == series; ++i, ++m, grid_.next(d)) {
            s.p1[m] = grid_.axis(1)[static_cast<std::size_t>(d[1])];
            s.p2[m] = grid_.axis(2)[static_cast<std::size_t>(d[2])];
            s.f[m] = 0;
            s.id[m] = i;
        }
        run_in_blocks(
            s, m, 0, static_cast<int>(t.scale.size()), lanes(), bound, errors, complete,
            [](const CurrentState& st, int i) { return st.f[i]; },
            [](CurrentState& st, int from, int to) {
                st.p1[to] = st.p1[from];
                st.p2[to] = st.p2[from];
                st.f[to] = st.f[from];
                st.id[to] = st.id[from];
            },
            [&](int k0, int k1, int padded) {
                if (wide())
                    current_block_wide(t, k0, k1, s, padded);
                else
                    current_block_base(t, k0, k1, s, padded);
            },
            [&](int i, int k0, int k1, double bound) {
                double f = s.f[i];
                for (int k = k0; k < k1; ++k) {
                    const auto j = static_cast<std::size_t>(k);
                    const float r = s.p1[i] * t.scale[j];
                    const float cur = (t.volts[j] - s.p2[i] * t.dtemp[j]) / r;
                    f = f + static_cast<double>(std::fabs((cur - t.amps[j]) * t.next_volts[j]));
                    if (f > bound) break;
                }
                return f;
            });
    }
}

// ---- Sample --------------------------------------------------------------------------

SampleKernel::SampleKernel(const SampleData& data, Grid grid)
    : data_(data), grid_(std::move(grid)) {}

void SampleKernel::evaluate(std::int64_t first, int count, const std::atomic<double>& bound,
                            double* errors, bool* complete) const {
    SampleState& s = scratch<SampleState>();
    int digits[8];
    grid_.decode(first, digits);
    int m = 0;
    for (int i = 0; i < count; ++i, grid_.next(digits)) {
        float r[6];
        for (int a = 0; a < 6; ++a) r[a] = grid_.axis(a)[static_cast<std::size_t>(digits[a])];
        // A parameter set with R1..R4 not positive is never chosen.
        if (!(r[0] > 0 && r[1] > 0 && r[2] > 0 && r[3] > 0)) {
            errors[i] = 0;
            complete[i] = false;
            continue;
        }
        const SampleFactors f = sample_factors(data_, r[0], r[1], r[2], r[3], r[4], r[5]);
        s.g1[m] = f.g1;
        s.g2[m] = f.g2;
        s.g3[m] = f.g3;
        s.g4[m] = f.g4;
        s.g5[m] = f.g5;
        s.ginv[m] = f.inverse_g;
        s.a1[m] = f.a1;
        s.a2[m] = f.a2;
        s.m[m] = f.m0;
        s.node[m] = f.m0;
        s.e[m] = 0;
        s.id[m] = i;
        ++m;
    }
    run_in_blocks(
        s, m, 1, data_.size(), kSampleGroups * lanes(), bound, errors, complete,
        [](const SampleState& st, int i) { return st.e[i]; },
        [](SampleState& st, int from, int to) {
            st.g1[to] = st.g1[from];
            st.g2[to] = st.g2[from];
            st.g3[to] = st.g3[from];
            st.g4[to] = st.g4[from];
            st.g5[to] = st.g5[from];
            st.ginv[to] = st.ginv[from];
            st.a1[to] = st.a1[from];
            st.a2[to] = st.a2[from];
            st.m[to] = st.m[from];
            st.node[to] = st.node[from];
            st.e[to] = st.e[from];
            st.id[to] = st.id[from];
        },
        [&](int i0, int i1, int padded) {
            if (wide())
                sample_block_wide(data_, i0, i1, s, padded);
            else
                sample_block_base(data_, i0, i1, s, padded);
        },
        [&](int c, int i0, int i1, double bound) {
            const float* P = data_.plate.data();
            const float* H = data_.sink.data();
            const float* L = data_.lid.data();
            const float* A = data_.ambient.data();
            const float* D = data_.corrected.data();
            float m = s.m[c], node = s.node[c], e = s.e[c];
            for (int i = i0; i < i1; ++i) {
                const float t = (P[i - 1] * s.g1[c] + H[i - 1] * s.g2[c] + L[i - 1] * s.g3[c] +
                                 node * s.g4[c] + A[i - 1] * s.g5[c]) *
                                s.ginv[c];
                m = m + s.a1[c] * (t - m);
                node = node + s.a2[c] * (m - node);
                float term = std::fabs(D[i] - m);
                if (term > 5.0f) term = 5.0f;
                e = e + term;
                if (e > bound) break;
            }
            return static_cast<double>(e);
        });
}

}  // namespace kqr::models

#include "utility/models/fit_kernels.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

// Every lane repeats the scalar error functions operation for operation; the
// file is built with -ffp-contract=off so that no multiply-add fuses two of
// them, and nothing here may be reassociated.

namespace kqr::models {

namespace {

// Makes the whole pages of [p, p + bytes) present in one call; where the
// kernel cannot, they fault in one by one on first use.
void make_present(const void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t kPage = 4096;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto begin = (at + kPage - 1) & ~(kPage - 1);
    const auto end = (at + bytes) & ~(kPage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

// Uninitialised floats with their pages present.
std::unique_ptr<float[]> present_floats(std::size_t n) {
    std::unique_ptr<float[]> data(new float[n]);
    make_present(data.get(), n * sizeof(float));
    return data;
}

// The terms of the TEC series a thread works on (see TecSource).
struct SeriesTerms {
    std::uint64_t kernel = 0;  // kernel ids start at 1
    int series = -1;
    std::unique_ptr<float[]> room;
    std::size_t size = 0;
    const float* tc = nullptr;
    const float* scale = nullptr;  // (Tc + Th + 546) / 600
    const float* dtemp = nullptr;  // Th - Tc
    const float* tc273 = nullptr;  // Tc + 273

    // Room for the terms of n records (the cached series is forgotten when
    // the room moves).
    void reserve(std::size_t n) {
        if (size >= 4 * n) return;
        room = present_floats(4 * n);
        size = 4 * n;
        kernel = 0;
        series = -1;
    }
};
thread_local SeriesTerms series_terms_cache;

std::atomic<std::uint64_t> last_kernel_id{0};

const SeriesTerms& series_terms(std::uint64_t kernel, int series, const TecSource& source) {
    SeriesTerms& t = series_terms_cache;
    if (t.kernel == kernel && t.series == series) return t;
    const auto n = static_cast<std::size_t>(std::max(source.n, 0));
    t.reserve(n);
    float* scale = t.room.get();
    float* dtemp = scale + n;
    float* tc273 = dtemp + n;
    const float* tc = source.tc;
    if (!tc) {
        compensate_plate(source.plate, source.n, source.dt, source.delay, tc273 + n);
        tc = tc273 + n;
    }
    const float* th = source.th;
    for (std::size_t k = 0; k < n; ++k) {
        scale[k] = tec_temperature_factor(tc[k], th[k]);
        dtemp[k] = th[k] - tc[k];
        tc273[k] = tec_kelvin(tc[k]);
    }
    t.kernel = kernel;
    t.series = series;
    t.tc = tc;
    t.scale = scale;
    t.dtemp = dtemp;
    t.tc273 = tc273;
    return t;
}

}  // namespace

std::vector<TecSource> tec_sources(const std::vector<TecSeries>& series) {
    std::vector<TecSource> sources;
    for (const TecSeries& s : series) {
        TecSource source;
        source.tc = s.tc.data();
        source.th = s.th.data();
        source.volts = s.volts.data();
        source.amps = s.amps.data();
        source.n = s.n;
        sources.push_back(source);
    }
    return sources;
}

std::vector<TecSource> tec_sources(const TecLog& log, const std::vector<float>& delays) {
    std::vector<TecSource> sources;
    for (float delay : delays) {
        TecSource source;
        source.plate = log.plate.data();
        source.dt = log.dt;
        source.delay = delay;
        source.th = log.sink.data();
        source.volts = log.volts.data();
        source.amps = log.current.data();
        source.n = log.size();
        sources.push_back(source);
    }
    return sources;
}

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

namespace {

// Lane vectors never cross a call: every helper is inlined into its
// instruction-set wrapper, so the vector ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#define KQR_LANES_INLINE inline __attribute__((always_inline))
#define KQR_LANES_INLINE_LAMBDA __attribute__((always_inline))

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
#if defined(__x86_64__) || defined(__i386__)
#define KQR_WIDE __attribute__((target("avx2")))
// GCC 12 turns the generic form into four narrow conversions and two inserts;
// intrinsics cannot be inlined into the shared templates (target mismatch), so
// the two instructions are written out. Only the AVX2 wrappers use this.
template <>
struct Widen<8> {
    using L = Lanes<8>;
    static KQR_LANES_INLINE L::vd low(L::vf x) {
        L::vd r;
        asm("vcvtps2pd %x1, %t0" : "=x"(r) : "x"(x));
        return r;
    }
    static KQR_LANES_INLINE L::vd high(L::vf x) {
        L::vd r;
        asm("vextractf128 $1, %t1, %x0\n\tvcvtps2pd %x0, %t0" : "=&x"(r) : "x"(x));
        return r;
    }
};
#define KQR_WIDEST __attribute__((target("avx512f")))
template <>
struct Widen<16> {
    using L = Lanes<16>;
    static KQR_LANES_INLINE L::vd low(L::vf x) {
        L::vd r;
        asm("vcvtps2pd %t1, %g0" : "=v"(r) : "v"(x));
        return r;
    }
    static KQR_LANES_INLINE L::vd high(L::vf x) {
        L::vd r;
        asm("vextractf64x4 $1, %g1, %t0\n\tvcvtps2pd %t0, %g0" : "=&v"(r) : "v"(x));
        return r;
    }
    // One fused multiply-add per half: the square of a float is exact in
    // double, so e + x * x rounds once either way and the sums are the same.
    static KQR_LANES_INLINE void add_squares(L::vd& e_low, L::vd& e_high, L::vf x) {
        const L::vd low = Widen::low(x), high = Widen::high(x);
        asm("vfmadd231pd %g1, %g1, %g0" : "+v"(e_low) : "v"(low));
        asm("vfmadd231pd %g1, %g1, %g0" : "+v"(e_high) : "v"(high));
    }
};
#else
#define KQR_WIDE
#define KQR_WIDEST
template <>
struct Widen<16> {
    using L = Lanes<16>;
    static KQR_LANES_INLINE L::vd low(L::vf x) {
        return __builtin_convertvector(__builtin_shufflevector(x, x, 0, 1, 2, 3, 4, 5, 6, 7),
                                       L::vd);
    }
    static KQR_LANES_INLINE L::vd high(L::vf x) {
        return __builtin_convertvector(__builtin_shufflevector(x, x, 8, 9, 10, 11, 12, 13, 14, 15),
                                       L::vd);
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
#endif

// e + x * x in double for the two halves of x (the plate error's sum).
template <int W>
KQR_LANES_INLINE void add_squares(typename Lanes<W>::vd& e_low, typename Lanes<W>::vd& e_high,
                                  typename Lanes<W>::vf x) {
    if constexpr (requires { Widen<W>::add_squares(e_low, e_high, x); }) {
        Widen<W>::add_squares(e_low, e_high, x);
    } else {
        const typename Lanes<W>::vd low = Widen<W>::low(x), high = Widen<W>::high(x);
        e_low = e_low + low * low;
        e_high = e_high + high * high;
    }
}

template <int W>
KQR_LANES_INLINE typename Lanes<W>::vf load(const float* p) {
    typename Lanes<W>::vf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Candidates are evaluated step-synchronously in blocks of steps: after each
// block the candidates whose partial error passed the bound leave and the
// others close ranks, so the lanes stay full however unevenly they stop.
// Blocks start short and double up to a limit. Measured: most sample
// candidates stop within a few steps (blocks of 2 up to 64); TEC candidates
// run tens to hundreds of steps, and their blocks grow with the lanes: with
// sixteen, blocks of 16 up to 64 took 10 % less time than 8 up to 16 (the
// count, padding and closing of ranks between blocks cost more than the steps
// idle lanes take past their exit); with four, 8 up to 16 stays the best.
struct Blocks {
    int first, longest;
    // Survivors finish one by one (scalar) once they fill at most 1/alone of
    // the lanes; 0: only a last one (the sample step's latency is the same in
    // a lane group, so a few survivors finish together there).
    int alone;
};
constexpr Blocks tec_blocks(int lanes) {
    return {std::max(8, lanes), 4 * lanes, 8};
}
constexpr Blocks kSampleBlocks{2, 64, 0};
constexpr int kTailFill = 256;  // steps of a run's terms formed at once for its last survivors
constexpr int kPad = 64;        // room to round a batch up to whole lane groups
constexpr int kSlots = BatchKernel::kMaxBatch + kPad;

// ---- TEC plate error: R, I, Q, w in float, E in double. A run of candidates
// shares P1 and P2, so R, I and the Joule term of each step are formed once
// per run (the same operations the scalar function does) and broadcast.
struct PlateState {
    alignas(64) float p3[kSlots], g4[kSlots], w[kSlots];
    alignas(64) double e[kSlots];
    int id[kSlots];
};

// The per-step terms of one (P1, P2) in a window of steps [base, filled),
// formed only as far as the run's candidates have stepped. A window and not
// the whole log: 18 pages fewer a worker to fault in on a first fit, and the
// terms stay in the first-level cache.
struct PlateRunTerms {
    static constexpr int kWindow = 512;  // a block's steps or a lone survivor's stretch fit
    static_assert(kTailFill <= kWindow && 4 * 16 <= kWindow);
    // 0.5 R I I, and I; with room for a whole lane group past the window.
    alignas(64) float joule[kWindow + 16], current[kWindow + 16];
    int base = 0, filled = 0;
    float p1 = 0, p2 = 0;

    void start(float run_p1, float run_p2) {
        base = filled = 0;
        p1 = run_p1;
        p2 = run_p2;
    }
    const float* joule_at(int k) const { return joule + (k - base); }
    const float* current_at(int k) const { return current + (k - base); }
};

template <int W>
KQR_LANES_INLINE void plate_fill_impl(const TecPlateKernel::Terms& t, PlateRunTerms& run,
                                      int upto) {
    using vf = typename Lanes<W>::vf;
    const float* scale = t.scale;
    const float* volts = t.volts;
    const float* dtemp = t.dtemp;
    const int base = run.base;
    const int n = t.n;
    int k = run.filled;
    for (; k < upto && k + W <= n; k += W) {
        const vf r = tec_resistance(run.p1, load<W>(scale + k));
        const vf i = tec_current(load<W>(volts + k), run.p2, load<W>(dtemp + k), r);
        const vf j = tec_joule(r, i);
        std::memcpy(run.joule + (k - base), &j, sizeof j);
        std::memcpy(run.current + (k - base), &i, sizeof i);
    }
    for (; k < upto; ++k) {
        const float r = tec_resistance(run.p1, scale[k]);
        const float i = tec_current(volts[k], run.p2, dtemp[k], r);
        run.current[k - base] = i;
        run.joule[k - base] = tec_joule(r, i);
    }
    run.filled = std::max(run.filled, k);
}

template <int W>
KQR_LANES_INLINE void plate_block_impl(const TecPlateKernel::Terms& t, const PlateRunTerms& run,
                                       float inverse_c, int k0, int k1, PlateState& s, int count) {
    using vf = typename Lanes<W>::vf;
    using vd = typename Lanes<W>::vd;
    const float* joule = run.joule_at(k0);  // step k at [k - k0]
    const float* current = run.current_at(k0);
    for (int v = 0; v < count; v += W) {
        const vf P3 = load<W>(s.p3 + v), G4 = load<W>(s.g4 + v);
        vf w = load<W>(s.w + v);
        vd e_low, e_high;
        std::memcpy(&e_low, s.e + v, sizeof e_low);
        std::memcpy(&e_high, s.e + v + W / 2, sizeof e_high);
        for (int k = k0; k < k1; ++k) {
            const vf q =
                tec_plate_heat(joule[k - k0], P3, t.tc273[k], current[k - k0], t.dtemp[k], G4);
            w = tec_plate_step(w, q, inverse_c);
            add_squares<W>(e_low, e_high, t.tc[k] - w);
        }
        std::memcpy(s.w + v, &w, sizeof w);
        std::memcpy(s.e + v, &e_low, sizeof e_low);
        std::memcpy(s.e + v + W / 2, &e_high, sizeof e_high);
    }
}

// ---- TEC current error: F in double of float terms.
struct CurrentState {
    alignas(64) float p1[kSlots], p2[kSlots];
    alignas(64) double e[kSlots];  // F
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
        std::memcpy(&f_low, s.e + v, sizeof f_low);
        std::memcpy(&f_high, s.e + v + W / 2, sizeof f_high);
        for (int k = k0; k < k1; ++k) {
            const vf r = tec_resistance(P1, t.scale[k]);
            const vf i = tec_current(t.volts[k], P2, t.dtemp[k], r);
            const vf term = tec_current_miss(i, t.amps[k], t.next_volts[k]);
            f_low = f_low + Widen<W>::low(term);
            f_high = f_high + Widen<W>::high(term);
        }
        std::memcpy(s.e + v, &f_low, sizeof f_low);
        std::memcpy(s.e + v + W / 2, &f_high, sizeof f_high);
    }
}

// ---- Sample model: float throughout. A step's feedback through the object
// and the inner node is a chain of ten dependent operations, so one lane
// group waits on its latency: with several groups they all take each step
// before the next (their state in memory), and the chains overlap. A single
// group keeps its state in registers.
struct SampleState {
    alignas(64) float g1[kSlots], g2[kSlots], g3[kSlots], g4[kSlots], g5[kSlots];
    alignas(64) float ginv[kSlots], a1[kSlots], a2[kSlots], m[kSlots], node[kSlots], e[kSlots];
    int id[kSlots];
};

// Step i of the lane group at o.
template <int W>
KQR_LANES_INLINE void sample_step(const SampleData& d, const SampleState& s, int o, int i,
                                  typename Lanes<W>::vf& m, typename Lanes<W>::vf& node,
                                  typename Lanes<W>::vf& e) {
    using vf = typename Lanes<W>::vf;
    const SampleFactorsOf<vf> f{load<W>(s.g1 + o), load<W>(s.g2 + o), load<W>(s.g3 + o),
                                load<W>(s.g4 + o), load<W>(s.g5 + o), load<W>(s.ginv + o),
                                load<W>(s.a1 + o), load<W>(s.a2 + o), vf{}};
    sample_step(d.plate[i - 1], d.sink[i - 1], d.lid[i - 1], d.ambient[i - 1], f, m, node);
    e = e + sample_miss(d.corrected[i], m);
}

template <int W>
KQR_LANES_INLINE void sample_block_impl(const SampleData& d, int i0, int i1, SampleState& s,
                                        int count) {
    using vf = typename Lanes<W>::vf;
    if (count > W) {
        for (int i = i0; i < i1; ++i)
            for (int o = 0; o < count; o += W) {
                vf m = load<W>(s.m + o), node = load<W>(s.node + o), e = load<W>(s.e + o);
                sample_step<W>(d, s, o, i, m, node, e);
                std::memcpy(s.m + o, &m, sizeof m);
                std::memcpy(s.node + o, &node, sizeof node);
                std::memcpy(s.e + o, &e, sizeof e);
            }
        return;
    }
    vf m = load<W>(s.m), node = load<W>(s.node), e = load<W>(s.e);
    for (int i = i0; i < i1; ++i) sample_step<W>(d, s, 0, i, m, node, e);
    std::memcpy(s.m, &m, sizeof m);
    std::memcpy(s.node, &node, sizeof node);
    std::memcpy(s.e, &e, sizeof e);
}

// The instruction sets, chosen at run time: sixteen lanes where AVX-512 runs,
// eight with AVX2, four (SSE2) elsewhere. `Lanes` is called with the width
// and forwards to the instantiation compiled for that instruction set.
constexpr int kBaseLanes = 4;
constexpr int kWideLanes = 8;
constexpr int kWidestLanes = 16;

template <typename Body>
void base_lanes(Body body) {
    body(std::integral_constant<int, kBaseLanes>());
}
template <typename Body>
KQR_WIDE void wide_lanes(Body body) {
    body(std::integral_constant<int, kWideLanes>());
}
template <typename Body>
KQR_WIDEST void widest_lanes(Body body) {
    body(std::integral_constant<int, kWidestLanes>());
}

// Calls body(std::integral_constant<int, W>) in the function built for W
// lanes (fit_lanes(), read once per batch).
template <typename Body>
KQR_LANES_INLINE void with_lanes(int w, Body body) {
    if (w == kWidestLanes) return widest_lanes(body);
    if (w >= kWideLanes) return wide_lanes(body);
    base_lanes(body);
}

// Forms the terms of steps [from, upto), at most a window of them; the window
// starts again at `from` when they do not fit where it is.
void plate_fill(int lanes, const TecPlateKernel::Terms& t, PlateRunTerms& run, int from, int upto) {
    if (from < run.base || upto > run.base + PlateRunTerms::kWindow) {
        run.base = from;
        run.filled = from;
    }
    if (upto <= run.filled) return;
    with_lanes(lanes, [&](auto w) KQR_LANES_INLINE_LAMBDA { plate_fill_impl<w()>(t, run, upto); });
}

// A run's last survivor, stepped on its own from k0 until it passes the bound
// or reaches k1; its terms are formed a stretch at a time, not to the end.
double plate_finish(int lanes, const TecPlateKernel::Terms& t, PlateRunTerms& run, float p3,
                    float g4, float inverse_c, float w, double e, int k0, int k1, double bound) {
    for (int k = k0; k < k1;) {
        const int from = k, end = std::min(k + kTailFill, k1);
        plate_fill(lanes, t, run, from, end);
        const float* joule = run.joule_at(from);  // step k at [k - from]
        const float* current = run.current_at(from);
        const float* tc273 = t.tc273;
        const float* dtemp = t.dtemp;
        const float* tc = t.tc;
        for (; k < end; ++k) {
            const float q =
                tec_plate_heat(joule[k - from], p3, tc273[k], current[k - from], dtemp[k], g4);
            w = tec_plate_step(w, q, inverse_c);
            const float d = tc[k] - w;
            e = e + static_cast<double>(d) * static_cast<double>(d);
            if (e > bound) return e;
        }
    }
    return e;
}

// The candidates of [0, m) whose error has not passed the bound (NaN has
// not): counted after every block, so in lanes where the errors are doubles.
template <int W>
KQR_LANES_INLINE int count_live_impl(const double* e, int m, double bound) {
    using vd = typename Lanes<W>::vd;
    constexpr int kHalf = W / 2;
    decltype(vd{} > bound) out{};
    int i = 0;
    for (; i + kHalf <= m; i += kHalf) {
        vd v;
        std::memcpy(&v, e + i, sizeof v);
        out -= v > bound;  // true is -1
    }
    int live = i;
    for (int l = 0; l < kHalf; ++l) live -= static_cast<int>(out[l]);
    for (; i < m; ++i) live += !(e[i] > bound);
    return live;
}

int count_live(const double* e, int m, double bound, int lanes) {
    int live = 0;
    with_lanes(lanes,
               [&](auto w) KQR_LANES_INLINE_LAMBDA { live = count_live_impl<w()>(e, m, bound); });
    return live;
}

// A float error compares with the double bound as it would with the float
// it came from.
int count_live(const float* e, int m, double bound, int /*lanes*/) {
    int live = 0;
    for (int i = 0; i < m; ++i) live += !(e[i] > bound);
    return live;
}

// Copies slot `from` into the slots up to the next multiple of `group`.
template <typename State, typename Copy>
int pad(State& s, int m, int group, Copy copy) {
    const int padded = (m + group - 1) / group * group;
    for (int i = m; i < padded; ++i) copy(s, m - 1, i);
    return padded;
}

// Steps candidates [0, m) from `from` to `to` (exclusive) in blocks. A
// candidate whose error exceeds the bound is out for good (errors only grow,
// the bound only falls), but it keeps its lane until the survivors fill less
// than half of the lanes: then they close ranks. Moving a candidate costs
// about as much as a few steps, so this keeps lanes busy without copying at
// every block. Where blocks.alone allows, once the survivors fill a small
// share of the lanes (they would mostly carry padding) each finishes on its
// own with the scalar operations (finish(i, k, to, bound) returns its error).
// Survivors at the end are complete.
template <typename State, typename Error, typename Copy, typename Block, typename Finish>
void run_in_blocks(State& s, int m, int from, int to, int group, Blocks blocks,
                   std::atomic<double>& shared_bound, double* errors, bool* complete, Error error,
                   Copy copy, Block block, Finish finish) {
    int steps = blocks.first;
    int k = from;
    const auto alone = [&](int n) { return blocks.alone > 0 ? blocks.alone * n <= group : n <= 1; };
    // Padding lanes step as the candidate they copy, so they stay copies of
    // it until the candidates close ranks.
    int padded_for = -1, padded = 0;
    while (m > 0 && k < to) {
        const int end = std::min(k + steps, to);
        if (m != padded_for) {
            padded = pad(s, m, group, copy);
            padded_for = m;
        }
        block(k, end, padded);
        k = end;
        steps = std::min(2 * steps, blocks.longest);
        // Errors are exact in their own type; a float error compares with
        // the double bound as it would with the float it came from.
        const double bound = shared_bound.load(std::memory_order_relaxed);
        const int live = count_live(s.e, m, bound, group);
        if (2 * live >= m && !alone(live)) continue;
        // Without branches: which candidates are out is unpredictable. Those
        // out stay incomplete (as the batch starts) and their errors unread.
        int kept = 0;
        for (int i = 0; i < m; ++i) {
            const bool in = !(error(s, i) > bound);
            copy(s, i, kept);
            kept += in;
        }
        m = kept;
        if (alone(m)) break;
    }
    for (int i = 0; i < m; ++i) {
        const double bound = shared_bound.load(std::memory_order_relaxed);
        const double e = k < to ? finish(i, k, to, bound) : error(s, i);
        errors[s.id[i]] = e;
        complete[s.id[i]] = !(e > bound);
        // The next runs of this batch stop against it already.
        if (complete[s.id[i]]) lower_bound(shared_bound, e);
    }
}

// Scratch state of a batch, one per worker thread, allocated once.
template <typename State>
State& scratch() {
    thread_local std::unique_ptr<State> state = [] {
        std::unique_ptr<State> fresh(new State);
        make_present(fresh.get(), sizeof(State));
        return fresh;
    }();
    return *state;
}

}  // namespace

SampleFactors sample_factors(const SampleData& d, float r1, float r2, float r3, float r4, float r5,
                             float c2) {
    return sample_factors_of(r1, r2, r3, r4, r5, c2, d.dt, d.c1, d.plate[0], d.sink[0], d.lid[0],
                             d.ambient[0]);
}

void ready_fit_engine(std::size_t records) {
    on_every_worker([records] {
        scratch<PlateState>();
        scratch<PlateRunTerms>();
        scratch<CurrentState>();
        scratch<SampleState>();
        series_terms_cache.reserve(records);
    });
}

// ---- TEC plate ---------------------------------------------------------------------

TecPlateKernel::TecPlateKernel(const std::vector<TecSeries>& series, float c, Grid grid)
    : TecPlateKernel(tec_sources(series), c, std::move(grid)) {}

TecPlateKernel::TecPlateKernel(const TecLog& log, const std::vector<float>& delays, float c,
                               Grid grid)
    : TecPlateKernel(tec_sources(log, delays), c, std::move(grid)) {}

TecPlateKernel::TecPlateKernel(std::vector<TecSource> sources, float c, Grid grid)
    : sources_(std::move(sources)), id_(++last_kernel_id), c_(c), grid_(std::move(grid)) {
    for (float p4 : grid_.axis(4)) conductance_.push_back(1.0f / p4);
}

namespace {

std::size_t longest_source(const std::vector<TecSource>& sources) {
    int n = 0;
    for (const TecSource& source : sources) n = std::max(n, source.n);
    return static_cast<std::size_t>(n);
}

}  // namespace

void TecPlateKernel::prepare() const {
    scratch<PlateState>();
    scratch<PlateRunTerms>();
    series_terms_cache.reserve(longest_source(sources_));
}

void TecPlateKernel::evaluate(std::int64_t first, int count, std::atomic<double>& bound,
                              double* errors, bool* complete) const {
    PlateState& s = scratch<PlateState>();
    const int lanes = fit_lanes();
    std::fill(complete, complete + count, false);
    PlateRunTerms& run = scratch<PlateRunTerms>();
    const float inverse_c = 1.0f / c_;
    int d[8];
    grid_.decode(first, d);
    // One run per delay, P1 and P2: its candidates share the series and R, I.
    for (int i = 0; i < count;) {
        const int series = d[0], p1 = d[1], p2 = d[2];
        const TecSource& source = sources_[static_cast<std::size_t>(series)];
        const SeriesTerms& st = series_terms(id_, series, source);
        const Terms t{source.n, st.tc, source.volts, st.scale, st.dtemp, st.tc273};
        int m = 0;
        for (; i < count && d[0] == series && d[1] == p1 && d[2] == p2; ++i, ++m, grid_.next(d)) {
            s.p3[m] = grid_.axis(3)[static_cast<std::size_t>(d[3])];
            s.g4[m] = conductance_[static_cast<std::size_t>(d[4])];
            s.w[m] = t.tc[0];
            s.e[m] = 0;
            s.id[m] = i;
        }
        const int n = t.n;
        run.start(grid_.axis(1)[static_cast<std::size_t>(p1)],
                  grid_.axis(2)[static_cast<std::size_t>(p2)]);
        run_in_blocks(
            s, m, 1, n - 1, lanes, tec_blocks(lanes), bound, errors, complete,
            [](const PlateState& st, int i) { return st.e[i]; },
            [](PlateState& st, int from, int to) {
                st.p3[to] = st.p3[from];
                st.g4[to] = st.g4[from];
                st.w[to] = st.w[from];
                st.e[to] = st.e[from];
                st.id[to] = st.id[from];
            },
            [&](int k0, int k1, int padded) {
                plate_fill(lanes, t, run, k0, k1);
                with_lanes(lanes, [&](auto w) KQR_LANES_INLINE_LAMBDA {
                    plate_block_impl<w()>(t, run, inverse_c, k0, k1, s, padded);
                });
            },
            [&](int i, int k0, int k1, double bound) {
                return plate_finish(lanes, t, run, s.p3[i], s.g4[i], inverse_c, s.w[i], s.e[i], k0,
                                    k1, bound);
            });
    }
}

// ---- TEC current -------------------------------------------------------------------

TecCurrentKernel::TecCurrentKernel(const std::vector<TecSeries>& series, Grid grid)
    : TecCurrentKernel(tec_sources(series), std::move(grid)) {}

TecCurrentKernel::TecCurrentKernel(const TecLog& log, const std::vector<float>& delays, Grid grid)
    : TecCurrentKernel(tec_sources(log, delays), std::move(grid)) {}

TecCurrentKernel::TecCurrentKernel(std::vector<TecSource> sources, Grid grid)
    : sources_(std::move(sources)), id_(++last_kernel_id), grid_(std::move(grid)) {}

void TecCurrentKernel::prepare() const {
    scratch<CurrentState>();
    series_terms_cache.reserve(longest_source(sources_));
}

void TecCurrentKernel::evaluate(std::int64_t first, int count, std::atomic<double>& bound,
                                double* errors, bool* complete) const {
    CurrentState& s = scratch<CurrentState>();
    const int lanes = fit_lanes();
    std::fill(complete, complete + count, false);
    int d[8];
    grid_.decode(first, d);
    for (int i = 0; i < count;) {
        const int series = d[0];
        const TecSource& source = sources_[static_cast<std::size_t>(series)];
        const SeriesTerms& st = series_terms(id_, series, source);
        const Terms t{std::max(source.n - 1, 0), source.volts, source.amps,
                      source.volts + 1,          st.scale,     st.dtemp};
        int m = 0;
        for (; i < count && d[0] == series; ++i, ++m, grid_.next(d)) {
            s.p1[m] = grid_.axis(1)[static_cast<std::size_t>(d[1])];
            s.p2[m] = grid_.axis(2)[static_cast<std::size_t>(d[2])];
            s.e[m] = 0;
            s.id[m] = i;
        }
        run_in_blocks(
            s, m, 0, t.steps, lanes, tec_blocks(lanes), bound, errors, complete,
            [](const CurrentState& st, int i) { return st.e[i]; },
            [](CurrentState& st, int from, int to) {
                st.p1[to] = st.p1[from];
                st.p2[to] = st.p2[from];
                st.e[to] = st.e[from];
                st.id[to] = st.id[from];
            },
            [&](int k0, int k1, int padded) {
                with_lanes(lanes, [&](auto w) KQR_LANES_INLINE_LAMBDA {
                    current_block_impl<w()>(t, k0, k1, s, padded);
                });
            },
            [&](int i, int k0, int k1, double bound) {
                double f = s.e[i];
                for (int k = k0; k < k1; ++k) {
                    const auto j = static_cast<std::size_t>(k);
                    const float r = tec_resistance(s.p1[i], t.scale[j]);
                    const float cur = tec_current(t.volts[j], s.p2[i], t.dtemp[j], r);
                    f = f + static_cast<double>(tec_current_miss(cur, t.amps[j], t.next_volts[j]));
                    if (f > bound) break;
                }
                return f;
            });
    }
}

// ---- Sample --------------------------------------------------------------------------

SampleKernel::SampleKernel(const SampleData& data, Grid grid)
    : data_(data), grid_(std::move(grid)) {}

void SampleKernel::prepare() const {
    scratch<SampleState>();
}

void SampleKernel::evaluate(std::int64_t first, int count, std::atomic<double>& bound,
                            double* errors, bool* complete) const {
    SampleState& s = scratch<SampleState>();
    const int lanes = fit_lanes();
    std::fill(complete, complete + count, false);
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
        s, m, 1, data_.size(), lanes, kSampleBlocks, bound, errors, complete,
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
            with_lanes(lanes, [&](auto w) KQR_LANES_INLINE_LAMBDA {
                sample_block_impl<w()>(data_, i0, i1, s, padded);
            });
        },
        [&](int c, int i0, int i1, double bound) {
            const SampleFactors f{s.g1[c],   s.g2[c], s.g3[c], s.g4[c], s.g5[c],
                                  s.ginv[c], s.a1[c], s.a2[c], 0};
            float m = s.m[c], node = s.node[c], e = s.e[c];
            for (int i = i0; i < i1; ++i) {
                sample_step(data_.plate[i - 1], data_.sink[i - 1], data_.lid[i - 1],
                            data_.ambient[i - 1], f, m, node);
                e = e + sample_miss(data_.corrected[i], m);
                if (e > bound) break;
            }
            return static_cast<double>(e);
        });
}

}  // namespace kqr::models

#pragma once

// The models' equations, each written once. Every function is a template over
// the number type: float for the grid searches' scalar reference, double for
// the refinement, and the fit kernels' SIMD lane vectors (GCC vector types,
// where a scalar argument is broadcast). The kernels' lanes therefore do the
// reference's operations in its order, and a change to a model is one edit
// here. Call them only from files built with -ffp-contract=off (see
// CMakeLists.txt): a fused multiply-add would round differently in one
// caller than in another.

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

// Always inlined: the kernels call these from functions built for AVX2 or
// AVX-512, and a lane vector must not cross a call built for the base set
// (so the vector ABI note does not apply either).
#define KQR_EQUATION inline __attribute__((always_inline))
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kqr::models {

// |x|; on lanes by clearing the sign bits, as fabs does.
template <typename T>
KQR_EQUATION T magnitude(T x) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::fabs(x);
    } else {
        decltype(x < x) bits;  // the integer vector of x's width
        std::memcpy(&bits, &x, sizeof bits);
        bits &= 0x7FFFFFFF;
        std::memcpy(&x, &bits, sizeof x);
        return x;
    }
}

// ---- Sensor response: the share of a step a sensor with a t90 response of
// `lag` seconds follows within dt, and the response undone or applied.

KQR_EQUATION double sensor_follow_share(double dt, double lag) {
    return 1.0 - std::exp(-2.30259 * dt / lag);
}

// raw[0 .. n-1] into out with the lag undone (undo) or applied; `share` from
// sensor_follow_share.
template <typename T>
void sensor_response(const float* raw, std::size_t n, T share, bool undo, T* out) {
    if (n == 0) return;
    out[0] = raw[0];
    for (std::size_t k = 1; k < n; ++k) {
        if (undo)
            out[k] = raw[k - 1] + (raw[k] - static_cast<T>(raw[k - 1])) / share;
        else
            out[k] = out[k - 1] + share * (raw[k] - out[k - 1]);
    }
}

// ---- TEC: plate tc and heat sink th in C, voltage v, parameters P1..P4.

// The resistance's temperature factor, (Tc + Th + 546) / 600.
template <typename T>
KQR_EQUATION T tec_temperature_factor(T tc, T th) {
    return (tc + th + 546.0f) / 600.0f;
}

// Tc + 273.
template <typename T>
KQR_EQUATION T tec_kelvin(T tc) {
    return tc + 273.0f;
}

// R = P1 x the temperature factor.
template <typename P, typename F>
KQR_EQUATION auto tec_resistance(P p1, F factor) {
    return p1 * factor;
}

// I = (V - P2 (Th - Tc)) / R.
template <typename V, typename P, typename D, typename R>
KQR_EQUATION auto tec_current(V v, P p2, D th_minus_tc, R r) {
    return (v - p2 * th_minus_tc) / r;
}

// The Joule heat's share in the plate, 0.5 R I^2.
template <typename R, typename I>
KQR_EQUATION auto tec_joule(R r, I i) {
    return 0.5f * r * i * i;
}

// Q into the plate: Joule heat - P3 (Tc + 273) I + (Th - Tc) / P4, with the
// conductance g4 = 1 / P4 formed once per candidate.
template <typename J, typename P, typename K, typename I, typename D, typename G>
KQR_EQUATION auto tec_plate_heat(J joule, P p3, K kelvin, I i, D th_minus_tc, G g4) {
    return joule - p3 * kelvin * i + th_minus_tc * g4;
}

// W after a step: W + Q / C, with 1 / C formed once.
template <typename W, typename Q, typename C>
KQR_EQUATION W tec_plate_step(W w, Q q, C inverse_c) {
    return w + q * inverse_c;
}

// The current error's term, |(I - measured) x the next voltage|.
template <typename I, typename A, typename V>
KQR_EQUATION auto tec_current_miss(I i, A amps, V next_volts) {
    return magnitude((i - amps) * next_volts);
}

// ---- Sample model: object M between plate, heat sink, lid, the inner node
// and the air through R1..R5, the node through C2.

template <typename T>
struct SampleFactorsOf {
    T g1, g2, g3, g4, g5;  // conductances 1/R1 .. 1/R5
    T inverse_g;           // 1 / (g1 + .. + g5)
    T a1, a2;              // the object's and the node's share of a step
    T m0;                  // the starting object temperature
};

// What an evaluation starts from, in T; dt the step, c1 the object's heat
// capacity, first the plate, sink, lid and air of the first record.
template <typename T>
SampleFactorsOf<T> sample_factors_of(T r1, T r2, T r3, T r4, T r5, T c2, double dt, double c1,
                                     float plate, float sink, float lid, float air) {
    SampleFactorsOf<T> f;
    f.g1 = T(1) / r1;
    f.g2 = T(1) / r2;
    f.g3 = T(1) / r3;
    f.g4 = T(1) / r4;
    f.g5 = T(1) / r5;
    const T g = f.g1 + f.g2 + f.g3 + f.g4 + f.g5;
    f.inverse_g = T(1) / g;
    f.a1 = static_cast<T>(1.0 - std::exp(-dt * static_cast<double>(g) / c1));
    f.a2 = static_cast<T>(1.0 - std::exp(-dt / (static_cast<double>(r4) * c2)));
    f.m0 = (plate * f.g1 + sink * f.g2 + lid * f.g3 + air * f.g5) / (f.g1 + f.g2 + f.g3 + f.g5);
    return f;
}

// One step from the previous record's plate, sink, lid and air: the
// conductance-weighted mean they and the node hold the object towards, the
// object's step to it, and the node's to the object.
template <typename X, typename T>
KQR_EQUATION void sample_step(X plate, X sink, X lid, X air, const SampleFactorsOf<T>& f, T& m,
                              T& node) {
    const T t = (plate * f.g1 + sink * f.g2 + lid * f.g3 + node * f.g4 + air * f.g5) * f.inverse_g;
    m = m + f.a1 * (t - m);
    node = node + f.a2 * (m - node);
}

// The error's term, |D - M| clipped at 5 C.
template <typename D, typename T>
KQR_EQUATION T sample_miss(D corrected, T m) {
    const T term = magnitude(corrected - m);
    const T limit = T{} + 5.0f;
    return term > limit ? limit : term;
}

}  // namespace kqr::models

#pragma GCC diagnostic pop

/*
 * Holds the arithmetic behind the benchmarking sequences: row-major 2 x 2 and 4 x 4 complex
 * matrices, comparison and hashing that ignore a global phase, the single-qubit Clifford group
 * built from 24 u3 angle triples, the two-qubit group enumerated as layers of single-qubit
 * Cliffords separated by CZ, and a Mersenne Twister that is seeded and draws the way the module's
 * generator does. Both groups are built lazily on first use and are never freed. TwoQubitGroup
 * reuses the single-qubit group's matrices and tables. two_qubit_rb draws from the two-qubit
 * group, fuses layers where Cliffords meet, and closes the sequence with the element that find
 * returns for the inverse of the product.
 */
#include "velmorath/task/utils/one_qubit_rb.kernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vm::rb {

// Angles are in radians and the first entry is always real. For example, u3(0,0,0) is the
// identity, and u3(pi,-pi,0) gives [[0,-1],[-1,0]].
M2 u3(double theta, double phi, double lambda) {
    double c = std::cos(theta / 2), s = std::sin(theta / 2);
    return {cplx(c, 0), -std::polar(1.0, lambda) * s, std::polar(1.0, phi) * s, std::polar(1.0, phi + lambda) * c};
}

M2 mul(const M2& a, const M2& b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3]};
}

// Uses the adjugate over the determinant. Only an exactly zero determinant throws domain_error,
// which one_qubit_rb_circuit catches so that numpy can raise its own error.
M2 inverse(const M2& a) {
    cplx det = a[0] * a[3] - a[1] * a[2];
    if (det == cplx(0, 0)) throw std::domain_error("singular matrix");
    return {a[3] / det, -a[1] / det, -a[2] / det, a[0] / det};
}

M4 mul(const M4& a, const M4& b) {
    M4 r{};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) {
            cplx x = a[i * 4 + k];
            // Clifford matrices are mostly zeros, so skipping zero entries of a saves work without
            // changing the sum.
            if (x == cplx(0, 0)) continue;
            for (int j = 0; j < 4; ++j) r[i * 4 + j] += x * b[k * 4 + j];
        }
    return r;
}

// a is the outer factor, so layer_matrix(g,a,b) puts a's qubit on the high bit of the
// 4-dimensional index: entry (2i+k, 2j+l) is a_ij times b_kl.
M4 kron(const M2& a, const M2& b) {
    M4 r{};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k)
                for (int l = 0; l < 2; ++l) r[(2 * i + k) * 4 + (2 * j + l)] = a[i * 2 + j] * b[k * 2 + l];
    return r;
}

// This is the conjugate transpose. For the unitary product in two_qubit_rb it is the inverse,
// which find then locates.
M4 adjoint(const M4& a) {
    M4 r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) r[i * 4 + j] = std::conj(a[j * 4 + i]);
    return r;
}

namespace {

// The phase that makes the first clearly non-zero entry real and positive.
template <std::size_t N>
cplx phase_fix(const std::array<cplx, N>& m) {
    // Entries under a quarter of the largest are passed over so that rounding noise never sets the
    // phase. An all-zero matrix gets 1. For a largest entry i, the factor is -i, which turns i
    // into 1.
    double largest = 0;
    for (auto& x : m) largest = std::max(largest, std::abs(x));
    for (auto& x : m)
        if (std::abs(x) > 0.25 * largest) return std::conj(x) / std::abs(x);
    return 1;
}

template <std::size_t N>
bool same_phase_free(const std::array<cplx, N>& a, const std::array<cplx, N>& b, double tol) {
    cplx pa = phase_fix(a), pb = phase_fix(b);
    for (std::size_t i = 0; i < N; ++i)
        if (std::abs(a[i] * pa - b[i] * pb) > tol) return false;
    return true;
}

// A hash of a 4 x 4 matrix that is the same for matrices equal up to phase: the entries, phase
// fixed, rounded to a grid far finer than the distance between distinct Clifford entries and far
// coarser than rounding errors.
std::uint64_t key_of(const M4& m) {
    // find always confirms a hash match with same_up_to_phase, so the hash only needs to narrow
    // the search.
    cplx p = phase_fix(m);
    std::uint64_t h = 1469598103934665603ull;
    for (auto& x : m) {
        cplx y = x * p;
        for (double part : {y.real(), y.imag()}) {
            auto q = static_cast<std::int64_t>(std::llround(part * 4096.0));
            h ^= static_cast<std::uint64_t>(q) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            h *= 1099511628211ull;
        }
    }
    return h;
}

}  // namespace

bool same_up_to_phase(const M2& a, const M2& b, double tol) { return same_phase_free(a, b, tol); }
bool same_up_to_phase(const M4& a, const M4& b, double tol) { return same_phase_free(a, b, tol); }

// mul[i][j] is the index of mat[j]*mat[i], meaning i happens first and then j. A product that
// matches none of the 24 matrices throws invalid_argument.
OneQubitGroup::OneQubitGroup(std::span<const std::array<double, 3>, 24> angles) {
    for (int i = 0; i < 24; ++i) mat[i] = u3(angles[i][0], angles[i][1], angles[i][2]);
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 24; ++j) {
            M2 prod = rb::mul(mat[j], mat[i]);  // i first in time, then j
            int found = -1;
            for (int k = 0; k < 24 && found < 0; ++k)
                if (same_up_to_phase(prod, mat[k])) found = k;
            if (found < 0) throw std::invalid_argument("the 24 angle triples are not closed under products");
            mul[i][j] = static_cast<std::int8_t>(found);
        }
    // inv[i] is the j whose product with i gives entry 0. This works only because entry 0 is the
    // identity.
    for (int i = 0; i < 24; ++i) {
        inv[i] = -1;
        for (int j = 0; j < 24; ++j)
            if (mul[i][j] == 0) inv[i] = static_cast<std::int8_t>(j);
        if (inv[i] < 0) throw std::invalid_argument("a Clifford without inverse: entry 0 is not the identity");
    }
}

// The angles are in units of pi. standard_one_qubit_group multiplies them by pi, and exec in the
// module does the same for one_qubit_clifford_seq.
const std::array<std::array<double, 3>, 24> kCliffordAnglesOverPi = {{
    {0, 0, 0},       {1, -1, 0},      {1, 0, 0},       {0, 0.5, 0.5},   {0.5, -0.5, 0},  {0.5, -0.5, 1},
    {0.5, 0.5, 0},   {0.5, 0.5, -1},  {0.5, 0, 0.5},   {0.5, 0, -0.5},  {0.5, -1, 0.5},  {0.5, 1, -0.5},
    {0.5, -0.5, 0.5}, {0.5, 0.5, -0.5}, {0.5, 0, 0},   {0.5, 1, -1},    {0, 0, 0.5},     {0, 0, -0.5},
    {0.5, -1, 0},    {0.5, 0, 1},     {0.5, 0.5, 0.5}, {0.5, -0.5, -0.5}, {1, -0.5, 0},  {1, 0.5, 0},
}};

// The groups are never destroyed: a kernel on a daemon thread may still read them while the
// process exits and runs the destructors of statics.
const OneQubitGroup& standard_one_qubit_group() {
    static const OneQubitGroup& group = *new OneQubitGroup([] {
        std::array<std::array<double, 3>, 24> a;
        for (int i = 0; i < 24; ++i)
            for (int k = 0; k < 3; ++k) a[i][k] = kCliffordAnglesOverPi[i][k] * std::numbers::pi;
        return a;
    }());
    return group;
}

M4 cz() {
    M4 r{};
    r[0] = r[5] = r[10] = 1;
    r[15] = -1;
    return r;
}

M4 layer_matrix(const OneQubitGroup& g, std::int8_t a, std::int8_t b) { return kron(g.mat[a], g.mat[b]); }

// The group is built level by level, a level holding the elements whose shortest form has one CZ
// more than the level before.  Each level is closed under a change of its last layer, so it falls
// into cosets of 576 elements: every element of the previous level followed by a CZ that lands
// somewhere new opens one coset, which is then filled with all 576 last layers.
TwoQubitGroup::TwoQubitGroup() : one_(standard_one_qubit_group()) {
    // seen is kept sorted by key. lower_bound with index 0 lands on the first pair with key k,
    // both for lookup and for the insert point.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> seen;
    auto known = [&](std::uint64_t k) {
        auto it = std::lower_bound(seen.begin(), seen.end(), std::make_pair(k, std::uint32_t{0}));
        return it != seen.end() && it->first == k;
    };
    auto add = [&](const TwoQubitClifford& e, const M4& m, std::uint64_t k) {
        seen.insert(std::lower_bound(seen.begin(), seen.end(), std::make_pair(k, std::uint32_t{0})),
                    {k, static_cast<std::uint32_t>(elems_.size())});
        elems_.push_back(e);
        mats_.push_back(m);
    };
    // Level 0 holds every pair of single-qubit layers. Pairs that are equal up to phase are kept
    // only once.
    for (std::int8_t a = 0; a < 24; ++a)
        for (std::int8_t b = 0; b < 24; ++b) {
            TwoQubitClifford e;
            e.a[0] = a;
            e.b[0] = b;
            M4 m = layer_matrix(one_, a, b);
            std::uint64_t k = key_of(m);
            if (!known(k)) add(e, m, k);
        }
    std::size_t begin = 0, end = elems_.size();
    const M4 CZ = cz();
    // begin..end spans the previous level. The loop stops when a level adds nothing or the group
    // reaches 11520 elements.
    while (begin < end && elems_.size() < 11520) {
        for (std::size_t i = begin; i < end; ++i) {
            // An element may have at most four layers, so an element that already has four gets no
            // further CZ.
            if (elems_[i].layers >= 4) continue;
            M4 head = mul(CZ, mats_[i]);
            // If CZ after this element is already known, its coset is already filled, so no new
            // layer is tried.
            if (known(key_of(head))) continue;
            TwoQubitClifford base = elems_[i];
            for (std::int8_t a = 0; a < 24; ++a)
                for (std::int8_t b = 0; b < 24; ++b) {
                    // The new layer acts after CZ: m = L * CZ * M_i, and it is stored at index
                    // e.layers.
                    M4 m = mul(layer_matrix(one_, a, b), head);
                    std::uint64_t k = key_of(m);
                    if (known(k)) continue;
                    TwoQubitClifford e = base;
                    e.a[e.layers] = a;
                    e.b[e.layers] = b;
                    ++e.layers;
                    add(e, m, k);
                }
        }
        begin = end;
        end = elems_.size();
    }
    if (elems_.size() != 11520) throw std::logic_error("the two-qubit Clifford group did not close at 11520 elements");
    // index_ keeps the sorted (key, element) pairs for find.
    index_ = std::move(seen);
}

const TwoQubitGroup& TwoQubitGroup::get() {
    static const TwoQubitGroup& group = *new TwoQubitGroup();
    return group;
}

// Only the first entry with the matching key is checked. The result is -1 when the key is missing
// or that entry differs beyond 1e-6.
long TwoQubitGroup::find(const M4& m) const {
    std::uint64_t k = key_of(m);
    auto it = std::lower_bound(index_.begin(), index_.end(), std::make_pair(k, std::uint32_t{0}));
    if (it == index_.end() || it->first != k || !same_up_to_phase(mats_[it->second], m, 1e-6)) return -1;
    return static_cast<long>(it->second);
}

// Restores the generator from the 624 state words and position that getstate reports. A position
// of 624 makes the next draw regenerate the block.
PyMersenne::PyMersenne(std::span<const std::uint32_t, 624> words, std::uint32_t pos) : pos_(pos) {
    std::copy(words.begin(), words.end(), mt_.begin());
}

// This is MT19937 seeding by an array of 32-bit key words. pos_ = 624 makes the first next32
// regenerate the state.
PyMersenne::PyMersenne(std::span<const std::uint32_t> key) : pos_(624) {
    constexpr std::uint32_t N = 624;
    mt_[0] = 19650218u;
    for (std::uint32_t i = 1; i < N; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
    std::uint32_t i = 1, j = 0;
    const auto len = static_cast<std::uint32_t>(key.size());
    // Runs max(624, key length) times, cycling through the key. When i passes the end, the last
    // word is copied to slot 0 and i restarts at 1.
    for (std::uint32_t k = std::max(N, len); k; --k) {
        mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + key[j] + j;
        ++i;
        ++j;
        if (i >= N) {
            mt_[0] = mt_[N - 1];
            i = 1;
        }
        if (j >= len) j = 0;
    }
    for (std::uint32_t k = N - 1; k; --k) {
        mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - i;
        ++i;
        if (i >= N) {
            mt_[0] = mt_[N - 1];
            i = 1;
        }
    }
    // Setting the top bit keeps the state from being all zeros.
    mt_[0] = 0x80000000u;
}

std::uint32_t PyMersenne::next32() {
    constexpr std::uint32_t upper = 0x80000000u, lower = 0x7fffffffu, matrix_a = 0x9908b0dfu;
    // When all 624 words are used up, the whole block is regenerated. The modular indices wrap
    // around past the end of the array.
    if (pos_ >= 624) {
        for (int kk = 0; kk < 624; ++kk) {
            std::uint32_t y = (mt_[kk] & upper) | (mt_[(kk + 1) % 624] & lower);
            mt_[kk] = mt_[(kk + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? matrix_a : 0u);
        }
        pos_ = 0;
    }
    std::uint32_t y = mt_[pos_++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= (y >> 18);
    return y;
}

// Returns the top k bits of one output, so k must be between 1 and 32.
std::uint32_t PyMersenne::getrandbits(int k) { return next32() >> (32 - k); }

// Uses rejection sampling and needs n >= 1. Draws::below refuses m == 0 before reaching this. For
// n = 24, k = 5, so draws of 24 to 31 are rejected and redrawn.
std::uint32_t PyMersenne::randbelow(std::uint32_t n) {
    int k = std::bit_width(n);
    std::uint32_t r = getrandbits(k);
    while (r >= n) r = getrandbits(k);
    return r;
}

void two_qubit_rb(std::span<const std::uint32_t> draws, std::vector<std::int8_t>& a, std::vector<std::int8_t>& b,
                  const std::function<void()>& every_block) {
    const TwoQubitGroup& g = TwoQubitGroup::get();
    const OneQubitGroup& one = g.one();
    a.clear();
    b.clear();
    // total starts as the identity, layer (0,0).
    M4 total = layer_matrix(one, 0, 0);
    auto append = [&](const TwoQubitClifford& e) {
        for (int k = 0; k < e.layers; ++k) {
            if (k == 0 && !a.empty()) {
                // The layer that ends the sequence so far and this Clifford's first layer meet.
                a.back() = one.mul[a.back()][e.a[0]];
                b.back() = one.mul[b.back()][e.b[0]];
            } else {
                a.push_back(e.a[k]);
                b.push_back(e.b[k]);
            }
        }
    };
    std::size_t done = 0;
    for (std::uint32_t r : draws) {
        append(g.element(r));
        // Later Cliffords multiply on the left, in the same order as OneQubitGroup's products.
        total = mul(g.matrix(r), total);
        // every_block runs once per 4096 draws.
        if ((++done & 4095) == 0 && every_block) every_block();
    }
    long inv = g.find(adjoint(total));
    if (inv < 0) throw std::logic_error("the product of the drawn Cliffords is not in the group");
    // The closing Clifford is appended like any draw, so its first layer fuses with the last layer
    // of the sequence.
    append(g.element(static_cast<std::size_t>(inv)));
}

}  // namespace vm::rb

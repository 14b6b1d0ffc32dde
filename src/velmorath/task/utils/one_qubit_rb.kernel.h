// Clifford arithmetic for randomized benchmarking, in plain C++: 2 x 2 and 4 x 4 complex matrices,
// the single-qubit Clifford group as a multiplication table, the two-qubit Clifford group (11,520
// elements) as CZ-interleaved layers of single-qubit Cliffords, and the Mersenne Twister of
// Python's `random` module so that seeded draws match `random.Random` exactly.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vm::rb {

using cplx = std::complex<double>;
using M2 = std::array<cplx, 4>;   // row-major
using M4 = std::array<cplx, 16>;  // row-major, qubit 0 the most significant bit

// ('u3', theta, phi, lambda): rows (cos t/2, -e^{il} sin t/2), (e^{ip} sin t/2, e^{i(p+l)} cos t/2).
M2 u3(double theta, double phi, double lambda);
M2 mul(const M2& a, const M2& b);  // a . b
M2 inverse(const M2& a);           // the general 2 x 2 inverse
M4 mul(const M4& a, const M4& b);
M4 kron(const M2& a, const M2& b);
M4 adjoint(const M4& a);
// Equal up to a global phase, within `tol` per entry.
bool same_up_to_phase(const M2& a, const M2& b, double tol = 1e-9);
bool same_up_to_phase(const M4& a, const M4& b, double tol = 1e-9);

// The single-qubit group of 24 elements given by their u3 angles (index 0 the identity).
struct OneQubitGroup {
    std::array<M2, 24> mat;
    std::array<std::array<std::int8_t, 24>, 24> mul;  // [i][j]: Clifford i followed in time by j
    std::array<std::int8_t, 24> inv;
    // Throws std::invalid_argument when the angles do not form a group under that rule.
    explicit OneQubitGroup(std::span<const std::array<double, 3>, 24> angles);
};

// The standard table of u3 angles (in units of pi) of the 24 single-qubit Cliffords.
extern const std::array<std::array<double, 3>, 24> kCliffordAnglesOverPi;
const OneQubitGroup& standard_one_qubit_group();

// One two-qubit Clifford: `layers` layers of single-qubit Cliffords (a[k] on qubit 0, b[k] on
// qubit 1) with a CZ between consecutive layers.
struct TwoQubitClifford {
    std::uint8_t layers = 1;
    std::array<std::int8_t, 4> a{}, b{};
};

class TwoQubitGroup {
public:
    static const TwoQubitGroup& get();  // built on first use, then shared (read-only)
    std::size_t size() const { return elems_.size(); }
    const TwoQubitClifford& element(std::size_t i) const { return elems_[i]; }
    const M4& matrix(std::size_t i) const { return mats_[i]; }
    // The index of the element equal to `m` up to phase, or -1.
    long find(const M4& m) const;
    const OneQubitGroup& one() const { return one_; }

private:
    TwoQubitGroup();
    const OneQubitGroup& one_;
    std::vector<TwoQubitClifford> elems_;
    std::vector<M4> mats_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> index_;  // (key hash, element), sorted
};

M4 cz();
M4 layer_matrix(const OneQubitGroup& g, std::int8_t a, std::int8_t b);

// Python's MT19937 and the draws of random.Random built on it.
class PyMersenne {
public:
    // `state`: the 624 words and the position, as random.Random.getstate()[1] holds them.
    PyMersenne(std::span<const std::uint32_t, 624> words, std::uint32_t pos);
    // The generator of random.seed(n) for the integer whose absolute value has the 32-bit words
    // `key`, least significant first ({0} for 0).
    explicit PyMersenne(std::span<const std::uint32_t> key);
    std::uint32_t next32();
    std::uint32_t getrandbits(int k);  // 1 <= k <= 32
    std::uint32_t randbelow(std::uint32_t n);  // n >= 1, as Random._randbelow_with_getrandbits

private:
    std::array<std::uint32_t, 624> mt_;
    std::uint32_t pos_;
};

// A two-qubit benchmarking sequence: the group elements `draws` (indices below 11520) and the one
// that inverts them, joined layer to layer (the two layers that meet at a joint fused into one).
// `every_block`, when given, is called after every 4096 draws (where the caller answers Ctrl+C: the
// number of draws is the caller's); what it throws ends the sequence.
void two_qubit_rb(std::span<const std::uint32_t> draws, std::vector<std::int8_t>& a, std::vector<std::int8_t>& b,
                  const std::function<void()>& every_block = {});

}  // namespace vm::rb

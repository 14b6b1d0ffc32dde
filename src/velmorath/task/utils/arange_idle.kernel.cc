#include "velmorath/task/utils/arange_idle.kernel.h"

#include <algorithm>
#include <cmath>

namespace vm::idle {
namespace {

// numpy's pairwise sum (blocks of 128, eight accumulators), over the element-wise quotients.
double pairwise(const double* f, const double* m, std::size_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += f[i] / m[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t k = 0; k < 8; ++k) r[k] = f[k] / m[k];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (std::size_t k = 0; k < 8; ++k) r[k] += f[i + k] / m[i + k];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += f[i] / m[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(f, m, n2) + pairwise(f + n2, m + n2, n - n2);
}

// randint(high) of the legacy generator for 1 <= high <= 2**32.
long legacy_below(BitGen& g, long high) {
    std::uint32_t rng = std::uint32_t(high - 1);
    if (rng == 0) return 0;
    std::uint32_t mask = rng;
    for (int shift : {1, 2, 4, 8, 16}) mask |= mask >> shift;
    std::uint32_t v;
    while ((v = g.next_uint32(g.state) & mask) > rng) {
    }
    return long(v);
}

constexpr long kSide[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
constexpr long kDiagonal[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

}  // namespace

Step legacy_step(BitGen& g, long rows, long cols) {
    Step s;
    s.i = legacy_below(g, rows);
    s.j = legacy_below(g, cols);
    s.shift = -0.05 + 0.1 * g.next_double(g.state);
    return s;
}

bool allowed(double diff, const Rule& rule) {
    if (!(rule.min <= diff && diff <= rule.max)) return false;
    for (const Band& b : rule.exclude)
        if (b.low <= diff && diff <= b.high) return false;
    return true;
}

double mean_ratio(const double* freq, const double* max_freqs, std::size_t n) {
    return pairwise(freq, max_freqs, n) / double(n);
}

Score evaluate(const Problem& p, const double* freq, std::vector<Violation>* out) {
    double score = mean_ratio(freq, p.max_freqs, std::size_t(p.rows * p.cols));
    std::size_t count = 0;
    for (long i = 0; i < p.rows; ++i) {
        for (long j = 0; j < p.cols; ++j) {
            const double f = freq[i * p.cols + j];
            if (f > p.max_freqs[i * p.cols + j]) {
                score -= 10;
                ++count;
                if (out) out->push_back({Kind::MaxLimit, i, j, 0, 0, 0.0});
            }
            for (int pass = 0; pass < 2; ++pass) {
                const auto& offsets = pass ? kDiagonal : kSide;
                const Rule& rule = pass ? *p.next_neighbor : *p.neighbor;
                for (const auto& d : offsets) {
                    long ni = i + d[0], nj = j + d[1];
                    if (ni < 0 || ni >= p.rows || nj < 0 || nj >= p.cols) continue;
                    double diff = std::fabs(f - freq[ni * p.cols + nj]);
                    if (allowed(diff, rule)) continue;
                    score -= pass ? 3 : 5;
                    ++count;
                    if (out) out->push_back({pass ? Kind::NextNeighbor : Kind::Neighbor, i, j, ni, nj, diff});
                }
            }
        }
    }
    return {score, count};
}

std::vector<double> optimize(const Problem& p, long max_iter, const std::function<Step()>& draw) {
    const std::size_t n = std::size_t(p.rows * p.cols);
    std::vector<double> current(p.max_freqs, p.max_freqs + n);
    for (double& f : current) f *= 0.9;
    std::vector<double> best = current;
    double best_score = evaluate(p, best.data()).score;
    for (long step = 0; step < max_iter; ++step) {
        Step s = draw();
        const std::size_t k = std::size_t(s.i * p.cols + s.j);
        const double old = current[k];
        current[k] = std::min(std::max(old + s.shift, 0.0), p.max_freqs[k]);
        Score trial = evaluate(p, current.data());
        if (trial.score > best_score) {
            best = current;
            best_score = trial.score;
        } else {
            current[k] = old;
        }
        if (trial.violations == 0) break;
    }
    return best;
}

}  // namespace vm::idle

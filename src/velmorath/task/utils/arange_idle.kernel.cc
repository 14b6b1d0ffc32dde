#include "velmorath/task/utils/arange_idle.kernel.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace vm::idle {
namespace {

// numpy's pairwise sum (blocks of 128, eight accumulators) of at(0) ... at(n - 1).
template <class At>
double pairwise(const At& at, std::size_t lo, std::size_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += at(lo + i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t k = 0; k < 8; ++k) r[k] = at(lo + k);
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (std::size_t k = 0; k < 8; ++k) r[k] += at(lo + i + k);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += at(lo + i);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(at, lo, n2) + pairwise(at, lo + n2, n - n2);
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

bool pair_allowed(const Problem& p, bool diagonal, double diff) {
    if (p.judge) return p.judge(p.context, diagonal, diff);
    const Rule* rule = diagonal ? p.next_neighbor : p.neighbor;
    if (!rule) throw std::invalid_argument(diagonal ? "a grid with diagonal pairs needs a next-neighbour rule"
                                                    : "a grid with neighbouring cells needs a neighbour rule");
    return allowed(diff, *rule);
}

double mean_ratio(const double* freq, const double* max_freqs, std::size_t n) {
    return pairwise([&](std::size_t k) { return freq[k] / max_freqs[k]; }, 0, n) / double(n);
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
                for (const auto& d : offsets) {
                    long ni = i + d[0], nj = j + d[1];
                    if (ni < 0 || ni >= p.rows || nj < 0 || nj >= p.cols) continue;
                    double diff = std::fabs(f - freq[ni * p.cols + nj]);
                    if (pair_allowed(p, pass == 1, diff)) continue;
                    score -= pass ? 3 : 5;
                    ++count;
                    if (out) out->push_back({pass ? Kind::NextNeighbor : Kind::Neighbor, i, j, ni, nj, diff});
                }
            }
        }
    }
    return {score, count};
}

namespace {

// numpy's pairwise sum kept up to date under changes of single values: the same tree of blocks
// (at most 128 values each, summed with eight accumulators) and the same pairs of halves, so a
// change redoes one block and the sums on its way to the top.
class PairwiseSum {
public:
    explicit PairwiseSum(const std::vector<double>& values) : values_(values), leaf_of_(values.size()) {
        build(0, values.size(), -1);
    }

    double total() const { return nodes_.empty() ? 0.0 : nodes_[0].value; }

    void changed(std::size_t k) {
        long node = leaf_of_[k];
        Node& leaf = nodes_[std::size_t(node)];
        leaf.value = pairwise([&](std::size_t i) { return values_[i]; }, leaf.lo, leaf.n);
        for (node = leaf.parent; node >= 0; node = nodes_[std::size_t(node)].parent) {
            Node& up = nodes_[std::size_t(node)];
            up.value = nodes_[std::size_t(up.left)].value + nodes_[std::size_t(up.right)].value;
        }
    }

private:
    struct Node {
        std::size_t lo, n;
        double value;
        long parent, left = -1, right = -1;
    };

    long build(std::size_t lo, std::size_t n, long parent) {
        long me = long(nodes_.size());
        nodes_.push_back({lo, n, 0.0, parent});
        if (n <= 128) {
            for (std::size_t i = lo; i < lo + n; ++i) leaf_of_[i] = me;
            nodes_[std::size_t(me)].value = pairwise([&](std::size_t i) { return values_[i]; }, lo, n);
            return me;
        }
        std::size_t n2 = n / 2;
        n2 -= n2 % 8;
        long left = build(lo, n2, me);
        long right = build(lo + n2, n - n2, me);
        Node& node = nodes_[std::size_t(me)];
        node.left = left;
        node.right = right;
        node.value = nodes_[std::size_t(left)].value + nodes_[std::size_t(right)].value;
        return me;
    }

    const std::vector<double>& values_;
    std::vector<Node> nodes_;
    std::vector<long> leaf_of_;
};

// Sums of penalties over prefixes of the visiting order (a Fenwick tree).
class PrefixSums {
public:
    explicit PrefixSums(std::size_t n) : tree_(n + 1, 0) {}
    void add(std::size_t i, long long delta) {
        for (std::size_t k = i + 1; k < tree_.size(); k += k & (~k + 1)) tree_[k] += delta;
    }
    // Sum of the first `count` values.
    long long prefix(std::size_t count) const {
        long long sum = 0;
        for (std::size_t k = count; k > 0; k -= k & (~k + 1)) sum += tree_[k];
        return sum;
    }
    // The first place at which the running sum reaches `target` (all values are >= 0).
    std::size_t first_reaching(long long target) const {
        std::size_t pos = 0;
        std::size_t step = 1;
        while (step * 2 < tree_.size()) step *= 2;
        for (; step; step /= 2)
            if (pos + step < tree_.size() && tree_[pos + step] < target) {
                pos += step;
                target -= tree_[pos];
            }
        return pos;
    }

private:
    std::vector<long long> tree_;
};

// The search's working plan, scored incrementally.  Every cell keeps the penalty of each of its
// nine tests in visiting order (its maximum, four sides, four diagonals; 0 when it passes or the
// neighbour is off the grid) and its quotient f / max; moving one cell redoes its own nine tests
// and the one test of each neighbour that looks back at it.
//
// A full evaluation takes the penalties off one by one in visiting order.  Taking an integer off a
// negative double is exact as long as the result stays within the double's binade (between the
// powers of two around it), so only the penalty that crosses into the next binade (and the very
// first one, from the mean) can round.  The score therefore takes whole runs of penalties off at
// once and only those few one by one, finding them in the prefix sums: the same double as the full
// evaluation, in a number of operations that grows with the logarithm of the grid.
class Plan {
public:
    Plan(const Problem& p, std::vector<double> f)
        : p_(p), f_(std::move(f)), ratio_(f_.size()), pen_(9 * f_.size()), sums_(9 * f_.size()) {
        for (std::size_t k = 0; k < f_.size(); ++k) ratio_[k] = f_[k] / p.max_freqs[k];
        mean_ = std::make_unique<PairwiseSum>(ratio_);
        for (long i = 0; i < p.rows; ++i)
            for (long j = 0; j < p.cols; ++j)
                for (int slot = 0; slot < 9; ++slot) store(i, j, slot);
    }

    const std::vector<double>& frequencies() const { return f_; }
    std::size_t violations() const { return count_; }

    void set(long i, long j, double value) {
        f_[cell(i, j)] = value;
        ratio_[cell(i, j)] = value / p_.max_freqs[cell(i, j)];
        mean_->changed(cell(i, j));
        for (int slot = 0; slot < 9; ++slot) store(i, j, slot);
        for (int slot = 1; slot < 9; ++slot) {
            long ni = i + kOffset[slot][0], nj = j + kOffset[slot][1];
            if (inside(ni, nj)) store(ni, nj, kBack[slot]);
        }
    }

    double score() const {
        double score = mean_->total() / double(f_.size());
        const long long total = total_;
        long long done = 0;  // the penalties taken off so far: those of the places before the next
        while (done < total) {
            long long room = 0;  // how much can go at once without leaving the binade
            if (score < 0) {
                int e;
                std::frexp(-score, &e);
                room = (long long)std::floor(std::ldexp(1.0, e) + score);
            }
            if (total - done <= room) {
                score -= double(total - done);
                break;
            }
            std::size_t k = sums_.first_reaching(done + room + 1);
            long long before = sums_.prefix(k);
            score -= double(before - done);
            score -= pen_[k];
            done = before + pen_[k];
        }
        return score;
    }

private:
    // Slot 0 is the maximum; 1 to 4 the sides and 5 to 8 the diagonals in visiting order.
    static constexpr long kOffset[9][2] = {{0, 0},  {-1, 0}, {1, 0}, {0, -1}, {0, 1},
                                           {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    static constexpr int kBack[9] = {0, 2, 1, 4, 3, 8, 7, 6, 5};  // the slot that looks the other way

    std::size_t cell(long i, long j) const { return std::size_t(i * p_.cols + j); }
    bool inside(long i, long j) const { return i >= 0 && i < p_.rows && j >= 0 && j < p_.cols; }

    void store(long i, long j, int slot) {
        unsigned char penalty = 0;
        const double f = f_[cell(i, j)];
        if (slot == 0) {
            penalty = f > p_.max_freqs[cell(i, j)] ? 10 : 0;
        } else {
            long ni = i + kOffset[slot][0], nj = j + kOffset[slot][1];
            if (inside(ni, nj) && !pair_allowed(p_, slot >= 5, std::fabs(f - f_[cell(ni, nj)])))
                penalty = slot < 5 ? 5 : 3;
        }
        const std::size_t at = 9 * cell(i, j) + std::size_t(slot);
        unsigned char& kept = pen_[at];
        if (penalty == kept) return;
        count_ += std::size_t(penalty != 0) - std::size_t(kept != 0);
        sums_.add(at, (long long)penalty - kept);
        total_ += (long long)penalty - kept;
        kept = penalty;
    }

    const Problem& p_;
    std::vector<double> f_, ratio_;
    std::vector<unsigned char> pen_;
    PrefixSums sums_;
    std::unique_ptr<PairwiseSum> mean_;
    std::size_t count_ = 0;
    long long total_ = 0;
};

}  // namespace

std::vector<double> optimize(const Problem& p, long max_iter, const std::function<Step()>& draw) {
    std::vector<double> start(p.max_freqs, p.max_freqs + p.rows * p.cols);
    for (double& f : start) f *= 0.9;
    Plan current(p, std::move(start));
    std::vector<double> best = current.frequencies();
    double best_score = current.score();
    for (long step = 0; step < max_iter; ++step) {
        Step s = draw();
        const double old = current.frequencies()[std::size_t(s.i * p.cols + s.j)];
        const double limit = p.max_freqs[s.i * p.cols + s.j];
        current.set(s.i, s.j, std::min(std::max(old + s.shift, 0.0), limit));
        const double trial = current.score();
        const std::size_t violations = current.violations();
        if (trial > best_score) {
            best = current.frequencies();
            best_score = trial;
        } else {
            current.set(s.i, s.j, old);
        }
        if (violations == 0) break;
    }
    return best;
}

}  // namespace vm::idle

// Idle-frequency planning on a grid of qubits, in plain C++: the score of a frequency plan and the
// random local search that improves it.  Frequencies are in GHz, row-major, `rows` x `cols`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vm::idle {

struct Band {
    double low, high;  // a forbidden band of differences, both edges forbidden
};

struct Rule {
    double min, max;  // allowed differences, both bounds allowed
    std::vector<Band> exclude;
};

bool allowed(double diff, const Rule& rule);

enum class Kind : unsigned char { MaxLimit, Neighbor, NextNeighbor };

struct Violation {
    Kind kind;
    long i, j, ni, nj;  // the cell visited and the neighbour (unused for MaxLimit)
    double diff;
};

struct Problem {
    long rows, cols;
    const double* max_freqs;      // rows x cols
    const Rule* neighbor;         // row and column neighbours; needed when the grid has such pairs
    const Rule* next_neighbor;    // diagonal neighbours; needed when the grid has such pairs
    // When set, decides every pair in place of the rules: a test that only the caller can run (a
    // method of a Python object, say).  It may throw; the evaluation then stops with it.
    bool (*judge)(void* context, bool diagonal, double diff) = nullptr;
    void* context = nullptr;
};

// Whether a pair of neighbours `diff` apart passes: the judge's answer, else the rule of the kind
// (a grid that has such a pair must come with that rule).
bool pair_allowed(const Problem& p, bool diagonal, double diff);

struct Score {
    double score;
    std::size_t violations;
};

// numpy's mean of freq / max_freqs: the same pairwise summation, so scores compare equal to the
// array library's to the last bit.
double mean_ratio(const double* freq, const double* max_freqs, std::size_t n);

// Score = mean(freq / max) - 10 per cell above its maximum - 5 per disallowed neighbour visit - 3 per
// disallowed diagonal visit; every pair is visited from both ends, in row-major order, and the
// penalties are taken off one by one in that order.  Violations are appended to `out` when given.
Score evaluate(const Problem& p, const double* freq, std::vector<Violation>* out = nullptr);

struct Step {
    long i, j;     // the cell to move
    double shift;  // drawn from [-0.05, 0.05)
};

// numpy's bit generator interface (the "BitGenerator" capsule of a numpy bit generator).
struct BitGen {
    void* state;
    std::uint64_t (*next_uint64)(void*);
    std::uint32_t (*next_uint32)(void*);
    double (*next_double)(void*);
    std::uint64_t (*next_raw)(void*);
};

// The draws of one step as numpy's legacy RandomState makes them from its bit generator:
// randint(rows), randint(cols) (masked rejection on 32-bit words; no word when the bound is 1) and
// uniform(-0.05, 0.05), so a seeded search takes the same steps as one drawing through numpy.
Step legacy_step(BitGen& g, long rows, long cols);

// Random local search from 0.9 of every maximum (by the rules only: `p.judge` must be unset): each step moves one cell by the drawn shift (kept
// within [0, its maximum]), keeps the move only if the score rises strictly, and the search ends
// after the first step whose trial plan has no violation.  Answers the best plan.
std::vector<double> optimize(const Problem& p, long max_iter, const std::function<Step()>& draw);

}  // namespace vm::idle

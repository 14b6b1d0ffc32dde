"""The idle-frequency optimiser written plainly in Python over numpy, step for step as the package's
does it: the baseline of bench_arange_idle.py and the reference its tests compare answers with."""
from collections import defaultdict

import numpy as np


class PlainFrequencyOptimizer:
    def __init__(self, grid_size=(3, 3), global_min=4.0, global_max=6.0, max_freqs=[], constraints={}):
        self.rows, self.cols = grid_size
        self.global_min = global_min
        self.global_max = global_max
        self.max_freqs = np.array(max_freqs)
        self.constraints = constraints

    def is_diff_allowed(self, diff, constraint_type):
        c = self.constraints[constraint_type]
        if not (c["min"] <= diff <= c["max"]):
            return False
        for low, high in c["exclude"]:
            if low <= diff <= high:
                return False
        return True

    def evaluate(self, freq_matrix):
        violations = defaultdict(list)
        score = 0
        score += np.mean(freq_matrix / self.max_freqs)
        for i in range(self.rows):
            for j in range(self.cols):
                if freq_matrix[i, j] > self.max_freqs[i, j]:
                    violations["max_limit"].append((i, j))
                    score -= 10
                for di, dj in [(-1, 0), (1, 0), (0, -1), (0, 1)]:
                    ni, nj = i + di, j + dj
                    if 0 <= ni < self.rows and 0 <= nj < self.cols:
                        diff = abs(freq_matrix[i, j] - freq_matrix[ni, nj])
                        if not self.is_diff_allowed(diff, "neighbor"):
                            violations["neighbor"].append(((i, j), (ni, nj), diff))
                            score -= 5
                for di, dj in [(-1, -1), (-1, 1), (1, -1), (1, 1)]:
                    ni, nj = i + di, j + dj
                    if 0 <= ni < self.rows and 0 <= nj < self.cols:
                        diff = abs(freq_matrix[i, j] - freq_matrix[ni, nj])
                        if not self.is_diff_allowed(diff, "next_neighbor"):
                            violations["next_neighbor"].append(((i, j), (ni, nj), diff))
                            score -= 3
        return score, violations

    def optimize(self, max_iter=5000):
        current = self.max_freqs * 0.9
        best = current.copy()
        best_score, _ = self.evaluate(best)
        for _ in range(max_iter):
            i = np.random.randint(self.rows)
            j = np.random.randint(self.cols)
            old = current[i, j]
            new = np.clip(old + np.random.uniform(-0.05, 0.05), 0, self.max_freqs[i, j])
            current[i, j] = new
            trial_score, trial_violations = self.evaluate(current)
            if trial_score > best_score:
                best = current.copy()
                best_score = trial_score
            else:
                current[i, j] = old
            if not trial_violations:
                break
        return best, self.evaluate(best)


DEMO_CONSTRAINTS = {
    "neighbor": {"min": 0.06, "max": 0.3, "exclude": [(0.155, 0.215)]},
    "next_neighbor": {"min": 0.02, "max": 0.1, "exclude": [(0.0, 0.01)]},
}


def lattice_maxima(rows, cols, seed=3):
    """Maximum frequencies (GHz) of a generated rows x cols patch: 4.3 to 4.7 GHz."""
    rng = np.random.default_rng(seed)
    return np.round(4.3 + 0.4 * rng.random((rows, cols)), 3).tolist()

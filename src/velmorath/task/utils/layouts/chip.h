// Chip layout records of the planar chips (the square lattices, L9 and N6): the geometry is worked
// out in plain C++, then written into the record that the workflow package completes.
#pragma once

#include "support/fits.h"
#include "support/module.h"
#include "support/signals.h"

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace vm::mod::task::utils::layouts::chip {

inline py::str name(char letter, long number) { return py::str(letter + std::to_string(number)); }

struct Qubit {
    long x, y;
    long feedline;
};

struct PlanarChip {
    std::vector<Qubit> qubits;                      // Q0, Q1, ... in creation order
    std::vector<std::pair<long, long>> couplers;    // C0, C1, ...: the two qubit numbers, in order
    long feedlines = 0;                             // T0 ... T<feedlines - 1>
    bool pads = false;                              // an empty "pads" table after the others
};

// The record before completion: "qubits", "couplers", "feedlines" (and "pads"), each table filled
// in creation order; a feedline lists its qubits in the order they were made.
inline py::dict planar_record(const PlanarChip& chip) {
    py::dict qubits, couplers, feedlines;
    std::vector<py::list> lines;
    for (long k = 0; k < chip.feedlines; ++k) {
        check_signals(k);
        py::dict entry;
        lines.emplace_back();
        entry["qubits"] = lines.back();
        feedlines[name('T', k)] = entry;
    }
    for (std::size_t n = 0; n < chip.qubits.size(); ++n) {
        check_signals(n);
        const Qubit& q = chip.qubits[n];
        py::str qname = name('Q', long(n));
        py::dict entry;
        entry["pos"] = py::list(py::make_tuple(q.x, q.y));
        entry["couplers"] = py::list();
        entry["feedline"] = name('T', q.feedline);
        qubits[qname] = entry;
        lines[std::size_t(q.feedline)].append(qname);
    }
    for (std::size_t c = 0; c < chip.couplers.size(); ++c) {
        check_signals(c);
        py::dict entry;
        entry["qubits"] = py::list(py::make_tuple(name('Q', chip.couplers[c].first), name('Q', chip.couplers[c].second)));
        couplers[name('C', long(c))] = entry;
    }
    py::dict record;
    record["qubits"] = qubits;
    record["couplers"] = couplers;
    record["feedlines"] = feedlines;
    if (chip.pads) record["pads"] = py::dict();
    return record;
}

// What a planar chip's record costs in memory, measured on Python 3.12 (the objects of 3.11 and 3.13
// are no smaller) and rounded down, C++ geometry and Python record together: a feedline (its name, entry and qubit list) about 370
// bytes, a qubit (its name, entry, position, coupler list and feedline name) about 650, a coupler
// (its name, entry and qubit pair) about 490; a position beyond 256 is an int of its own (28).  A
// chip whose record cannot fit is refused before any of it is made.  The layouts answer the record
// completed by the workflow package (`complete_layout`), a copy held beside ours while it is made:
// it costs at least half as much again (a 300 x 300 lattice: 155 MiB, 246 MiB completed).
inline constexpr std::size_t kBytesPerFeedline = 352, kBytesPerQubit = 576, kBytesPerCoupler = 448;

// The staggered square lattice: `rows` rows (one feedline each, unless `rows_per_line` says
// otherwise) of `cols` qubits; a row's qubits sit on every other grid point, the row starting at
// x = 0 or x = 1 by its parity and the stagger, and every pair of diagonal neighbours is coupled,
// the coupler made when its later qubit is placed, earlier qubit first, the neighbour at x - 1
// before the one at x + 1.  Counts below one are empty; a lattice that cannot fit is MemoryError.
inline PlanarChip staggered_lattice(long long rows, long long cols, bool stagger_a, long rows_per_line = 1) {
    PlanarChip chip;
    auto offset = [&](long row) { return stagger_a ? row % 2 : (row + 1) % 2; };
    // Every count sizes the record: the feedlines even with no qubit, the couplers between rows.
    long long lines = rows > 0 ? rows / rows_per_line + (rows % rows_per_line != 0) : 0;
    Need need;
    need.add({lines}, kBytesPerFeedline).add({rows, cols}, kBytesPerQubit);
    if (rows > 1 && cols > 0) need.add({rows - 1, cols < LLONG_MAX / 2 ? 2 * cols - 1 : LLONG_MAX}, kBytesPerCoupler);
    // x = 2 j (+ 1) beyond 256 from column 129 on, y = i from row 257 on.
    need.add({rows, cols - 129}, kBytesPerInt).add({rows - 257, cols}, kBytesPerInt);
    need.add_items(need.bytes() / 2, 1);  // the completed copy
    ensure_fits(need, [&] {
        return cols > 0 ? counted({rows, cols}, "qubits") : counted({lines}, "feedlines");
    });
    if (rows > 0 && cols > 0) {
        chip.qubits.reserve(std::size_t(rows) * std::size_t(cols));
        chip.couplers.reserve(2 * std::size_t(rows) * std::size_t(cols));
    }
    chip.feedlines = long(lines);
    SignalCheck tick;  // rows and cols are the caller's: Ctrl+C ends a huge lattice
    for (long i = 0; i < rows; ++i) {
        tick();
        for (long j = 0; j < cols; ++j) {
            tick();
            long n = i * cols + j;
            long x = 2 * j + offset(i);
            chip.qubits.push_back({x, i, i / rows_per_line});
            if (i == 0) continue;
            for (long dx : {-1L, 1L}) {
                long px = x + dx - offset(i - 1);
                if (px < 0 || px % 2) continue;
                long pj = px / 2;
                if (pj < cols) chip.couplers.emplace_back((i - 1) * cols + pj, n);
            }
        }
    }
    return chip;
}

}  // namespace vm::mod::task::utils::layouts::chip

// The N6 chip: 84 qubits in 12 rows of 7 on a staggered grid (row 0 at the top), one feedline per
// row.  Below a row with an even index every diagonal pair is coupled; below a row with an odd
// index only the pairs whose lower qubit lies to the left.
#include "velmorath/task/utils/layouts/chip.h"

namespace vm::mod::task::utils::layouts::N6 {
namespace {

constexpr long kRows = 12, kCols = 7;

chip::PlanarChip n6() {
    chip::PlanarChip c;
    c.feedlines = kRows;
    c.pads = true;
    for (long n = 0; n < kRows * kCols; ++n) {
        long row = n / kCols, col = n % kCols;
        c.qubits.push_back({2 * col + row % 2, kRows - row, row});
    }
    // An index grid of 11 gaps by 13 places: even places join a qubit to the one below it at x + 1,
    // odd places (only below even rows) to the one below at x - 1.
    for (long i = 0; i < (kRows - 1) * (2 * kCols - 1); ++i) {
        long row = i / (2 * kCols - 1), col = i % (2 * kCols - 1);
        if (row % 2 && col % 2) continue;
        long k = kCols * row + col / 2;
        c.couplers.emplace_back(col % 2 ? k + 1 : k, k + kCols);
    }
    return c;
}

}  // namespace

void exec(py::module_& m) {
    m.attr("complete_layout") = import_from("zuzar.visualization.plot_layout", "complete_layout");
    def(m, {"layout", {}}, [](const Args& a) { return a.global("complete_layout")(chip::planar_record(n6())); });
}

}  // namespace vm::mod::task::utils::layouts::N6

// The staggered square lattice: rows of qubits on every other grid point, one feedline per row,
// diagonal neighbours coupled.
#include "velmorath/task/utils/layouts/chip.h"

namespace vm::mod::task::utils::layouts::square_lattice {
namespace {

py::object square_lattice(const Args& a) {
    long long rows = count_of(a[0].ptr());
    // The columns are counted only once a row is placed.
    long long cols = rows > 0 ? count_of(a[1].ptr()) : 0;
    bool stagger_a = a[2].equal(py::str("A"));
    py::dict record = chip::planar_record(chip::staggered_lattice(rows, cols, stagger_a));
    return a.global("complete_layout")(record);
}

}  // namespace

void exec(py::module_& m) {
    m.attr("complete_layout") = import_from("zuzar.visualization.plot_layout", "complete_layout");
    def(m, {"square_lattice", {p("rows"), p("cols"), p("type").d(py::str("A"))}}, square_lattice);
}

}  // namespace vm::mod::task::utils::layouts::square_lattice

// Figures laid out like the chip: one block of axes per qubit or coupler at the element's grid
// position, titled with its name; cells where no element sits are switched off.
#include "support/fits.h"
#include "support/module.h"
#include "support/pyops.h"
#include "support/signals.h"

namespace vm::mod::task::utils::plot {
namespace {

using pyexpr::getitem;
using pyexpr::steal;
using pyexpr::unpack;
using pyops::append;
using pyops::length;

// What an axes of a figure costs (measured about 230 KB, rounded down); a position costs its slot in
// the list and an int beyond the small ones the runtime keeps.
constexpr std::size_t kBytesPerAxes = 160 << 10;

// Neither qubits nor couplers: there are no positions to answer.
[[noreturn]] void no_positions() {
    PyErr_SetString(PyExc_UnboundLocalError,
                    "cannot access local variable 'pos_x' where it is not associated with a value");
    throw py::error_already_set();
}

py::object get_pos(const Args& a) {
    py::object layout = a[0], qubits = a[1], couplers = a[2];
    py::list pos_x, pos_y;
    if (layout.is_none()) {
        py::object elems = !qubits.is_none() ? qubits : couplers;
        if (elems.is_none()) no_positions();
        Py_ssize_t n = length(elems);
        Py_ssize_t col = a.global("isqrt")(n).cast<Py_ssize_t>();
        // n is the caller's len(), and the positions are n of each: a slot in each list, and the
        // ints beyond 256 (columns past 256 in each full row, rows past 256) that are made anew.
        // A count that cannot fit is MemoryError before the first; one that fits answers Ctrl+C
        // on the way, as Python's own loop over range(n) would.
        Need need;
        need.add({n}, 2 * kBytesPerSlot);
        if (col > 0) need.add({n / col, col - kSmallInts}, kBytesPerInt).add({n - 257 * col}, kBytesPerInt);
        ensure_fits(need, [&] { return counted({n}, "positions"); });
        for (Py_ssize_t k = 0; k < n; ++k) {
            check_signals(k);
            if (col > 0) {
                append(pos_x, int_object(k % col));
                append(pos_y, int_object(k / col));
            } else {  // a replaced isqrt: Python's own % and // (ZeroDivisionError for 0)
                py::object kk = int_object(k), cc = int_object(col);
                append(pos_x, pyexpr::rem(kk, cc));
                append(pos_y, steal(PyNumber_FloorDivide(kk.ptr(), cc.ptr())));
            }
        }
        return py::make_tuple(pos_x, pos_y);
    }
    py::object q_records = getitem(layout, py::str("qubits"));
    auto coord = [&](py::handle q, int axis) { return getitem(getitem(getitem(q_records, q), py::str("pos")), axis); };
    if (!qubits.is_none()) {
        SignalCheck tick;
        for (py::handle q : qubits) {
            tick();
            append(pos_x, coord(q, 0));
        }
        for (py::handle q : qubits) {
            tick();
            append(pos_y, coord(q, 1));
        }
    } else if (!couplers.is_none()) {
        py::object c_records = getitem(layout, py::str("couplers"));
        py::int_ two(2);
        SignalCheck tick;
        for (py::handle c : couplers) {
            tick();
            py::object pair = getitem(getitem(c_records, c), py::str("qubits"));
            py::object q0 = getitem(pair, 0), q1 = getitem(pair, 1);
            pos_x.append(steal(PyNumber_TrueDivide((coord(q0, 0) + coord(q1, 0)).ptr(), two.ptr())));
            pos_y.append(steal(PyNumber_TrueDivide((coord(q0, 1) + coord(q1, 1)).ptr(), two.ptr())));
        }
    } else {
        no_positions();
    }
    return py::make_tuple(pos_x, pos_y);
}

py::object make_subplots(const Args& a) {
    py::object qubits = a[0], couplers = a[1], subgrid = a[2], layout = a[3];
    py::dict fig_kw = py::reinterpret_borrow<py::dict>(a[4]);
    py::object elms = !qubits.is_none() ? qubits : couplers;
    auto pos = unpack<2>(a.global("get_pos")(layout, qubits, couplers));
    py::object max = builtin("max"), min = builtin("min");
    py::object min_x = min(pos[0]), min_y = min(pos[1]);
    py::int_ one(1);
    py::object col = max(pos[0]) - min_x + one;
    py::object row = max(pos[1]) - min_y + one;
    py::dict grid;
    SignalCheck tick;
    for (py::handle t : builtin("zip")(elms, pos[0], pos[1])) {
        tick();
        py::object el = getitem(t, 0), c = getitem(t, 1), r = getitem(t, 2);
        grid[py::make_tuple(r - min_y, c - min_x)] = el;
    }
    py::dict axis_grid;
    py::object s0 = getitem(subgrid, 0), s1 = getitem(subgrid, 1);
    py::object nrows = row * s0, ncols = col * s1;
    // A grid of nrows x ncols axes, each a matplotlib Axes of some 230 KB made in some 7 ms: one that
    // cannot fit is MemoryError before the figure is begun.  (Counts that are no integers are
    // matplotlib's to refuse.)
    if (PyIndex_Check(nrows.ptr()) && PyIndex_Check(ncols.ptr())) {
        const long long r = count_of(nrows.ptr()), c = count_of(ncols.ptr());
        ensure_fits({r, c}, kBytesPerAxes, "axes");
    }
    py::tuple made = a.global("plt").attr("subplots")(nrows, ncols, **fig_kw);
    py::object fig = made[0];
    py::list wrapped;
    wrapped.append(made[1]);
    py::object axis = a.global("np").attr("array")(wrapped).attr("reshape")(nrows, ncols);
    py::object range = builtin("range");
    for (py::handle i_h : range(row)) {
        py::object i = py::reinterpret_borrow<py::object>(i_h);
        for (py::handle j_h : range(col)) {
            tick();
            py::object j = py::reinterpret_borrow<py::object>(j_h);
            py::object rows = py::reinterpret_steal<py::object>(
                PySlice_New((i * s0).ptr(), ((i + one) * s0).ptr(), nullptr));
            py::object cols = py::reinterpret_steal<py::object>(
                PySlice_New((j * s1).ptr(), ((j + one) * s1).ptr(), nullptr));
            py::object block = getitem(axis, py::make_tuple(rows, cols));
            py::tuple cell = py::make_tuple(i, j);
            if (grid.contains(cell)) {
                py::object name = grid[cell];
                axis_grid[name] = block;
                getitem(block, py::make_tuple(0, 0)).attr("set_title")(name);
            } else {
                for (py::handle ax : block.attr("reshape")(-1)) ax.attr("set_axis_off")();
            }
        }
    }
    return py::make_tuple(fig, axis_grid);
}

}  // namespace

void exec(py::module_& m) {
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("np") = import("numpy");
    m.attr("isqrt") = import_from("math", "isqrt");
    def(m, {"get_pos", {p("layout"), p("qubits").d(py::none()), p("couplers").d(py::none())}}, get_pos);
    def(m,
        {"make_subplots",
         {p("qubits").d(py::none()), p("couplers").d(py::none()), p("subgrid").d(py::make_tuple(1, 1)),
          p("layout").d(py::none()), var_kwargs("fig_kw")}},
        make_subplots);
}

}  // namespace vm::mod::task::utils::plot

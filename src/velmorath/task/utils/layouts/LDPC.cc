// The two-layer LDPC chip: 60 qubits, two layers of 6 rows by 5 columns, a coupler between every
// pair of nearest neighbours (along a row, along a column, straight across the layers), a feedline
// per row of each layer.  Grid positions are triples (col, row, layer); the module keeps the maps
// from positions to names of the last build, through which `qubit` and `coupler` answer.
// Run as the main program it draws the chip.
#include "velmorath/task/utils/layouts/chip.h"

#include <array>

namespace vm::mod::task::utils::layouts::LDPC {
namespace {

using Pos = std::array<long, 3>;  // col, row, layer
constexpr long kCols = 5, kRows = 6, kLayers = 2;

constexpr const char* kQubitGroupsDoc = R"(Get qubit groups for LDPC chip.

    Args:
        n: number of groups (1, 2, 4 or 8)
        used_qubits: the qubits to use; all when None

    Returns:
        a list of qubit groups)";

py::tuple pos_tuple(const Pos& p) { return py::make_tuple(p[0], p[1], p[2]); }

Pos shifted(const Pos& p, const Pos& step) { return {p[0] + step[0], p[1] + step[1], p[2] + step[2]}; }

bool on_grid(const Pos& p) {
    return p[0] >= 0 && p[0] < kCols && p[1] >= 0 && p[1] < kRows && p[2] >= 0 && p[2] < kLayers;
}

py::object layout(const Args& a) {
    py::dict qubits_cache = a.global("_qubits"), couplers_cache = a.global("_couplers");
    qubits_cache.clear();
    couplers_cache.clear();
    py::dict qubits, couplers;

    std::vector<Pos> positions;
    for (long layer = 0; layer < kLayers; ++layer)
        for (long row = 0; row < kRows; ++row)
            for (long col = 0; col < kCols; ++col) {
                positions.push_back({col, row, layer});
                qubits_cache[pos_tuple(positions.back())] = py::none();
            }
    // The coupler keys go in first, in the order of a scan over every position's six neighbours, so
    // that the map keeps that order whatever the numbering below.
    constexpr Pos kScan[] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
    for (const Pos& p : positions)
        for (const Pos& step : kScan) {
            Pos n = shifted(p, step);
            if (!on_grid(n)) continue;
            py::tuple key = n < p ? py::make_tuple(pos_tuple(n), pos_tuple(p)) : py::make_tuple(pos_tuple(p), pos_tuple(n));
            if (!couplers_cache.contains(key)) couplers_cache[key] = py::none();
        }
    for (std::size_t i = 0; i < positions.size(); ++i) {
        py::str name = chip::name('Q', long(i));
        py::dict entry;
        entry["pos"] = pos_tuple(positions[i]);
        qubits[name] = entry;
        qubits_cache[pos_tuple(positions[i])] = name;
    }
    // Couplers: along the rows and along the columns of layer 0, the same in layer 1, then across.
    long i = 0;
    auto pass = [&](long layer, const Pos& step) {
        for (long row = 0; row < kRows; ++row)
            for (long col = 0; col < kCols; ++col) {
                Pos p1{col, row, layer}, p2 = shifted(p1, step);
                if (!on_grid(p2)) continue;
                py::str name = chip::name('C', i++);
                py::dict entry;
                entry["qubits"] = py::list(py::make_tuple(qubits_cache[pos_tuple(p1)], qubits_cache[pos_tuple(p2)]));
                couplers[name] = entry;
                couplers_cache[py::make_tuple(pos_tuple(p1), pos_tuple(p2))] = name;
            }
    };
    for (long layer : {0L, 1L})
        for (const Pos& step : {Pos{1, 0, 0}, Pos{0, 1, 0}}) pass(layer, step);
    pass(0, Pos{0, 0, 1});

    py::dict feedlines;
    for (long t = 0; t < 2 * kRows; ++t) {
        py::list members;
        for (long k = 0; k < kCols; ++k) members.append(chip::name('Q', k + kCols * (t / 2) + kCols * kRows * (t % 2)));
        py::dict entry;
        entry["qubits"] = members;
        feedlines[chip::name('T', t)] = entry;
    }
    py::dict record;
    record["qubits"] = qubits;
    record["couplers"] = couplers;
    record["feedlines"] = feedlines;
    return a.global("complete_layout")(record);
}

py::object qubit_groups(const Args& a) {
    py::object n = a[0];
    int count = 0;
    for (int k : {1, 2, 4, 8})
        if (n.equal(py::int_(k))) {
            count = k;
            break;
        }
    if (!count) {
        // Formatted by the runtime: a repr may hold any text, lone surrogates included.
        PyErr_SetObject(PyExc_ValueError, py::str("`n` must be 1, 2, 4 or 8, but got n={!r}").format(n).ptr());
        throw py::error_already_set();
    }
    // A qubit's group follows from its layer, its row parity and its (row + column) parity; with 8
    // groups each of the 4 splits by layer, layer 0 first.
    std::vector<py::list> groups(static_cast<std::size_t>(count));
    for (long i = 0; i < 2 * kRows * kCols; ++i) {
        bool upper = i >= kRows * kCols;
        long R = (i / kCols) % 2, P = i % 2;
        std::size_t g = 0;
        if (count == 2) {
            g = std::size_t((P + (upper ? 1 : 0)) % 2);
        } else if (count >= 4) {
            long g4 = 2 * P + (upper ? 1 - R : R);
            g = count == 4 ? std::size_t(g4) : std::size_t(2 * g4 + (upper ? 1 : 0));
        }
        groups[g].append(chip::name('Q', i));
    }
    py::list out;
    for (py::list& group : groups) {
        if (a[1].is_none()) {
            out.append(group);
            continue;
        }
        py::list kept;
        for (py::handle q : group) {
            int in = PySequence_Contains(a[1].ptr(), q.ptr());
            if (in < 0) throw py::error_already_set();
            if (in) kept.append(q);
        }
        out.append(kept);
    }
    return out;
}

py::object c_color(const Args& a) {
    py::object record = a[1];
    py::list pair(record["couplers"][a[0]]["qubits"]);
    if (py::len(pair) > 2) throw py::value_error("too many values to unpack (expected 2)");
    if (py::len(pair) < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(py::len(pair)) + ")");
    py::object z1 = record["qubits"][pair[0]]["pos"][py::int_(2)];
    py::object z2 = record["qubits"][pair[1]]["pos"][py::int_(2)];
    py::object z = z1 + z2;
    if (z.equal(py::int_(0))) return py::str("#336699");
    if (z.equal(py::int_(1))) return py::str("#224477");
    return py::str("#113366");
}

void draw_chip(py::module_& m) {
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("draw") = import_from("zuzar.visualization.plot_layout", "draw");
    m.attr("fill_layout") = import_from("zuzar.visualization.plot_layout", "fill_layout");
    py::tuple figure = m.attr("plt").attr("subplots")(1, 1, py::arg("figsize") = py::make_tuple(10, 10));
    if (py::len(figure) != 2) throw py::value_error("expected the figure and its axes");
    m.attr("fig") = figure[0];
    m.attr("ax") = figure[1];
    m.attr("lyt") = m.attr("layout")();
    def(m, {"c_color", {p("c"), p("layout")}}, c_color);

    py::dict styles;
    for (long i = 0; i < 2 * kRows * kCols; ++i) {
        py::dict style;
        style["text"] = chip::name('Q', i);
        style["radius"] = 0.15;
        style["color"] = i >= kRows * kCols ? "#55CCBB" : "#66EEF0";
        styles[chip::name('Q', i)] = style;
    }
    for (long i = 0; i < 128; ++i) {
        py::str name = chip::name('C', i);
        py::dict style;
        style["text"] = name;
        style["width"] = 0.15;
        style["text_color"] = "w";
        style["color"] = m.attr("c_color")(name, m.attr("lyt"));
        styles[name] = style;
    }
    py::object filled = m.attr("fill_layout")(m.attr("lyt"), styles);
    m.attr("draw")(filled, py::arg("ax") = m.attr("ax"), py::arg("camera") = py::make_tuple(-50, -30, 100),
                   py::arg("origin") = "upper");
}

}  // namespace

void exec(py::module_& m) {
    m.attr("chain") = import_from("itertools", "chain");
    m.attr("product") = import_from("itertools", "product");
    m.attr("complete_layout") = import_from("zuzar.visualization.plot_layout", "complete_layout");
    m.attr("_qubits") = py::dict();
    m.attr("_couplers") = py::dict();
    def(m, {"layout", {}}, layout);
    def(m, {"qubit", {p("layer"), p("row"), p("col")}}, [](const Args& a) {
        a.global("layout")();
        return py::object(a.global("_qubits")[py::make_tuple(a[2], a[1], a[0])]);
    });
    def(m, {"coupler", {p("layer1"), p("row1"), p("col1"), p("layer2"), p("row2"), p("col2")}}, [](const Args& a) {
        a.global("layout")();
        py::dict couplers = a.global("_couplers");
        py::tuple first = py::make_tuple(a[2], a[1], a[0]), second = py::make_tuple(a[5], a[4], a[3]);
        for (py::tuple key : {py::make_tuple(first, second), py::make_tuple(second, first)})
            if (couplers.contains(key)) return py::object(couplers[key]);
        return py::object(py::none());
    });
    def(m, {"qubit_groups", {p("n"), p("used_qubits").d(py::none())}, kQubitGroupsDoc}, qubit_groups);
    if (py::str(m.attr("__name__")).equal(py::str("__main__"))) draw_chip(m);
}

}  // namespace vm::mod::task::utils::layouts::LDPC

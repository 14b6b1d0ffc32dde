// Circuit helpers that take the chip's elements from the workflow executor's registry instead of a
// compile context: a full bias circuit, the element lists, a coupler's decoupling frequency and the
// table of qubit pairs for two-qubit gates.  The k52b package holds the same module under its own
// name (and with its own `reg`); both run this code.
#include "velmorath/task/utils/circuits/chip.h"

namespace vm::mod::task::utils::circuits::base {
namespace {

using chip::steal;
using chip::unpack2;

// The registry's top-level names that begin with `prefix`, in its order.
py::list names_with(const Args& a, const char* prefix) {
    py::list out;
    py::str start(prefix);
    for (auto name : a.global("reg").attr("export")())
        if (name.attr("startswith")(start).cast<bool>()) out.append(name);
    return out;
}

py::object key(py::handle name, const char* suffix) {
    py::object text = steal(PyObject_Format(name.ptr(), nullptr));
    return steal(PyUnicode_Concat(text.ptr(), py::str(suffix).ptr()));
}

py::object pow2(py::handle x) { return steal(PyNumber_Power(x.ptr(), py::int_(2).ptr(), Py_None)); }

// The coupler that joins two qubits: the first of qa's couplers that qb lists too.  Any failure of
// the lookup leaves the pair without a coupler.
py::object shared_coupler(py::handle cfg, py::handle qa, py::handle qb) {
    try {
        py::object of_a = cfg.attr("get")(key(qa, ".couplers"));
        py::object of_b = cfg.attr("get")(key(qb, ".couplers"));
        for (auto c : of_a) {
            signal_tick();
            if (chip::contains(of_b, c)) return py::reinterpret_borrow<py::object>(c);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

}  // namespace

void exec(py::module_& m) {
    m.attr("Registry") = import_from("zuzar", "Registry");
    m.attr("get_config_value") = import_from("zuzar.cli.config", "get_config_value");
    m.attr("np") = import("numpy");
    m.attr("reg") = m.attr("Registry")();

    py::object biases_type = builtin("dict")[py::make_tuple(builtin("str"), builtin("float"))];
    def(m,
        {"create_circuit",
         {p("biases").a(biases_type).d(py::dict()), p("pre_delay").d(0.0), p("all_qubits").d(py::none()),
          p("all_couplers").d(py::none())}},
        [](const Args& a) {
            py::object biases = a[0], pre_delay = a[1], all_qubits = a[2], all_couplers = a[3];
            if (all_qubits.is_none()) all_qubits = a.global("get_all_qubits")();
            if (all_couplers.is_none()) all_couplers = a.global("get_all_couplers")();
            py::list circ;
            circ.append(py::make_tuple("!path", "~/workflows"));
            circ.append(py::make_tuple("!arch", a.global("get_config_value")("arch", py::arg("default") = "utils.arch:tavix")));
            circ.append(py::make_tuple("!import", "utils.libs.u3", "lib"));
            py::object zero = py::int_(0);
            // The caller's iterables, which may never end: Ctrl+C is answered on the way.
            for (auto q : all_qubits) {
                signal_tick();
                circ.append(py::make_tuple(py::make_tuple("Delay", -0.1), q));
            }
            for (auto q : all_qubits) {
                signal_tick();
                circ.append(py::make_tuple(py::make_tuple("setBias", "Z", biases.attr("get")(q, zero)), q));
            }
            py::object reg = a.global("reg");
            for (auto c : all_couplers) {
                signal_tick();
                py::object bias = biases.attr("get")(c, zero);
                py::tuple pair = py::tuple(reg.attr("get")(key(c, ".qubits")));
                circ.append(py::make_tuple(py::make_tuple("setBias", "coupler.Z", bias), pair));
            }
            py::object forward = steal(PyNumber_Add(py::float_(0.1).ptr(), pre_delay.ptr()));
            for (auto q : all_qubits) {
                signal_tick();
                circ.append(py::make_tuple(py::make_tuple("Delay", forward), q));
            }
            return py::object(circ);
        });

    def(m, {"get_all_qubits", {}}, [](const Args& a) { return py::object(names_with(a, "Q")); });
    def(m, {"get_all_couplers", {}}, [](const Args& a) { return py::object(names_with(a, "C")); });

    def(m, {"solve_decoupling_frequency", {p("w1"), p("w2"), p("k")}}, [](const Args& a) {
        py::object np = a.global("np");
        // Frequencies in hertz as whole numbers are taken as real numbers: their fourth powers
        // wrap around in numpy's integer arrays (a silent 0 for 4e9 Hz), and Python integers that
        // large cannot go through numpy's sqrt at all.
        auto real = [&](py::object x) -> py::object {
            if (PyLong_Check(x.ptr())) return py::float_(x);
            py::object kind = attr_or(attr_or(x, "dtype", py::none()), "kind", py::none());
            if (chip::contains(py::make_tuple("b", "i", "u"), kind)) return x.attr("astype")(np.attr("float64"));
            return x;
        };
        py::object w1 = real(a[0]), w2 = real(a[1]), k = real(a[2]);
        py::int_ two(2);
        py::object eta = pow2(k) - py::int_(1);
        py::object s = two * pow2(w1) + eta * pow2(w1) + two * pow2(w2) + eta * pow2(w2);
        py::object radicand = pow2(-two * pow2(w1) - eta * pow2(w1) - two * pow2(w2) - eta * pow2(w2)) -
                              py::int_(8) * (two * pow2(w1) * pow2(w2) + two * eta * pow2(w1) * pow2(w2));
        // In exact arithmetic the radicand is never negative; rounding can take it just below 0
        // (k = 1 and w1 = w2), which must not turn the frequency into NaN.
        py::object root = np.attr("sqrt")(np.attr("maximum")(radicand, 0));
        return py::float_(0.5) * np.attr("sqrt")(s + root);
    });

    def(m, {"get_sorted_pairs", {p("cfg"), p("pairs_or_couplers")}}, [](const Args& a) {
        py::object cfg = a[0];
        py::set qubits, couplers;
        py::list rows;
        py::object gate = cfg.attr("get")("gate.CZ");
        for (auto item : a[1]) {
            signal_tick();  // the caller's iterable
            py::object qa, qb, coupler;
            if (PyUnicode_Check(item.ptr())) {
                std::tie(qa, qb) = unpack2(cfg.attr("get")(key(item, ".qubits")));
                coupler = py::reinterpret_borrow<py::object>(item);
            } else {
                std::tie(qa, qb) = unpack2(item);
                coupler = shared_coupler(cfg, qa, qb);
            }
            py::object f0 = cfg.attr("get")(py::str("gate.R.") + py::str(qa) + py::str(".params.frequency"));
            py::object f1 = cfg.attr("get")(py::str("gate.R.") + py::str(qb) + py::str(".params.frequency"));
            int lower = PyObject_RichCompareBool(f0.ptr(), f1.ptr(), Py_LT);
            if (lower < 0) throw py::error_already_set();
            py::object q_hi = lower ? qb : qa, q_lo = lower ? qa : qb;
            py::object fhi = lower ? f1 : f0, flo = lower ? f0 : f1;
            py::object q1 = py::none(), q2 = py::none();
            auto in_gate = [&](py::handle x, py::handle y) {
                py::object name = py::str(x) + py::str("_") + py::str(y);
                int r = PySequence_Contains(gate.ptr(), name.ptr());
                if (r < 0) throw py::error_already_set();
                return r == 1;
            };
            if (in_gate(qa, qb)) {
                q1 = qa;
                q2 = qb;
            } else if (in_gate(qb, qa)) {
                q1 = qb;
                q2 = qa;
            }
            qubits.add(qa);
            qubits.add(qb);
            couplers.add(coupler);
            rows.append(py::make_tuple(coupler, q_hi, q_lo, q1, q2, fhi, flo));
        }
        // Element names sort by their number (Q2 before Q10); a pair without a coupler sorts first.
        py::object sort_key = make_function({"sort_key", {p("name")}}, [](const Args& k) -> py::object {
            if (k[0].is_none()) return py::int_(-1);
            py::object digits = steal(PySequence_GetSlice(k[0].ptr(), 1, PY_SSIZE_T_MAX));
            return builtin("int")(digits);
        });
        py::object sorted = builtin("sorted");
        return py::object(py::make_tuple(rows, sorted(qubits, py::arg("key") = sort_key),
                                         sorted(couplers, py::arg("key") = sort_key)));
    });
}

}  // namespace vm::mod::task::utils::circuits::base

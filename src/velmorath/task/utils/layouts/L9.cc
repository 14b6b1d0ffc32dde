// The L9 chip: 72 qubits on a rotated square lattice of 12 rows of 6, 121 couplers between
// diagonal neighbours, a feedline per two rows.  Qubits and couplers by row and position,
// neighbour and shared-coupler questions, groups of qubits that lie far enough apart to be worked
// on together, and the shortest coupler paths between two qubits.
#include "velmorath/task/utils/layouts/chip.h"
#include "support/pyexpr.h"

#include <limits>
#include <set>

namespace vm::mod::task::utils::layouts::L9 {
namespace {

constexpr long kRows = 12, kCols = 6;
constexpr long kQubits = kRows * kCols, kCouplers = (kRows - 1) * (2 * kCols - 1);

// A name's text as UTF-8, lone surrogates kept (a name is any str; only its ASCII prefix and parts
// are read), and a part of it back as the str it was.
std::string utf8(py::handle text) {
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), std::size_t(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str from_utf8(const std::string& text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), py::ssize_t(text.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// int(text) with the runtime's own reading and errors.
py::int_ to_int(const std::string& text) { return py::int_(builtin("int")(from_utf8(text))); }

py::object layout(const Args& a) {
    chip::PlanarChip c = chip::staggered_lattice(kRows, kCols, true, 2);
    c.pads = true;
    return a.global("complete_layout")(chip::planar_record(c));
}

py::str qubit_name(py::handle row, py::handle pos) {
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Multiply(py::int_(kCols).ptr(), row.ptr()));
    if (!n) throw py::error_already_set();
    n = py::reinterpret_steal<py::object>(PyNumber_Add(n.ptr(), pos.ptr()));
    if (!n) throw py::error_already_set();
    return py::str("Q") + py::str(n);
}

py::object shared_coupler(const Args& a, py::handle q1, py::handle q2) {
    py::object qubits = a.global("_lyt")["qubits"];
    py::object first = qubits[q1]["couplers"];
    py::object second = qubits[q2]["couplers"];
    py::set common(first);
    common = py::reinterpret_steal<py::set>(PyNumber_InPlaceAnd(common.ptr(), py::set(second).ptr()));
    if (!common) throw py::error_already_set();
    return common.attr("pop")();
}

// Element names of one kind, and their numbers back.
struct Elements {
    char letter;
    long count;
    py::dict number;  // name -> position in the list
    std::vector<py::str> names;

    Elements(char l, long n) : letter(l), count(n) {
        for (long i = 0; i < n; ++i) {
            names.push_back(chip::name(l, i));
            number[names.back()] = i;
        }
    }
    long find(py::handle name) const {
        PyObject* v = PyDict_GetItemWithError(number.ptr(), name.ptr());
        if (!v) {
            if (PyErr_Occurred()) PyErr_Clear();  // an unhashable answer names no element either
            return -1;
        }
        return PyLong_AsLong(v);
    }
};

// Partition of all elements into groups whose members are more than `d` steps apart; each group
// starts with the lowest element not yet grouped and picks the lowest eligible ones after it.
std::vector<std::vector<long>> partition(const Args& a, py::handle d, py::handle type, const Elements& els) {
    py::object query = a.global("_get_neighbours");
    py::object lyt = a.global("_lyt");
    auto near = [&](long e) {
        std::vector<long> out;
        py::object found = query(lyt, els.names[std::size_t(e)], d, type, py::arg("inrange") = true);
        for (py::handle name : found) {
            long n = els.find(name);
            if (n >= 0) out.push_back(n);
        }
        return out;
    };
    std::vector<std::vector<long>> groups;
    std::vector<bool> grouped(std::size_t(els.count), false);
    for (long q = 0; q < els.count; ++q) {
        if (grouped[std::size_t(q)]) continue;
        std::vector<long> group{q};
        std::set<long> eligible;
        for (long e = 0; e < els.count; ++e)
            if (e != q && !grouped[std::size_t(e)]) eligible.insert(e);
        for (long e : near(q)) eligible.erase(e);
        while (!eligible.empty()) {
            long g = *eligible.begin();
            group.push_back(g);
            eligible.erase(eligible.begin());
            for (long e : near(g)) eligible.erase(e);
        }
        for (long g : group) grouped[std::size_t(g)] = true;
        groups.push_back(std::move(group));
    }
    return groups;
}

py::list as_names(const std::vector<long>& members, const Elements& els) {
    py::list out;
    for (long e : members) out.append(els.names[std::size_t(e)]);
    return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts(1);
    for (char ch : text) {
        if (ch == sep)
            parts.emplace_back();
        else
            parts.back() += ch;
    }
    return parts;
}

// Row i of the pattern table: (row mod 2, column mod 2 on lines 0, 2, 4 ..., on lines 1, 3, 5 ...).
constexpr int kG4[4][3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 1}, {1, 1, 0}};

// A list index as Python reads it: negative counts from the end, out of range is an IndexError.
long list_index(const py::int_& i, long size) {
    long k = as_index(i);
    if (k < 0) k += size;
    if (k < 0 || k >= size) raise(PyExc_IndexError, "list index out of range");
    return k;
}

py::list group_of(const Args& a, py::handle name_obj, py::handle exclude, py::handle include) {
    if (!PyUnicode_Check(name_obj.ptr())) {
        // Not text: compared and asked for its prefixes as the runtime would; one that claims a
        // prefix has no parts to read.
        if (name_obj.equal(py::str("all"))) return group_of(a, py::str("all"), exclude, include);
        for (const char* prefix : {"random_", "d_", "g8_", "g2_", "g4_"}) {
            py::object claims = name_obj.attr("startswith")(py::str(prefix));
            int r = PyObject_IsTrue(claims.ptr());
            if (r < 0) throw py::error_already_set();
            if (r) raise(PyExc_TypeError, std::string("a group name is a str, not ") + Py_TYPE(name_obj.ptr())->tp_name);
        }
        return py::list();
    }
    std::string name = utf8(name_obj);
    const Elements qubits('Q', kQubits);

    // The caller's iterables, which may never end: taken with Ctrl+C answered on the way.
    py::set excluded = pyexpr::set_of(exclude);
    std::optional<py::set> included;
    if (!include.is_none()) included = pyexpr::set_of(include);
    std::vector<bool> available(kQubits);
    long n_available = 0;
    for (long n = 0; n < kQubits; ++n) {
        py::str q = qubits.names[std::size_t(n)];
        available[std::size_t(n)] = !excluded.contains(q) && (!included || included->contains(q));
        n_available += available[std::size_t(n)];
    }

    std::vector<long> result;
    std::vector<std::string> parts = split(name, '_');
    auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    if (name == "all") {
        for (long n = 0; n < kQubits; ++n)
            if (available[std::size_t(n)]) result.push_back(n);
    } else if (starts("random_")) {
        py::int_ n = to_int(parts[1]);
        if (n.attr("__gt__")(n_available).cast<bool>())
            raise(PyExc_ValueError, "n must be less than " + std::to_string(n_available));
        std::vector<long> pool;
        for (long q = 0; q < kQubits; ++q)
            if (available[std::size_t(q)]) pool.push_back(q);
        py::object picks = a.global("np").attr("random").attr("choice")(n_available, n, py::arg("replace") = false);
        for (py::handle k : picks) result.push_back(pool[std::size_t(as_index(k))]);
    } else if (starts("d_")) {
        if (parts.size() != 3) {
            if (parts.size() > 3) raise(PyExc_ValueError, "too many values to unpack (expected 3)");
            raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(parts.size()) + ")");
        }
        py::int_ d = to_int(parts[1]);
        py::int_ i = to_int(parts[2]);
        auto groups = partition(a, d, py::str("qubit"), qubits);
        long count = long(groups.size());
        if (i.attr("__ge__")(count).cast<bool>())
            raise(PyExc_ValueError, "i must be less than " + std::to_string(count));
        result = groups[std::size_t(list_index(i, count))];
    } else if (starts("g8_") || starts("g2_")) {
        bool g8 = name[1] == '8';
        try {
            return group_of(a, from_utf8((g8 ? "d_3_" : "d_1_") + parts[1]), exclude, include);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raise(PyExc_ValueError, g8 ? "i must be less than 8" : "i must be less than 2");
        }
    } else if (starts("g4_")) {
        py::int_ i = to_int(parts[1]);
        if (i.attr("__ge__")(4).cast<bool>()) raise(PyExc_ValueError, "i must be less than 4");
        const int* row = kG4[list_index(i, 4)];
        for (long n = 0; n < kQubits; ++n) {
            long r = n / kCols, c = n % kCols;
            if (r % 2 != row[0]) continue;
            if (c % 2 == ((r / 2) % 2 == 0 ? row[1] : row[2])) result.push_back(n);
        }
    }
    std::vector<long> kept;
    for (long n : result)
        if (available[std::size_t(n)]) kept.push_back(n);
    std::sort(kept.begin(), kept.end());
    return as_names(kept, qubits);
}

// A bound on a loop as range() takes it; one beyond a long is never reached anyway.
long loop_bound(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (overflow) return overflow > 0 ? std::numeric_limits<long>::max() : 0;
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// Qubits numbered in order of first sight, so that chains are vectors of small integers; names
// that compare equal share a number, as the runtime's `==` and `in` would find them.
class Sighted {
public:
    int number(py::handle q) {
        PyObject* known = PyDict_GetItemWithError(numbers_.ptr(), q.ptr());
        if (known) return int(PyLong_AsLong(known));
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();  // unhashable: found by comparison
            for (std::size_t k = 0; k < names_.size(); ++k) {
                int same = PyObject_RichCompareBool(names_[k].ptr(), q.ptr(), Py_EQ);
                if (same < 0) throw py::error_already_set();
                if (same) return int(k);
            }
        } else {
            numbers_[q] = py::int_(names_.size());
        }
        names_.push_back(py::reinterpret_borrow<py::object>(q));
        return int(names_.size() - 1);
    }
    const py::object& name(int k) const { return names_[std::size_t(k)]; }

private:
    py::dict numbers_;
    std::vector<py::object> names_;
};

py::object shortest_paths(const Args& a) {
    long lim = loop_bound(a[2]);
    py::object neighbours = a.global("get_neighbours");
    Sighted qubits;
    using Chain = std::vector<int>;
    std::vector<Chain> chains1{{qubits.number(a[0])}}, chains2{{qubits.number(a[1])}};
    py::list result;
    SignalCheck tick;  // the caller's bound and the chains it lets grow: Ctrl+C ends a long search
    for (long step = 0; step < lim; ++step) {
        tick();
        // A side without chains left never meets the other: no later step finds a path.
        if (chains1.empty() || chains2.empty()) break;
        for (const Chain& c1 : chains1)
            for (const Chain& c2 : chains2) {
                tick();
                if (c1.back() != c2.back()) continue;
                py::list path;
                for (std::size_t k = 0; k + 1 < c1.size(); ++k) path.append(qubits.name(c1[k]));
                for (auto it = c2.rbegin(); it != c2.rend(); ++it) path.append(qubits.name(*it));
                result.append(path);
            }
        if (py::len(result)) return result;
        // The chains from q2 grow first, then the two sides take turns.
        std::vector<Chain>& grow = step % 2 ? chains1 : chains2;
        std::vector<Chain> grown;
        for (const Chain& c : grow) {
            for (py::handle q : neighbours(qubits.name(c.back()))) {
                tick();
                int k = qubits.number(q);
                if (std::find(c.begin(), c.end(), k) != c.end()) continue;
                grown.push_back(c);
                grown.back().push_back(k);
            }
        }
        grow = std::move(grown);
    }
    return result;
}

}  // namespace

void exec(py::module_& m) {
    m.attr("itertools") = import("itertools");
    m.attr("np") = import("numpy");
    m.attr("complete_layout") = import_from("zuzar.visualization.plot_layout", "complete_layout");
    m.attr("_get_neighbours") = import_from("zuzar.visualization.plot_layout", "get_neighbours");
    def(m, {"layout", {}}, layout);
    m.attr("_lyt") = m.attr("layout")();

    def(m, {"qubit", {p("M"), p("C")}}, [](const Args& a) { return qubit_name(a[0], a[1]); });
    def(m, {"coupler", {p("M1"), p("C1"), p("M2"), p("C2")}},
        [](const Args& a) { return shared_coupler(a, qubit_name(a[0], a[1]), qubit_name(a[2], a[3])); });
    def(m, {"get_all_couplers", {}}, [](const Args&) {
        py::list out;
        for (long c = 0; c < kCouplers; ++c) out.append(chip::name('C', c));
        return out;
    });
    def(m,
        {"get_neighbours",
         {p("qubit"), p("distance").d(1), p("type").d(py::str("qubit")), p("inrange").d(false)}},
        [](const Args& a) { return a.global("_get_neighbours")(a.global("_lyt"), a[0], a[1], a[2], a[3]); });
    def(m, {"get_shared_coupler", {p("qubit1"), p("qubit2")}}, [](const Args& a) { return shared_coupler(a, a[0], a[1]); });

    def(m, {"groups", {p("d"), p("type").d(py::str("qubit"))}}, [](const Args& a) {
        bool of_qubits = a[1].equal(py::str("qubit"));
        const Elements els(of_qubits ? 'Q' : 'C', of_qubits ? kQubits : kCouplers);
        py::list out;
        for (const auto& g : partition(a, a[0], a[1], els)) out.append(as_names(g, els));
        return out;
    });
    def(m, {"group", {p("name"), p("exclude").d(py::list()), p("include").d(py::none())}},
        [](const Args& a) { return group_of(a, a[0], a[1], a[2]); });
    def(m, {"get_shortest_path", {p("q1"), p("q2"), p("lim").d(11)}}, shortest_paths);
    def(m, {"get_all_qubits", {p("exclude").d(py::list()), p("include").d(py::none())}},
        [](const Args& a) { return group_of(a, py::str("all"), a[0], a[1]); });
}

}  // namespace vm::mod::task::utils::layouts::L9

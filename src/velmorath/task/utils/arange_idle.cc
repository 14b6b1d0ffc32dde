// Idle frequencies for a patch of qubits: `AdvancedFrequencyOptimizer` scores a frequency plan
// against each qubit's maximum and the allowed differences between grid neighbours, improves a plan
// by a random local search (the loop runs in C++, the random draws come from numpy's global random
// state, three per step) and draws a plan with the distribution of its differences.  Run as the
// main program it plans a 3 x 3 patch from the maximum frequencies in the registry.
#include "support/module.h"
#include "support/pyops.h"
#include "support/signals.h"
#include "velmorath/task/utils/arange_idle.kernel.h"

#include <pybind11/numpy.h>

#include <memory>
#include <optional>

namespace vm::mod::task::utils::arange_idle {
namespace {

using Grid = py::array_t<double, py::array::c_style | py::array::forcecast>;

constexpr const char* kInitDoc = R"(
        :param grid_size: 量子比特阵列尺寸 (rows, cols)
        :param global_min: 全局最低频率 (GHz)
        :param global_max: 全局最高频率 (GHz)
        )";

// An operand as an array of float64.  What cannot become one fails as the operation of the plain
// reading does (`divide` raises the runtime's own error), else with numpy's word on the conversion.
Grid to_grid(py::handle value, const std::function<void()>& divide) {
    Grid g = Grid::ensure(value);  // clears the conversion's error on failure
    if (g) return g;
    divide();
    import("numpy").attr("asarray")(value, py::arg("dtype") = "float64");
    raise(PyExc_TypeError, "expected an array of numbers, not " + std::string(Py_TYPE(value.ptr())->tp_name));
}

// A bound as the fast path may read it: a float or a small int, compared with a difference exactly
// as the runtime compares them.  Anything else is left to the comparisons of the test itself.
bool plain_number(py::handle value, double& out) {
    PyObject* v = value.ptr();
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (PyLong_CheckExact(v) || PyBool_Check(v)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (n == -1 && PyErr_Occurred()) || n > (1LL << 53) || n < -(1LL << 53)) {
            PyErr_Clear();
            return false;
        }
        out = double(n);
        return true;
    }
    return false;
}

// obj[key] for the fast path: nothing on an ordinary error (the test itself raises it, at the pair
// where the runtime would).
py::object item_or_nothing(py::handle obj, const char* key) {
    PyObject* v = PyObject_GetItem(obj.ptr(), py::str(key).ptr());
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::object>(v);
}

// A constraint record read into a rule when every part of it is plain data: numbers for "min" and
// "max", a list or tuple of (low, high) pairs of numbers for "exclude".  Anything else (a missing
// key, text, None, an iterator that reading would use up) leaves it to the test itself.
std::optional<idle::Rule> plain_rule(py::handle constraints, const char* kind) {
    py::object record = item_or_nothing(constraints, kind);
    if (!record) return std::nullopt;
    idle::Rule rule{};
    py::object low = item_or_nothing(record, "min"), high = item_or_nothing(record, "max");
    if (!low || !high || !plain_number(low, rule.min) || !plain_number(high, rule.max)) return std::nullopt;
    py::object bands = item_or_nothing(record, "exclude");
    if (!bands || !(PyList_CheckExact(bands.ptr()) || PyTuple_CheckExact(bands.ptr()))) return std::nullopt;
    py::sequence seq = py::reinterpret_borrow<py::sequence>(bands);
    for (std::size_t k = 0; k < seq.size(); ++k) {
        py::object band = seq[k];
        if (!(PyList_CheckExact(band.ptr()) || PyTuple_CheckExact(band.ptr())) || py::len(band) != 2) return std::nullopt;
        py::sequence pair = py::reinterpret_borrow<py::sequence>(band);
        idle::Band b{};
        if (!plain_number(pair[0], b.low) || !plain_number(pair[1], b.high)) return std::nullopt;
        rule.exclude.push_back(b);
    }
    return rule;
}

// One optimiser's problem, read from its fields: the grid, the maxima as float64 and the rules
// that the grid needs (the neighbour rule when it has two cells, the diagonal one when it has two
// rows and two columns).  `plain` says whether those rules could be read as plain data.
struct Loaded {
    long rows, cols;
    Grid max_freqs;
    std::optional<idle::Rule> neighbor, next_neighbor;
    bool plain = true;

    explicit Loaded(py::handle self) {
        rows = as_index(self.attr("rows"));
        cols = as_index(self.attr("cols"));
        py::object raw = self.attr("max_freqs");
        // Maxima that are no numbers (None, say) are the division's TypeError, as in numpy.
        if (py::isinstance<py::array>(raw) && py::array(raw).dtype().kind() == 'O')
            py::reinterpret_borrow<py::object>(py::float_(1.0)) / raw;
        max_freqs = to_grid(raw, [&] { py::reinterpret_borrow<py::object>(py::float_(1.0)) / raw; });
        check_shape(max_freqs, "max_freqs");
        py::object constraints = self.attr("constraints");
        if (rows > 1 || cols > 1) plain = bool(neighbor = plain_rule(constraints, "neighbor"));
        if (plain && rows > 1 && cols > 1) plain = bool(next_neighbor = plain_rule(constraints, "next_neighbor"));
    }

    void check_shape(const Grid& g, const char* what) const {
        if (g.ndim() != 2 || g.shape(0) != rows || g.shape(1) != cols)
            raise(PyExc_ValueError, std::string(what) + " must be a " + std::to_string(rows) + " x " +
                                        std::to_string(cols) + " array, not of shape " +
                                        py::repr(py::tuple(py::cast(std::vector<py::ssize_t>(
                                                     g.shape(), g.shape() + g.ndim())))).cast<std::string>());
    }

    idle::Problem problem() const {
        return {rows, cols, max_freqs.data(), neighbor ? &*neighbor : nullptr, next_neighbor ? &*next_neighbor : nullptr};
    }
};

// The methods that the others call, as the class defines them.  While an object's method is still
// this one, the C++ path runs; a subclass's or a patched method is called through the object.
struct Own {
    py::object is_diff_allowed, evaluate;
};

bool is_own(py::handle self, const char* name, const py::object& original) {
    return pyops::is_own_method(self, py::str(name), original);
}

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r;
}

using pyops::unpack2;

// The pair test of an object whose rules or method the fast path cannot take: `is_diff_allowed`
// called through the object, with the difference as numpy's float64 (what the subtraction of two
// cells gives).
struct TestThrough {
    py::handle self;
    py::object float64;
    py::object test;
    py::str kinds[2] = {py::str("neighbor"), py::str("next_neighbor")};

    static bool call(void* context, bool diagonal, double diff) {
        auto& t = *static_cast<TestThrough*>(context);
        if (!t.test) t.test = t.self.attr("is_diff_allowed");
        return truthy(t.test(t.float64(diff), t.kinds[diagonal]));
    }
};

py::tuple cell(long i, long j) { return py::make_tuple(i, j); }

// (score, violations): the violations a defaultdict(list) whose kinds appear in the order of their
// first entry.
py::tuple evaluation(const Args& a, const idle::Problem& p, const Grid& freq) {
    std::vector<idle::Violation> found;
    idle::Score s = idle::evaluate(p, freq.data(), &found);
    py::object violations = a.global("defaultdict")(builtin("list"));
    static const char* const kKinds[] = {"max_limit", "neighbor", "next_neighbor"};
    for (const idle::Violation& v : found) {
        py::object entry = v.kind == idle::Kind::MaxLimit
                               ? py::object(cell(v.i, v.j))
                               : py::object(py::make_tuple(cell(v.i, v.j), cell(v.ni, v.nj), v.diff));
        violations[py::str(kKinds[int(v.kind)])].attr("append")(entry);
    }
    return py::make_tuple(s.score, violations);
}

Grid as_grid(const Loaded& l, py::handle self, py::handle freq_matrix) {
    auto divide = [&] { py::reinterpret_borrow<py::object>(freq_matrix) / self.attr("max_freqs"); };
    Grid freq = to_grid(freq_matrix, divide);
    if (freq.ndim() != 2 || freq.shape(0) != l.rows || freq.shape(1) != l.cols) divide();  // None, say: its TypeError
    l.check_shape(freq, "the frequency matrix");
    return freq;
}

py::object init(const Args& a) {
    py::object self = a[0];
    auto [rows, cols] = unpack2(a[1]);
    self.attr("rows") = rows;
    self.attr("cols") = cols;
    self.attr("global_min") = a[2];
    self.attr("global_max") = a[3];
    self.attr("max_freqs") = a.global("np").attr("array")(a[4]);
    self.attr("constraints") = a[5];
    return py::none();
}

// x <= y, answered by the comparison's own truth value (no shortcut for one object on both sides).
bool le(py::handle x, py::handle y) {
    PyObject* r = PyObject_RichCompare(x.ptr(), y.ptr(), Py_LE);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

// low <= diff <= high, read as the runtime reads a chained comparison: high only when needed.
bool within(py::handle low, py::handle diff, const std::function<py::object()>& high) {
    return le(low, diff) && le(diff, high());
}

py::object is_diff_allowed(const Args& a) {
    py::object rule = a[0].attr("constraints")[a[2]];
    py::object diff = a[1];
    if (!within(rule["min"], diff, [&] { return py::object(rule["max"]); })) return py::bool_(false);
    for (py::handle band : rule["exclude"]) {
        auto [low, high] = unpack2(band);
        if (within(low, diff, [&] { return high; })) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object evaluate(const Args& a, const Own& own) {
    py::object self = a[0];
    Loaded l(self);
    Grid freq = as_grid(l, self, a[1]);
    idle::Problem p = l.problem();
    if (l.plain && is_own(self, "is_diff_allowed", own.is_diff_allowed)) return evaluation(a, p, freq);
    TestThrough through{self, a.global("np").attr("float64")};
    p.judge = &TestThrough::call;
    p.context = &through;
    return evaluation(a, p, freq);
}

// The search step by step through the object, for an object whose `evaluate` or pair test is not
// the class's own (or whose rules are no plain data): every score comes from `self.evaluate`.
py::object optimize_through(const Args& a) {
    py::object self = a[0];
    py::object np = a.global("np");
    py::object random = np.attr("random");
    py::object current = py::object(self.attr("max_freqs")) * py::float_(0.9);
    py::object best = current.attr("copy")();
    py::object best_score = unpack2(self.attr("evaluate")(best)).first;
    py::float_ low(-0.05), high(0.05);
    py::int_ zero(0);
    SignalCheck tick;  // max_iter is the caller's
    for (py::handle step : builtin("range")(a[1])) {
        (void)step;
        tick();
        py::object i = random.attr("randint")(self.attr("rows"));
        py::object j = random.attr("randint")(self.attr("cols"));
        py::tuple at = py::make_tuple(i, j);
        py::object old = current[at];
        py::object moved = np.attr("clip")(old + random.attr("uniform")(low, high), zero, self.attr("max_freqs")[at]);
        current[at] = moved;
        auto [trial_score, trial_violations] = unpack2(self.attr("evaluate")(current));
        PyObject* better = PyObject_RichCompare(trial_score.ptr(), best_score.ptr(), Py_GT);
        if (!better) throw py::error_already_set();
        if (truthy(py::reinterpret_steal<py::object>(better))) {
            best = current.attr("copy")();
            best_score = trial_score;
        } else {
            current[at] = old;
        }
        if (!truthy(trial_violations)) break;
    }
    return py::make_tuple(best, self.attr("evaluate")(best));
}

// The global RandomState behind np.random.randint and np.random.uniform, when both are still its
// own methods; then the steps are drawn straight from its bit generator, word for word as those
// methods would.  Anything else (a replaced function, say) is called through Python.
py::object own_random_state(py::handle randint, py::handle uniform, py::handle random) {
    py::object cls = random.attr("RandomState");
    py::dict methods = cls.attr("__dict__");
    auto own = [&](py::handle bound, const char* name) {
        return methods.contains(name) && attr_or(bound, "__func__", py::none()).is(methods[name]);
    };
    if (!own(randint, "randint") || !own(uniform, "uniform")) return {};
    py::object owner = randint.attr("__self__");
    if (!owner.is(uniform.attr("__self__")) || !py::isinstance(owner, cls)) return {};
    return owner;
}

py::object optimize(const Args& a, const Own& own) {
    py::object self = a[0];
    if (!is_own(self, "evaluate", own.evaluate) || !is_own(self, "is_diff_allowed", own.is_diff_allowed))
        return optimize_through(a);
    Loaded l(self);
    if (!l.plain) return optimize_through(a);
    long max_iter = as_index(a[1]);
    py::object random = a.global("np").attr("random");
    py::object randint = random.attr("randint"), uniform = random.attr("uniform");
    py::int_ rows(l.rows), cols(l.cols);
    py::float_ low(-0.05), high(0.05);
    // max_iter is the caller's: each draw is also where Ctrl+C is answered.
    SignalCheck tick;
    std::function<idle::Step()> draw = [&]() {
        tick();
        long i = as_index(randint(rows));
        long j = as_index(randint(cols));
        double shift = PyFloat_AsDouble(uniform(low, high).ptr());  // a TypeError for no number
        if (shift == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return idle::Step{i, j, shift};
    };

    std::vector<double> best;
    py::object state = own_random_state(randint, uniform, random);
    if (state && l.rows >= 1 && l.cols >= 1 && l.rows <= (1L << 32) && l.cols <= (1L << 32)) {
        py::object generator = state.attr("_bit_generator");
        py::object capsule = generator.attr("capsule");
        auto* bitgen = static_cast<idle::BitGen*>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
        if (!bitgen) throw py::error_already_set();
        // numpy's own methods hold this lock while they draw (and may let go of the interpreter
        // meanwhile); taking it through Python waits without holding the interpreter.
        py::object lock = generator.attr("lock");
        lock.attr("acquire")();
        try {
            best = idle::optimize(l.problem(), max_iter, [&] {
                tick();
                return idle::legacy_step(*bitgen, l.rows, l.cols);
            });
        } catch (...) {
            lock.attr("release")();
            throw;
        }
        lock.attr("release")();
    } else {
        best = idle::optimize(l.problem(), max_iter, draw);
    }
    Grid plan({l.rows, l.cols});
    std::copy(best.begin(), best.end(), plan.mutable_data());
    return py::make_tuple(plan, evaluation(a, l.problem(), plan));
}

py::object visualize(const Args& a) {
    py::object self = a[0];
    py::object plt = a.global("plt");
    long rows = as_index(self.attr("rows")), cols = as_index(self.attr("cols"));
    py::object gmin = self.attr("global_min"), gmax = self.attr("global_max");
    py::object max_freqs = self.attr("max_freqs"), constraints = self.attr("constraints");
    py::object freq = a[1];

    py::tuple fig_axes = plt.attr("subplots")(1, 2, py::arg("figsize") = py::make_tuple(16, 6));
    py::tuple axes = py::tuple(fig_axes[1]);
    py::object plan = axes[0], spread = axes[1];

    plan.attr("imshow")(freq, py::arg("cmap") = "viridis", py::arg("vmin") = gmin, py::arg("vmax") = gmax);
    py::object middle = (gmin + gmax) / py::int_(2);
    py::str text(R"({:.4f}
(max:{:.4f}))");
    for (long i = 0; i < rows; ++i)
        for (long j = 0; j < cols; ++j) {
            py::object f = freq[cell(i, j)];
            plan.attr("text")(j, i, text.format(f, max_freqs[cell(i, j)]), py::arg("ha") = "center",
                              py::arg("va") = "center", py::arg("color") = (f > middle) ? "w" : "k");
        }
    plan.attr("set_title")("Frequency Arrangement (GHz)");

    struct Shade {
        const char* kind;
        const char* colour;
        const char* label;
    };
    for (const Shade& s : {Shade{"neighbor", "red", "Neighbor Forbidden ("},
                           Shade{"next_neighbor", "blue", "Next-Neighbor Forbidden ("}}) {
        py::object band = constraints[py::str(s.kind)][py::str("exclude")][py::int_(0)];
        py::object low = band[py::int_(0)], high = band[py::int_(1)];
        auto mhz = [](py::object v) { return py::str(builtin("float")(v * py::int_(1000))); };
        py::str label = py::str(s.label) + mhz(low) + py::str("-") + mhz(high) + py::str(" MHz)");
        spread.attr("axvspan")(low, high, py::arg("color") = s.colour, py::arg("alpha") = 0.3, py::arg("label") = label);
    }

    // The differences of every pair, from both of its ends, as the score sees them.
    Grid values = to_grid(freq, [] {});
    py::list side, diagonal;
    constexpr long kSide[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    constexpr long kDiagonal[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    auto at = [&](long i, long j) { return values.at(i, j); };
    SignalCheck tick;
    for (long i = 0; i < rows; ++i)
        for (long j = 0; j < cols; ++j) {
            tick();
            for (const auto& d : kSide)
                if (i + d[0] >= 0 && i + d[0] < rows && j + d[1] >= 0 && j + d[1] < cols)
                    side.append(std::fabs(at(i, j) - at(i + d[0], j + d[1])));
            for (const auto& d : kDiagonal)
                if (i + d[0] >= 0 && i + d[0] < rows && j + d[1] >= 0 && j + d[1] < cols)
                    diagonal.append(std::fabs(at(i, j) - at(i + d[0], j + d[1])));
        }
    spread.attr("hist")(side, py::arg("bins") = 30, py::arg("range") = py::make_tuple(0, 0.3), py::arg("alpha") = 0.7,
                        py::arg("label") = "Neighbor Diffs");
    spread.attr("hist")(diagonal, py::arg("bins") = 30, py::arg("range") = py::make_tuple(0, 0.1),
                        py::arg("alpha") = 0.7, py::arg("label") = "Next-Neighbor Diffs");
    spread.attr("set_xlabel")("Frequency Difference (GHz)");
    spread.attr("set_ylabel")("Count");
    spread.attr("set_title")("Frequency Difference Distribution");
    spread.attr("legend")();
    plt.attr("tight_layout")();
    plt.attr("show")();
    return py::none();
}

void demonstration(py::module_& m) {
    py::object np = m.attr("np");
    np.attr("random").attr("seed")(42);
    py::dict constraints, neighbor, next_neighbor;
    neighbor["min"] = 0.06;
    neighbor["max"] = 0.3;
    neighbor["exclude"] = py::list(py::make_tuple(py::make_tuple(0.155, 0.215)));
    next_neighbor["min"] = 0.02;
    next_neighbor["max"] = 0.1;
    next_neighbor["exclude"] = py::list(py::make_tuple(py::make_tuple(0.0, 0.01)));
    constraints["neighbor"] = neighbor;
    constraints["next_neighbor"] = next_neighbor;
    m.attr("constraints") = constraints;

    py::list qubits;
    for (auto row : {std::array{"Q37", "Q31", "Q26"}, std::array{"Q43", "Q38", "Q32"}, std::array{"Q50", "Q44", "Q39"}})
        qubits.append(py::list(py::cast(std::vector<std::string>(row.begin(), row.end()))));
    m.attr("qubits") = qubits;

    py::list max_freqs;
    py::object reg = m.attr("reg");
    for (py::handle qs : qubits) {
        m.attr("qs") = qs;
        py::list f01;
        for (py::handle q : qs) {
            m.attr("q") = q;
            py::object v = reg.attr("get")(py::str(q) + py::str(".maxfreq"));
            f01.append(builtin("round")(v, 3) - py::float_(0.005));
        }
        m.attr("f01") = f01;
        max_freqs.append(f01);
    }
    m.attr("max_freqs") = max_freqs;

    py::object optimizer = m.attr("AdvancedFrequencyOptimizer")(
        py::arg("grid_size") = py::make_tuple(3, 3), py::arg("global_min") = 4.0, py::arg("global_max") = 4.4,
        py::arg("max_freqs") = max_freqs, py::arg("constraints") = constraints);
    m.attr("optimizer") = optimizer;
    pyprint("量子比特最大频率限制 (GHz):");
    pyprint(np.attr("round")(optimizer.attr("max_freqs"), 4));

    py::tuple answer = optimizer.attr("optimize")();
    py::tuple evaluation = answer[1];
    m.attr("solution") = answer[0];
    m.attr("score") = evaluation[0];
    m.attr("violations") = evaluation[1];
    pyprint("\n优化结果 (GHz):");
    pyprint(np.attr("round")(m.attr("solution"), 4));
    pyprint("\n约束违反情况:");
    for (py::handle item : m.attr("violations").attr("items")()) {
        m.attr("k") = item[py::int_(0)];
        m.attr("v") = item[py::int_(1)];
        pyprint(py::str("{}: {}处违反").format(m.attr("k"), py::len(m.attr("v"))));
    }
    optimizer.attr("visualize")(m.attr("solution"), m.attr("violations"));
}

}  // namespace

void exec(py::module_& m) {
    m.attr("defaultdict") = import_from("collections", "defaultdict");
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("np") = import("numpy");
    m.attr("Registry") = import_from("zuzar", "Registry");
    m.attr("reg") = m.attr("Registry")();

    // The defaults of the maxima and the constraints are made once and shared, as a class
    // statement's would be; nothing here changes them.
    py::list no_maxima;
    py::dict no_constraints;
    auto own = std::make_shared<Own>();
    py::object cls = new_class(m, "AdvancedFrequencyOptimizer", py::tuple(), [&](ClassBody& c) {
        c.def({"__init__",
               {p("self"), p("grid_size").d(py::make_tuple(3, 3)), p("global_min").d(4.0), p("global_max").d(6.0),
                p("max_freqs").d(no_maxima), p("constraints").d(no_constraints)},
               kInitDoc},
              init);
        c.def({"is_diff_allowed", {p("self"), p("diff"), p("constraint_type")}, "检查频率差是否满足约束（包括禁止区间）"},
              is_diff_allowed);
        c.def({"evaluate", {p("self"), p("freq_matrix")}, "评估解的质量"},
              [own](const Args& a) { return evaluate(a, *own); });
        c.def({"optimize", {p("self"), p("max_iter").d(5000)}, "约束优化算法"},
              [own](const Args& a) { return optimize(a, *own); });
        c.def({"visualize", {p("self"), p("freq_matrix"), p("violations").d(py::none())}, "可视化结果"}, visualize);
    });
    m.attr("AdvancedFrequencyOptimizer") = cls;
    py::dict methods = cls.attr("__dict__");
    own->is_diff_allowed = methods["is_diff_allowed"];
    own->evaluate = methods["evaluate"];

    if (py::str(m.attr("__name__")).equal(py::str("__main__"))) demonstration(m);
}

}  // namespace vm::mod::task::utils::arange_idle

/*
 * Turns a run's raw readout dictionary into the result dictionary a Python caller gets, and
 * defines the module functions that do it. assembly_data flattens the raw data into a Decoded (a
 * map plus the float64 pairs kept undecoded), prints a summary, then sorts the classical-bit
 * captures into a per-bit complex array with one parameter record per bit, classifies it by the
 * Signal flags, and merges remote counts, labelled reads and a timestamp. Each sorting and
 * classifying step first asks replaced_helper for a replacement of the function exec_data_module
 * defined and otherwise runs the native routine, which reads the Decoded directly.
 * exec_data_module must run first, because these routines look up imports such as Signal, time and
 * numpy in the module globals. Loops over raw array memory run inside vm::Unlocked scopes and call
 * no Python API there.
 */
#include "velmorath/task/utils/arch/result_assembly.h"

#include "support/gil.h"
#include "support/pyops.h"

#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace vm::arch {

using namespace vm::pyops;

namespace {

// Interned key and attribute strings, the numpy module and Ellipsis, built once so the routines
// below do not rebuild them on every call.
struct ResultNames {
    PyObject *params, *classify, *get, *real, *T, *shape, *ts, *signal, *cbits, *data, *avg, *value, *remote_count,
        *items, *pop, *time_ns, *dtype;
    // avg_kw is the one-name keyword tuple for call_kw, so the last positional argument goes in as
    // avg=.
    py::object avg_kw, np, Ellipsis;
    ResultNames() {
        auto s = [](const char* t) { return PyUnicode_InternFromString(t); };
        params = s("params"), classify = s("classify"), get = s("get"), real = s("real"), T = s("T");
        shape = s("shape"), ts = s("_ts_"), signal = s("signal"), cbits = s("cbits"), data = s("data");
        avg = s("avg"), value = s("value"), remote_count = s("remote_count"), items = s("items"), pop = s("pop");
        time_ns = s("time_ns"), dtype = s("dtype");
        avg_kw = tup({avg});
        np = py::module_::import("numpy");
        Ellipsis = borrow(Py_Ellipsis);
    }
};

// Built on first use (C++ makes a local static's initialisation happen once) and never freed, so
// the references stay valid for every later call; numpy must be importable at that first call.
const ResultNames& result_names() {
    static const ResultNames* n = new ResultNames();
    return *n;
}

bool is_array(py::handle o) { return py::isinstance<py::array>(o); }

// Borrows arr as an array without checking it; every caller tests is_array first.
bool has_dtype(py::handle arr, const py::dtype& dt) {
    return py::reinterpret_borrow<py::array>(arr).dtype().equal(dt);
}

py::tuple shape_of(py::handle arr) {
    return py::reinterpret_borrow<py::tuple>(attr(arr, result_names().shape));
}

// One column of the per-bit array: element `index` on the last axis of a channel's result.
struct Column {
    // When im is set, re and im are the float64 parts of a lazy pair and must have the same shape.
    py::object re, im;  // the source arrays; im empty for a complex128 source
    // May be negative, counted from the end of the last axis as in Python.
    Py_ssize_t index;
};

// Stacks the columns straight into the column-major (bits first) array and answers its
// transpose.  False when the columns are not all of the kind this handles (complex128 arrays or
// float64 pairs, one shape, indexes in range); the caller then stacks them with numpy.
bool stack_columns(const std::vector<Column>& cols, py::object& out) {
    // With no columns there is nothing to stack, and the numpy path handles it.
    if (cols.empty()) return false;
    // The first column's source fixes the rank and the leading dimensions, and every other source
    // must match them.
    py::tuple shape0 = shape_of(cols[0].re);
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape0.ptr());
    // A 0-d source has no last axis to index.
    if (ndim < 1) return false;
    std::vector<Py_ssize_t> dims(std::size_t(ndim - 1));
    for (Py_ssize_t d = 0; d + 1 < ndim; ++d) dims[d] = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape0.ptr(), d));
    // Per column: byte pointers to element `index` of the last axis for each part, plus the
    // strides of the leading axes for each part.
    struct Src {
        const char *re, *im;
        std::vector<Py_ssize_t> sre, sim;
        bool pair;
    };
    std::vector<Src> src;
    src.reserve(cols.size());
    for (const Column& c : cols) {
        auto a = py::reinterpret_borrow<py::array>(c.re);
        if (a.ndim() != ndim) return false;
        for (Py_ssize_t d = 0; d + 1 < ndim; ++d)
            if (a.shape(d) != dims[d]) return false;
        // A negative index counts from the end: with last = 4, index -1 becomes 3, while -5
        // becomes -1 and is refused.
        Py_ssize_t last = a.shape(ndim - 1), i = c.index < 0 ? c.index + last : c.index;
        if (i < 0 || i >= last) return false;
        Src s;
        s.pair = bool(c.im);
        s.re = static_cast<const char*>(a.data()) + i * a.strides(ndim - 1);
        for (Py_ssize_t d = 0; d + 1 < ndim; ++d) s.sre.push_back(a.strides(d));
        if (s.pair) {
            auto b = py::reinterpret_borrow<py::array>(c.im);
            s.im = static_cast<const char*>(b.data()) + i * b.strides(ndim - 1);
            for (Py_ssize_t d = 0; d + 1 < ndim; ++d) s.sim.push_back(b.strides(d));
        } else {
            // A complex128 element is two adjacent doubles, so its imaginary part sits 8 bytes
            // after the real part and shares its strides.
            s.im = s.re + sizeof(double);
            s.sim = s.sre;
        }
        src.push_back(std::move(s));
    }
    const Py_ssize_t n = Py_ssize_t(cols.size());
    std::vector<Py_ssize_t> out_shape{n};
    Py_ssize_t total = 1;
    for (Py_ssize_t d : dims) {
        out_shape.push_back(d);
        total *= d;
    }
    std::vector<Py_ssize_t> out_strides;
    // Fortran strides, first axis fastest: with n = 3 columns and dims {1000}, the shape is (3,
    // 1000) and the strides are (16, 48), so element [j, t] lies at (t*3 + j)*16 and all columns
    // of shot t are contiguous.
    Py_ssize_t stride = sizeof(std::complex<double>);
    for (Py_ssize_t d : out_shape) {
        out_strides.push_back(stride);
        stride *= d;
    }
    // The array starts uninitialised; the loops below write all total*n elements.
    py::array_t<std::complex<double>> stacked(out_shape, out_strides);
    auto* o = stacked.mutable_data();
    const std::size_t k = dims.size();
    std::vector<Py_ssize_t> idx(k, 0);
    // With only the shots axis shared, each column's pointer and stride are read into flat
    // vectors, so the inner loop indexes arrays and never a Src.
    if (k == 1) {
        // one shared axis (shots): plain strided reads, sequential writes
        std::vector<const char*> re(cols.size()), im(cols.size());
        std::vector<Py_ssize_t> sre(cols.size()), sim(cols.size());
        bool all_pairs = true, no_pairs = true;
        for (Py_ssize_t j = 0; j < n; ++j) {
            const Src& s = src[std::size_t(j)];
            re[j] = s.re, im[j] = s.im, sre[j] = s.sre[0], sim[j] = s.sim[0];
            all_pairs = all_pairs && s.pair;
            no_pairs = no_pairs && !s.pair;
        }
        vm::Unlocked unlocked;
        for (Py_ssize_t t = 0; t < total; ++t) {
            std::complex<double>* row = o + t * n;
            for (Py_ssize_t j = 0; j < n; ++j) {
                double a = *reinterpret_cast<const double*>(re[j] + t * sre[j]);
                double b = *reinterpret_cast<const double*>(im[j] + t * sim[j]);
                // Pair columns are combined through join; complex128 columns are copied as their
                // two doubles.
                row[j] = (all_pairs || (!no_pairs && src[std::size_t(j)].pair)) ? join(a, b) : std::complex<double>(a, b);
            }
        }
    } else {
        vm::Unlocked unlocked;
        for (Py_ssize_t t = 0; t < total; ++t) {
            std::complex<double>* row = o + t * n;
            for (Py_ssize_t j = 0; j < n; ++j) {
                const Src& s = src[std::size_t(j)];
                // Byte offsets of the current position in the leading axes, computed separately
                // for each part because the two arrays of a pair can have different strides.
                Py_ssize_t ore = 0, oim = 0;
                for (std::size_t d = 0; d < k; ++d) {
                    ore += idx[d] * s.sre[d];
                    oim += idx[d] * s.sim[d];
                }
                double re = *reinterpret_cast<const double*>(s.re + ore);
                double im = *reinterpret_cast<const double*>(s.im + oim);
                row[j] = s.pair ? join(re, im) : std::complex<double>(re, im);
            }
            // column-major walk over the shared axes: the first one fastest
            for (std::size_t d = 0; d < k; ++d) {
                // Carry into the next axis once this one wraps; after the last position, idx
                // returns to all zeros.
                if (++idx[d] < dims[d]) break;
                idx[d] = 0;
            }
        }
    }
    // .T reverses every axis, so (n, d0, ..., dk-1) becomes (dk-1, ..., d0, n), a C-contiguous
    // view with bits last; the numpy fallback transposes a Fortran array and gives the same
    // orientation.
    out = attr(stacked, result_names().T);
    return true;
}

// The mapping's keys in Python's sort order, as a tuple; keys that cannot be compared raise the
// sort's Python error.
py::tuple sorted_keys_list(py::handle mapping) {
    py::list keys = as_list(mapping);
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(steal(PyList_AsTuple(keys.ptr())).release());
}

// The seven fields of a capture tuple.
std::vector<py::object> unpack7(py::handle entry) {
    // PySequence_Fast accepts any iterable, and the errors below copy the messages Python gives
    // for `a, b, c, d, e, f, g = entry`.
    py::object seq = steal(PySequence_Fast(entry.ptr(), ""));
    if (!seq) throw py::error_already_set();
    Py_ssize_t len = PySequence_Fast_GET_SIZE(seq.ptr());
    if (len != 7) {
        if (len > 7) PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 7)");
        else PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 7, got %zd)", len);
        throw py::error_already_set();
    }
    std::vector<py::object> out;
    // borrow gives owned references, so the fields outlive seq.
    for (Py_ssize_t i = 0; i < 7; ++i) out.push_back(borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    return out;
}

std::vector<py::object> capture_fields(py::handle entry) {
    // Objects that are neither tuple, list nor iterable get the same TypeError text that Python
    // unpacking gives.
    if (!PyTuple_Check(entry.ptr()) && !PyList_Check(entry.ptr()) && !has_attr(entry, "__iter__")) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(entry.ptr())->tp_name);
        throw py::error_already_set();
    }
    return unpack7(entry);
}

// Raises ValueError with two args: the text "error on ad" and str(value).
[[noreturn]] void error_on_ad(py::handle value) {
    py::object args = tup({py::str("error on ad").ptr(), py::str(value).ptr()});
    PyErr_SetObject(PyExc_ValueError, args.ptr());
    throw py::error_already_set();
}

// Answers (data, gate_list): data holds one column per bit in sorted-bit order, and gate_list[j]
// is {"params": ...} for the same bit. The native stacking is used only when every bit reads an
// .IQ entry with a plain int index that is either a lazy pair or a complex128 array.
py::tuple sort_cbits(const Decoded& raw, py::handle cbit_map) {
    const ResultNames& n = result_names();
    py::list gate_list;
    std::vector<Column> cols;
    py::list generic;  // the columns as numpy sees them, when the fast stacking does not apply
    bool fast = true;
    static const py::dtype c16 = py::dtype::of<std::complex<double>>();
    // Bits are visited in sorted order, so column j, generic[j] and gate_list[j] all belong to the
    // j-th smallest bit.
    for (py::handle bit : sorted_keys_list(cbit_map)) {
        std::vector<py::object> f = capture_fields(item(cbit_map, bit));
        // Only fields 0, 1 and 3 are used: the channel, the index on the channel's last axis, and
        // the parameters.
        py::object ch = f[0], i = f[1], params = f[3];
        py::dict gate;
        set_item(gate, n.params, params);
        append(gate_list, gate);
        // How numpy takes this column, in case the fast stacking does not apply.
        append(generic, tup({ch.ptr(), i.ptr()}));
        py::object iq_key = add(ch, py::str(".IQ"));
        if (raw.has(iq_key)) {
            // A non-int index, or an int too large for Py_ssize_t, leaves plain_index false; the
            // clear removes the overflow error so it cannot surface in a later call.
            Py_ssize_t index = PyLong_Check(i.ptr()) ? PyLong_AsSsize_t(i.ptr()) : -1;
            bool plain_index = PyLong_Check(i.ptr()) && !(index == -1 && PyErr_Occurred());
            PyErr_Clear();
            // A lazy entry is a (re, im) tuple of same-shaped float64 arrays, as lazy_pair checked
            // in flatten_raw, so the unchecked item reads are valid.
            if (raw.is_lazy(iq_key)) {
                py::object pair = item(raw.lazy, iq_key);
                cols.push_back({borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), borrow(PyTuple_GET_ITEM(pair.ptr(), 1)), index});
                fast = fast && plain_index;
                continue;
            }
            py::object value = item(raw.map, iq_key);
            if (!is_array(value)) error_on_ad(value);
            cols.push_back({value, py::object(), index});
            // An array of any other dtype still gets a column, but goes through numpy.
            fast = fast && plain_index && has_dtype(value, c16);
        } else {
            // A channel without .IQ contributes its whole .TraceIQ array, and the numpy path
            // always handles it.
            cols.push_back({raw.at(add(ch, py::str(".TraceIQ"))), py::object(), -1});
            fast = false;
        }
    }
    py::object data;
    // cols and generic were filled in step, so cols[j] matches the j-th key below.
    if (!(fast && stack_columns(cols, data))) {
        py::list columns;
        Py_ssize_t j = 0;
        for (py::handle key : generic) {
            const Column& c = cols[std::size_t(j++)];
            auto [ch, i] = unpack2(key);
            py::object iq_key = add(ch, py::str(".IQ"));
            // raw.at(iq_key)[..., i] takes element i of the last axis, with any index numpy
            // accepts.
            if (raw.has(iq_key)) append(columns, item(raw.at(iq_key), tup({n.Ellipsis.ptr(), i.ptr()})));
            else append(columns, c.re);
        }
        data = attr(call(n.np.attr("asfortranarray"), {columns.ptr()}), n.T);
    }
    return tup({data.ptr(), gate_list.ptr()});
}

// Builds {label: value} from legacy's (label, channel) items; the value is raw's "READ.<channel>"
// entry.
py::object sort_data(const Decoded& raw, py::handle legacy) {
    py::dict out;
    const ResultNames& n = result_names();
    py::object items = call_method(legacy, n.items, {});
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* kv = PyIter_Next(it.ptr())) {
        py::object pair = steal(kv);
        auto [label, channel] = unpack2(pair);
        // The label's value is the one under its channel's read address: that is the key tested.
        py::object key = add(py::str("READ."), channel);
        // Labels whose channel has no read entry are left out of the result.
        if (raw.has(key)) set_item(out, label, raw.at(key));
    }
    // PyIter_Next returns null both at the end and on error; only an error is raised here.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Answers the remote outcome counts with each outcome tuple reordered from (channel, index) order
// into sorted-bit order.
py::object sort_remote_count_data(const Decoded& raw, py::handle cbit_map) {
    py::object raw_count;
    py::list sort_keys;
    py::tuple bits = sorted_keys_list(cbit_map);
    for (py::handle bit : bits) {
        std::vector<py::object> f = capture_fields(item(cbit_map, bit));
        append(sort_keys, tup({f[0].ptr(), f[1].ptr(), bit.ptr()}));
        py::object key = add(f[0], py::str(".Counts"));
        // A dict copy of the .Counts entry of the last bit, in sorted-bit order, whose channel has
        // one; a match found earlier is replaced.
        if (raw.has(key)) raw_count = call(reinterpret_cast<PyObject*>(&PyDict_Type), {raw.at(key).ptr()});
    }
    if (PyList_Sort(sort_keys.ptr()) < 0) throw py::error_already_set();
    py::dict rank;
    Py_ssize_t pos = 0;
    // rank[bit] is the bit's position when the bits are ordered by channel, then index, then bit.
    for (py::handle triple : sort_keys) set_item(rank, PyTuple_GET_ITEM(triple.ptr(), 2), py::int_(pos++));
    std::vector<py::object> sort_list;
    // sort_list[j] is the rank of the j-th smallest bit. Example: bit 0 on ("B", 0) and bit 1 on
    // ("A", 0) give rank {1: 0, 0: 1}, so sort_list is [1, 0] and the outcome (x, y) becomes (y,
    // x).
    for (py::handle bit : sorted_keys_list(rank)) sort_list.push_back(item(rank, bit));
    py::dict answer;
    // With no .Counts entry the answer is an empty dict, but the capture fields have been read and
    // checked first.
    if (!raw_count) return answer;
    py::object items = call_method(raw_count, result_names().items, {});
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* kv = PyIter_Next(it.ptr())) {
        py::object pair = steal(kv);
        auto [key, count] = unpack2(pair);
        py::tuple resorted = py::reinterpret_steal<py::tuple>(PyTuple_New(Py_ssize_t(sort_list.size())));
        if (!resorted) throw py::error_already_set();
        for (std::size_t j = 0; j < sort_list.size(); ++j)
            PyTuple_SET_ITEM(resorted.ptr(), Py_ssize_t(j), item(key, sort_list[j]).release().ptr());
        // Keys that the reordering makes equal (outcomes beyond the bits dropped) hold the sum of
        // their counts: every shot stays counted once.
        PyObject* before = PyDict_GetItemWithError(answer.ptr(), resorted.ptr());
        if (!before && PyErr_Occurred()) throw py::error_already_set();
        set_item(answer, resorted, before ? add(before, count) : count);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return answer;
}

// True when signal shares at least one bit with flag.
bool any_bit(py::handle signal, py::handle flag) { return truthy(steal(PyNumber_And(signal.ptr(), flag.ptr()))); }
// True only when signal holds every bit of flag.
bool whole(py::handle signal, py::handle flag) { return eq(steal(PyNumber_And(signal.ptr(), flag.ptr())), flag); }

// Raises the same UnboundLocalError that Python gives when reading an unassigned local.
[[noreturn]] void unbound(const char* name) {
    PyErr_Format(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
                 name);
    throw py::error_already_set();
}

// count_nonzero(state == 2**n, axis=-2) for n = 0 .. 7, stacked: level axis first.
py::object level_counts(py::handle state) {
    const ResultNames& n = result_names();
    static const py::dtype i8 = py::dtype::of<std::int64_t>();
    // Only a C-contiguous int64 array with at least a shots axis and a bits axis uses the native
    // count; anything else goes through numpy.
    if (is_array(state) && has_dtype(state, i8)) {
        auto a = py::reinterpret_borrow<py::array>(state);
        if (a.ndim() >= 2 && (a.flags() & py::array::c_style)) {
            const Py_ssize_t nd = a.ndim(), shots = a.shape(nd - 2), bits = a.shape(nd - 1);
            Py_ssize_t outer = 1;
            std::vector<Py_ssize_t> shape{8};
            for (Py_ssize_t d = 0; d + 2 < nd; ++d) {
                outer *= a.shape(d);
                shape.push_back(a.shape(d));
            }
            shape.push_back(bits);
            // Shape (8, leading dims..., bits): a state of (100 shots, 3 bits) gives (8, 3), and
            // (5, 100, 3) gives (8, 5, 3).
            py::array_t<std::int64_t> counts(shape);
            std::int64_t* c = counts.mutable_data();
            const auto* s = static_cast<const std::int64_t*>(a.data());
            const Py_ssize_t plane = outer * bits;
            // Zeroed by hand because array_t leaves memory uninitialised.
            std::fill(c, c + 8 * plane, 0);
            {
                vm::Unlocked unlocked;
                for (Py_ssize_t o = 0; o < outer; ++o)
                    for (Py_ssize_t k = 0; k < shots; ++k) {
                        // In C order, shot k of leading block o starts (o*shots + k)*bits elements
                        // in.
                        const std::int64_t* row = s + (o * shots + k) * bits;
                        for (Py_ssize_t b = 0; b < bits; ++b) {
                            std::uint64_t v = std::uint64_t(row[b]);
                            // a state code is one bit among the lowest eight
                            if (v != 0 && (v & (v - 1)) == 0 && v < 256)
                                ++c[std::countr_zero(v) * plane + o * bits + b];
                        }
                    }
            }
            return counts;
        }
    }
    py::list levels;
    py::object count_nonzero = n.np.attr("count_nonzero");
    for (int k = 0; k < 8; ++k) {
        // The same counts for any state numpy can compare against the ints 1 << k.
        py::object mask = steal(PyObject_RichCompare(state.ptr(), py::int_(1 << k).ptr(), Py_EQ));
        append(levels, count_nonzero(mask, py::arg("axis") = -2));
    }
    return n.np.attr("array")(levels);
}

// Adds "population", "P0".."P3" and "Q<j>" lists to result, using the level counts of state and
// each gate's params (PgPe, M).
void population_block(py::dict& result, py::handle state, py::handle gate_params_list) {
    const ResultNames& n = result_names();
    py::object np = n.np;
    py::object populations = level_counts(state);
    // Each count is divided by the shots counted at its position across all eight levels, so
    // populations[k] is the fraction at level k; codes outside those levels are not in the total.
    populations = div(populations, np.attr("sum")(populations, py::arg("axis") = 0));
    py::list p1s;
    // Level 1 is state code 2, the code default_classify gives when the projection is above the
    // threshold.
    py::object row1 = item(populations, py::int_(1));
    py::list pg_pe_default;
    {
        py::object gates = steal(PyObject_GetIter(gate_params_list.ptr()));
        py::object fractions = steal(PyObject_GetIter(row1.ptr()));
        // Gates and level-1 fractions are paired in order, and the loop stops at the shorter of
        // the two.
        while (true) {
            PyObject* g = PyIter_Next(gates.ptr());
            if (!g) break;
            py::object gate = steal(g);
            PyObject* pv = PyIter_Next(fractions.ptr());
            if (!pv) break;
            py::object p = steal(pv);
            py::list dflt;
            append(dflt, py::int_(0));
            append(dflt, py::int_(1));
            // p1 = (p - Pg)/(Pe - Pg); the default [0, 1] leaves p as it is, and Pg = 0.1, Pe =
            // 0.9 map p = 0.5 to 0.5 and p = 0.9 to 1.0.
            auto [pg, pe] = unpack2(get(item(gate, n.params), py::str("PgPe"), dflt));
            append(p1s, div(sub(p, pg), sub(pe, pg)));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    set_item(result, py::str("population"), np.attr("array")(p1s));
    // Only levels 0..3 are reported this way, whatever the level count.
    for (int k = 0; k < 4; ++k) set_item(result, steal(PyUnicode_FromFormat("P%d", k)), item(populations, py::int_(k)));
    py::object eye = np.attr("eye"), inv = np.attr("linalg").attr("inv"), asarray = np.attr("asarray");
    Py_ssize_t i = 0;
    for (py::handle gate : gate_params_list) {
        // Without M the correction matrix is the 4x4 identity, so Q0..Q3 equal the raw fractions.
        py::object m = get(item(gate, n.params), py::str("M"), eye(4));
        // The number of levels is read from the matrix as an array, so a nested list serves too.
        py::object m_arr = asarray(m);
        Py_ssize_t k = PyLong_AsSsize_t(item(attr(m_arr, n.shape), py::int_(0)).ptr());
        if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
        // populations[:k, i] holds the first k level fractions at gate i's position on axis 1.
        py::object first = item(populations, tup({steal(PySlice_New(nullptr, py::int_(k).ptr(), nullptr)).ptr(),
                                                  py::int_(i).ptr()}));
        // The fractions are corrected by M's inverse; the Q<j> lists gather component j across
        // gates, in gate order.
        py::object q = steal(PyNumber_MatrixMultiply(inv(m_arr).ptr(), first.ptr()));
        for (Py_ssize_t j = 0; j < k; ++j) {
            py::object key = steal(PyUnicode_FromFormat("Q%zd", j));
            py::object qj = item(q, py::int_(j));
            // Borrowed reference, valid while result holds the list.
            PyObject* list = PyDict_GetItemWithError(result.ptr(), key.ptr());
            if (!list && PyErr_Occurred()) throw py::error_already_set();
            if (list) append(list, qj);
            else {
                py::list fresh;
                append(fresh, qj);
                set_item(result, key, fresh);
            }
        }
        ++i;
    }
}

// A name of the calling module, looked up now (as its functions would, builtins last).
py::object module_name(py::dict globals, const char* name) {
    // Globals come first and builtins after, and only a name missing from both raises NameError.
    PyObject* v = PyDict_GetItemString(globals.ptr(), name);
    if (!v) v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return borrow(v);
}

}  // namespace

// Builds the result dict for one classification pass: the Signal flags choose which of remote
// data, trace, iq, state, count, diag or population end up in it.
py::object process_classify(py::handle data, py::handle gate_params_list, py::handle signal, py::handle classify,
                            py::dict globals) {
    const ResultNames& n = result_names();
    py::object S = module_name(globals, "Signal");
    auto flag = [&](const char* name) { return S.attr(name); };
    py::dict result;
    // Calls x.mean(axis=-2), averaging over the shots axis.
    auto mean = [&](py::handle x) { return call_kw(attr(x, py::str("mean")), {py::int_(-2).ptr()}, tup({py::str("axis").ptr()})); };
    // Any remote flag returns at once; the first full match wins in the order shown, and
    // remote_count stores nothing here because assembly_data adds the remote counts itself.
    if (any_bit(signal, flag("_remote"))) {
        if (whole(signal, flag("remote_trace_avg"))) set_item(result, py::str("remote_trace_avg"), data);
        else if (whole(signal, flag("remote_iq_avg"))) set_item(result, py::str("remote_iq_avg"), data);
        else if (whole(signal, flag("remote_count"))) {
        } else if (whole(signal, flag("remote_population"))) set_item(result, py::str("remote_population"), data);
        else set_item(result, py::str("remote_state"), data);
        return result;
    }
    // Trace results end the pass; no classification follows.
    if (any_bit(signal, flag("trace"))) {
        if (any_bit(signal, flag("_avg_trace"))) set_item(result, py::str("trace_avg"), mean(data));
        else set_item(result, py::str("trace"), data);
        return result;
    }
    // An iq result does not return, so state, count or population may be added beside it.
    if (any_bit(signal, flag("iq"))) {
        if (any_bit(signal, flag("_avg_iq"))) set_item(result, py::str("iq_avg"), mean(data));
        else set_item(result, py::str("iq"), data);
    }
    py::object state, count;
    bool has_state = any_bit(signal, flag("state"));
    // Calls classify(data, gate_params_list, avg=False), since avg_kw turns the last positional
    // into the avg keyword.
    if (has_state) state = call_kw(classify, {borrow(data).ptr(), borrow(gate_params_list).ptr(), Py_False}, n.avg_kw);
    if (any_bit(signal, flag("_count"))) {
        // A count asked for without the state flag leaves state unset, and raises the
        // UnboundLocalError Python would give.
        if (!state) unbound("state");
        count = call(module_name(globals, "count_state"), {state.ptr()});
    }
    // The first full match wins, in this order; a state with none of these flags is stored as
    // "state".
    if (whole(signal, flag("diag"))) {
        if (!count) unbound("count");
        set_item(result, py::str("diag"), call(module_name(globals, "count_to_diag"), {count.ptr()}));
    } else if (whole(signal, flag("count"))) {
        if (!count) unbound("count");
        set_item(result, py::str("count"), count);
    } else if (whole(signal, flag("population"))) {
        if (!state) unbound("state");
        population_block(result, state, gate_params_list);
    } else if (has_state) {
        set_item(result, py::str("state"), state);
    }
    return result;
}

// True only for a tuple of two float64 arrays of equal shape, the entries that flatten_raw keeps
// undecoded.
bool lazy_pair(py::handle value) {
    if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 2) return false;
    py::handle a = PyTuple_GET_ITEM(value.ptr(), 0), b = PyTuple_GET_ITEM(value.ptr(), 1);
    if (!is_array(a) || !is_array(b)) return false;
    static const py::dtype f8 = py::dtype::of<double>();
    if (!has_dtype(a, f8) || !has_dtype(b, f8)) return false;
    return eq(attr(a, result_names().shape), attr(b, result_names().shape));
}

// Walks flatten_dict_iter(raw_data) into a Decoded. A lazy pair is stored undecoded in both maps;
// every other value is decoded into map only.
Decoded flatten_raw(py::handle flatten_dict_iter, py::handle raw_data) {
    Decoded raw{py::dict(), py::dict()};
    py::object walk = call(flatten_dict_iter, {raw_data.ptr()});
    py::object it = steal(PyObject_GetIter(walk.ptr()));
    while (PyObject* kv = PyIter_Next(it.ptr())) {
        py::object pair = steal(kv);
        auto [key, value] = unpack2(pair);
        if (lazy_pair(value)) {
            set_item(raw.map, key, value);
            set_item(raw.lazy, key, value);
        } else {
            // A later value under the same key replaces an earlier lazy pair, and the KeyError for
            // a key that was never lazy is cleared.
            if (PyDict_DelItem(raw.lazy.ptr(), key.ptr()) < 0) PyErr_Clear();
            set_item(raw.map, key, decode(value));
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return raw;
}

// Ignores the requested name and always answers the module's classify_data.
py::object get_classify_func(const Args& a) {
    // No classifier is ever chosen by name here: the readout library's own dispatch decides.
    return a.global("classify_data");
}

// Prints each raw entry (shape and dtype for arrays, repr otherwise) and the map's signal between
// two rules of 100 '=' characters.
void report(const Decoded& raw, py::handle data_map) {
    const ResultNames& n = result_names();
    py::str rule(std::string(100, '='));
    pyprint(rule);
    pyprint(py::str("Raw data:"));
    py::object items = call_method(raw.map, n.items, {});
    for (py::handle kv : items) {
        auto [key, value] = unpack2(kv);
        py::object label = steal(PyObject_Format(key.ptr(), nullptr));
        if (raw.is_lazy(key)) {
            py::object first = borrow(PyTuple_GET_ITEM(value.ptr(), 0));
            // A lazy pair is shown as the complex128 array decode would make of it, using the real
            // part's shape, without decoding it.
            pyprint(label + py::str(": shape=") + py::str(attr(first, n.shape)) + py::str(" dtype=complex128"));
        } else if (is_array(value)) {
            pyprint(label + py::str(": shape=") + py::str(attr(value, n.shape)) + py::str(" dtype=") +
                    py::str(attr(value, n.dtype)));
        } else {
            pyprint(label + py::str(": ") + py::repr(value));
        }
    }
    pyprint(py::str("Signal: ") + py::repr(get(data_map, n.signal, py::none())));
    pyprint(rule);
}

namespace {

// A dict is merged with update; anything else must be an iterable of key/value pairs, and later
// keys override earlier ones.
void merge(py::dict& into, py::handle update) {
    if (PyDict_Check(update.ptr())) {
        if (PyDict_Update(into.ptr(), update.ptr()) < 0) throw py::error_already_set();
    } else if (PyDict_MergeFromSeq2(into.ptr(), update.ptr(), 1) < 0) {
        throw py::error_already_set();
    }
}

// Implements assembly_data(raw_data, dataMap); the numbered steps need ts popped before flattening
// and the cbits results merged before the legacy reads.
py::object assembly_data(const Args& a, const DataHelpers& h) {
    const ResultNames& n = result_names();
    py::object raw_data = a[0], data_map = a[1];
    // A missing or empty map returns raw_data itself, not a result dict.
    if (data_map.is_none() || !truthy(data_map)) return raw_data;
    py::dict result;
    py::object ts;
    try {
        // Popping before flattening keeps _ts_ out of the raw entries; any Exception, such as a
        // missing key, falls back to time.time_ns(), while other errors propagate.
        ts = call_method(raw_data, n.pop, {n.ts});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        ts = call_method(a.global("time"), n.time_ns, {});
    }
    Decoded raw = flatten_raw(a.global("flattenDictIter"), raw_data);
    report(raw, data_map);
    py::object plain;  // the decoded map for a replaced helper, made once if one is asked
    // Built at most once and shared by every replaced helper that is called.
    auto decoded = [&]() -> py::handle {
        if (!plain) plain = raw.plain();
        return plain;
    };

    if (contains(data_map, n.cbits)) {
        py::object cbits = item(data_map, n.cbits);
        // A program that measures nothing has no bit to classify: its result holds no readout.
        if (length(cbits) != 0) {
            // A replaced sorter gets the plain decoded map; the native one reads raw with its lazy
            // pairs.
            py::object sorter = replaced_helper(a, "_sort_cbits", h.sort_cbits);
            auto [data, gate_params_list] =
                unpack2(sorter ? call(sorter, {decoded().ptr(), cbits.ptr()}) : sort_cbits(raw, cbits));
            // The classifier is named by the lowest bit's record; every name leads to the readout
            // library's own dispatch.
            py::object name = get(item(gate_params_list, py::int_(0)), n.classify, py::none());
            py::object classify = classifier(a, h, name);
            py::object signal_value = item(data_map, n.signal);
            // Signal(value) turns the stored value into the flags process_classify tests.
            py::object flags = call(a.global("Signal"), {signal_value.ptr()});
            merge(result, classified(a, h, data, gate_params_list, flags, classify));
            py::object remote = attr(attr(a.global("Signal"), n.remote_count), n.value);
            // Tested on the stored value, so every bit of Signal.remote_count's value must be set.
            if (eq(steal(PyNumber_And(signal_value.ptr(), remote.ptr())), remote)) {
                py::object counter = replaced_helper(a, "_sort_remote_count_data", h.sort_remote_count_data);
                set_item(result, n.remote_count,
                         counter ? call(counter, {decoded().ptr(), cbits.ptr()}) : sort_remote_count_data(raw, cbits));
            }
        }
    }
    if (contains(data_map, n.data)) {
        py::object legacy = item(data_map, n.data);
        py::object sorter = replaced_helper(a, "_sort_data", h.sort_data);
        // Labelled reads are merged after classification and override keys with the same name.
        merge(result, sorter ? call(sorter, {decoded().ptr(), legacy.ptr()}) : sort_data(raw, legacy));
    }
    // Set last, so a _ts_ key from any merged result is overwritten.
    set_item(result, n.ts, ts);
    return result;
}

}  // namespace

py::object classifier(const Args& a, const DataHelpers& h, py::handle name) {
    // A replaced _get_classify_func receives the name; the native one ignores it.
    if (py::object f = replaced_helper(a, "_get_classify_func", h.get_classify_func)) return call(f, {name.ptr()});
    return get_classify_func(a);
}

py::object classified(const Args& a, const DataHelpers& h, py::handle data, py::handle gate_params_list,
                      py::handle signal, py::handle classify) {
    // A replaced _process_classify gets four arguments; the native call also passes the module
    // globals for its name lookups.
    if (py::object f = replaced_helper(a, "_process_classify", h.process_classify))
        return call(f, {data.ptr(), gate_params_list.ptr(), signal.ptr(), classify.ptr()});
    return process_classify(data, gate_params_list, signal, classify, a.globals());
}

// Turns a 2-tuple of same-shaped arrays into one complex array and returns any other value as it
// is; float64 pairs are combined natively and other dtypes by numpy arithmetic.
py::object decode(py::handle value) {
    if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 2) return borrow(value);
    py::handle a = PyTuple_GET_ITEM(value.ptr(), 0), b = PyTuple_GET_ITEM(value.ptr(), 1);
    if (!is_array(a) || !is_array(b)) return borrow(value);
    if (!eq(attr(a, result_names().shape), attr(b, result_names().shape))) return borrow(value);
    static const py::dtype f8 = py::dtype::of<double>();
    if (has_dtype(a, f8) && has_dtype(b, f8)) {
        auto re = py::reinterpret_borrow<py::array>(a), im = py::reinterpret_borrow<py::array>(b);
        // Walk both in C order (any strides) into a new C-ordered complex array: row by row of the
        // last axis, whose elements are read with a fixed stride.
        std::vector<Py_ssize_t> shape(re.shape(), re.shape() + re.ndim());
        py::array_t<std::complex<double>> out(shape);
        auto* o = out.mutable_data();
        const Py_ssize_t nd = re.ndim();
        Py_ssize_t total = 1;
        for (Py_ssize_t d : shape) total *= d;
        // A 0-d pair is one row of one element, with no strides needed.
        const Py_ssize_t row = nd ? shape.back() : 1;
        const Py_ssize_t sa = nd ? re.strides(nd - 1) : 0, sb = nd ? im.strides(nd - 1) : 0;
        std::vector<Py_ssize_t> ra(re.strides(), re.strides() + nd), rb(im.strides(), im.strides() + nd);
        const char *pa = static_cast<const char*>(re.data()), *pb = static_cast<const char*>(im.data());
        // Empty arrays return before the loop, whose step is the row length.
        if (total == 0) return out;
        vm::Unlocked unlocked;
        std::vector<Py_ssize_t> idx(std::size_t(nd), 0);
        // Each step writes one last-axis row; out is C-contiguous, so row t starts at o + t. Shape
        // (2, 3) takes t = 0 with idx [0] and t = 3 with idx [1].
        for (Py_ssize_t t = 0; t < total; t += row) {
            Py_ssize_t oa = 0, ob = 0;
            for (Py_ssize_t d = 0; d + 1 < nd; ++d) {
                oa += idx[std::size_t(d)] * ra[std::size_t(d)];
                ob += idx[std::size_t(d)] * rb[std::size_t(d)];
            }
            const char *xa = pa + oa, *xb = pb + ob;
            std::complex<double>* dst = o + t;
            for (Py_ssize_t k = 0; k < row; ++k)
                dst[k] = join(*reinterpret_cast<const double*>(xa + k * sa), *reinterpret_cast<const double*>(xb + k * sb));
            // The leading axes advance in C order, the one before the row axis fastest.
            for (Py_ssize_t d = nd - 2; d >= 0; --d) {
                if (++idx[std::size_t(d)] < shape[std::size_t(d)]) break;
                idx[std::size_t(d)] = 0;
            }
        }
        return out;
    }
    // The constant 1j, created once and kept for the process's life.
    static PyObject* j = PyComplex_FromDoubles(0.0, 1.0);
    return add(a, mul(j, b));
}

// Labels each IQ point 1 or 2: 2 when the real part of data*exp(-1j*phi) is greater than
// threshold, both read from params with a default of 0.
py::object default_classify(py::handle data, py::handle params) {
    const ResultNames& n = result_names();
    py::int_ zero(0);
    py::object thr = get(params, py::str("threshold"), zero);
    py::object phi = get(params, py::str("phi"), zero);
    static PyObject* minus_j = PyComplex_FromDoubles(-0.0, -1.0);
    py::object rot = call(n.np.attr("exp"), {mul(minus_j, phi).ptr()});
    static const py::dtype c16 = py::dtype::of<std::complex<double>>();
    // A float, or an integer that a float holds exactly; any other threshold is numpy's to compare
    // (an integer too large for a float is its OverflowError).
    bool plain_thr = PyFloat_Check(thr.ptr());
    if (PyLong_Check(thr.ptr()) && !PyBool_Check(thr.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(thr.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Integers within plus or minus 2**53 convert to double exactly, so the native comparison
        // gives numpy's answer.
        plain_thr = overflow == 0 && v < (1LL << 53) && v > -(1LL << 53);
    }
    // The native path needs a complex128 array, a plain threshold and a scalar rotation; an array
    // phi gives an array rot, and numpy handles that case.
    if (is_array(data) && has_dtype(data, c16) && plain_thr && PyComplex_Check(rot.ptr())) {
        auto in = py::reinterpret_borrow<py::array>(data);
        const double t = PyFloat_AsDouble(thr.ptr());
        const Py_complex r = PyComplex_AsCComplex(rot.ptr());
        std::vector<Py_ssize_t> shape(in.shape(), in.shape() + in.ndim());
        py::array_t<std::int64_t> out(shape);
        std::int64_t* o = out.mutable_data();
        const Py_ssize_t nd = in.ndim();
        Py_ssize_t total = 1;
        for (Py_ssize_t d : shape) total *= d;
        const char* base = static_cast<const char*>(in.data());
        std::vector<Py_ssize_t> idx(std::size_t(nd), 0);
        {
            vm::Unlocked unlocked;
            if (nd == 1) {
                const Py_ssize_t s = in.strides(0);
                for (Py_ssize_t k = 0; k < total; ++k) {
                    const double* z = reinterpret_cast<const double*>(base + k * s);
                    // Re(z*r) = zr*rr - zi*ri: phi = 0 gives r = 1, so z = 0.5+0.2j with threshold
                    // 0.3 gets code 2.
                    o[k] = 1 + ((z[0] * r.real - z[1] * r.imag) > t);
                }
            } else {
                for (Py_ssize_t k = 0; k < total; ++k) {
                    Py_ssize_t off = 0;
                    // Strides are recomputed per element, so any layout is read and out is filled
                    // in C order.
                    for (Py_ssize_t d = 0; d < nd; ++d) off += idx[std::size_t(d)] * in.strides(d);
                    const double* z = reinterpret_cast<const double*>(base + off);
                    o[k] = 1 + ((z[0] * r.real - z[1] * r.imag) > t);
                    for (Py_ssize_t d = nd - 1; d >= 0; --d) {
                        if (++idx[std::size_t(d)] < shape[std::size_t(d)]) break;
                        idx[std::size_t(d)] = 0;
                    }
                }
            }
        }
        return out;
    }
    // The fallback does the same sum in numpy, and the bool comparison result plus 1 gives 1 or 2.
    py::object projected = attr(mul(data, rot), n.real);
    py::object above = steal(PyObject_RichCompare(projected.ptr(), thr.ptr(), Py_GT));
    return add(py::int_(1), above);
}

// Fills the module with the imports the routines look up by name, defines the Python-callable
// functions, and records their objects in a DataHelpers for assembly_data.
void exec_data_module(py::module_& m) {
    m.attr("time") = import("time");
    m.attr("cast") = import_from("typing", "cast");
    m.attr("np") = import("numpy");
    for (const char* name : {"Capture", "RAdevAode", "Signal"}) m.attr(name) = import_from("radeva.base", name);
    for (const char* name : {"COMMAND", "READ", "SYNC", "TRIG", "WRITE", "CommandList", "DataMap", "RawData", "Result"})
        m.attr(name) = import_from("radeva.commands", name);
    for (const char* name : {"classify_data", "count_state", "count_to_diag", "install_classify_method"})
        m.attr(name) = import_from("radeva.libs.readout", name);
    m.attr("flattenDictIter") = import_from("radeva.tools.dicttree", "flattenDictIter");

    def(m, {"default_classify", {p("data"), p("params")}, "\n    默认的分类方法\n    "},
        [](const Args& a) { return default_classify(a[0], a[1]); });
    // Registers default_classify under "state" with the readout library; it must already be an
    // attribute of m.
    m.attr("install_classify_method")("state", m.attr("default_classify"));

    // Each def result is kept, so replaced_helper can be given the function object that was
    // defined for each name.
    DataHelpers h;
    h.sort_cbits = def(m, {"_sort_cbits", {p("raw_data"), p("dataMap")}}, [](const Args& a) -> py::object {
        // Called from Python, raw_data is taken as an already decoded map with no lazy pairs.
        return sort_cbits(Decoded{a[0], py::dict()}, a[1]);
    });
    h.sort_data = def(m, {"_sort_data", {p("raw_data"), p("dataMap")}},
                      [](const Args& a) { return sort_data(Decoded{a[0], py::dict()}, a[1]); });
    h.process_classify = def(m, {"_process_classify", {p("data"), p("gate_params_list"), p("signal"), p("classify")}},
                             [](const Args& a) { return process_classify(a[0], a[1], a[2], a[3], a.globals()); });
    h.get_classify_func =
        def(m, {"_get_classify_func", {p("fun_name")}}, [](const Args& a) { return get_classify_func(a); });
    h.sort_remote_count_data = def(m, {"_sort_remote_count_data", {p("raw_data"), p("dataMap")}},
                                   [](const Args& a) { return sort_remote_count_data(Decoded{a[0], py::dict()}, a[1]); });
    // assembly_data is annotated with the RawData, DataMap and Result types, and the lambda keeps
    // its own copy of h.
    def(m,
        {"assembly_data", {p("raw_data").a(m.attr("RawData")), p("dataMap").a(m.attr("DataMap"))}, nullptr, "",
         m.attr("Result")},
        [h](const Args& a) { return assembly_data(a, h); });
}

}  // namespace vm::arch

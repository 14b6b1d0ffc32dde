// Analysis of tomography measurements: readout-corrected joint populations from single-shot state
// codes, process matrices reconstructed from them and compared by fidelity, gate-model objectives
// for fitting phase corrections, matrix panels, and the CZ-gate tomography report.
//
// The counting of shots runs in C++ over the state buffer, and the readout correction of every
// sweep point is one least-squares solve with all points as right-hand sides.
#include "support/gil.h"
#include "support/module.h"
#include "support/pyops.h"
#include "support/signals.h"

#include <cmath>
#include <complex>

namespace vm::mod::task::utils::data_tools {
namespace {

using pyexpr::getitem;
using pyexpr::steal;
using pyexpr::truthy;
using pyexpr::unpack;
using pyops::length;

using cplx = std::complex<double>;

// The qubit pair that every two-qubit gate in these sequences acts on.
py::tuple pair01() { return py::make_tuple(0, 1); }

// ---- state2pop ---------------------------------------------------------------------------------

py::object state2pop(const Args& a) {
    py::object result = a[0], idx = a[1], statenum = a[2], cali = a[3], reshape = a[4];
    py::object np = a.global("np");
    // The keys of result["meta"]["axis"], in order, fix the leading dimensions of the reshaped
    // output.
    py::object axes = getitem(getitem(result, py::str("meta")), py::str("axis"));
    py::list names = py::list(axes);
    py::object states = np.attr("asarray")(getitem(getitem(result, py::str("data")), py::str("state")));
    py::tuple shape = states.attr("shape");
    Py_ssize_t nd = py::len(shape);
    if (nd < 3)
        throw py::value_error("state2pop: the states need sweep, shot and readout dimensions; got shape " +
                              py::repr(shape).cast<std::string>());
    // All sweep dimensions collapse into one dimension of points. For example, states of shape (5,
    // 7, 1000, 3) become (35, 1000, 3): 35 points, 1000 shots and 3 readouts.
    py::object points = np.attr("prod")(steal(PySequence_GetSlice(shape.ptr(), 0, nd - 2)), py::arg("dtype") = np.attr("int64"));
    py::object s3 = states.attr("reshape")(points, shape[nd - 2], shape[nd - 1]);
    // Picks the readout columns named in idx along the last axis.
    py::object y = getitem(s3, py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                              py::slice(py::none(), py::none(), py::none()), idx));
    const Py_ssize_t n = length(idx);
    // A count of levels, as range() takes it (a float is refused with range's own TypeError).
    py::object levels_obj = steal(PyNumber_Index(statenum.ptr()));
    // K = levels ** n is computed as a Python int, so a huge count reaches the range checks below
    // instead of wrapping. For example, 2 levels on 2 readouts give K = 4, and 3 levels on 2
    // readouts give 9.
    py::object K_obj = steal(PyNumber_Power(levels_obj.ptr(), py::int_(n).ptr(), Py_None));
    // Without a calibration matrix the identity is used, and the solve returns the frequencies
    // themselves.
    py::object M = cali.is_none() ? np.attr("eye")(K_obj) : np.attr("atleast_2d")(np.attr("asarray")(cali));
    const Py_ssize_t K = PyLong_AsSsize_t(K_obj.ptr());
    if (K == -1 && PyErr_Occurred()) {
        // Only with a calibration matrix of its own: counting this many outcomes cannot start.
        PyErr_Format(PyExc_MemoryError, "state2pop: %S levels on %zd readouts make too many joint outcomes to count",
                     levels_obj.ptr(), n);
        throw py::error_already_set();
    }
    // Only a negative level count with an odd n gets here, since an even power is positive.
    if (K < 0) throw py::value_error("state2pop: a negative number of levels gives no joint outcomes");
    py::array_t<double, py::array::c_style | py::array::forcecast> codes(y);
    // The outcomes are tuples of len(idxLst) codes; a selection that does not pick that many
    // readouts (a mask, a nested list) has no shot in any outcome.
    if (codes.ndim() != 3 || codes.shape(2) != n)
        throw py::value_error("state2pop: idxLst must select " + std::to_string(n) +
                              " readouts by position; the selection has shape " +
                              py::repr(y.attr("shape")).cast<std::string>());
    // P is the number of sweep points.
    const Py_ssize_t P = codes.shape(0), shots = codes.shape(1);
    // The outcome of a shot is its levels read as the digits of a number in base `levels` (which
    // fits, as levels ** n does). Only the first 1024 codes 2**level are finite doubles: no stored
    // code equals a later one.
    const Py_ssize_t levels = n == 0 ? 1 : PyLong_AsSsize_t(levels_obj.ptr());
    const long matchable = static_cast<long>(std::clamp<Py_ssize_t>(levels, 0, 1024));
    // Frequencies, one column per sweep point: an outcome is a tuple of codes 2**level, the first
    // readout varying slowest; shots with any other code count nowhere.
    py::array_t<double> freqs({K, P});
    {
        auto c = codes.unchecked<3>();
        auto f = freqs.mutable_unchecked<2>();
        std::vector<double> code_of(static_cast<std::size_t>(matchable));
        // Level l has the code 2**l: levels 0, 1 and 2 are stored as 1.0, 2.0 and 4.0.
        for (long l = 0; l < matchable; ++l) code_of[static_cast<std::size_t>(l)] = std::ldexp(1.0, static_cast<int>(l));
        std::vector<double> count(static_cast<std::size_t>(K));
        // The GIL is released while counting. Ctrl+C is still seen through the unlocked checks.
        vm::Unlocked unlocked;
        std::size_t step = 0;  // shots of all points: Ctrl+C is looked for every few thousand
        for (Py_ssize_t p = 0; p < P; ++p) {
            // A point costs its K outcomes besides its shots: with many outcomes each point looks.
            if (K >= Py_ssize_t(kSignalStride)) check_signals_now_unlocked();
            std::fill(count.begin(), count.end(), 0.0);
            double total = 0;
            for (Py_ssize_t s = 0; s < shots; ++s) {
                check_signals_unlocked(step++);
                // For example, with levels 2 and codes (2.0, 1.0), the levels are (1, 0) and the
                // outcome is 1·2 + 0 = 2.
                Py_ssize_t outcome = 0;
                bool known = true;
                for (Py_ssize_t r = 0; r < n && known; ++r) {
                    double v = c(p, s, r);
                    long level = -1;
                    for (long l = 0; l < matchable; ++l)
                        if (v == code_of[static_cast<std::size_t>(l)]) {
                            level = l;
                            break;
                        }
                    if (level < 0)
                        known = false;
                    else
                        outcome = outcome * levels + level;
                }
                // A shot with an unknown code adds neither to a count nor to the total.
                if (!known) continue;
                count[static_cast<std::size_t>(outcome)] += 1;
                total += 1;
            }
            // A point with no known shot divides 0 by 0, so all its frequencies are NaN.
            for (Py_ssize_t k = 0; k < K; ++k) f(k, p) = count[static_cast<std::size_t>(k)] / total;
        }
    }
    // One solve of M·x = freqs with every point as a column. Element 0 of lstsq's result is the
    // K×P solution.
    py::object solution = a.global("scipy").attr("linalg").attr("lstsq")(M, freqs)[py::int_(0)];
    // (K, P) -> (P, K), each point's populations normalised to sum 1.
    py::object pops = solution / solution.attr("sum")(py::arg("axis") = 0);
    // Transposed to P×K and flattened point by point, so each point's K populations are
    // contiguous.
    py::object flat = np.attr("ascontiguousarray")(pops.attr("T")).attr("reshape")(-1);
    if (!truthy(reshape)) return flat;
    py::list dims;
    // Each sweep axis contributes the length of its "def" entry. For example, axes of 5 and 7
    // values with K = 4 give shape (5, 7, 4). The product must equal P for the reshape to succeed.
    for (py::handle name : names) dims.append(py::len(getitem(getitem(axes, name), py::str("def"))));
    dims.append(K_obj);
    return flat.attr("reshape")(dims);
}

// ---- process-matrix functions --------------------------------------------------------------------

py::array_t<cplx> as_complex(py::handle np, py::handle m) {
    // Converts to a C-contiguous complex array, so the unchecked element access below is valid.
    return py::array_t<cplx, py::array::c_style | py::array::forcecast>(np.attr("asarray")(m));
}

// tr(a . b^dagger) for two square matrices of one shape.
cplx trace_dagger(const py::array_t<cplx>& a, const py::array_t<cplx>& b) {
    // The sum over i and j of a[i,j]·conj(b[i,j]) equals tr(a·b†) without forming the product.
    auto x = a.unchecked<2>();
    auto y = b.unchecked<2>();
    cplx t = 0;
    for (Py_ssize_t i = 0; i < x.shape(0); ++i)
        for (Py_ssize_t j = 0; j < x.shape(1); ++j) t += x(i, j) * std::conj(y(i, j));
    return t;
}

bool same_square(const py::array_t<cplx>& a, const py::array_t<cplx>& b) {
    return a.ndim() == 2 && b.ndim() == 2 && a.shape(0) == a.shape(1) && a.shape(0) == b.shape(0) &&
           a.shape(1) == b.shape(1);
}

// The fidelity is |tr(chi·chi_id†)| / Re sqrt(tr(chi·chi†)·tr(chi_id·chi_id†)). Equal matrices
// give 1.0.
py::object qpt_fidelity(const Args& a) {
    py::object np = a.global("np");
    py::array_t<cplx> chi = as_complex(np, a[0]), chi_id = as_complex(np, a[1]);
    // The fallback computes the same formula with numpy operators, so non-square or mismatched
    // inputs fail, or broadcast, exactly as numpy does.
    if (!same_square(chi, chi_id)) {
        // Shapes the matrix product refuses: numpy's own error.
        auto tr = [&](py::handle x, py::handle y) {
            return np.attr("trace")(steal(PyNumber_MatrixMultiply(x.ptr(), y.attr("T").attr("conj")().ptr())));
        };
        py::object num = np.attr("abs")(tr(a[0], a[1]));
        return num / np.attr("real")(np.attr("sqrt")(tr(a[0], a[0]) * tr(a[1], a[1])));
    }
    double num = std::abs(trace_dagger(chi, chi_id));
    cplx den = std::sqrt(trace_dagger(chi, chi) * trace_dagger(chi_id, chi_id));
    return np.attr("float64")(num / den.real());
}

// sum |U_to_chi(u) - chi|^2
py::object chi_distance(const Args& a, py::handle u, py::handle chi) {
    // The model is U_to_chi(u). For equal shapes the squared moduli of the differences are summed
    // in C++. Other shapes go through numpy subtraction with its broadcasting rules.
    py::object np = a.global("np");
    py::object model = a.global("U_to_chi")(u);
    py::array_t<cplx> x = as_complex(np, model), y = as_complex(np, chi);
    if (x.ndim() != y.ndim() || !std::equal(x.shape(), x.shape() + x.ndim(), y.shape())) {
        py::object d = steal(PyNumber_Subtract(model.ptr(), chi.ptr()));
        return np.attr("sum")(np.attr("abs")(d).attr("__pow__")(2));
    }
    const cplx* px = x.data();
    const cplx* py_ = y.data();
    double s = 0;
    for (Py_ssize_t i = 0; i < x.size(); ++i) s += std::norm(px[i] - py_[i]);
    return np.attr("float64")(s);
}

// One Rz instruction: (("Rz", angle), qubit).
py::tuple rz(py::handle angle, int q) { return py::make_tuple(py::make_tuple("Rz", angle), q); }

// Five parameters: Rz(x0) on qubit 0, fSim(x3, x4) on the pair, then Rz(x1) on qubit 0 and Rz(x2)
// on qubit 1. rho_CZ minimises this distance and rebuilds the same sequence from the result.
py::object fun(const Args& a) {
    auto x = unpack<5>(a[0]);
    py::list seq;
    seq.append(rz(x[0], 0));
    seq.append(py::make_tuple(py::make_tuple("fSim", x[3], x[4]), pair01()));
    seq.append(rz(x[1], 0));
    seq.append(rz(x[2], 1));
    return chi_distance(a, a.global("seq2mat")(seq), a[1]);
}

py::list cz_block(py::handle phi1, py::handle phi2) {
    py::list block;
    block.append(py::make_tuple("CZ", pair01()));
    block.append(rz(phi1, 0));
    block.append(rz(phi2, 1));
    return block;
}

// List repetition repeats the three-instruction block n_gate times. For example, n_gate 3 gives 9
// instructions, and n_gate 0 gives an empty sequence.
py::object repeated_cz_block(py::handle phi1, py::handle phi2, py::handle n_gate) {
    return steal(PyNumber_Multiply(cz_block(phi1, phi2).ptr(), n_gate.ptr()));
}

// Two phases, x0 on qubit 0 and x1 on qubit 1, applied after every CZ in the repeated block.
py::object fun1(const Args& a) {
    auto x = unpack<2>(a[0]);
    return chi_distance(a, a.global("seq2mat")(repeated_cz_block(x[0], x[1], a[2])), a[1]);
}

// x0 is a conditional-phase angle, x1 and x2 are single-qubit Rz angles.
py::object fun2(const Args& a) {
    auto x = unpack<3>(a[0]);
    py::object np = a.global("np");
    double theta = PyFloat_AsDouble(x[0].ptr());
    if (theta == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    py::array_t<cplx> u1({4, 4});
    auto w = u1.mutable_unchecked<2>();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) w(i, j) = 0;
    // The diagonal is e^{-iθ/2}, e^{iθ/2}, e^{iθ/2}, e^{-iθ/2}. For θ = π this is (-i, i, i, -i).
    cplx minus = std::polar(1.0, -theta / 2), plus = std::polar(1.0, theta / 2);
    w(0, 0) = minus;
    w(1, 1) = plus;
    w(2, 2) = plus;
    w(3, 3) = minus;
    py::list s2, s3;
    s2.append(rz(x[1], 0));
    s2.append(py::make_tuple("I", 1));
    s3.append(py::make_tuple("I", 0));
    s3.append(rz(x[2], 1));
    py::object seq2mat = a.global("seq2mat");
    // The product is u1·seq2mat(s2)·seq2mat(s3); the identity entries keep each sequence on both
    // qubits.
    py::object u12 = steal(PyNumber_MatrixMultiply(u1.ptr(), seq2mat(s2).ptr()));
    py::object u = steal(PyNumber_MatrixMultiply(u12.ptr(), seq2mat(s3).ptr()));
    return chi_distance(a, u, a[1]);
}

// Each entry of data is reconstructed into a density matrix by qst_mle, and qpt turns the list of
// density matrices into the process matrix.
py::object comChi(const Args& a) {
    py::object qst_mle = a.global("qst_mle");
    py::list rhos;
    for (py::handle y : a[0]) rhos.append(qst_mle(y));
    return a.global("qpt")(rhos);
}

py::object plot_mat(const Args& a) {
    py::object m = a[0], fig = a[1], ax1 = a[2], ax2 = a[3];
    py::object plt = a.global("plt"), np = a.global("np");
    // A figure is made only when neither a figure nor a first axis is given. Without ax1, both
    // axes are taken from the figure and any ax2 passed is replaced.
    if (fig.is_none() && ax1.is_none()) fig = plt.attr("figure")();
    if (ax1.is_none()) {
        ax1 = fig.attr("add_subplot")(121);
        ax2 = fig.attr("add_subplot")(122);
    }
    py::object lim1 = np.attr("max")(np.attr("abs")(m));
    py::object lim2, left, right;
    // In the real/imaginary mode both panels share the scale max|m|. Otherwise the modulus and the
    // phase are shown, the phase scaled by its largest value.
    if (truthy(a[4])) {
        lim2 = lim1;
        left = np.attr("real")(m);
        right = np.attr("imag")(m);
    } else {
        lim2 = np.attr("max")(np.attr("angle")(m));
        left = np.attr("abs")(m);
        right = np.attr("angle")(m);
    }
    auto draw = [&](py::handle ax, py::handle image, py::handle lim) {
        // Each colour scale runs symmetrically from -lim to lim.
        return ax.attr("imshow")(image, py::arg("vmin") = -py::reinterpret_borrow<py::object>(lim),
                                 py::arg("vmax") = lim, py::arg("origin") = "upper", py::arg("cmap") = "RdBu",
                                 py::arg("aspect") = "equal");
    };
    py::object im1 = draw(ax1, left, lim1);
    py::object im2 = draw(ax2, right, lim2);
    plt.attr("colorbar")(im1, py::arg("ax") = ax1);
    plt.attr("colorbar")(im2, py::arg("ax") = ax2);
    return py::none();
}

// ---- CZ tomography report -------------------------------------------------------------------------

py::list labels(const char* const* letters, int count, int repeat) {
    py::list out;
    py::list alphabet;
    for (int i = 0; i < count; ++i) alphabet.append(letters[i]);
    for (py::handle combo : import("itertools").attr("product")(alphabet, py::arg("repeat") = repeat))
        out.append(py::str("").attr("join")(combo));
    return out;
}

py::object rho_CZ(const Args& a) {
    py::object get_config_value = import_from("zuzar.cli.config", "get_config_value");
    py::object result = a[0], report = a[1], qubits = a[2], n_gate = a[5], show = a[6];
    py::object np = a.global("np"), plt = a.global("plt");
    py::object name = py::str("CZ_") + py::str(qubits);
    py::object ID = report.attr("index");
    py::object qubits_read = getitem(getitem(getitem(result, py::str("meta")), py::str("other")), py::str("qubits_read"));
    py::object matrices = getitem(getitem(report.attr("config"), py::str("measure")), py::str("caliMatrix"));
    py::object q0 = getitem(qubits, py::int_(0)), q1 = getitem(qubits, py::int_(1));
    // The positions of both qubits in qubits_read pick the readout columns. list.index raises
    // ValueError for a qubit that was not read.
    py::object idx0 = qubits_read.attr("index")(q0), idx1 = qubits_read.attr("index")(q1);
    // The calibration matrix is keyed by the joined qubit names, for example "Q1Q2" for ["Q1",
    // "Q2"]. It is transposed before state2pop uses it.
    py::object readoutM = getitem(matrices, py::str("").attr("join")(qubits));
    py::list idx;
    idx.append(idx0);
    idx.append(idx1);
    py::object data = a.global("state2pop")(result, py::arg("idxLst") = idx, py::arg("caliMatrix") = readoutM.attr("T"),
                                            py::arg("reshape") = true);
    py::object chi = a.global("comChi")(data);
    py::object seq2mat = a.global("seq2mat"), U_to_chi = a.global("U_to_chi"), minimize = a.global("minimize");
    py::list cz_only;
    cz_only.append(py::make_tuple("CZ", pair01()));
    py::object U2 = seq2mat(cz_only);
    // Both fits start from all-zero parameters: fun with five values, and fun1 with two phases
    // plus n_gate.
    py::object ret = minimize(a.global("fun"), py::make_tuple(0, 0, 0, 0, 0), py::arg("args") = py::make_tuple(chi));
    py::object ret1 = minimize(a.global("fun1"), py::make_tuple(0, 0), py::arg("args") = py::make_tuple(chi, n_gate));
    py::object x1 = ret1.attr("x"), x = ret.attr("x");
    // The fitted parameters rebuild the sequences the objectives used: U3 is the phase-corrected
    // CZ repeated n_gate times, and U4 is the fSim model.
    py::object U3 = seq2mat(repeated_cz_block(x1[py::int_(0)], x1[py::int_(1)], n_gate));
    py::list fsim_seq;
    fsim_seq.append(rz(x[py::int_(0)], 0));
    fsim_seq.append(py::make_tuple(py::make_tuple("fSim", x[py::int_(3)], x[py::int_(4)]), pair01()));
    fsim_seq.append(rz(x[py::int_(1)], 0));
    fsim_seq.append(rz(x[py::int_(2)], 1));
    py::object U4 = seq2mat(fsim_seq);
    py::object fidelity = a.global("qpt_fidelity");
    // Three comparisons with the measured chi: the bare CZ, the phase-corrected CZ and the fSim
    // model.
    py::object f_real = fidelity(chi, U_to_chi(U2));
    py::object f_rot = fidelity(chi, U_to_chi(U3));
    py::object f_fsim = fidelity(chi, U_to_chi(U4));
    pyprint("realFidelity_CZ", f_real);
    pyprint("CZ:", f_rot);
    pyprint("fsim:", f_fsim);

    // A 3×2 grid: the measured chi in row 0, the ideal CZ chi in row 1, and chi_to_U(chi) as
    // modulus and phase in row 2.
    py::tuple made = plt.attr("subplots")(3, 2, py::arg("figsize") = py::make_tuple(4, 4));
    py::object fig = made[0], axis = made[1];
    fig.attr("suptitle")(name + py::str(" id=") + py::str(ID), py::arg("y") = 0.995);
    auto ax = [&](int r, int c) { return getitem(getitem(axis, py::int_(r)), py::int_(c)); };
    py::object plot = a.global("plot_mat");
    plot(chi, py::arg("ax1") = ax(0, 0), py::arg("ax2") = ax(0, 1));
    plot(U_to_chi(U2), py::arg("ax1") = ax(1, 0), py::arg("ax2") = ax(1, 1));
    plot(a.global("chi_to_U")(chi), py::arg("ax1") = ax(2, 0), py::arg("ax2") = ax(2, 1), py::arg("reim") = false);
    py::object round = builtin("round");
    py::object r_real = round(f_real, 4), r_rot = round(f_rot, 4);
    ax(0, 0).attr("set_title")(py::str("realFidelity_CZ=") + py::str(r_real));
    ax(0, 1).attr("set_title")(py::str("rotFidelity_CZ=") + py::str(r_rot));
    // Both fidelity dictionaries are keyed "q0_q1" and hold the values rounded to four digits.
    py::object key = py::str(q0) + py::str("_") + py::str(q1);
    py::dict realfidelity, rotfidelity;
    realfidelity[key] = r_real;
    rotfidelity[key] = r_rot;

    static const char* const paulis[] = {"I", "X", "Y", "Z"};
    static const char* const bits[] = {"0", "1"};
    py::list pauli_labels = labels(paulis, 4, 2), state_labels = labels(bits, 2, 2);
    py::object flat = axis.attr("reshape")(-1);
    // The first four panels (rows 0 and 1) are 16×16 process matrices labelled by Pauli pairs. The
    // last two are 4×4 unitaries labelled by basis states.
    for (int i = 0; i < 6; ++i) {
        py::object one = getitem(flat, py::int_(i));
        py::object ticks = builtin("range")(i < 4 ? 16 : 4);
        py::list& names = i < 4 ? pauli_labels : state_labels;
        one.attr("set_xticks")(ticks);
        one.attr("set_yticks")(ticks);
        one.attr("set_xticklabels")(names, py::arg("rotation") = "vertical", py::arg("fontsize") = 7);
        one.attr("set_yticklabels")(names, py::arg("fontsize") = 7);
    }
    plt.attr("tight_layout")();
    py::object title = name;
    // The file title is the name followed by each qubit's string.
    for (py::handle q : qubits) title = title + py::str(q);
    py::object basepath = get_config_value("image_path");
    py::dict saved;
    saved["data"] = result;
    py::object filepath = a.global("afl").attr("saveconfig_old")(py::arg("data") = saved, py::arg("title") = title,
                                                                  py::arg("fig") = fig, py::arg("basepath") = basepath);
    // The report's own figure is closed, whichever figure happens to be pyplot's current one.
    if (!truthy(show)) plt.attr("close")(fig);
    pyprint(filepath);
    // Returns the CZ phase fit together with both fidelity dictionaries.
    return py::make_tuple(ret1, realfidelity, rotfidelity);
}

void from_import(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    for (const char* n : names) m.attr(n) = import_from(module, n);
}

}  // namespace

// The functions read np, scipy, seq2mat, the tomography helpers and each other from these module
// attributes at call time. Replacing an attribute changes what they call.
void exec(py::module_& m) {
    m.attr("Counter") = import_from("collections", "Counter");
    m.attr("product") = import_from("itertools", "product");
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("np") = import("numpy");
    m.attr("scipy") = import("scipy");
    m.attr("afl") = import_from("rezoz", "auxfile");
    m.attr("lstsq") = import_from("scipy.linalg", "lstsq");

    // By default, the first two readout columns are selected.
    py::list default_idx;
    default_idx.append(0);
    default_idx.append(1);
    def(m,
        {"state2pop",
         {p("result"), p("idxLst").d(default_idx), p("statenum").d(2), p("caliMatrix").d(py::none()),
          p("reshape").d(true)}},
        state2pop);

    from_import(m, "qlisp.circuits.tomo", {"qptInitList", "qstOpList"});
    def(m, {"qpt_fidelity", {p("chi"), p("chi_id")}}, qpt_fidelity);
    m.attr("functools") = import("functools");
    m.attr("itertools") = import("itertools");
    m.attr("seq2mat") = import_from("qlisp", "seq2mat");
    from_import(m, "qlisp.circuits.tomo",
                {"U_to_chi", "applyChi", "applyOp", "chi_to_U", "dagger", "pauli_basis", "qpt", "qptBases",
                 "qptInitList", "qst_mle", "qstOpList", "real_pauli_basis", "tensorMatrix"});
    m.attr("minimize") = import_from("scipy.optimize", "minimize");

    def(m, {"plot_mat", {p("m"), p("fig").d(py::none()), p("ax1").d(py::none()), p("ax2").d(py::none()),
                         p("reim").d(true)}},
        plot_mat);
    def(m, {"fun", {p("x"), p("chi")}}, fun);
    def(m, {"fun1", {p("x"), p("chi"), p("n_gate")}}, fun1);
    def(m, {"fun2", {p("x"), p("chi")}}, fun2);
    def(m, {"comChi", {p("data")}}, comChi);
    def(m,
        {"rho_CZ",
         {p("result"), p("report"), p("qubits"), p("name"), p("method"), p("n_gate").d(1), p("show").d(true)}},
        rho_CZ);
}

}  // namespace vm::mod::task::utils::data_tools

// Sampling of a flux waveform as its waveform-generator channel plays it: the line's delay, its
// exponential-decay predistortion filters and, in the frequency domain, corrections against the
// measured step response of the line (sums of exponentials, or a polynomial head joined to an
// exponential tail).
//
// The models, the blend at the junction and the correction factors run in C++ over the sample
// buffers; the transforms and the Savitzky-Golay smoothing are numpy's and scipy's.
#include "support/gil.h"
#include "support/module.h"
#include "support/pyops.h"
#include "support/signals.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace vm::mod::task::utils::sample_waveform {
namespace {

using pyexpr::getitem;
using pyexpr::steal;
using pyexpr::to_double;
using pyexpr::truthy;
using pyexpr::unpack;
using pyops::length;

using cplx = std::complex<double>;
using Real = py::array_t<double, py::array::c_style | py::array::forcecast>;

bool has_key(py::handle mapping, const char* key) {
    int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// sum_k A_k exp(-t / tau_k) where t >= 0, and 0 where t < 0.
py::array_t<double> exp_model(py::handle t_obj, py::handle p_obj) {
    Real t(py::reinterpret_borrow<py::object>(t_obj)), p(import("numpy").attr("asarray")(p_obj));
    if (t.ndim() != 1) throw py::value_error("exp_func: the times must form a one-dimensional array");
    if (p.ndim() != 1 || p.shape(0) % 2 != 0)
        throw py::value_error("exp_func: the model needs pairs of amplitude and time constant, got " +
                              std::to_string(p.size()) + " numbers");
    const Py_ssize_t n = t.shape(0), terms = p.shape(0) / 2;
    py::array_t<double> out(n);
    const double* pt = t.data();
    const double* pp = p.data();
    double* po = out.mutable_data();
    {
        vm::Unlocked unlocked;
        // On an evenly spaced grid exp(-t / tau) advances by one factor per sample: exact values
        // every kBlock samples, products in between (relative error a few ulp).
        constexpr Py_ssize_t kBlock = 32;
        bool even = n >= 2;
        const double h = even ? pt[1] - pt[0] : 0.0;
        for (Py_ssize_t i = 0; even && i < n; ++i)
            even = std::abs(pt[i] - (pt[0] + static_cast<double>(i) * h)) <= 1e-9 * std::abs(h) && pt[i] >= 0;
        std::fill(po, po + n, 0.0);
        std::size_t step = 0;  // blocks of all terms: Ctrl+C is looked for every few thousand
        for (Py_ssize_t k = 0; k < terms; ++k) {
            const double amp = pp[2 * k], tau = pp[2 * k + 1];
            if (even) {
                const double ratio = std::exp(-h / tau);
                for (Py_ssize_t b = 0; b < n; b += kBlock) {
                    check_signals_unlocked(step++);
                    double e = std::exp(-pt[b] / tau);
                    const Py_ssize_t end = std::min(n, b + kBlock);
                    for (Py_ssize_t i = b; i < end; ++i) {
                        po[i] += amp * e;
                        e *= ratio;
                    }
                }
            } else {
                for (Py_ssize_t b = 0; b < n; b += kBlock) {
                    check_signals_unlocked(step++);
                    const Py_ssize_t end = std::min(n, b + kBlock);
                    for (Py_ssize_t i = b; i < end; ++i)
                        // Before the step the model is 0: not exp(-t / tau) times 0, which is NaN
                        // once the exponential overflows for times far before the step.
                        if (pt[i] >= 0) po[i] += amp * std::exp(-pt[i] / tau);
                }
            }
        }
    }
    return out;
}

// The correction factor 1 / (1 - 2 pi i f D / sample_rate) of a model's spectrum D, bin by bin.
py::array_t<cplx> correction(py::handle spectrum, py::handle freqs, double sample_rate) {
    py::array_t<cplx, py::array::c_style | py::array::forcecast> D(py::reinterpret_borrow<py::object>(spectrum));
    Real f(py::reinterpret_borrow<py::object>(freqs));
    if (D.size() != f.size()) throw py::value_error("correction: spectrum and frequency grid differ in length");
    py::array_t<cplx> out(D.size());
    const cplx* pd = D.data();
    const double* pf = f.data();
    cplx* po = out.mutable_data();
    const cplx two_pi_i(0.0, 2.0 * std::numbers::pi);
    for (Py_ssize_t k = 0; k < D.size(); ++k) {
        // 1 / w as conj(w) / |w|^2: w is never near overflow here, so the scaled division of the
        // complex type buys nothing.
        const cplx w = 1.0 - two_pi_i * pf[k] * pd[k] / sample_rate;
        const double norm = w.real() * w.real() + w.imag() * w.imag();
        po[k] = cplx(w.real() / norm, -w.imag() / norm);
    }
    return out;
}

py::object exp_func(const Args& a) { return exp_model(a[0], a[1]); }

// The half-width of the blend window around the junction at sample `idx`: a slice bound, so an
// integer; the window must lie inside the record.
Py_ssize_t blend_half_width(py::handle smooth_points, Py_ssize_t idx, Py_ssize_t size) {
    PyObject* index = PyNumber_Index(smooth_points.ptr());
    if (!index) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
        }
        throw py::error_already_set();
    }
    py::object sp_obj = steal(index);
    int overflow = 0;
    const long long sp = PyLong_AsLongLongAndOverflow(sp_obj.ptr(), &overflow);
    if (sp == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && sp <= 0) return 0;
    if (overflow != 0 || sp > idx || sp > size - idx)
        throw py::value_error("multfit_caliZ: the blend window of " + (overflow ? std::string("too many") : std::to_string(sp)) +
                              " samples on each side of the junction at sample " + std::to_string(idx) +
                              " does not lie inside the record of " + std::to_string(size) + " samples");
    return static_cast<Py_ssize_t>(sp);
}

py::object expfit_caliZ(const Args& a) {
    py::object distortion = a[0], sample_rate = a[1], cmd = a[2];
    py::object np = a.global("np");
    py::object fft = np.attr("fft");
    py::object models = getitem(distortion, py::str("expfit"));
    py::object wav_ = np.attr("array")(cmd);
    if (py::len(models) == 0) return wav_;  // no model: nothing to correct
    // The padding is numpy's to make: a count it cannot hold (a negative one, or more samples than
    // an array can have at an absurd rate) fails there, with numpy's error.
    py::object n_pad = builtin("int")(py::float_(5e-06) * sample_rate);
    Py_ssize_t n_padding = 0;
    py::object wav = wav_;
    if (truthy(n_pad)) {
        py::object head = np.attr("full")(n_pad, getitem(wav_, py::int_(0)));
        py::object tail = np.attr("full")(n_pad, getitem(wav_, py::int_(-1)));
        wav = np.attr("concatenate")(py::make_tuple(head, wav_, tail));
        n_padding = py::len(head);
    }
    Py_ssize_t N = py::len(wav);
    double rate = to_double(sample_rate);
    py::object f = fft.attr("rfftfreq")(N, py::float_(1.0) / sample_rate);
    py::object tlist = np.attr("arange")(N) / sample_rate;
    py::object prefactors = py::int_(1);
    for (py::handle params : models) {
        py::object spectrum = fft.attr("rfft")(exp_model(tlist, params));
        prefactors = steal(PyNumber_InPlaceMultiply(prefactors.ptr(), correction(spectrum, f, rate).ptr()));
    }
    py::object pretrans = prefactors * fft.attr("rfft")(wav);
    // The inverse transform is given the record's length: an odd record keeps its last sample.
    py::object pulse = np.attr("real")(fft.attr("irfft")(pretrans, N));
    if (n_padding == 0) return pulse;
    return getitem(pulse, py::slice(n_padding, N - n_padding, 1));
}

py::object multfit_caliZ(const Args& a) {
    py::object savgol_filter = import_from("scipy.signal", "savgol_filter");
    py::object distortion = a[0], sample_rate = a[1], cmd = a[2];
    py::object np = a.global("np");
    py::object fft = np.attr("fft");
    py::object models = getitem(distortion, py::str("multfit"));
    if (py::len(models) == 0) return np.attr("array")(cmd);  // no model: nothing to correct
    double rate = to_double(sample_rate);
    std::vector<py::object> factors;
    Py_ssize_t N = 0;
    for (py::handle params : models) {
        N = getitem(cmd.attr("shape"), py::int_(0)).cast<Py_ssize_t>();
        py::object step = py::float_(1.0) / sample_rate;
        py::object f = fft.attr("rfftfreq")(N, step);
        py::object tlist = np.attr("arange")(0, step * py::int_(N), step);
        auto items = unpack<4>(params);
        py::object smooth_points = items[0], polycut = items[1], poly_params = items[2], exp_params = items[3];
        Real grid(tlist);
        const double cut = to_double(polycut);
        Py_ssize_t idx = 0;
        for (Py_ssize_t i = 1; i < grid.size(); ++i)
            if (std::abs(grid.data()[i] - cut) < std::abs(grid.data()[idx] - cut)) idx = i;
        py::object polypart = np.attr("polyval")(poly_params, getitem(tlist, py::slice(0, idx, 1)));
        py::object exppart = exp_model(getitem(tlist, py::slice(idx, grid.size(), 1)), exp_params);
        py::array_t<double> data = Real(np.attr("append")(polypart, exppart));
        // The window around the junction becomes a straight line between its end samples.
        Py_ssize_t sp = blend_half_width(smooth_points, idx, data.size());
        if (sp > 0) {
            double* w = data.mutable_data() + (idx - sp);
            const Py_ssize_t len = 2 * sp;
            const double first = w[0], last = w[len - 1], stepw = (last - first) / static_cast<double>(len - 1);
            for (Py_ssize_t i = 0; i < len - 1; ++i) w[i] = static_cast<double>(i) * stepw + first;
            w[len - 1] = last;
        }
        py::object smoothed = savgol_filter(data, 21, 5);
        factors.push_back(correction(fft.attr("rfft")(smoothed, N), f, rate));
    }
    py::object product = factors[0];
    for (std::size_t i = 1; i < factors.size(); ++i) product = factors[i] * product;
    py::object pretrans = product * fft.attr("rfft")(cmd, N);
    return fft.attr("irfft")(pretrans, N);
}

bool is_list(py::handle v) { return PyList_Check(v.ptr()); }

py::object sample_waveform(const Args& a) {
    py::object waveform = a[0], calibration = a[1], sample_rate = a[2], start = a[3], stop = a[4];
    py::object np = a.global("np");
    py::object delay = calibration.attr("get")("delay", 0);
    waveform = steal(PyNumber_InPlaceRshift(waveform.ptr(), delay.ptr()));
    for (auto [name, value] : {std::pair{"start", start}, {"stop", stop}, {"sample_rate", sample_rate}})
        if (waveform.attr(name).is_none()) waveform.attr(name) = value;
    if (truthy(a[5])) return waveform;

    py::object params = calibration.attr("get")("distortion", py::dict());
    if (!PyDict_Check(params.ptr())) params = py::dict();
    py::object points = waveform.attr("sample")();
    py::list filters;
    if (has_key(params, "decay")) {
        py::object decay = getitem(params, py::str("decay"));
        bool usable = PyList_Check(decay.ptr()) || PyTuple_Check(decay.ptr()) ||
                      PyObject_IsInstance(decay.ptr(), np.attr("ndarray").ptr()) == 1;
        if (usable) {
            py::object exp_decay_filter = a.global("exp_decay_filter");
            for (py::handle pair : params.attr("get")("decay", py::list())) {
                auto amp_tau = unpack<2>(pair);
                auto ab = unpack<2>(exp_decay_filter(amp_tau[0], amp_tau[1], sample_rate));
                filters.append(py::make_tuple(ab[1], ab[0]));
            }
        }
    }
    Py_ssize_t length = py::len(points);
    if (length > 0) {
        py::object last = getitem(points, py::int_(-1));
        py::object predistort = a.global("predistort");
        py::object ker = py::none();
        try {
            points = predistort(points, filters, ker, py::arg("initial") = last);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // A filter that cannot start from a given level: start it from rest on a record that
            // holds the last level for as long as the record itself, then keep the record's part.
            py::object padded = np.attr("hstack")(py::make_tuple(np.attr("full")(py::make_tuple(length), last), points));
            points = getitem(predistort(padded, filters, ker), py::slice(std::optional<py::ssize_t>(-length), std::nullopt, std::nullopt));
        }
        points[py::int_(-1)] = last;
    }
    for (const char* key : {"expfit", "multfit"}) {
        if (!has_key(params, key)) continue;
        py::object models = getitem(params, py::str(key));
        if (!is_list(models) || py::len(models) == 0) continue;
        py::object first = getitem(points, py::int_(0));
        points = a.global(std::string(key) == "expfit" ? "expfit_caliZ" : "multfit_caliZ")(params, sample_rate, points);
        points[py::int_(-1)] = first;
    }
    if (truthy(a[6]))
        return py::make_tuple(np.attr("linspace")(start, stop, py::len(points), py::arg("endpoint") = false), points);
    return points;
}

}  // namespace

void exec(py::module_& m) {
    m.attr("np") = import("numpy");
    m.attr("exp_decay_filter") = import_from("wath.signal", "exp_decay_filter");
    m.attr("predistort") = import_from("wath.signal", "predistort");

    def(m,
        {"sample_waveform",
         {p("waveform"), p("calibration"), p("sample_rate"), p("start").d(0), p("stop").d(0.0001),
          p("support_waveform_object").d(false), p("with_x").d(false)},
         R"(Sample a waveform with calibration parameters.

Args:
    waveform: Waveform
    calibration: dict, calibration parameters of the channel, e.g.
        {
            'delay': 0.0,
            'distortion': {
                'decay': [(0.1, 1e-6), (0.2, 2e-6)],
            },
        }
        `delay` (seconds) shifts the waveform later; `distortion` may hold `decay`
        (pairs of amplitude and time constant for exponential-decay predistortion
        filters), `expfit` and `multfit` (step-response models corrected in the
        frequency domain).
    sample_rate: float, samples per second
    start: float, start of the sampling window in seconds, if the waveform has none
    stop: float, end of the sampling window in seconds, if the waveform has none
    support_waveform_object: bool, return the delayed waveform object itself
    with_x: bool, also return the sample times (for plotting)

Returns:
    the corrected samples, (x, samples) with `with_x`, or the waveform object
    with `support_waveform_object`
)"},
        sample_waveform);
    def(m, {"expfit_caliZ", {p("distortion"), p("sample_rate"), p("cmd")}}, expfit_caliZ);
    def(m, {"exp_func", {p("t"), p("p")}}, exp_func);
    def(m, {"multfit_caliZ", {p("distortion"), p("sample_rate"), p("cmd")}}, multfit_caliZ);
}

}  // namespace vm::mod::task::utils::sample_waveform

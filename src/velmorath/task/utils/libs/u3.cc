// The gate library: the object `lib` that the circuit compiler loads by the directive
// ("!import", "utils.libs.u3", "lib").  Logical gates turn one instruction into gate statements that
// name other gates of `lib`; pulse-level (opaque) gates turn one instruction into pulse commands.
//
// Every body is a lazy generator: the compiler applies each command to the compile context before
// it resumes the gate, and the gates read schedule times, phases and biases between their commands
// (setBias reads the times after its bias command, Reset after each pair of time steps).  So each
// body is written as the Python it stands for, statement by statement, with Python's arithmetic
// (int stays int, waveforms use their operators) and Python's own errors.
//
// Module-level names (the waveform shapes, `Capture`, `lib`, `R`, `get_frequency_phase`, `DRAG`)
// are read from the module when a gate runs, as Python reads its globals.
#include "support/generator.h"
#include "support/pyexpr.h"
#include "support/signals.h"

namespace vm::mod::task::utils::libs::u3 {
namespace {

using namespace vm::pyexpr;

// Adds a reference to a pointer the caller only borrows, so the returned object owns its own
// count; dict lookups and list items below hand back borrowed pointers and go through here.
py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// The texts the gates use (parameter keys, command and channel names, globals), each made and
// interned once per module: a gate reads a dozen keys per pulse, and a text made anew each time
// costs more than the lookup it serves.
//
// The table is keyed by the literal's address and probed linearly: a lookup is a shift, a mask and
// a compare or two, which a gate making a few statements pays a dozen times per call.
class Names {
public:
    // Finds the interned text for a literal by the literal's address, not its characters, so two
    // separate literals spelling the same text get separate slots. Probing starts at the hashed
    // slot and walks forward with wraparound. Reaching an empty slot means the literal is new, and
    // it is added.
    const py::str& operator()(const char* text) {
        // The slot count starts at 256 and only doubles, so it stays a power of two and masking by
        // size minus one acts as the modulo.
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(text) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            // Comparing addresses is enough because every caller passes a string literal, which
            // lives for the whole program.
            if (slot.key == text) return slot.text;
            // The probe loop always ends: add grows the table before it would pass half full, so
            // an empty slot always exists.
            if (!slot.key) return add(text);
        }
    }

    // The module's own helpers as it defined them: a gate calls a helper straight in C++ while the
    // module variable still holds it, and through the variable once someone has replaced it.
    py::object get_frequency_phase, DRAG, R;
    // numpy's `mod` as the module imported it, and numpy.float64, for `phase_mod`.
    py::object numpy_mod, float64;

private:
    // A null key marks an empty slot. Slots are never cleared once filled, so probing never meets
    // a gap left by a removal.
    struct Slot {
        const char* key = nullptr;
        py::str text;
    };
    // Mixes the address bits so literals laid out next to each other in memory do not fill
    // adjacent slots. Callers keep only the low bits through their mask.
    static std::size_t hash(const char* key) {
        auto k = reinterpret_cast<std::uintptr_t>(key);
        return std::size_t((k ^ (k >> 7)) * 0x9E3779B97F4A7C15ull >> 20);
    }
    // Grows whenever one more entry would make more than half the slots full. At 256 slots the
    // 128th entry still fits (2 × 128 = 256, not above 256), and the 129th first doubles the table
    // to 512.
    const py::str& add(const char* text) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        // PyUnicode_InternFromString returns a new reference, which is adopted here without
        // another increment; interning makes equal texts from different literals share one string
        // object.
        py::str s = py::reinterpret_steal<py::str>(steal(PyUnicode_InternFromString(text)).release());
        std::size_t mask = slots_.size() - 1;
        // The slot is searched again after a possible grow, because growing changes the mask and
        // with it every position.
        std::size_t i = hash(text) & mask;
        while (slots_[i].key) i = (i + 1) & mask;
        slots_[i].key = text;
        slots_[i].text = std::move(s);
        ++used_;
        return slots_[i].text;
    }
    // Doubles the table and reinserts each filled slot under the new mask. After the swap the old
    // slots sit in `old`, so they can be moved from one by one.
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        std::size_t mask = slots_.size() - 1;
        for (Slot& slot : old) {
            if (!slot.key) continue;
            std::size_t i = hash(slot.key) & mask;
            while (slots_[i].key) i = (i + 1) & mask;
            slots_[i] = std::move(slot);
        }
    }
    std::vector<Slot> slots_ = std::vector<Slot>(256);
    // The number of filled slots. grow leaves it unchanged because it moves entries rather than
    // adding them.
    std::size_t used_ = 0;
};

// A module global, as a function body reads it: NameError when it is gone.
py::object global_in(const py::dict& g, const py::str& key) {
    // Returns a borrowed value, or null when the key is missing or the lookup failed. NameError is
    // raised only when no error is already set, so an error from the lookup itself passes on
    // unchanged.
    PyObject* v = PyDict_GetItemWithError(g.ptr(), key.ptr());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.ptr());
        throw py::error_already_set();
    }
    return borrow(v);
}

// The module of that dotted name: the loaded one, or imported now.
py::object loaded_module(const py::str& name) {
    // Looks in sys.modules first. A null result means either absent or failed, and PyErr_Occurred
    // separates the two before the full import is run.
    PyObject* m = PyImport_GetModule(name.ptr());
    if (m) return steal(m);
    if (PyErr_Occurred()) throw py::error_already_set();
    return steal(PyImport_Import(name.ptr()));
}

// What a gate body has besides its arguments: the module's globals and its texts.
struct Env {
    // Shared by every gate and plain function of the module. It is created once in exec and never
    // deleted.
    Names* names;
    // The globals of the calling function's module. They are read at each use, so a reassigned
    // module variable is seen on the next read.
    py::dict g;
    const py::str& s(const char* text) const { return (*names)(text); }
    py::object global(const char* name) const { return global_in(g, s(name)); }
    // `from module import name, ...`, run now, the way the statement runs inside a function
    template <std::size_t N>
    std::array<py::object, N> from_import(const char* module, const std::array<const char*, N>& names) const {
        // The tuple takes ownership of each item it is given, hence the new reference made for
        // each PyTuple_SET_ITEM.
        py::object fromlist = steal(PyTuple_New(Py_ssize_t(N)));
        for (std::size_t i = 0; i < N; ++i)
            PyTuple_SET_ITEM(fromlist.ptr(), Py_ssize_t(i), Py_NewRef(s(names[i]).ptr()));
        // Passing the module's globals lets the import resolve relative to the module, as the
        // statement would inside it. Level 0 keeps the import absolute.
        py::object mod = steal(PyImport_ImportModuleLevelObject(s(module).ptr(), g.ptr(), nullptr, fromlist.ptr(), 0));
        std::array<py::object, N> out;
        for (std::size_t i = 0; i < N; ++i) {
            out[i] = optional_attr(mod, s(names[i]));
            // a submodule, or the statement's ImportError
            if (!out[i]) out[i] = import_from(module, names[i]);
        }
        return out;
    }
    py::object from_import(const char* module, const char* name) const {
        return from_import<1>(module, {name})[0];
    }
    py::tuple cmd(const char* name, py::handle value, py::handle target) const;
};

// A gate's bound arguments, one per parameter, kept in the frame without a tuple to make.
class GateArgs {
public:
    // def_gate refuses any spec with more parameters than this, so neither constructor can write
    // past the array.
    static constexpr std::size_t kMax = 8;
    // Copies each bound argument. Slots past a.size() stay empty objects, and no gate reads them.
    explicit GateArgs(const Args& a) {
        for (std::size_t i = 0; i < a.size(); ++i) v_[i] = a[i];
    }
    // Used when a body forwards to another body with arguments it built itself, as on_levels does
    // with its explicit level numbers.
    GateArgs(std::initializer_list<py::object> items) {
        std::size_t i = 0;
        for (const py::object& o : items) v_[i++] = o;
    }
    // No bounds check: each body indexes only the parameters its own registration declares.
    const py::object& operator[](std::size_t i) const { return v_[i]; }

private:
    std::array<py::object, kMax> v_;
};

using Body = PyGen<> (*)(Env, GateArgs);

// PyFloat_FromDouble and PyLong_FromLong return new references, which steal adopts.
py::object num(double v) { return steal(PyFloat_FromDouble(v)); }
py::object integer(long v) { return steal(PyLong_FromLong(v)); }

// (a, b)
py::tuple pair2(py::handle a, py::handle b) {
    // PyTuple_Pack takes its own references to both items, so the caller's handles stay valid.
    PyObject* t = PyTuple_Pack(2, a.ptr(), b.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(t);
}

// ((name, value), target)
py::tuple command(const py::str& name, py::handle value, py::handle target) {
    // The shape of every command a gate yields. For example, ("!add_time", d) with target q gives
    // (("!add_time", d), q).
    return pair2(pair2(name, value), target);
}
py::tuple Env::cmd(const char* name, py::handle value, py::handle target) const {
    return command(s(name), value, target);
}

// What a pulse-level gate reads of the compile context.
struct Ctx {
    py::object ctx;
    Names* n;
    // ctx.params as read in the current stretch of the gate (between two commands); a gate reads a
    // dozen keys in a row, and the compiler can only rebind it while the gate is suspended.
    mutable py::object params_;

    // Attributes of the context are read anew on each call, because the compiler changes the
    // context between commands.
    py::object attr(const char* name) const { return attr_of(ctx, (*n)(name)); }
    // Cached until the next cmd call clears it, so a run of reads between two commands costs one
    // attribute lookup.
    py::object params() const {
        if (!params_) params_ = attr("params");
        return params_;
    }
    // ctx.params.get(key, default)
    py::object get(const char* key, py::handle dflt) const {
        py::object p = params();
        const py::str& k = (*n)(key);
        // An exact dict is read directly. PyDict_GetItemWithError returns null both for a missing
        // key and for an error, so PyErr_Occurred decides between returning the default and
        // raising. Any other mapping has its own get method called with the key and the default.
        if (PyDict_CheckExact(p.ptr())) {
            PyObject* v = PyDict_GetItemWithError(p.ptr(), k.ptr());
            if (v) return borrow(v);
            if (PyErr_Occurred()) throw py::error_already_set();
            return borrow(dflt.ptr());
        }
        return call(attr_of(p, (*n)("get")), {k.ptr(), dflt.ptr()});
    }
    // ctx.params[key]
    py::object req(const char* key) const { return getitem(params(), (*n)(key)); }
    // A command to yield: the gate is suspended after it, so ctx.params is read anew afterwards.
    py::tuple cmd(const char* name, py::handle value, py::handle target) const {
        // Clearing the cache before the command is built means the first read after the gate
        // resumes fetches ctx.params afresh.
        params_ = py::object();
        return command((*n)(name), value, target);
    }
    // ctx.time[q]
    py::object time(py::handle q) const { return getitem(attr("time"), q); }
    // max(ctx.time[q] for q in qubits), with max's own comparisons and error
    py::object latest(py::handle qubits) const {
        // ctx.time is read once for the whole loop, which is allowed because no command is yielded
        // inside it.
        py::object times = attr("time");
        py::object best;
        for (py::handle q : qubits) {
            signal_tick();  // the caller's qubits, which may never end
            py::object t = getitem(times, q);
            // Uses Python's > through gt, so a later time equal to the best does not replace it.
            // With times 3, 5, 5 the result is the 5 of the second qubit.
            if (!best || gt(t, best)) best = std::move(t);
        }
        // An empty qubits iterable leaves best unset and raises the same ValueError that max()
        // raises.
        if (!best) {
            PyErr_SetString(PyExc_ValueError, "max() iterable argument is empty");
            throw py::error_already_set();
        }
        return best;
    }
    // ctx.biases[("Z", q)], element 0 when it is a tuple
    py::object bias_of(py::handle q) const {
        py::object b = getitem(attr("biases"), pair2((*n)("Z"), q));
        // Only element 0 of a tuple bias is returned; any other value is returned as it is.
        if (PyTuple_Check(b.ptr())) b = getitem(b, integer(0));
        return b;
    }
};

// fn(*args, **kwargs) with keyword names given as text.
py::object call_with(const Env& e, py::handle fn, std::initializer_list<PyObject*> args,
                     std::initializer_list<const char*> names) {
    // The names become a tuple of keyword names that label the trailing arguments. For example,
    // three arguments with {"plateau", "eps"} mean coshPulse(width, plateau=plateau, eps=eps).
    py::tuple kw(names.size());
    std::size_t i = 0;
    for (const char* n : names) kw[i++] = e.s(n);
    return call_kw(fn, args, kw);
}

// A Python int 2 times the module's pi, so the result takes whatever type pi's multiplication
// gives.
py::object two_pi(const Env& e) { return mul(integer(2), e.global("pi")); }

// A float or a numpy.float64, and its value.
bool float_value(PyObject* o, PyObject* float64, double& out) {
    // Accepts only an exact float or the exact type exec stored as float64. Subclasses are refused
    // and take the ordinary call, because their value might not sit where PyFloat_AS_DOUBLE reads
    // it.
    if (!PyFloat_CheckExact(o) && Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(float64)) return false;
    out = PyFloat_AS_DOUBLE(o);
    return true;
}

// `fn(a, b)`, `fn` the module variable `mod` as read by the caller.  A phase fold calls it on two floats, where numpy's
// ufunc machinery costs far more than the arithmetic: while `mod` is still numpy's and the operands
// are floats (or numpy.float64) of moderate size, the remainder is taken here as numpy takes it
// (fmod, moved to the divisor's sign; a zero takes the divisor's sign) and answered as the same
// numpy.float64.  The size bounds keep numpy's own quotient from overflowing, so numpy would raise
// no floating-point warning either; anything else goes to `mod` itself.
py::object phase_mod(const Env& e, py::handle fn, py::handle a, py::handle b) {
    Names& n = *e.names;
    double x, y;
    // n.float64 is empty when exec found numpy.float64 not laid out as a float. In that case this
    // branch never runs and every call goes to `mod`.
    if (fn.is(n.numpy_mod) && n.float64 && float_value(a.ptr(), n.float64.ptr(), x) &&
        float_value(b.ptr(), n.float64.ptr(), y) && std::isfinite(x) && std::isfinite(y) && std::fabs(x) <= 1e100 &&
        std::fabs(y) >= 1e-100 && std::fabs(y) <= 1e100) {
        // Worked examples: for (-1.0, 2π), fmod gives -1.0, the signs differ, and adding 2π gives
        // about 5.28. For (7.0, 2.0), fmod gives 1.0, the signs agree, and 1.0 stays.
        double m = std::fmod(x, y);
        if (m != 0.0) {
            if ((y < 0) != (m < 0)) m += y;
        } else {
            // A zero remainder takes the divisor's sign, so (4.0, -2.0) gives -0.0 and (4.0, 2.0)
            // gives 0.0.
            m = std::copysign(0.0, y);
        }
        auto* type = reinterpret_cast<PyTypeObject*>(n.float64.ptr());
        // A new float64 made by its type's allocator, with the value written where a Python float
        // keeps it. exec set float64 only after checking that its instances have exactly a float's
        // size.
        PyObject* out = type->tp_alloc(type, 0);
        if (!out) throw py::error_already_set();
        reinterpret_cast<PyFloatObject*>(out)->ob_fval = m;
        return steal(out);
    }
    // Operands that are not floats, values outside the size bounds, non-finite values, or a `mod`
    // other than numpy's all go through the ordinary call.
    return call(fn, {a.ptr(), b.ptr()});
}

// ---------------------------------------------------------------------------------------------
// Drive pulses

// get_frequency_phase(ctx, qubit, phi, level1, level2)
py::object frequency_phase(const Env& e, py::handle ctx, py::handle qubit, py::handle phi, py::handle level1,
                           py::handle level2) {
    // This helper never yields, so the params cache of this Ctx lasts the whole call.
    Ctx c{borrow(ctx.ptr()), e.names};
    // "frequency" wins over "freq", and with neither key set the frequency is 0.5. The inner
    // default is read first, just as Python evaluates the argument of the outer get first.
    py::object fallback = c.get("freq", num(0.5));
    py::object freq = c.get("frequency", fallback);
    py::object ext = getitem(c.attr("phases_ext"), qubit);
    py::object pi = e.global("pi");
    py::object two_pi_v = mul(integer(2), pi);
    // phi plus the first level's external phase minus the second level's, then folded modulo 2π
    // into [0, 2π) by the positive divisor.
    py::object sum = sub(add(phi, getitem(ext, level1)), getitem(ext, level2));
    py::object phase = phase_mod(e, e.global("mod"), sum, two_pi_v);
    // When the level gap is even, the folded phase drops by π into [-π, π). Otherwise a phase
    // above π drops by 2π, so an odd gap ends in (-π, π].
    if (eq(rem(absolute(sub(level2, level1)), integer(2)), integer(0))) phase = sub(phase, pi);
    if (gt(phase, pi)) phase = sub(phase, two_pi_v);
    // Divides by the level gap: levels 0 and 1 keep the phase, levels 1 and 3 halve it. Equal
    // levels raise the division's own error.
    return pair2(freq, div(phase, sub(level2, level1)));
}

py::object get_frequency_phase(const Args& a, const Env& e) { return frequency_phase(e, a[0], a[1], a[2], a[3], a[4]); }

// Uses Python == against each interned text, so any object equal to one of the texts also matches.
bool in_names(const Env& e, py::handle value, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (eq(value, e.s(n))) return true;
    return false;
}

// DRAG(t, shape, width, plateau, eps, amp, alpha, beta, delta, freq, phase)
py::object drag_pulse(const Env& e, py::handle t, py::handle shape, py::handle width, py::handle plateau,
                      py::handle eps, py::handle amp, py::handle alpha, py::handle beta, py::handle delta,
                      py::handle freq, py::handle phase) {
    // The import runs on every call, as the statement would inside a function body.
    py::object drag = e.from_import("waveforms.waveform", "drag");
    py::object pi = e.global("pi");
    // The three cosine names use the imported drag function. Every other shape takes the mixing
    // path below.
    if (in_names(e, shape, {"hanning", "cosPulse", "CosPulse"})) {
        py::object block_freq = py::none();
        // With beta zero the block frequency stays None. Otherwise it is (-1/(2π)) / (beta/alpha),
        // so alpha 1 and beta 0.5 give -1/π.
        if (!eq(beta, integer(0))) block_freq = div(div(integer(-1), mul(integer(2), pi)), div(beta, alpha));
        // The drag pulse starts half a width and half a plateau before its centre t.
        py::object start = sub(sub(t, div(width, integer(2))), div(plateau, integer(2)));
        py::object pulse = call(drag, {freq.ptr(), width.ptr(), plateau.ptr(), delta.ptr(), block_freq.ptr(),
                                       phase.ptr(), start.ptr()});
        return mul(mul(amp, alpha), pulse);
    }
    py::object pulse;
    // Only the two cosh names pass eps. Any shape not named in either list gets a gaussian.
    if (in_names(e, shape, {"coshPulse", "CoshPulse"}))
        pulse = call_with(e, e.global("coshPulse"), {width.ptr(), plateau.ptr(), eps.ptr()}, {"plateau", "eps"});
    else
        pulse = call_with(e, e.global("gaussian"), {width.ptr(), plateau.ptr()}, {"plateau"});
    py::object mixing = e.global("mixing");
    py::object scaled = mul(mul(amp, alpha), pulse);
    py::object scaling = div(beta, alpha);
    auto I_Q = unpack<2>(call_with(e, mixing, {scaled.ptr(), phase.ptr(), delta.ptr(), scaling.ptr()},
                                      {"phase", "freq", "DRAGScaling"}));
    py::object I = I_Q[0], Q = I_Q[1];
    py::object i_late = rsh(I, t), q_late = rsh(Q, t);
    auto wav_second = unpack<2>(call_with(e, mixing, {i_late.ptr(), q_late.ptr(), freq.ptr()}, {"freq"}));
    py::object wav = wav_second[0], second = wav_second[1];
    return wav;
}

py::object drag_wave(const Args& a, const Env& e) {
    return drag_pulse(e, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
}

// R(ctx, qubits, phi=0, level1=0, level2=1)
PyGen<> R_body(Env e, GateArgs a) {
    // The body runs as a generator. c caches ctx.params only between two yields.
    Ctx c{a[0], e.names};
    py::object qubits = a[1], phi = a[2], level1 = a[3], level2 = a[4];
    // qubits must hold exactly one element.
    py::object qubit = unpack<1>(qubits)[0];
    py::object helper = e.global("get_frequency_phase");
    // Calls the C++ helper only while the module variable still holds the module's own function. A
    // replacement is called with the same five arguments, as the Python body would call it.
    auto freq_phase = unpack<2>(helper.is(e.names->get_frequency_phase)
                                    ? frequency_phase(e, c.ctx, qubit, phi, level1, level2)
                                    : call(helper, {c.ctx.ptr(), qubit.ptr(), phi.ptr(), level1.ptr(), level2.ptr()}));
    py::object freq = freq_phase[0], phase = freq_phase[1];
    py::object amp = c.get("amp", num(0.5));
    py::object width = c.get("width", num(5e-9));
    py::object plateau = c.get("plateau", num(0.0));
    py::object buffer = c.get("buffer", integer(0));
    // The gate takes width plus plateau plus buffer. The time advances by this even when amp is
    // zero, so a zero-amplitude R still takes its slot.
    py::object duration = add(add(width, plateau), buffer);
    // A zero amplitude plays nothing and only the time is added.
    if (ne(amp, integer(0))) {
        py::object shape = c.get("shape", e.s("cosPulse"));
        py::object alpha = c.get("alpha", integer(1));
        py::object beta = c.get("beta", integer(0));
        py::object delta = c.get("delta", integer(0));
        py::object eps = c.get("eps", integer(1));
        py::object channel = c.get("channel", e.s("RF"));
        // The pulse centre is half the duration after the qubit's current time. Width 5e-9,
        // plateau 0, buffer 0 and time 0 give t = 2.5e-9.
        py::object t = add(div(duration, integer(2)), c.time(qubit));
        py::object shaper = e.global("DRAG");
        py::object wav = shaper.is(e.names->DRAG)
                             ? drag_pulse(e, t, shape, width, plateau, eps, amp, alpha, beta, delta, freq, phase)
                             : call(shaper, {t.ptr(), shape.ptr(), width.ptr(), plateau.ptr(), eps.ptr(), amp.ptr(),
                                             alpha.ptr(), beta.ptr(), delta.ptr(), freq.ptr(), phase.ptr()});
        // The compiler applies the play before resuming, and the next params read after this is
        // fresh.
        co_yield c.cmd("!play", wav, pair2(channel, qubit));
    }
    co_yield c.cmd("!add_time", duration, qubit);
}

// Builds the generator of whatever R now names, with the levels as Python ints. It then forwards
// each command and each reply through yield_from.
PyGen<> delegate_R(Env e, py::object ctx, py::object qubits, py::object phi, long level1, long level2) {
    py::object l1 = integer(level1), l2 = integer(level2);
    py::object gen = call(e.global("R"), {ctx.ptr(), qubits.ptr(), phi.ptr(), l1.ptr(), l2.ptr()});
    co_await yield_from(gen);
}

// _R, _R12, _R23: every command of R on their levels.  While the module variable R is the module's
// own generator its body runs here directly; a replaced R is delegated to as it stands when the
// gate is called.
PyGen<> on_levels(Env e, GateArgs a, long level1, long level2) {
    // Checked each time the gate is called, not at registration, so replacing R later redirects
    // _R, _R12 and _R23 too.
    if (e.global("R").is(e.names->R)) {
        return R_body(std::move(e), GateArgs{a[0], a[1], a[2], integer(level1), integer(level2)});
    }
    return delegate_R(std::move(e), a[0], a[1], a[2], level1, level2);
}
PyGen<> R01(Env e, GateArgs a) { return on_levels(std::move(e), std::move(a), 0, 1); }
PyGen<> R12(Env e, GateArgs a) { return on_levels(std::move(e), std::move(a), 1, 2); }
PyGen<> R23(Env e, GateArgs a) { return on_levels(std::move(e), std::move(a), 2, 3); }

// P(ctx, qubits, phi): folds the frame phase into four randomly oriented drive pulses.
PyGen<> P_body(Env e, GateArgs a) {
    Ctx c{a[0], e.names};
    py::object qubits = a[1], phi = a[2];
    py::object call_opaque = e.from_import("radeva.assembly", "call_opaque");
    py::object first = getitem(qubits, integer(0));
    // The first qubit's frame phase is folded into phi, and the frame is then zeroed by the
    // set_phase command.
    phi = add(phi, getitem(c.attr("phases"), first));
    co_yield c.cmd("!set_phase", integer(0), first);
    // numpy.random and numpy.pi, as attribute reads of the loaded modules
    py::object random = loaded_module(e.s("numpy.random"));
    py::object pi = attr_of(loaded_module(e.s("numpy")), e.s("pi"));
    py::object u = steal(PyObject_CallNoArgs(attr_of(random, e.s("random")).ptr()));
    // randint(0, 2) answers 0 or 1, so y is x or x + π.
    py::object k = call(attr_of(random, e.s("randint")), {integer(0).ptr(), integer(2).ptr()});
    py::object x = mul(mul(integer(2), pi), u);
    py::object y = add(mul(pi, k), x);
    py::object lib = e.global("lib");
    py::str R("R");
    // Two R statements at angle x, then two at phi/2 + y. call_opaque compiles each one into the
    // context with the library, so none passes through this generator's yields.
    for (int i = 0; i < 2; ++i) {
        py::tuple statement = pair2(pair2(R, x), qubits);
        call(call_opaque, {statement.ptr(), c.ctx.ptr(), lib.ptr()});
    }
    for (int i = 0; i < 2; ++i) {
        py::object angle = add(div(phi, integer(2)), y);
        py::tuple statement = pair2(pair2(R, angle), qubits);
        call(call_opaque, {statement.ptr(), c.ctx.ptr(), lib.ptr()});
    }
}

// ---------------------------------------------------------------------------------------------
// Virtual-Z rules

py::object pair(py::handle a, py::handle b) { return pair2(a, b); }
py::list one(py::handle st) {
    py::list out;
    out.append(st);
    return out;
}

py::object vz_R(const Args& a, const Env& e) {
    py::object st = a[0], phase_list = a[1];
    auto gate_target = unpack<2>(st);
    py::object gate = gate_target[0], target = gate_target[1];
    // gate must unpack into at least two items. A TypeError from listing it is replaced by
    // Python's own message for unpacking a non-iterable.
    PyObject* listed = PySequence_List(gate.ptr());
    if (!listed && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(gate.ptr())->tp_name);
    }
    py::object items = steal(listed);
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    // A gate such as ("R",) has one item and raises this ValueError, as star-unpacking would.
    if (n < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected at least 2, got %zd)", n);
        throw py::error_already_set();
    }
    py::object phi = borrow(PyList_GET_ITEM(items.ptr(), 1));
    // phi minus the first accumulated phase, folded modulo 2π. For example, phi 1.0 with
    // phaseList[0] 3.0 gives mod(-2.0, 2π), about 4.28.
    py::object diff = sub(phi, getitem(phase_list, integer(0)));
    py::object fn = e.global("mod");
    py::object angle = phase_mod(e, fn, diff, two_pi(e));
    // ("R", angle, *with_params)
    py::object gate_out = steal(PyTuple_New(n));
    PyTuple_SET_ITEM(gate_out.ptr(), 0, Py_NewRef(e.s("R").ptr()));
    PyTuple_SET_ITEM(gate_out.ptr(), 1, angle.release().ptr());
    for (Py_ssize_t i = 2; i < n; ++i) PyTuple_SET_ITEM(gate_out.ptr(), i, Py_NewRef(PyList_GET_ITEM(items.ptr(), i)));
    // One statement out, with the phase list returned as it came: ([((R, angle, …), target)],
    // phaseList).
    return pair(one(pair(gate_out, target)), phase_list);
}

// Passes the statement through and leaves the phases untouched.
py::object vz_commutable(const Args& a) { return pair(one(a[0]), a[1]); }

py::object vz_clear(const Args& a) {
    py::list zeros;
    // len is read once, and one zero is made per phase. A phase list of length 3 becomes [0, 0,
    // 0].
    for (std::size_t i = 0, n = py::len(a[1]); i < n; ++i) {
        check_signals(i);  // the caller's len(): Ctrl+C ends a lying one
        zeros.append(integer(0));
    }
    return pair(one(a[0]), zeros);
}

// The phase list comes back reversed as a new list, so [a, b] gives [b, a].
py::object vz_swap(const Args& a) {
    py::list reversed = py::list(builtin("reversed")(a[1]));
    return pair(one(a[0]), reversed);
}

// ---------------------------------------------------------------------------------------------
// Logical gates: fixed decompositions into other gates of the library

py::tuple st(py::handle gate, py::handle target) { return pair2(gate, target); }
// g1, g2 and g3 make a gate tuple of a name and one to three parameters. st pairs a gate with its
// target, so st(g1(e, "u1", pi), q) gives (("u1", pi), q).
py::tuple g1(const Env& e, const char* name, py::handle x) { return pair2(e.s(name), x); }
py::tuple g2(const Env& e, const char* name, py::handle x, py::handle y) {
    return tup({e.s(name).ptr(), x.ptr(), y.ptr()});
}
py::tuple g3(const Env& e, const char* name, py::handle x, py::handle y, py::handle z) {
    return tup({e.s(name).ptr(), x.ptr(), y.ptr(), z.ptr()});
}
py::object pi_of(const Env& e) { return e.global("pi"); }
py::object pi_over(const Env& e, long d) { return div(pi_of(e), integer(d)); }
py::object minus_pi_over(const Env& e, long d) { return div(neg(pi_of(e)), integer(d)); }

// U(θ, φ, λ) becomes R(-λ), R(-π-θ-λ), then P(θ+φ+λ) on q. The compiler expands each statement
// through lib.
PyGen<> U_body(Env e, GateArgs a) {
    py::object q = a[0], theta = a[1], phi = a[2], lambda = a[3];
    co_yield st(g1(e, "R", neg(lambda)), q);
    co_yield st(g1(e, "R", sub(sub(neg(pi_of(e)), theta), lambda)), q);
    co_yield st(g1(e, "P", add(add(theta, phi), lambda)), q);
}
PyGen<> u3_body(Env e, GateArgs a) { co_yield st(g3(e, "U", a[1], a[2], a[3]), a[0]); }
// u2(φ, λ) is U(π/2, φ, λ).
PyGen<> u2_body(Env e, GateArgs a) { co_yield st(g3(e, "U", pi_over(e, 2), a[1], a[2]), a[0]); }
PyGen<> u1_body(Env e, GateArgs a) { co_yield st(g1(e, "P", a[1]), a[0]); }
// H is u2(0, π), which expands through U(π/2, 0, π) to R and P statements.
PyGen<> H_body(Env e, GateArgs a) { co_yield st(g2(e, "u2", integer(0), pi_of(e)), a[0]); }
PyGen<> I_body(Env e, GateArgs a) { co_yield st(g3(e, "u3", integer(0), integer(0), integer(0)), a[0]); }
PyGen<> X_body(Env e, GateArgs a) { co_yield st(g3(e, "u3", pi_of(e), integer(0), pi_of(e)), a[0]); }
PyGen<> Y_body(Env e, GateArgs a) { co_yield st(g3(e, "u3", pi_of(e), pi_over(e, 2), pi_over(e, 2)), a[0]); }
PyGen<> XH_body(Env e, GateArgs a) { co_yield st(g3(e, "u3", pi_over(e, 2), pi_of(e), pi_of(e)), a[0]); }
PyGen<> Z_body(Env e, GateArgs a) { co_yield st(g1(e, "u1", pi_of(e)), a[0]); }
PyGen<> S_body(Env e, GateArgs a) { co_yield st(g1(e, "u1", pi_over(e, 2)), a[0]); }
PyGen<> Sdg_body(Env e, GateArgs a) { co_yield st(g1(e, "u1", minus_pi_over(e, 2)), a[0]); }
PyGen<> T_body(Env e, GateArgs a) { co_yield st(g1(e, "u1", pi_over(e, 4)), a[0]); }
PyGen<> Tdg_body(Env e, GateArgs a) { co_yield st(g1(e, "u1", minus_pi_over(e, 4)), a[0]); }

PyGen<> sx_body(Env e, GateArgs a) {
    // Gates without parameters are named by text alone, as in ("-S", q).
    co_yield st(e.s("-S"), a[0]);
    co_yield st(e.s("H"), a[0]);
    co_yield st(e.s("-S"), a[0]);
}
PyGen<> sxdg_body(Env e, GateArgs a) {
    co_yield st(e.s("S"), a[0]);
    co_yield st(e.s("H"), a[0]);
    co_yield st(e.s("S"), a[0]);
}
PyGen<> sy_body(Env e, GateArgs a) {
    co_yield st(e.s("Z"), a[0]);
    co_yield st(e.s("H"), a[0]);
}
PyGen<> sydg_body(Env e, GateArgs a) {
    co_yield st(e.s("H"), a[0]);
    co_yield st(e.s("Z"), a[0]);
}
PyGen<> Rx_body(Env e, GateArgs a) { co_yield st(g3(e, "u3", a[1], minus_pi_over(e, 2), pi_over(e, 2)), a[0]); }
PyGen<> Ry_body(Env e, GateArgs a) { co_yield st(g3(e, "u3", a[1], integer(0), integer(0)), a[0]); }
PyGen<> W2_body(Env e, GateArgs a) {
    co_yield st(g3(e, "u3", pi_over(e, 2), minus_pi_over(e, 4), pi_over(e, 4)), a[0]);
}
PyGen<> mW2_body(Env e, GateArgs a) {
    co_yield st(g3(e, "u3", minus_pi_over(e, 2), minus_pi_over(e, 4), pi_over(e, 4)), a[0]);
}
// Computed as (3·sign)·π/4, so sign -1 gives -3π/4 and sign 1 gives 3π/4.
py::object three_pi_over_4(const Env& e, long sign) { return div(mul(integer(3 * sign), pi_of(e)), integer(4)); }
PyGen<> V2_body(Env e, GateArgs a) {
    co_yield st(g3(e, "u3", pi_over(e, 2), three_pi_over_4(e, -1), three_pi_over_4(e, 1)), a[0]);
}
PyGen<> mV2_body(Env e, GateArgs a) {
    co_yield st(g3(e, "u3", minus_pi_over(e, 2), three_pi_over_4(e, -1), three_pi_over_4(e, 1)), a[0]);
}
PyGen<> Rz_body(Env e, GateArgs a) { co_yield st(g1(e, "u1", a[1]), a[0]); }

PyGen<> Cnot_body(Env e, GateArgs a) {
    // qubits must hold exactly two qubits, the control first.
    auto c_t = unpack<2>(a[0]);
    py::object c = c_t[0], t = c_t[1];
    py::tuple both = pair2(c, t);
    // H on the target, CZ on the pair, then H on the target again.
    co_yield st(e.s("H"), t);
    co_yield st(e.s("CZ"), both);
    co_yield st(e.s("H"), t);
}
PyGen<> crz_body(Env e, GateArgs a) {
    auto c_t = unpack<2>(a[0]);
    py::object c = c_t[0], t = c_t[1];
    py::object lambda = a[1];
    py::tuple both = pair2(c, t);
    // u1(λ/2) on the target, Cnot, u1(-λ/2), then Cnot again.
    co_yield st(g1(e, "u1", div(lambda, integer(2))), t);
    co_yield st(e.s("Cnot"), both);
    co_yield st(g1(e, "u1", div(neg(lambda), integer(2))), t);
    co_yield st(e.s("Cnot"), both);
}

// ---------------------------------------------------------------------------------------------
// Timing and channel gates

PyGen<> delay_body(Env e, GateArgs a) {
    py::object qubits = a[1], time = a[2];
    // A single string is taken as the qubit itself. Any other value must hold exactly one element.
    py::object q = PyUnicode_Check(qubits.ptr()) ? qubits : unpack<1>(qubits)[0];
    // zero is called afresh for each channel, so every play gets its own waveform object.
    py::object zero = e.global("zero");
    static constexpr const char* kChannels[] = {"RF", "Z", "readoutLine.RF"};
    for (const char* channel : kChannels)
        co_yield e.cmd("!play", steal(PyObject_CallNoArgs(zero.ptr())), pair2(e.s(channel), q));
    // The time is added, not set, so delay extends the qubit's own clock from wherever it stands.
    co_yield e.cmd("!add_time", time, q);
}

PyGen<> barrier_body(Env e, GateArgs a) {
    Ctx c{a[0], e.names};
    py::object qubits = a[1];
    // Every qubit is set to the latest of their current times.
    py::object T = c.latest(qubits);
    // qubits is iterated twice, once by latest and once here, so it must be a collection that can
    // be walked again.
    for (py::handle q : qubits) {
        signal_tick();
        co_yield c.cmd("!set_time", T, q);
    }
}

// A text is evaluated into a waveform with wave_eval. Any other value is used as it is.
py::object as_waveform(const Env& e, py::object waveform) {
    if (PyUnicode_Check(waveform.ptr())) return call(e.global("wave_eval"), {waveform.ptr()});
    return waveform;
}

PyGen<> channel_pulse(Env e, GateArgs a, const char* channel) {
    Ctx c{a[0], e.names};
    py::object q = unpack<1>(a[1])[0];
    py::object waveform = as_waveform(e, a[2]);
    // The waveform is shifted to the qubit's current time. The gate adds no time.
    co_yield c.cmd("!play", rsh(waveform, c.time(q)), pair2(e.s(channel), q));
}
PyGen<> rfPulse_body(Env e, GateArgs a) { return channel_pulse(e, a, "RF"); }
PyGen<> fluxPulse_body(Env e, GateArgs a) { return channel_pulse(e, a, "Z"); }

PyGen<> Pulse_body(Env e, GateArgs a) {
    Ctx c{a[0], e.names};
    py::object qubits = a[1], channel = a[2];
    py::object waveform = as_waveform(e, a[3]);
    py::object T = c.latest(qubits);
    co_yield c.cmd("!play", rsh(waveform, T), prepend(channel, qubits));
}

PyGen<> setBias_body(Env e, GateArgs a) {
    Ctx c{a[0], e.names};
    py::object qubits = a[1], channel = a[2], bias = a[3], edge = a[4], buffer = a[5];
    // A single string becomes a one-item tuple.
    if (PyUnicode_Check(qubits.ptr())) qubits = py::make_tuple(qubits);
    // On a coupler channel the two qubits are sorted, so (b, a) and (a, b) address the same
    // target.
    if (truthy(channel.attr("startswith")("coupler.")) && py::len(qubits) == 2)
        qubits = py::tuple(builtin("sorted")(qubits));
    py::tuple setting = tup({bias.ptr(), edge.ptr(), buffer.ptr()});
    // The bias is set first. The compiler applies it before resuming, so the times are read after
    // that.
    co_yield c.cmd("!set_bias", setting, prepend(channel, qubits));
    py::object T = c.latest(qubits);
    for (py::handle q : qubits) {
        signal_tick();
        // Every qubit is set to the latest time plus buffer.
        co_yield c.cmd("!set_time", add(T, buffer), q);
    }
}

// ---------------------------------------------------------------------------------------------
// Readout and amplification

// The cbit that a capture is filed under.
py::object normalise_cbit(const Ctx& c, py::object cbit, py::handle extract) {
    // With no cbit, the next free index is used: 0 when there are no measures, else one above the
    // largest key. Keys {0, 3} give 4.
    if (cbit.is_none()) {
        py::object measures = c.attr("measures");
        if (py::len(measures) == 0)
            cbit = integer(0);
        else
            cbit = add(builtin("max")(measures.attr("keys")()), integer(1));
    }
    // An int becomes ("result", index). A text goes through extract. Anything else is kept as it
    // is.
    if (PyLong_Check(cbit.ptr())) return pair2((*c.n)("result"), cbit);
    if (PyUnicode_Check(cbit.ptr())) return call(extract, {cbit.ptr()});
    return cbit;
}

PyGen<> measure_body(Env e, GateArgs a) {
    Ctx c{a[0], e.names};
    py::object qubits = a[1];
    py::object extract = e.from_import("radeva.libs.stdlib", "extract_variable_and_index_if_match");
    auto cos_pi_step = e.from_import<3>("waveforms", {"cos", "pi", "step"});
    py::object cos = cos_pi_step[0], pi = cos_pi_step[1], step = cos_pi_step[2];
    py::object qubit = unpack<1>(qubits)[0];
    py::object cbit = normalise_cbit(c, a[2], extract);

    // amp, duration and frequency are required and raise from the lookup when absent. ring_up_amp
    // defaults to amp itself.
    py::object amp = c.req("amp");
    py::object duration = c.req("duration");
    py::object frequency = c.req("frequency");
    py::object bias = c.get("bias", py::none());
    py::object signal = c.get("signal", e.s("state"));
    py::object ring_up_amp = c.get("ring_up_amp", amp);
    py::object ring_up_time = c.get("ring_up_time", num(5e-8));
    py::object rsing_edge_time = c.get("rsing_edge_time", num(5e-9));
    py::object buffer = c.get("buffer", integer(0));
    py::object edge_z = c.get("edge_z", integer(0));
    py::object space = c.get("space", integer(0));

    py::object w = py::none(), weight = py::none();
    // Any ordinary error reading "w" means "no weight array": the weight text stands in.  Checked
    // without a C++ exception: a configuration without "w" is the common case.
    PyObject* found = PyObject_GetItem(c.params().ptr(), c.n->operator()("w").ptr());
    bool have_w = found != nullptr;
    if (have_w) {
        w = steal(found);
    } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
    if (!have_w) {
        // The default weight text. A duration of 2e-06 gives "square(2e-06) >> 1e-06".
        py::object text = e.s("square(") + py::str(duration) + e.s(") >> ") + py::str(div(duration, integer(2)));
        weight = c.get("weight", text);
        w = py::none();
    }

    py::object t = c.time(qubit);
    // The capture start: the current time plus half the space and half the buffer.
    py::object t0 = add(add(t, div(space, integer(2))), div(buffer, integer(2)));
    py::object rise = rsh(call(step, {rsing_edge_time.ptr()}), t0);
    py::object ring_down = rsh(call(step, {rsing_edge_time.ptr()}), add(t0, ring_up_time));
    py::object fall = rsh(call(step, {rsing_edge_time.ptr()}), add(t0, duration));
    // A step up to ring_up_amp at t0, a step down by ring_up_amp − amp when the ring-up ends, and
    // a step down by amp at t0 + duration. With amp 0.1 and ring_up_amp 0.3 the level goes 0.3,
    // then 0.1, then 0.
    py::object pulse = sub(sub(mul(ring_up_amp, rise), mul(sub(ring_up_amp, amp), ring_down)), mul(amp, fall));
    py::object carrier = call(cos, {mul(mul(integer(2), pi), frequency).ptr()});
    // wav is the pulse moved back by t, times the carrier, and goes into the capture's params. The
    // readout line plays the unshifted pulse times the carrier.
    py::object wav = mul(lsh(pulse, t), carrier);
    co_yield c.cmd("!play", mul(pulse, carrier), pair2(e.s("readoutLine.RF"), qubit));

    // A flux pulse plays only when a bias is set. Its height is the bias minus the qubit's current
    // Z bias, and its square spans duration plus space.
    if (!bias.is_none()) {
        py::object b = c.bias_of(qubit);
        py::object width = add(duration, space);
        py::object square = call(e.global("square"), {width.ptr(), edge_z.ptr()});
        py::object flux = rsh(mul(sub(bias, b), square), div(add(width, buffer), integer(2)));
        co_yield c.cmd("!play", rsh(flux, t), pair2(e.s("Z"), qubit));
    }

    // dict(ctx.params): a new dict (py::dict(...) would only borrow an existing one)
    py::object params = steal(PyDict_New());
    if (PyDict_Merge(params.ptr(), c.params().ptr(), 1) < 0) throw py::error_already_set();
    // w, weight and the relative pulse replace any keys of the same name copied from params.
    for (auto [key, value] : {std::pair<const char*, py::handle>{"w", w}, {"weight", weight}, {"pulse", wav}})
        if (PyDict_SetItem(params.ptr(), c.n->operator()(key).ptr(), value.ptr()) < 0) throw py::error_already_set();
    py::object head = getitem(cbit, integer(0));
    // A negative result index drops the capture command, but the time and phase below still
    // advance.
    bool dropped = eq(head, e.s("result")) && lt(getitem(cbit, integer(1)), integer(0));
    if (!dropped) {
        py::object capture = call(e.global("Capture"), {qubit.ptr(), cbit.ptr(), t0.ptr(), signal.ptr(), params.ptr()});
        co_yield c.cmd("!capture", capture, cbit);
    }
    // The time is set from t, the time before the plays, plus duration, space and buffer. The
    // frame phase is then zeroed.
    co_yield c.cmd("!set_time", add(add(add(t, duration), space), buffer), qubit);
    co_yield c.cmd("!set_phase", integer(0), qubit);
}

PyGen<> Amplify_body(Env e, GateArgs a) {
    Ctx c{a[0], e.names};
    py::object qubit = unpack<1>(a[1])[0];
    py::object t = c.time(qubit);
    py::object amp = c.req("amp");
    py::object duration = c.req("duration");
    py::object phase = c.req("phase");
    py::object frequency = c.req("frequency");
    py::object buffer = c.get("buffer", num(0.0));
    py::object square = call(e.global("square"), {add(duration, buffer).ptr()});
    // The envelope is centred half a duration after t. Its square covers duration plus buffer.
    py::object envelope = rsh(mul(amp, square), add(t, div(duration, integer(2))));
    py::object carrier = call(e.global("cos"), {add(mul(two_pi(e), frequency), phase).ptr()});
    co_yield c.cmd("!play", mul(envelope, carrier), pair2(e.s("RF"), qubit));
}

// ---------------------------------------------------------------------------------------------
// Two-qubit flux gates

enum class CZKind { Plain, AW, Cosh, LM };

// The flux gates of one family: one cosh envelope per target that plays, the qubits aligned after
// the pulses, the phases added last.
PyGen<> cz_family(Env e, GateArgs a, CZKind kind) {
    Ctx c{a[0], e.names};
    py::object qubits = a[1];
    // The pulses start from the latest time of the qubits.
    py::object t = c.latest(qubits);
    py::object zero = integer(0);
    py::object width = c.get("width", num(1e-8));
    py::object ampc = c.get("ampc", zero);
    // ampb is read only for the Cosh kind. buffer is zero for Cosh and read for every other kind.
    py::object ampb = kind == CZKind::Cosh ? c.get("ampb", zero) : zero;
    py::object amp1 = c.get("amp1", zero);
    py::object amp2 = c.get("amp2", zero);
    py::object eps = c.get("eps", num(1.0));
    py::object buffer = kind == CZKind::Cosh ? zero : c.get("buffer", zero);
    py::object frequency = zero, amplm = zero, phi = zero, delta = zero;
    if (kind == CZKind::LM) {
        frequency = c.get("frequency", num(0.0));
        amplm = c.get("amplm", zero);
        phi = c.get("phi", zero);
    }
    py::object plateau = c.get("plateau", num(0.0));
    if (kind == CZKind::AW) {
        delta = c.get("delta", zero);
        phi = c.get("phi", zero);
    }
    py::object duration = add(width, plateau);
    // Non-Cosh kinds apply the buffer before the pulses and again after, so they take duration
    // plus two buffers.
    if (kind != CZKind::Cosh) t = add(t, buffer);

    py::str coupler_Z("coupler.Z"), Z("Z");
    std::vector<std::pair<py::object, py::object>> plays;
    // Three candidate plays: the coupler, targeted as coupler.Z with the qubits, and each qubit's
    // own Z line.
    plays.emplace_back(ampc, prepend(coupler_Z, qubits));
    plays.emplace_back(amp1, pair2(Z, getitem(qubits, integer(0))));
    plays.emplace_back(amp2, pair2(Z, getitem(qubits, integer(1))));
    py::object half = div(duration, integer(2));
    auto envelope = [&] {
        return call_with(e, e.global("coshPulse"), {width.ptr(), plateau.ptr(), eps.ptr()}, {"plateau", "eps"});
    };
    for (auto& [amp, target] : plays) {
        // A target plays only with a nonzero amplitude and a positive duration.
        bool plays = ne(amp, zero) && gt(duration, zero);
        if (plays) {
            py::object pulse = rsh(mul(amp, envelope()), half);
            // For AW only the coupler pulse is modulated, and only when delta is nonzero.
            if (kind == CZKind::AW && eq(getitem(target, integer(0)), coupler_Z) && ne(delta, zero))
                pulse = mul(pulse, call(e.global("cos"), {add(mul(two_pi(e), delta), phi).ptr()}));
            if (kind == CZKind::Cosh) {
                // For Cosh a flat square of height ampb is added under the envelope.
                py::object base = call_with(e, e.global("square"), {duration.ptr(), zero.ptr()}, {"edge"});
                pulse = add(pulse, rsh(mul(ampb, base), half));
            }
            if (kind == CZKind::LM && contains(target, coupler_Z)) {
                py::object sine = call(e.global("sin"), {add(mul(two_pi(e), frequency), phi).ptr()});
                // For LM the coupler pulse is scaled by 1 + (amplm/amp)·sin. With amp 0.2 and
                // amplm 0.05 that is 1 + 0.25·sin.
                pulse = add(pulse, mul(mul(div(amplm, amp), pulse), sine));
            }
            co_yield c.cmd("!play", rsh(pulse, t), target);
        } else if (kind == CZKind::LM && eq(amp, zero) && ne(amplm, zero) && gt(duration, zero) &&
                   contains(target, coupler_Z)) {
            py::object sine = call(e.global("sin"), {add(mul(two_pi(e), frequency), phi).ptr()});
            py::object pulse = rsh(mul(mul(amplm, sine), envelope()), half);
            co_yield c.cmd("!play", rsh(pulse, t), target);
        }
    }
    if (kind != CZKind::Cosh) t = add(t, buffer);
    for (py::handle q : qubits) {
        signal_tick();
        co_yield c.cmd("!set_time", add(t, duration), q);
    }
    // The phases are added after the alignment: phi1 to the first qubit and phi2 to the second.
    // qubits must be indexable with at least two items.
    co_yield c.cmd("!add_phase", c.get("phi1", zero), getitem(qubits, integer(0)));
    co_yield c.cmd("!add_phase", c.get("phi2", zero), getitem(qubits, integer(1)));
}

PyGen<> CZ_body(Env e, GateArgs a) { return cz_family(e, a, CZKind::Plain); }
PyGen<> CZ_aw_body(Env e, GateArgs a) { return cz_family(e, a, CZKind::AW); }
PyGen<> CZ_2_body(Env e, GateArgs a) { return cz_family(e, a, CZKind::Cosh); }
PyGen<> CZ_lm_body(Env e, GateArgs a) { return cz_family(e, a, CZKind::LM); }

// The end of every coupler gate: the qubits aligned at `end`, then the two phases.
PyGen<> coupler_tail(Ctx c, py::object qubits, py::object end) {
    for (py::handle q : qubits) {
        signal_tick();
        co_yield c.cmd("!set_time", end, q);
    }
    py::object zero = integer(0);
    co_yield c.cmd("!add_phase", c.get("phi1", zero), getitem(qubits, integer(0)));
    co_yield c.cmd("!add_phase", c.get("phi2", zero), getitem(qubits, integer(1)));
}

// What every coupler gate starts from: the context, its qubits and the latest of their times.
struct CouplerGate {
    Ctx c;
    py::object qubits, t0;
};
// Ctx is copied into the result, so this copy's params cache is its own.
CouplerGate coupler_gate(const Env& e, const GateArgs& a) {
    Ctx c{a[0], e.names};
    py::object t0 = c.latest(a[1]);
    return {c, a[1], t0};
}

// CZ_std and iSWAP: square pulses on both qubits' flux lines and on the coupler.
PyGen<> square_pair(Env e, GateArgs a) {
    CouplerGate k = coupler_gate(e, a);
    Ctx& c = k.c;
    py::object &qubits = k.qubits, &t0 = k.t0, zero = integer(0);
    py::object duration = c.req("duration");
    py::object amp1 = c.get("amp1", zero);
    py::object amp2 = c.get("amp2", zero);
    py::object ampc = c.get("ampc", zero);
    py::object edge = c.get("edge", zero);
    py::object buffer = c.get("buffer", zero);
    // The pulses start buffer after the latest time, and the qubits end at t + duration + buffer.
    py::object t = add(t0, buffer);
    py::object half = div(duration, integer(2));
    // Each square is built anew and centred half a duration after t.
    auto pulse = [&](py::handle amp) {
        py::object shape = call_with(e, e.global("square"), {duration.ptr(), edge.ptr()}, {"edge"});
        return rsh(rsh(mul(amp, shape), half), t);
    };
    py::str Z("Z");
    co_yield c.cmd("!play", pulse(amp1), pair2(Z, getitem(qubits, integer(0))));
    co_yield c.cmd("!play", pulse(amp2), pair2(Z, getitem(qubits, integer(1))));
    co_yield c.cmd("!play", pulse(ampc), prepend(e.s("coupler.Z"), qubits));
    // The tail runs as its own generator named coupler_tail. yield_from forwards its commands and
    // the compiler's replies.
    co_await yield_from(make_generator(coupler_tail(c, qubits, add(add(t, duration), buffer)), e.s("coupler_tail")));
}
PyGen<> CZ_std_body(Env e, GateArgs a) { return square_pair(e, a); }
PyGen<> iSWAP_body(Env e, GateArgs a) { return square_pair(e, a); }

PyGen<> CZ_cos_body(Env e, GateArgs a) {
    CouplerGate k = coupler_gate(e, a);
    py::object zero = integer(0);
    py::object width = k.c.req("width");
    py::object plateau = k.c.req("plateau");
    py::object ampc = k.c.get("ampc", zero);
    py::object buffer = k.c.get("buffer", zero);
    py::object t = add(k.t0, buffer);
    // D is width plus plateau, and the coupler pulse is centred D/2 after t.
    py::object D = add(width, plateau);
    py::object shape = call_with(e, e.global("cosPulse"), {width.ptr(), plateau.ptr()}, {"width", "plateau"});
    py::object p = mul(ampc, rsh(shape, div(D, integer(2))));
    co_yield k.c.cmd("!play", rsh(p, t), prepend(e.s("coupler.Z"), k.qubits));
    co_await yield_from(make_generator(coupler_tail(k.c, k.qubits, add(add(t, D), buffer)), e.s("coupler_tail")));
}

PyGen<> CZ_sin_body(Env e, GateArgs a) {
    CouplerGate k = coupler_gate(e, a);
    Ctx& c = k.c;
    py::object &qubits = k.qubits, &t0 = k.t0, zero = integer(0);
    py::object width = c.req("width");
    py::object ampc = c.get("ampc", zero);
    py::object edge = c.get("edge", zero);
    py::object r = c.get("r", num(0.1));
    py::object buffer = c.get("buffer", zero);
    py::object t = add(t0, buffer);
    py::object half = div(width, integer(2));
    // (2π/width)/2 is π/width. A width of 4e-8 gives π/4e-8.
    py::object w = div(div(two_pi(e), width), integer(2));
    py::object arch = call_with(e, e.global("cos"), {w.ptr()}, {"w"});
    py::object window = call(e.global("square"), {width.ptr()});
    // r of a cosine arch windowed to width, plus 1 − r of a flat square, both scaled by ampc. The
    // default r of 0.1 gives one tenth arch and nine tenths flat.
    py::object p = mul(mul(r, ampc), rsh(mul(arch, window), half));
    py::object flat = call_with(e, e.global("square"), {width.ptr(), edge.ptr()}, {"edge"});
    p = add(p, mul(mul(sub(integer(1), r), ampc), rsh(flat, half)));
    co_yield c.cmd("!play", rsh(p, t), prepend(e.s("coupler.Z"), qubits));
    co_await yield_from(make_generator(coupler_tail(c, qubits, add(add(t, width), buffer)), e.s("coupler_tail")));
}

// ---------------------------------------------------------------------------------------------
// Resets

// The shape functions a reset may name; `names` map to the function in `g`.
py::dict shape_table(const Env& e, std::initializer_list<std::pair<const char*, const char*>> names) {
    // Each shape name maps to the named global's current value, read on every call.
    py::dict table;
    for (auto [name, fn] : names) table[e.s(name)] = e.global(fn);
    return table;
}

PyGen<> Reset_body(Env e, GateArgs a) {
    Ctx c{a[0], e.names};
    py::object qubit = unpack_first(a[1]);
    // The sideband pulse has no safe default (the defaults once were full scale for one second):
    // its amplitude, frequency and length must be calibrated.
    py::object amp_fg = c.req("amp_fg");
    py::object frequency_fg = c.req("frequency_fg");
    py::object D = c.req("duration_fg");

    py::object cfg = c.attr("cfg");
    py::object query = cfg.attr("query");
    // The key prefix for the qubit's R12 parameters: qubit q1 gives "gate.R12.q1.params.", and
    // each key such as "frequency" is appended before query is called.
    py::object prefix = e.s("gate.R12.") + steal(PyObject_Format(qubit.ptr(), nullptr)) + e.s(".params.");
    auto r12 = [&](const char* key) { return call(query, {(prefix + py::str(key)).ptr()}); };
    py::object f12 = r12("frequency"), shape = r12("shape"), width = r12("width"), plateau = r12("plateau"),
               eps = r12("eps"), amp = r12("amp"), alpha = r12("alpha"), delta = r12("delta"), beta = r12("beta"),
               buffer = r12("buffer");

    py::object pi = e.global("pi");
    // The sideband pulse is built anew for each use. It has a 5e-8 edge, a plateau of D minus that
    // edge, and a cos carrier at frequency_fg, is scaled by amp_fg and is centred at D/2.
    auto sideband = [&] {
        py::object edge = num(5e-8);
        py::object plateau_fg = sub(D, edge);
        py::object envelope = call_with(e, e.global("coshPulse"), {edge.ptr(), plateau_fg.ptr()}, {"width", "plateau"});
        py::object carrier = call(e.global("cos"), {mul(mul(integer(2), pi), frequency_fg).ptr()});
        return rsh(mul(mul(amp_fg, envelope), carrier), div(D, integer(2)));
    };

    py::object T1 = c.time(qubit);
    // The first sideband is followed by D plus 1e-6 of time.
    co_yield c.cmd("!play", rsh(sideband(), T1), pair2(e.s("Z"), qubit));
    co_yield c.cmd("!add_time", D, qubit);
    co_yield c.cmd("!add_time", num(1e-6), qubit);

    py::dict pulse_lib = shape_table(e, {{"CosPulse", "cosPulse"},
                                         {"CoshPulse", "coshPulse"},
                                         {"Gaussian", "gaussian"},
                                         {"cosPulse", "cosPulse"},
                                         {"coshPulse", "coshPulse"},
                                         {"gaussian", "gaussian"}});
    // A shape outside the table raises KeyError here, before the width check, so an unknown shape
    // fails even when no pulse would play.
    py::object f = getitem(pulse_lib, shape);
    py::object pulse = in_names(e, shape, {"CoshPulse", "coshPulse"})
                           ? call_with(e, f, {width.ptr(), plateau.ptr(), eps.ptr()}, {"plateau", "eps"})
                           : call_with(e, f, {width.ptr(), plateau.ptr()}, {"plateau"});
    py::object zero = integer(0);
    // The R12 pulse plays only when width or plateau is positive. Otherwise only the two sidebands
    // run.
    if (gt(width, zero) || gt(plateau, zero)) {
        py::object mixing = e.global("mixing");
        py::object scaled = mul(mul(amp, alpha), pulse);
        py::object scaling = div(beta, alpha);
        auto I_Q = unpack<2>(call_with(e, mixing, {scaled.ptr(), zero.ptr(), delta.ptr(), scaling.ptr()},
                                          {"phase", "freq", "DRAGScaling"}));
    py::object I = I_Q[0], Q = I_Q[1];
        py::object W = add(add(width, plateau), buffer);
        py::object T2 = add(div(W, integer(2)), c.time(qubit));
        py::object i_late = rsh(I, T2), q_late = rsh(Q, T2);
        auto wav_second = unpack<2>(call_with(e, mixing, {i_late.ptr(), q_late.ptr(), f12.ptr()}, {"freq"}));
    py::object wav = wav_second[0], second = wav_second[1];
        co_yield c.cmd("!play", wav, pair2(e.s("RF"), qubit));
        co_yield c.cmd("!add_time", W, qubit);
        co_yield c.cmd("!add_time", num(2e-7), qubit);
    }

    // The second sideband starts from the time reached after the R12 pulse and its waits.
    py::object T3 = c.time(qubit);
    co_yield c.cmd("!play", rsh(sideband(), T3), pair2(e.s("Z"), qubit));
    co_yield c.cmd("!add_time", D, qubit);
    co_yield c.cmd("!add_time", num(1e-6), qubit);
}

PyGen<> Reset_qc_body(Env e, GateArgs a) {
    Ctx c{a[0], e.names};
    py::object q = unpack<1>(a[1])[0];
    py::object zero = integer(0);
    py::object duration = c.req("duration");
    py::object bias = c.get("bias", py::none());
    py::object buffer = c.get("buffer", zero);
    py::object edge_z = c.get("edge_z", zero);
    py::object net_zero = c.get("net_zero", py::bool_(false));
    // t already includes the buffer. A bias of None ends the gate with no command at all.
    py::object t = add(c.time(q), buffer);
    if (bias.is_none()) co_return;
    py::object amp = sub(bias, c.bias_of(q));
    py::object span = add(duration, edge_z);
    py::object h = div(span, integer(2));
    py::object square = e.global("square");
    py::object pulse, length;
    py::object two = integer(2);
    // Without net_zero there is one square of height bias − current bias. With it, a negated copy
    // and then a positive copy one span later, so the area cancels and the length doubles.
    // Duration 1e-7, edge_z 0 and buffer 0 give 1e-7 or 2e-7.
    if (!truthy(net_zero)) {
        pulse = rsh(mul(amp, call(square, {duration.ptr(), edge_z.ptr()})), h);
        length = add(add(duration, mul(two, buffer)), edge_z);
    } else {
        py::object left = rsh(mul(neg(amp), call(square, {duration.ptr(), edge_z.ptr()})), h);
        py::object right = rsh(mul(amp, call(square, {duration.ptr(), edge_z.ptr()})), h);
        pulse = add(left, rsh(right, span));
        length = add(add(mul(two, duration), mul(two, buffer)), mul(two, edge_z));
    }
    co_yield c.cmd("!play", rsh(pulse, t), pair2(e.s("Z"), q));
    co_yield c.cmd("!add_time", length, q);
}

PyGen<> Reset_lm_body(Env e, GateArgs a) {
    Ctx c{a[0], e.names};
    py::object q = unpack<1>(a[1])[0];
    py::object zero = integer(0);
    py::object width = c.get("width", num(0.0));
    py::object shape = c.get("shape", e.s("square"));
    py::object plateau = c.get("plateau", zero);
    py::object eps = c.get("eps", integer(10));
    py::object amp = c.get("amp", zero);
    py::object frequency = c.get("frequency", num(0.0));
    py::object buffer = c.get("buffer", zero);
    py::object space = c.get("space", zero);
    py::object bias = c.get("bias", zero);
    py::object edge = c.get("edge", zero);
    py::object phi = c.get("phi", zero);
    py::object t = c.time(q);

    py::dict pulse_lib = shape_table(e, {{"coshPulse", "coshPulse"},
                                         {"CoshPulse", "coshPulse"},
                                         {"square", "square"},
                                         {"cosPulse", "cosPulse"},
                                         {"CosPulse", "cosPulse"},
                                         {"gaussian", "gaussian"},
                                         {"Gaussian", "gaussian"}});
    py::object f = getitem(pulse_lib, shape);
    py::object pulse, duration;
    // The cosh shapes take eps. square takes width alone, and its duration is width. All others
    // take width plus plateau.
    if (in_names(e, shape, {"coshPulse", "CoshPulse"})) {
        pulse = call_with(e, f, {width.ptr(), plateau.ptr(), eps.ptr()}, {"plateau", "eps"});
        duration = add(width, plateau);
    } else if (in_names(e, shape, {"square"})) {
        pulse = call(f, {width.ptr()});
        duration = width;
    } else {
        pulse = call_with(e, f, {width.ptr(), plateau.ptr()}, {"plateau"});
        duration = add(width, plateau);
    }
    // A width of zero or less plays nothing and adds no time. The pulse is still built first, so
    // an unknown shape still raises.
    if (!gt(width, zero)) co_return;
    py::object two = integer(2);
    py::object shift = add(div(duration, two), space);
    py::object carrier = call(e.global("cos"), {add(mul(two_pi(e), frequency), phi).ptr()});
    // The pulse is centred at half the duration plus space.
    py::object wav = rsh(mul(mul(amp, pulse), carrier), shift);
    // The bias offset square spans duration plus two spaces, with edge.
    py::object offset = call(e.global("square"), {add(duration, mul(two, space)).ptr(), edge.ptr()});
    wav = add(wav, rsh(mul(bias, offset), shift));
    // The pulse is played at t + buffer + edge/2. The time then advances by duration, two buffers,
    // edge and two spaces.
    co_yield c.cmd("!play", rsh(wav, add(add(t, buffer), div(edge, two))), pair2(e.s("Z"), q));
    co_yield c.cmd("!add_time", add(add(add(duration, mul(two, buffer)), edge), mul(two, space)), q);
}

// ---------------------------------------------------------------------------------------------
// Module set-up

// A generator function named `name` whose body gets the module's globals and texts and its bound
// arguments.
py::object def_gate(py::module_& m, Names* names, FnSpec spec, Body body) {
    // Checked at registration, so GateArgs never receives more arguments than it holds.
    if (spec.params.size() > GateArgs::kMax) throw std::logic_error("too many parameters for a gate: " + spec.name);
    py::str name(spec.name);
    // Each call builds a fresh Env from the caller's globals and copies the bound arguments, so
    // two generators of one gate share no state beyond names.
    Impl impl = [body, name, names](const Args& a) -> py::object {
        return make_generator(body(Env{names, a.globals()}, GateArgs(a)), name);
    };
    return def(m, std::move(spec), std::move(impl));
}

// A plain function whose body gets the module's globals and texts.
using Plain = py::object (*)(const Args&, const Env&);
py::object def_plain(py::module_& m, Names* names, FnSpec spec, Plain body) {
    // Like def_gate, but the body runs at once and its result is returned rather than wrapped in a
    // generator.
    return def(m, std::move(spec), [body, names](const Args& a) { return body(a, Env{names, a.globals()}); });
}

// `@decorator` over the function just bound as `attr`: the name is rebound to what it answers.
void decorate(py::module_& m, const char* attr, py::object decorator) { m.attr(attr) = decorator(m.attr(attr)); }

// Registers the body, then rebinds the attribute to lib.opaque(gate) applied to it, as
// @lib.opaque(gate) over a def would.
void opaque(py::module_& m, Names* names, const char* gate, FnSpec spec, Body body) {
    std::string attr = spec.name;
    def_gate(m, names, std::move(spec), body);
    decorate(m, attr.c_str(), m.attr("lib").attr("opaque")(gate));
}

// Same as opaque, with the decorator supplied by the caller, such as lib.gate() or
// lib.gate(name=...).
void logical(py::module_& m, Names* names, FnSpec spec, Body body, py::object decorator) {
    std::string attr = spec.name;
    def_gate(m, names, std::move(spec), body);
    decorate(m, attr.c_str(), decorator);
}

}  // namespace

void exec(py::module_& m) {
    // mod is bound before the gates, because names->numpy_mod captures this object later and
    // phase_mod compares against it.
    m.attr("mod") = import_from("numpy", "mod");
    m.attr("Library") = import_from("radeva", "Library");
    m.attr("add_VZ_rule") = import_from("radeva", "add_VZ_rule");
    m.attr("Capture") = import_from("radeva", "Capture");
    for (const char* name :
         {"coshPulse", "cosPulse", "gaussian", "mixing", "square", "zero", "cos", "sin", "pi", "wave_eval"})
        m.attr(name) = import_from("waveforms", name);

    // lib must exist before any opaque or logical registration, because both read m.lib.
    m.attr("lib") = m.attr("Library")();
    // The gates' texts live as long as the process: generators made by the gates may outlive the
    // module's functions, and the texts are interned (never freed) anyway.
    Names* names = new Names;
    py::object lib = m.attr("lib");

    def_plain(m, names, {"get_frequency_phase", {p("ctx"), p("qubit"), p("phi"), p("level1"), p("level2")}},
              get_frequency_phase);
    def_plain(m, names,
        {"DRAG",
         {p("t"), p("shape"), p("width"), p("plateau"), p("eps"), p("amp"), p("alpha"), p("beta"), p("delta"),
          p("freq"), p("phase")}},
        drag_wave);
    def_gate(m, names, {"R", {p("ctx"), p("qubits"), p("phi").d(0), p("level1").d(0), p("level2").d(1)}}, R_body);
    // The fast paths compare against these captured objects. They are captured after the defs, so
    // they hold the module's own functions.
    names->get_frequency_phase = m.attr("get_frequency_phase");
    names->DRAG = m.attr("DRAG");
    names->R = m.attr("R");
    names->numpy_mod = m.attr("mod");
    {
        // numpy.float64 answers the remainder in place of numpy only while its objects are floats
        // laid out as Python's own (numpy's scalar type keeps its value where a float does).
        py::object f64 = import_from("numpy", "float64");
        auto* t = reinterpret_cast<PyTypeObject*>(f64.ptr());
        // Otherwise float64 stays empty and every phase_mod call goes through numpy.
        if (PyType_Check(f64.ptr()) && PyType_IsSubtype(t, &PyFloat_Type) && t->tp_basicsize == sizeof(PyFloatObject))
            names->float64 = f64;
    }

    // _R, _R12 and _R23 fix the level pair and take phi with default 0.
    opaque(m, names, "R", {"_R", {p("ctx"), p("qubits"), p("phi").d(0)}}, R01);
    opaque(m, names, "R12", {"_R12", {p("ctx"), p("qubits"), p("phi").d(0)}}, R12);
    opaque(m, names, "R23", {"_R23", {p("ctx"), p("qubits"), p("phi").d(0)}}, R23);
    opaque(m, names, "P", {"P", {p("ctx"), p("qubits"), p("phi")}}, P_body);

    def_plain(m, names, {"_VZ_R", {p("st"), p("phaseList")}}, vz_R);
    def(m, {"_VZ_clear", {p("st"), p("phaseList")}}, vz_clear);
    def(m, {"_VZ_commutable", {p("st"), p("phaseList")}}, vz_commutable);
    def(m, {"_VZ_swap", {p("st"), p("phaseList")}}, vz_swap);
    py::object add_rule = m.attr("add_VZ_rule");
    // R gets the rule that folds the accumulated phase into its angle. The five timing and pulse
    // gates pass through unchanged.
    add_rule("R", m.attr("_VZ_R"));
    for (const char* gate : {"Pulse", "setBias", "Barrier", "Delay", "Amplify"})
        add_rule(gate, m.attr("_VZ_commutable"));

    // Registers a gate under a name that a Python identifier cannot spell, such as "-S".
    auto named = [&](const char* name) { return lib.attr("gate")(py::arg("name") = name); };
    logical(m, names, {"U", {p("q"), p("theta"), p("phi"), p("lambda_")}}, U_body, lib.attr("gate")());
    logical(m, names, {"u3", {p("qubit"), p("theta"), p("phi"), p("lambda_")}}, u3_body, lib.attr("gate")());
    logical(m, names, {"u2", {p("qubit"), p("phi"), p("lambda_")}}, u2_body, lib.attr("gate")());
    logical(m, names, {"u1", {p("qubit"), p("lambda_")}}, u1_body, lib.attr("gate")());
    logical(m, names, {"H", {p("qubit")}}, H_body, lib.attr("gate")());
    logical(m, names, {"I", {p("q")}}, I_body, lib.attr("gate")());
    logical(m, names, {"X", {p("q")}}, X_body, lib.attr("gate")());
    logical(m, names, {"Y", {p("q")}}, Y_body, lib.attr("gate")());
    logical(m, names, {"XH", {p("q")}}, XH_body, lib.attr("gate")());
    logical(m, names, {"Z", {p("q")}}, Z_body, lib.attr("gate")());
    logical(m, names, {"S", {p("q")}}, S_body, lib.attr("gate")());
    logical(m, names, {"Sdg", {p("q")}}, Sdg_body, named("-S"));
    logical(m, names, {"T", {p("q")}}, T_body, lib.attr("gate")());
    logical(m, names, {"Tdg", {p("q")}}, Tdg_body, named("-T"));
    logical(m, names, {"sx", {p("q")}}, sx_body, named("X/2"));
    logical(m, names, {"sxdg", {p("q")}}, sxdg_body, named("-X/2"));
    logical(m, names, {"sy", {p("q")}}, sy_body, named("Y/2"));
    logical(m, names, {"sydg", {p("q")}}, sydg_body, named("-Y/2"));
    logical(m, names, {"Rx", {p("q"), p("theta")}}, Rx_body, lib.attr("gate")());
    logical(m, names, {"Ry", {p("q"), p("theta")}}, Ry_body, lib.attr("gate")());
    logical(m, names, {"W2", {p("q")}}, W2_body, named("W/2"));
    logical(m, names, {"W2", {p("q")}}, mW2_body, named("-W/2"));
    logical(m, names, {"W2", {p("q")}}, V2_body, named("V/2"));
    logical(m, names, {"W2", {p("q")}}, mV2_body, named("-V/2"));
    logical(m, names, {"Rz", {p("q"), p("phi")}}, Rz_body, lib.attr("gate")());
    logical(m, names, {"Cnot", {p("qubits")}}, Cnot_body, lib.attr("gate")(2));
    logical(m, names, {"crz", {p("qubits"), p("lambda_")}}, crz_body, lib.attr("gate")(2));

    opaque(m, names, "Delay", {"delay", {p("ctx"), p("qubits"), p("time")}}, delay_body);
    opaque(m, names, "Barrier", {"barrier", {p("ctx"), p("qubits")}}, barrier_body);
    opaque(m, names, "rfPulse", {"rfPulse", {p("ctx"), p("qubits"), p("waveform")}}, rfPulse_body);
    opaque(m, names, "fluxPulse", {"fluxPulse", {p("ctx"), p("qubits"), p("waveform")}}, fluxPulse_body);
    opaque(m, names, "Pulse", {"Pulse", {p("ctx"), p("qubits"), p("channel"), p("waveform")}}, Pulse_body);
    opaque(m, names, "setBias",
           {"setBias", {p("ctx"), p("qubits"), p("channel"), p("bias"), p("edge").d(0), p("buffer").d(0)}},
           setBias_body);
    opaque(m, names, "Measure", {"measure", {p("ctx"), p("qubits"), p("cbit").d(py::none())}}, measure_body);
    opaque(m, names, "Amplify", {"Amplify", {p("ctx"), p("qubits")}}, Amplify_body);
    opaque(m, names, "CZ", {"CZ", {p("ctx"), p("qubits")}}, CZ_body);
    opaque(m, names, "CZ_aw", {"CZ_aw", {p("ctx"), p("qubits")}}, CZ_aw_body);
    opaque(m, names, "CZ_cosh", {"CZ_2", {p("ctx"), p("qubits")}}, CZ_2_body);
    opaque(m, names, "CZ_std", {"CZ_", {p("ctx"), p("qubits")}}, CZ_std_body);
    opaque(m, names, "CZ_cos", {"CZ_1", {p("ctx"), p("qubits")}}, CZ_cos_body);
    opaque(m, names, "CZ_sin", {"CZ_1", {p("ctx"), p("qubits")}}, CZ_sin_body);
    opaque(m, names, "Reset", {"Reset", {p("ctx"), p("qubits")}}, Reset_body);
    opaque(m, names, "Reset_qc", {"Reset_qc", {p("ctx"), p("qubits")}}, Reset_qc_body);
    opaque(m, names, "Reset_lm", {"Reset_lm", {p("ctx"), p("qubits")}}, Reset_lm_body);
    opaque(m, names, "iSWAP", {"iSWAP", {p("ctx"), p("qubits")}}, iSWAP_body);
    opaque(m, names, "CZ_lm", {"CZ_lm", {p("ctx"), p("qubits")}}, CZ_lm_body);
}

}  // namespace vm::mod::task::utils::libs::u3

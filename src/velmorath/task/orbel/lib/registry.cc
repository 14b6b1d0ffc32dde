// The parameter registry: five replaceable configuration functions (query, update, delete, export,
// clear), a default set that keeps one flat dict in "parameters.pkl" of the working directory, the
// start-up that installs another set named by the option `api`, and the `Registry` /
// `RegistrySnapshot` objects over them.
//
// The store is a pickle, and a pickle can run code when it is loaded.  So it is loaded through an
// unpickler that only hands out built-in containers and scalars and numpy arrays and scalars; a file
// that holds anything else, or that cannot be read at all, is an error and is never written over
// (only a missing file counts as an empty store).  numpy's own pickles can smuggle raw pointers in:
// an object dtype, or a dtype whose pickled state was edited, turns the file's bytes into object
// references.  So only plain dtypes are made (bool, integers, floats, complex, fixed-size text and
// bytes), each dtype's pickled state must be the one numpy itself writes for it, and every array
// and scalar that comes out is checked again.
//
// Writes go to a temporary file beside the store that then replaces it, after checking that what
// was written will load again, so a failed write leaves the old store as it was.  Every
// read-modify-write holds an exclusive lock on a file beside the store, so writers in several
// processes lose nothing; under that lock, temporary files left by a writer that died are removed.
#include "support/module.h"
#include "support/pyops.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace vm::mod::task::orbel::lib::registry {
namespace {

constexpr const char* kStoreFile = "parameters.pkl";
// Beside the store (in the folder of the file it resolves to): the lock of its writers.
constexpr const char* kLockFile = ".parameters.pkl.lock";
// Temporary files of a write: ".parameters.pkl.<16 hex digits>.tmp".
constexpr const char* kTempPattern = R"(\A\.parameters\.pkl\.[0-9a-f]{16}\.tmp\Z)";
// dtype kinds the store keeps: bool, signed and unsigned integers, floats, complex, bytes, text.
constexpr const char* kPlainKinds = "biufcSU";
// Elements an array of zero-size items (empty text or bytes) may hold however small the store.
constexpr long long kZeroSizeElements = 1 << 20;
// Protocol 4 keeps the files readable by every runtime that reads the store today.
constexpr int kPickleProtocol = 4;

constexpr const char* kStoreErrorDoc =
    R"(The parameter store "parameters.pkl" cannot be read, or a parameter would not load back from it.

The store file is left as it is whenever this is raised.)";

constexpr const char* kUnpicklerDoc =
    R"(Unpickler of the parameter store: built-in containers and scalars, numpy arrays and scalars.)";

constexpr const char* kPlainDtypeDoc =
    R"(numpy.dtype as the parameter store may make it: plain kinds only, always a new object.)";

constexpr const char* kSetConfigApiDoc = R"(Replace the configuration API of the registry.

Args:
    query_method: takes a key and returns the value stored under it
    update_method: takes a dict of updates (key -> value) and stores every entry
    delete_method: takes a key and deletes its entry
    export_method: returns a dict of the whole configuration
    clear_method: clears the whole configuration (optional)

Returns:
    The tuple (query_config, update_config, delete_config, export_config, clear_config)
    as installed now.)";

constexpr const char* kSnapshotQueryDoc = R"(Query a value from the nested dictionary using dot-separated keys.

Args:
    key: Dot-separated key path (e.g. 'level1.level2.level3')
    default: Value returned when the key is not found; if not given, KeyError is raised

Returns:
    The value at the key path (nested levels are returned as the dicts themselves)

Raises:
    KeyError: If the key is not found and no default is given)";

constexpr const char* kSnapshotDoc =
    R"(An in-memory deep copy of a configuration dict, addressed by dot-separated keys.

Changes to a snapshot are never written anywhere, and later changes of the configuration
do not show in it.)";

constexpr const char* kRegistryDoc =
    R"(The configuration API installed when the object is built, behind one small interface.)";

// The five slots in the order of `set_config_api`'s arguments and of the start-up's lookups.
constexpr const char* kSlots[] = {"query", "update", "delete", "export", "clear"};
constexpr const char* kVariables[] = {"query_config", "update_config", "delete_config", "export_config",
                                      "clear_config"};

// (module, name) pairs the store may name.  Old pickles name `__builtin__`; numpy 1 wrote
// `numpy.core`, numpy 2 writes `numpy._core`.
struct Allowed {
    const char* module;
    const char* name;
    const char* resolve_module;  // where to take it from (numpy 1 names map onto numpy 2 modules)
};
constexpr Allowed kAllowed[] = {
    {"builtins", "complex", "builtins"},
    {"builtins", "bytes", "builtins"},
    {"builtins", "set", "builtins"},
    {"builtins", "frozenset", "builtins"},
    {"builtins", "bytearray", "builtins"},
    {"__builtin__", "complex", "builtins"},
    // protocols 0-2 write empty bytes (and the data of empty numpy arrays) as a call of `bytes`
    {"__builtin__", "bytes", "builtins"},
    {"__builtin__", "set", "builtins"},
    {"__builtin__", "frozenset", "builtins"},
    {"__builtin__", "bytearray", "builtins"},
    // text to bytes for protocols 0-2 (bytes and array buffers)
    {"_codecs", "encode", "_codecs"},
    {"numpy", "ndarray", "numpy"},
    {"numpy", "dtype", "numpy"},
    {"numpy._core.multiarray", "_reconstruct", "numpy._core.multiarray"},
    {"numpy._core.multiarray", "scalar", "numpy._core.multiarray"},
    {"numpy._core.numeric", "_frombuffer", "numpy._core.numeric"},
    {"numpy.core.multiarray", "_reconstruct", "numpy._core.multiarray"},
    {"numpy.core.multiarray", "scalar", "numpy._core.multiarray"},
    {"numpy.core.numeric", "_frombuffer", "numpy._core.numeric"},
};

// Text of a Python object for a message, whatever characters it holds (a path of a folder with a
// name that is not UTF-8 decodes to lone surrogates).
std::string text(py::handle obj) { return pyexpr::utf8_escaped(py::str(obj)); }

py::object find_class(const Args& a) {
    py::object module = a[1], name = a[2];
    if (PyUnicode_Check(module.ptr()) && PyUnicode_Check(name.ptr())) {
        std::string mod = text(module), nm = text(name);
        for (const Allowed& entry : kAllowed) {
            if (mod != entry.module || nm != entry.name) continue;
            // dtypes are made by a checked constructor, never by numpy.dtype itself.
            if (nm == "dtype") return a.global("_plain_dtype");
            try {
                return import(entry.resolve_module).attr(entry.name);
            } catch (py::error_already_set& e) {
                // numpy 1 has no `numpy._core`: take the name from where it was written.
                if (!e.matches(PyExc_ImportError)) throw;
                return import(entry.module).attr(entry.name);
            }
        }
    }
    py::object error = a.global("pickle").attr("UnpicklingError");
    py::str message = py::str("refused to load {}.{}: the parameter store holds only built-in containers and "
                              "scalars and numpy arrays and scalars")
                          .format(module, name);
    PyErr_SetObject(error.ptr(), message.ptr());
    throw py::error_already_set();
}

[[noreturn]] void refuse(const Args& a, const std::string& message) {
    py::object error = a.global("pickle").attr("UnpicklingError");
    PyErr_SetString(error.ptr(), message.c_str());
    throw py::error_already_set();
}

bool plain_kind(const py::object& dtype) {
    std::string kind = text(dtype.attr("kind"));
    return kind.size() == 1 && std::string(kPlainKinds).find(kind[0]) != std::string::npos &&
           dtype.attr("fields").is_none() && dtype.attr("subdtype").is_none() &&
           !py::bool_(dtype.attr("hasobject"));
}

// The store's numpy.dtype: a new dtype object of a plain kind, from a type code only.
py::object plain_dtype(const Args& a) {
    py::object spec = a[0];
    if (!PyUnicode_Check(spec.ptr()))
        refuse(a, "refused to load a numpy dtype made from " + text(py::repr(spec)) +
                      ": the parameter store holds only plain numeric, bool, text and bytes arrays");
    py::object dtype = import("numpy").attr("dtype")(spec);
    if (!plain_kind(dtype))
        refuse(a, "refused to load numpy dtype " + text(py::repr(spec)) +
                      ": the parameter store holds only plain numeric, bool, text and bytes arrays");
    // Always a fresh object: the state that follows must never reach numpy's shared dtypes.
    return import("numpy").attr("dtype")(spec, a[1], true);
}

bool plain_state_item(py::handle item) {
    return item.is_none() || PyUnicode_CheckExact(item.ptr()) || PyLong_CheckExact(item.ptr());
}

// Before a dtype takes its pickled state: it must be exactly what numpy writes for that dtype.
void check_dtype_state(const Args& a, py::handle dtype, py::handle state) {
    auto refused = [&] {
        refuse(a, "refused to load numpy dtype " + text(dtype.attr("str")) +
                      " with the state " + text(py::repr(state)) +
                      ": it is not the state numpy writes for that dtype");
    };
    if (!PyTuple_CheckExact(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) < 2) refused();
    for (py::handle item : py::reinterpret_borrow<py::tuple>(state))
        if (!plain_state_item(item)) refused();
    py::object order = py::reinterpret_borrow<py::tuple>(state)[1];
    py::object expected_dtype = import("numpy").attr("dtype")(dtype.attr("str"));
    if (order.equal(py::str("<")) || order.equal(py::str(">")))
        expected_dtype = expected_dtype.attr("newbyteorder")(order);
    py::object expected = expected_dtype.attr("__reduce__")()[py::int_(2)];
    if (!expected.equal(state)) refused();
}

// Before an array takes its pickled state: its element count must be backed by the file.  numpy
// makes an array of any count from data of the right length, and items of size 0 need none: a
// handful of bytes would describe 2**62 empty strings that no reader gets through.  So the count
// (computed without overflow) times the item size must be the data's length, and an array of
// zero-size items holds at most one element per byte of the store, or kZeroSizeElements.
void check_array_state(const Args& a, py::handle self, py::handle state) {
    if (!PyTuple_CheckExact(state.ptr())) return;  // numpy says what is wrong with the rest
    Py_ssize_t size = PyTuple_GET_SIZE(state.ptr());
    if (size != 4 && size != 5) return;
    py::tuple fields = py::reinterpret_borrow<py::tuple>(state);
    py::object shape = fields[size - 4], dtype = fields[size - 3], data = fields[size - 1];
    if (!PyTuple_Check(shape.ptr()) || !py::isinstance(dtype, import("numpy").attr("dtype"))) return;
    py::int_ count(1);
    for (py::handle extent : shape) {
        if (!PyLong_Check(extent.ptr()) || PyObject_RichCompareBool(extent.ptr(), py::int_(0).ptr(), Py_LT) == 1)
            return;
        count = py::int_(count * py::reinterpret_borrow<py::object>(extent));
    }
    Py_ssize_t have;
    if (PyBytes_Check(data.ptr()))
        have = PyBytes_GET_SIZE(data.ptr());
    else if (PyByteArray_Check(data.ptr()))
        have = PyByteArray_GET_SIZE(data.ptr());
    else
        return;
    py::int_ itemsize = dtype.attr("itemsize");
    bool backed;
    if (itemsize.cast<long long>() > 0) {
        backed = py::int_(count * itemsize).equal(py::int_(have));
    } else {
        // The size of the store being read, when the unpickler was made for one.
        py::object store_size = attr_or(self, "_store_size", py::none());
        py::object bound = py::int_(kZeroSizeElements);
        if (PyLong_Check(store_size.ptr()) && store_size > bound) bound = store_size;
        backed = !(count > bound);
    }
    if (!backed)
        refuse(a, "refused to load a numpy array of dtype " + text(dtype.attr("str")) +
                      " and shape " + text(py::repr(shape)) + ": its " + text(count) +
                      " elements are not backed by the " + std::to_string(have) + " bytes of data in the file");
}

// BUILD of the unpickler: dtype and array states are checked before they are applied.
py::object load_build(const Args& a) {
    py::object self = a[0];
    py::list stack = self.attr("stack");
    Py_ssize_t n = py::len(stack);
    if (n >= 2) {
        py::object np = import("numpy");
        py::object inst = stack[n - 2];
        if (py::isinstance(inst, np.attr("dtype"))) check_dtype_state(a, inst, stack[n - 1]);
        else if (py::isinstance(inst, np.attr("ndarray"))) check_array_state(a, self, stack[n - 1]);
    }
    return a.global("pickle").attr("_Unpickler").attr("load_build")(self);
}

// Every numpy array and scalar of a loaded store, however deep in its containers, must be of a
// plain dtype and of numpy's own types.
void check_loaded(const Args& a, py::handle root) {
    py::object np = import("numpy");
    py::object ndarray = np.attr("ndarray"), generic = np.attr("generic");
    std::vector<py::object> todo{py::reinterpret_borrow<py::object>(root)};
    py::set seen;
    while (!todo.empty()) {
        py::object value = std::move(todo.back());
        todo.pop_back();
        PyObject* v = value.ptr();
        if (PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v) || PyAnySet_Check(v)) {
            py::int_ id(reinterpret_cast<std::uintptr_t>(v));
            if (seen.contains(id)) continue;
            seen.add(id);
            if (PyDict_Check(v)) {
                for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                    todo.emplace_back(py::reinterpret_borrow<py::object>(item.first));
                    todo.emplace_back(py::reinterpret_borrow<py::object>(item.second));
                }
            } else {
                for (py::handle item : py::reinterpret_borrow<py::iterable>(value))
                    todo.emplace_back(py::reinterpret_borrow<py::object>(item));
            }
            continue;
        }
        bool array = py::isinstance(value, ndarray), scalar = py::isinstance(value, generic);
        if (!array && !scalar) continue;
        py::object dtype = value.attr("dtype");
        if ((array && !py::type::of(value).is(ndarray)) || !plain_kind(dtype))
            refuse(a, "refused to load a numpy " + std::string(array ? "array" : "scalar") + " of dtype " +
                          text(dtype) +
                          ": the parameter store holds only plain numeric, bool, text and bytes arrays");
    }
}

std::string describe(py::error_already_set& e) {
    std::string type = text(e.type().attr("__name__"));
    std::string said = text(e.value());
    return said.empty() ? type : type + ": " + said;
}

bool is_plain_error(py::error_already_set& e) { return e.matches(PyExc_Exception); }

[[noreturn]] void raise_store_error(const Args& a, const std::string& message, py::error_already_set* cause) {
    py::object cls = a.global("ParameterStoreError");
    if (cause) {
        py::raise_from(*cause, cls.ptr(), message.c_str());
    } else {
        PyErr_SetString(cls.ptr(), message.c_str());
    }
    throw py::error_already_set();
}

std::string store_path_text(const Args& a) {
    return text(a.global("os").attr("path").attr("abspath")(kStoreFile));
}

// One object from pickle bytes, through the restricted unpickler.
py::object restricted_loads(const Args& a, py::handle data) {
    py::object stream = import("io").attr("BytesIO")(data);
    py::object unpickler = a.global("_StoreUnpickler")(stream);
    unpickler.attr("_store_size") = py::len(data);
    py::object loaded = unpickler.attr("load")();
    check_loaded(a, loaded);
    return loaded;
}

// The stored dict; an empty dict when there is no store file.
py::dict load_store(const Args& a) {
    py::object content;
    try {
        py::object file = builtin("open")(kStoreFile, "rb");
        try {
            content = file.attr("read")();
        } catch (py::error_already_set&) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return py::dict();
        if (!is_plain_error(e)) throw;
        raise_store_error(a,
                          "cannot read the parameter store '" + store_path_text(a) + "': " + describe(e) +
                              "; the file was left as it is",
                          &e);
    }
    py::object loaded;
    try {
        loaded = restricted_loads(a, content);
    } catch (py::error_already_set& e) {
        if (!is_plain_error(e)) throw;
        raise_store_error(a,
                          "cannot read the parameter store '" + store_path_text(a) + "': " + describe(e) +
                              "; the file was left as it is",
                          &e);
    }
    if (!PyDict_Check(loaded.ptr())) {
        std::string type = text(py::type::of(loaded).attr("__name__"));
        raise_store_error(a,
                          "cannot read the parameter store '" + store_path_text(a) + "': it holds a " + type +
                              ", not a dict; the file was left as it is",
                          nullptr);
    }
    return py::reinterpret_borrow<py::dict>(loaded);
}

// Pickle bytes of `params` that are known to load again.  A value that cannot be pickled at all
// fails with pickle's own error; one that pickles but would make the store unreadable (an object
// the store's unpickler refuses) is refused here, naming the first entry at fault.
py::object dump_checked(const Args& a, const py::dict& params) {
    py::object pickle = a.global("pickle");
    auto dump = [&](py::handle value) { return pickle.attr("dumps")(value, py::arg("protocol") = kPickleProtocol); };
    py::object data = dump(params);
    try {
        restricted_loads(a, data);
        return data;
    } catch (py::error_already_set& whole) {
        if (!is_plain_error(whole)) throw;
        for (auto item : params) {
            try {
                restricted_loads(a, dump(item.second));
            } catch (py::error_already_set& e) {
                if (!is_plain_error(e)) throw;
                raise_store_error(a,
                                  "cannot store the parameter " + text(py::repr(item.first)) +
                                      ": " + describe(e) + "; the parameter store was left as it is",
                                  &e);
            }
        }
        raise_store_error(a,
                          "cannot store the parameters: " + describe(whole) + "; the parameter store was left as it is",
                          &whole);
    }
}

// Through a symbolic link the store is the file it points at, as for a plain open().
py::object store_target(const Args& a) { return a.global("os").attr("path").attr("realpath")(kStoreFile); }

// Temporary files beside the store.  Writers make them only while they hold the lock, so the lock's
// holder finds none but those of a writer that died.
void remove_stale_temporaries(const Args& a, const py::object& folder) {
    py::object os = a.global("os");
    py::object pattern = import("re").attr("compile")(kTempPattern);
    for (py::handle name : os.attr("listdir")(folder)) {
        if (!PyUnicode_Check(name.ptr()) || pattern.attr("match")(name).is_none()) continue;
        try {
            os.attr("unlink")(os.attr("path").attr("join")(folder, name));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
    }
}

[[noreturn]] void raise_write_error(const Args& a, py::error_already_set& e) {
    raise_store_error(a,
                      "cannot write the parameter store '" + store_path_text(a) + "': " + describe(e) +
                          "; the parameter store was left as it is",
                      &e);
}

// Runs `body` (a read-modify-write of the store) while holding the writers' lock.
void with_store_lock(const Args& a, const std::function<void()>& body) {
    py::object os = a.global("os");
    py::object fcntl = import("fcntl");
    py::object fd;
    try {
        py::object folder = os.attr("path").attr("dirname")(store_target(a));
        py::object lock_path = os.attr("path").attr("join")(folder, kLockFile);
        int flags = py::int_(os.attr("O_RDWR")).cast<int>() | py::int_(os.attr("O_CREAT")).cast<int>();
        fd = os.attr("open")(lock_path, flags, 0666);
        try {
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));
            remove_stale_temporaries(a, folder);
        } catch (py::error_already_set&) {
            os.attr("close")(fd);
            throw;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_write_error(a, e);
    }
    try {
        body();
    } catch (...) {
        os.attr("close")(fd);  // closing the descriptor releases the lock
        throw;
    }
    os.attr("close")(fd);
}

// Replace the store by `params`: a temporary file beside it, moved into place when complete.
void write_store(const Args& a, const py::dict& params) {
    py::object data = dump_checked(a, params);
    py::object os = a.global("os");
    py::object ospath = os.attr("path");
    py::object target = store_target(a);
    py::object folder = ospath.attr("dirname")(target);
    py::object tmp = py::none();
    try {
        py::object mode = py::none();
        try {
            mode = import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
        py::object token = import("secrets").attr("token_hex")(8);
        tmp = ospath.attr("join")(folder, py::str(".{}.{}.tmp").format(kStoreFile, token));
        int flags = py::int_(os.attr("O_WRONLY")).cast<int>() | py::int_(os.attr("O_CREAT")).cast<int>() |
                    py::int_(os.attr("O_EXCL")).cast<int>();
        // 0o666 and the process umask, as a plain open() would create the store.
        py::object fd = os.attr("open")(tmp, flags, 0666);
        py::object file = os.attr("fdopen")(fd, "wb");
        try {
            if (!mode.is_none()) os.attr("chmod")(tmp, mode);
            file.attr("write")(data);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
        } catch (py::error_already_set&) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        os.attr("replace")(tmp, target);
    } catch (py::error_already_set& e) {
        // The store itself was not touched.
        if (!tmp.is_none()) {
            try {
                os.attr("unlink")(tmp);
            } catch (py::error_already_set&) {
            }
        }
        // A full disk, a folder that admits no file, ...: said as the store's error, with the cause.
        if (e.matches(PyExc_OSError)) raise_write_error(a, e);
        throw;
    }
}

// Values of RegistrySnapshot.

bool holds(py::handle level, py::handle segment) {
    if (!PyDict_Check(level.ptr())) return false;
    int found = PySequence_Contains(level.ptr(), segment.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object snapshot_query(py::object data, py::object key, py::object dflt) {
    py::list parts = key.attr("split")(".");
    py::object current = data;
    std::size_t n = py::len(parts);
    for (std::size_t i = 0; i < n; ++i) {
        py::object segment = parts[i];
        if (holds(current, segment)) {
            current = current[segment];
            continue;
        }
        if (!dflt.is(py::ellipsis())) return dflt;
        py::object path = py::str(".").attr("join")(parts[py::slice(0, py::ssize_t(i + 1), 1)]);
        py::str message = py::str("Key '{}' not found in registry (failed at level {})").format(path, i + 1);
        PyErr_SetObject(PyExc_KeyError, message.ptr());
        throw py::error_already_set();
    }
    return current;
}

void snapshot_set(py::object data, py::object key, py::object value) {
    py::list parts = key.attr("split")(".");
    py::object current = data;
    std::size_t n = py::len(parts);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        py::object segment = parts[i];
        int found = PySequence_Contains(current.ptr(), segment.ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 0 || !PyDict_Check(py::object(current[segment]).ptr())) current[segment] = py::dict();
        current = current[segment];
    }
    current[parts[n - 1]] = value;
}

void snapshot_delete(py::object self, py::object data, py::object key) {
    py::list parts = key.attr("split")(".");
    try {
        self.attr("query")(key);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError)) return;
        throw;
    }
    std::vector<std::pair<py::object, py::object>> trail;
    py::object current = data;
    std::size_t n = py::len(parts);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        py::object segment = parts[i];
        trail.emplace_back(current, segment);
        current = current[segment];
    }
    py::object last = parts[n - 1];
    if (!holds(current, last)) return;
    current.attr("__delitem__")(last);
    // Drop the levels that the removal left empty, up to the first that still has entries.
    for (auto it = trail.rbegin(); it != trail.rend(); ++it) {
        if (!PyDict_Check(current.ptr()) || py::len(current) != 0) break;
        it->first.attr("__delitem__")(it->second);
        current = it->first;
    }
}

void define_store(py::module_& m) {
    def(m, {"_query_config", {p("name").a(builtin("str")), p("default").d(py::none())}}, [](const Args& a) {
        return load_store(a).attr("get")(a[0], a[1]);
    });
    def(m, {"_update_config", {p("updates")}}, [](const Args& a) {
        with_store_lock(a, [&] {
            py::dict params = load_store(a);
            for (py::handle item : a[0].attr("items")()) {
                auto [key, value] = pyops::unpack2(item);
                params[key] = value;
            }
            write_store(a, params);
        });
        return py::none();
    });
    def(m, {"_delete_config", {p("name").a(builtin("str"))}}, [](const Args& a) {
        with_store_lock(a, [&] {
            py::dict params = load_store(a);
            params.attr("pop")(a[0], py::none());
            write_store(a, params);
        });
        return py::none();
    });
    def(m, {"_export_config", {}, nullptr, "", builtin("dict")}, [](const Args& a) -> py::object {
        return load_store(a);
    });
    def(m, {"_clear_config", {}, nullptr, "", py::none()}, [](const Args& a) {
        with_store_lock(a, [&] {
            py::dict params = load_store(a);
            params.clear();
            write_store(a, params);
        });
        return py::none();
    });
}

void define_snapshot(py::module_& m) {
    m.attr("RegistrySnapshot") = new_class(m, "RegistrySnapshot", py::tuple(), [&](ClassBody& c) {
        c.ns["__doc__"] = kSnapshotDoc;
        c.def({"__init__", {p("self"), p("data").a(builtin("dict"))}}, [](const Args& a) {
            a[0].attr("data") = import("copy").attr("deepcopy")(a[1]);
            return py::none();
        });
        c.def({"query", {p("self"), p("key").a(builtin("str")), p("default").d(py::ellipsis())}, kSnapshotQueryDoc},
              [](const Args& a) { return snapshot_query(a[0].attr("data"), a[1], a[2]); });
        c.def({"get", {p("self"), p("key").a(builtin("str")), p("default").d(py::ellipsis())}, kSnapshotQueryDoc},
              [](const Args& a) { return a[0].attr("query")(a[1], a[2]); });
        c.def({"export", {p("self")}, "The configuration dict of the snapshot itself (not a copy)."},
              [](const Args& a) { return a[0].attr("data"); });
        c.def({"set", {p("self"), p("key").a(builtin("str")), p("value")},
               "Set the value at a dot-separated key, making (or replacing by) dicts on the way."},
              [](const Args& a) {
                  snapshot_set(a[0].attr("data"), a[1], a[2]);
                  return py::none();
              });
        c.def({"delete", {p("self"), p("key").a(builtin("str"))},
               "Delete the value at a dot-separated key and the levels it leaves empty; a missing key is no "
               "error."},
              [](const Args& a) {
                  snapshot_delete(a[0], a[0].attr("data"), a[1]);
                  return py::none();
              });
        c.def({"clear", {p("self")}, "Empty the snapshot in place."}, [](const Args& a) {
            a[0].attr("data").attr("clear")();
            return py::none();
        });
        c.def({"update", {p("self"), p("parameters").a(builtin("dict"))},
               "Set every (dot-separated key, value) of `parameters`, in order."},
              [](const Args& a) {
                  py::object self = a[0];
                  for (py::handle item : a[1].attr("items")()) {
                      auto [key, value] = pyops::unpack2(item);
                      self.attr("set")(key, value);
                  }
                  return py::none();
              });
    });
}

void define_registry(py::module_& m) {
    m.attr("Registry") = new_class(m, "Registry", py::tuple(), [&](ClassBody& c) {
        c.ns["__doc__"] = kRegistryDoc;
        c.def({"__init__", {p("self")}}, [](const Args& a) {
            py::dict api;
            for (std::size_t i = 0; i < 5; ++i) api[kSlots[i]] = a.global(kVariables[i]);
            a[0].attr("api") = api;
            return py::none();
        });
        c.def({"query", {p("self"), p("key").a(builtin("str"))}},
              [](const Args& a) { return a[0].attr("api")["query"](a[1]); });
        c.def({"get", {p("self"), p("key").a(builtin("str"))}},
              [](const Args& a) { return a[0].attr("query")(a[1]); });
        c.def({"export", {p("self")}}, [](const Args& a) { return a[0].attr("api")["export"](); });
        c.def({"set", {p("self"), p("key").a(builtin("str")), p("value")}}, [](const Args& a) {
            py::dict one;
            one[a[1]] = a[2];
            return a[0].attr("api")["update"](one);
        });
        c.def({"delete", {p("self"), p("key").a(builtin("str"))}},
              [](const Args& a) { return a[0].attr("api")["delete"](a[1]); });
        c.def({"clear", {p("self")}}, [](const Args& a) { return a[0].attr("api")["clear"](); });
        c.def({"update", {p("self"), p("parameters").a(builtin("dict"))}},
              [](const Args& a) { return a[0].attr("api")["update"](a[1]); });
        c.def({"snapshot", {p("self")}},
              [](const Args& a) { return a.global("RegistrySnapshot")(a[0].attr("export")()); });
    });
}

}  // namespace

void exec(py::module_& m) {
    m.attr("copy") = import("copy");
    m.attr("importlib") = import("importlib");
    m.attr("os") = import("os");
    m.attr("sys") = import("sys");
    m.attr("pickle") = import("pickle");
    m.attr("get_config_value") = import_from("velmorath.task.orbel.lib.config", "get_config_value");

    m.attr("ParameterStoreError") = new_class(m, "ParameterStoreError", py::make_tuple(builtin("Exception")),
                                              [](ClassBody& c) { c.ns["__doc__"] = kStoreErrorDoc; });
    def(m, {"_plain_dtype", {p("obj"), p("align").d(false), p("copy").d(false)}, kPlainDtypeDoc}, plain_dtype);
    // The pure-Python unpickler: its BUILD step can be checked before a state is applied.
    py::object base = m.attr("pickle").attr("_Unpickler");
    m.attr("_StoreUnpickler") = new_class(m, "_StoreUnpickler", py::make_tuple(base), [&](ClassBody& c) {
        c.ns["__doc__"] = kUnpicklerDoc;
        c.def({"find_class", {p("self"), p("module"), p("name")}}, find_class);
        c.def({"load_build", {p("self")}}, load_build);
        py::dict dispatch = py::dict(base.attr("dispatch"));
        dispatch[py::int_(py::bytes(m.attr("pickle").attr("BUILD"))[py::int_(0)])] = c.ns["load_build"];
        c.ns["dispatch"] = dispatch;
    });

    define_store(m);
    for (std::size_t i = 0; i < 5; ++i) m.attr(kVariables[i]) = m.attr((std::string("_") + kVariables[i]).c_str());

    def(m,
        {"set_config_api",
         {p("query_method"), p("update_method"), p("delete_method"), p("export_method"),
          p("clear_method").d(py::none())},
         kSetConfigApiDoc},
        [](const Args& a) {
            py::dict g = a.globals();
            py::list installed;
            for (std::size_t i = 0; i < 5; ++i) {
                g[kVariables[i]] = a[i];
                installed.append(a[i]);
            }
            return py::object(py::tuple(installed));
        });

    def(m, {"_init", {}}, [](const Args& a) {
        py::object get_config_value = a.global("get_config_value");
        py::object code = get_config_value("code", builtin("str"), py::arg("default") = py::none());
        if (!code.is_none()) {
            py::object folder = a.global("os").attr("path").attr("expanduser")(code);
            py::list path = a.global("sys").attr("path");
            if (!path.contains(folder)) path.insert(0, folder);
        }
        py::object api = get_config_value("api", builtin("str"), py::none());
        if (!api.is_none()) {
            py::object module = a.global("importlib").attr("import_module")(api);
            py::object functions[5];
            for (std::size_t i = 0; i < 5; ++i) {
                if (!has_attr(module, kVariables[i])) {
                    py::str message =
                        py::str("configuration API module {!r} has no attribute {!r}; it must define "
                                "query_config, update_config, delete_config, export_config and clear_config")
                            .format(api, kVariables[i]);
                    PyErr_SetObject(PyExc_AttributeError, message.ptr());
                    throw py::error_already_set();
                }
                functions[i] = module.attr(kVariables[i]);
            }
            a.global("set_config_api")(functions[0], functions[1], functions[2], functions[3], functions[4]);
        }
        return py::none();
    });

    m.attr("_init")();

    define_snapshot(m);
    define_registry(m);
}

}  // namespace vm::mod::task::orbel::lib::registry

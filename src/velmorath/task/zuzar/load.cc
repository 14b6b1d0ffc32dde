// The front-end's own workflow loader: the workflow-module contract and the check of dependency
// items, the configuration pseudo-workflow, the loaders of workflow files, source text and
// templates, references, dependency and entry lists, the dependency graph, and the search for
// workflows that nothing depends on.
//
// A workflow file is read once, as UTF-8, and the text that was read is the text that runs: a file
// changed between reading and running cannot run something other than what `__source__` records.
// A workflow file, a template, and a file generated from a template must lie below the code folder
// (after resolving ".." and links) before anything is read, run or written.  Generated files go to a temporary
// file beside the target and are moved into place, so a reader never sees half a workflow.
#include "support/module.h"
#include "support/pyops.h"
#include "velmorath/task/zuzar/text.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

namespace vm::mod::task::zuzar::load {
namespace {

using pyops::append;
using pyops::borrow;
using pyops::contains;
using pyops::steal;
using pyops::truthy;
using text::cat;
using text::format;

// a / b, with Python's own error for operands that do not join.
py::object join(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

using vm::raise;

// "Workflow " + format(module.__file__, "") + suffix (reading __file__ may raise AttributeError).
[[noreturn]] void contract_error(py::handle module, const char* suffix) {
    py::str file = format(module.attr("__file__"));
    // The AttributeError raised here is the one kind that is_workflow turns into "not a workflow",
    // so every contract failure reported through this helper is read there as a plain no rather
    // than as an error.
    raise(PyExc_AttributeError, cat("Workflow ", file, suffix));
}

// For a plain Python function (or a method bound to one) that carries no `__signature__` and wraps
// nothing, the code object says what `inspect.signature` would: which parameters need an argument.
// -1 when the answer has to come from `inspect.signature`.
int plain_function_answer(PyObject* func) {
    bool bound = false;
    // The bound instance will fill the function's first positional parameter, which is why `bound`
    // takes one off the positional count below.
    if (PyMethod_Check(func)) {
        func = PyMethod_GET_FUNCTION(func);
        bound = true;
    }
    // Builtins, classes, partials and other callable objects have no code object to read here;
    // inspect.signature decides for them.
    if (!PyFunction_Check(func)) return -1;
    // The function's own __dict__ is read, so a `__signature__` or `__wrapped__` set on it
    // (functools.wraps sets the latter) sends it to inspect, which honours both. A failure to get
    // the dict also just defers.
    PyObject* dict = PyObject_GenericGetDict(func, nullptr);
    if (!dict) {
        PyErr_Clear();
        return -1;
    }
    bool plain = !PyDict_GetItemString(dict, "__signature__") && !PyDict_GetItemString(dict, "__wrapped__");
    Py_DECREF(dict);
    if (!plain) return -1;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(func));
    // co_argcount counts the positional parameters (positional-only included) but neither *args,
    // **kwargs nor keyword-only ones.
    Py_ssize_t positional = code->co_argcount;
    if (bound && positional == 0) return -1;  // the instance goes to *args: leave it to inspect
    PyObject* defaults = PyFunction_GET_DEFAULTS(func);
    Py_ssize_t n_defaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    // Defaults cover the last positional parameters. Example: `def f(a, b=1)` gives 2 - 1 - 0 = 1
    // > 0, so an argument is needed (0); the bound method of `def m(self, x=1)` gives 2 - 1 - 1 =
    // 0 and goes on.
    if (positional - n_defaults - (bound ? 1 : 0) > 0) return 0;
    // With no keyword-only parameters, *args and **kwargs need nothing, so the call works without
    // arguments.
    if (code->co_kwonlyargcount == 0) return 1;
    // A keyword-only parameter has a default only when `__kwdefaults__` holds its own name.
    PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(func);
    // `__kwdefaults__` is None when no keyword-only parameter has a default, so each of them then
    // needs an argument.
    if (!kwdefaults || !PyDict_Check(kwdefaults)) return 0;
    // co_varnames lists the positional names first, then the keyword-only names, so indices
    // positional .. positional + co_kwonlyargcount - 1 are exactly the keyword-only names.
    py::object names = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "co_varnames"));
    // A names tuple shorter than the counts promise cannot be read this way; inspect answers
    // instead.
    if (!PyTuple_Check(names.ptr()) || PyTuple_GET_SIZE(names.ptr()) < positional + code->co_kwonlyargcount)
        return -1;
    for (Py_ssize_t i = positional; i < positional + code->co_kwonlyargcount; ++i) {
        int has = PyDict_Contains(kwdefaults, PyTuple_GET_ITEM(names.ptr(), i));
        if (has < 0) throw py::error_already_set();
        if (!has) return 0;
    }
    return 1;
}

bool can_call_without_args(py::handle inspect, py::handle func) {
    // A non-callable is never callable without arguments, and inspect is not asked about it.
    if (!PyCallable_Check(func.ptr())) return false;
    int quick = plain_function_answer(func.ptr());
    // Only -1 reaches inspect.signature; an error it raises, for a callable that has no signature,
    // goes to the caller.
    if (quick >= 0) return quick == 1;
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    py::object var_pos = parameter.attr("VAR_POSITIONAL"), var_kw = parameter.attr("VAR_KEYWORD");
    py::object sig = inspect.attr("signature")(func);
    // A parameter with a default never needs an argument; one without a default is acceptable only
    // as *args or **kwargs.
    for (py::handle param : sig.attr("parameters").attr("values")()) {
        if (!py::object(param.attr("default")).is(empty)) continue;
        py::object kind = param.attr("kind");
        if (!kind.equal(var_pos) && !kind.equal(var_kw)) return false;
    }
    return true;
}

// Subclasses of list and tuple count too; any other iterable (a generator, a set) is not accepted
// as a list.
bool is_list_or_tuple(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// The file-system path of a path object, as the bytes the system sees (an undecodable name
// included).
std::filesystem::path native_path(py::handle path) {
    // os.fsencode turns a str or path-like into bytes in the file-system encoding, so the
    // std::filesystem path built from them names the same file Python would open.
    py::object raw = import("os").attr("fsencode")(path);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) < 0) throw py::error_already_set();
    return std::filesystem::path(std::string(data, std::size_t(size)));
}

// `path` made absolute with ".." and links resolved (also for parts that do not exist yet).
std::filesystem::path resolved(py::handle path) {
    // The error_code overloads report failures as codes rather than C++ exceptions, and they are
    // turned into a Python OSError below.
    std::error_code err;
    std::filesystem::path full = std::filesystem::absolute(native_path(path), err);
    // weakly_canonical follows links through the part of the path that exists and normalises the
    // rest, so a generated file that is not written yet still resolves.
    if (!err) full = std::filesystem::weakly_canonical(full, err);
    if (err) {
        // The code's value is put in errno so the OSError is built from it, with `path` as its
        // filename.
        errno = err.value();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    return full;
}

// True when `path` lies below `base`, both resolved.
bool lies_below(py::handle path, py::handle base) {
    // Compared element by element, not as text. Example: root /a/b and path /a/bc/x differ at "b"
    // against "bc", so a shared name prefix is not enough; a path equal to the root counts as
    // below it.
    std::filesystem::path full = resolved(path), root = resolved(base);
    auto f = full.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator
        // A path that runs out before the root does, such as a parent of the root, is not below
        // it.
        if (f == full.end() || *f != *r) return false;
    }
    return true;
}

// The refusal of a path outside the code folder, or an empty object when it lies below it.
py::object outside_refusal(py::handle path, py::handle base, const char* what) {
    // The empty object is false in the test in ensure_below, so a path below the base raises
    // nothing.
    if (lies_below(path, base)) return py::object();
    return cat(what, " ", format(path), " lies outside the code folder ", format(base));
}

void ensure_below(py::handle path, py::handle base, const char* what) {
    // A ValueError whose message names the kind of file (one of the three words below), the path
    // and the base.
    if (py::object refusal = outside_refusal(path, base, what)) raise(PyExc_ValueError, refusal);
}

// The three kinds of file the below-the-code-folder rule guards, used as the first words of a
// refusal.
constexpr const char* kWorkflowFile = "Workflow file";
constexpr const char* kTemplateFile = "Workflow template";
constexpr const char* kGeneratedFile = "Generated workflow file";

// ---------------------------------------------------------------------------------------------
// Dependency items

void verify_dependence_key(const Args& a, py::handle workflow, py::handle base_path) {
    // A plain string reference is accepted as is; whether its file exists is not checked here.
    if (PyUnicode_Check(workflow.ptr())) return;
    // Anything but a tuple gets -1, so a list of the right length is still refused.
    Py_ssize_t n = PyTuple_Check(workflow.ptr()) ? PyTuple_GET_SIZE(workflow.ptr()) : -1;
    if (n != 2 && n != 3) raise(PyExc_ValueError, cat("Invalid workflow: ", format(workflow)));
    auto item = [&](Py_ssize_t i) { return borrow(PyTuple_GET_ITEM(workflow.ptr(), i)); };
    py::object path_cls = a.global("Path");
    // Only existence is checked, relative to the base; whether the template lies below the code
    // folder is checked when it is loaded.
    auto template_must_exist = [&](py::handle template_path) {
        py::object joined = join(path_cls(base_path), template_path);
        if (!truthy(joined.attr("exists")()))
            raise(PyExc_FileNotFoundError, cat("File not found: ", format(template_path)));
    };
    py::object mapping;
    // The pair form is (template, mapping); a mapping is tested before the template's file, so a
    // malformed pair reports "Invalid workflow" before any missing file.
    if (n == 2) {
        mapping = item(1);
        // A pair whose second element is text is read as (template, mapping) like any pair, and
        // then fails on its mapping.
        if (!PyDict_Check(mapping.ptr()) && !PyUnicode_Check(mapping.ptr()))
            raise(PyExc_ValueError, cat("Invalid workflow: ", format(workflow)));
        template_must_exist(item(0));
    } else {
        // The triple form is (template, target, mapping); the template must exist before the
        // target is looked at.
        template_must_exist(item(0));
        py::object target = item(1);
        // The target may be a non-empty str or any PurePath; an empty PurePath becomes ".", whose
        // suffix "" fails the .py test below.
        bool is_path = pyops::is_instance(target, import("pathlib").attr("PurePath"));
        if ((!PyUnicode_Check(target.ptr()) && !is_path) ||
            (PyUnicode_Check(target.ptr()) && PyUnicode_GET_LENGTH(target.ptr()) == 0))
            raise(PyExc_ValueError, cat("Invalid target_path: ", format(target)));
        // `suffix` is the last extension only: "run/S21.py" passes, "run/S21" and "run/S21.txt"
        // are refused.
        if (!py::object(path_cls(target).attr("suffix")).equal(py::str(".py")))
            raise(PyExc_ValueError, cat("Invalid target_path: ", format(target), ". Only .py file is supported"));
        mapping = item(2);
    }
    // For a pair this is where a text second element fails, as the comment above says.
    if (!PyDict_Check(mapping.ptr())) raise(PyExc_ValueError, cat("Invalid mapping: ", format(mapping)));
    py::object dumps = a.global("pickle").attr("dumps");
    // Through `items()`, holding each key and value: pickling a value may run code that changes
    // the mapping.
    py::object items = mapping.attr("items")();
    for (py::handle entry : items) {
        auto [key, value] = pyops::unpack2(entry);
        // Keys must be str and identifiers: "amp_1" passes, "1amp" and "a-b" fail the second test.
        if (!PyUnicode_Check(key.ptr()))
            raise(PyExc_ValueError, cat("Invalid key: ", format(key), ", should be str type and valid identifier"));
        if (!PyUnicode_IsIdentifier(key.ptr()))
            raise(PyExc_ValueError, cat("Invalid key: ", format(key), ", should be identifier"));
        try {
            // The pickled bytes are dropped; only whether the value can be pickled is tested.
            dumps(value);
        } catch (py::error_already_set& e) {
            // Only Exception subclasses become the ValueError; KeyboardInterrupt and the like pass
            // through unchanged.
            if (!e.matches(PyExc_Exception)) throw;
            py::str message = cat("Invalid value: ", format(key), ": ", format(value), ", should be pickleable");
            // The pickling error is chained as the cause, so it stays visible under the
            // ValueError.
            text::raise_from(PyExc_ValueError, message, e.value());
        }
    }
}

// verify_depends / verify_entries: one procedure over one attribute.
struct ListAttr {
    // The attribute read from the workflow module, and the name used in get_list's messages.
    const char* name;
    const char* needs_args;  // suffix when the callable needs arguments
    const char* wrong_kind;  // suffix when the attribute is of another kind
};
constexpr ListAttr kDepends{"depends", " 'depends' function should not have any parameters",
                            " 'depends' should be a callable or a list"};
constexpr ListAttr kEntries{"entries", " 'entries' function should not have any parameters",
                            " 'entries' should be a callable or a list"};

void verify_list(const Args& a, const ListAttr& which, py::handle module, py::handle base_path) {
    // An empty object means the module has no such attribute, and there is then nothing to verify.
    py::object value = optional_attr(module, which.name);
    if (!value) return;
    py::list items;
    // A callable is first checked for needing arguments and then called, so verifying runs the
    // module's own depends() or entries() once.
    if (PyCallable_Check(value.ptr())) {
        if (!can_call_without_args(a.global("inspect"), value)) contract_error(module, which.needs_args);
        items = pyops::as_list(value());
    } else if (is_list_or_tuple(value)) {
        // A list or tuple is copied, so the items checked are the ones present now.
        items = pyops::as_list(value);
    } else {
        // Any other kind, None included, is a contract error.
        contract_error(module, which.wrong_kind);
    }
    // Each item is checked by shape, key names and picklability only; nothing is loaded here.
    for (py::handle item : items) verify_dependence_key(a, item, base_path);
}

void verify_calibrate_method(const Args& a, py::handle module) {
    py::object calibrate = optional_attr(module, "calibrate");
    // calibrate must exist and take no arguments; analyze only has to exist, and its parameters
    // are not looked at.
    if (!calibrate) contract_error(module, " does not have 'calibrate' function");
    if (!can_call_without_args(a.global("inspect"), calibrate))
        contract_error(module, " 'calibrate' function should not have any parameters");
    if (!has_attr(module, "analyze")) contract_error(module, " does not have 'analyze' function");
}

void verify_check_method(const Args& a, py::handle module) {
    py::object check = optional_attr(module, "check");
    // A missing check is only warned about; nothing in this function sets it.
    if (!check) {
        py::str message = cat("Workflow ", format(module.attr("__file__")),
                              " does not have 'check' function, it will be set to 'calibrate' function");
        a.global("warnings").attr("warn")(message);
        return;
    }
    if (!can_call_without_args(a.global("inspect"), check))
        contract_error(module, " 'check' function should not have any parameters");
    // check_analyze is required only of a module that defines check.
    if (!has_attr(module, "check_analyze"))
        contract_error(module, " has 'check' function but does not have 'check_analyze' function");
}

bool is_workflow(const Args& a, py::handle module) {
    try {
        // Only calibrate and analyze decide; a module lacking check_analyze still counts as a
        // workflow here.
        verify_calibrate_method(a, module);
        return true;
    } catch (py::error_already_set& e) {
        // Any error other than AttributeError, such as a ValueError from inspect.signature, goes
        // to the caller.
        if (!e.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

bool is_template(const Args& a, py::handle path) {
    // Three rules, any one enough. Example: "template.py" and "S21_template.py" are templates by
    // name, "a/templates/x.py" by its folder, "templatex.py" is not.
    py::object p = a.global("Path")(path);
    py::object name = p.attr("name");
    if (py::str("template.py").equal(name)) return true;
    if (truthy(name.attr("endswith")("_template.py"))) return true;
    // `parts` holds every folder of the path as given, so a relative path is judged only by its
    // own folders.
    for (py::handle part : p.attr("parts"))
        if (py::str("templates").equal(part)) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Loading

// package + "." + folders of `rel` + stem, joined with points.
py::str module_name(py::handle package, py::handle rel) {
    // Example: package "workflows" and rel "cal/q/S21.py" give "workflows.cal.q.S21"; "S21.py" has
    // parent ".", whose parts are empty, giving "workflows.S21".
    py::list parts;
    parts.append(format(package));
    for (py::handle part : py::tuple(rel.attr("parent").attr("parts"))) parts.append(part);
    parts.append(rel.attr("stem"));
    return py::str(".").attr("join")(parts);
}

// A new `depends` that answers a new empty list at every call.
py::object empty_depends(py::handle globals) {
    // A fresh list at each call, so a caller that changes the answer does not change later
    // answers.
    return make_function({"depends", {}}, [](const Args&) -> py::object { return py::list(); },
                         py::reinterpret_borrow<py::object>(globals));
}

void set_defaults(const Args& a, py::handle module) {
    if (!has_attr(module, "__timeout__")) module.attr("__timeout__") = py::none();
    // Only missing attributes are filled in; a module's own __timeout__ and depends stay.
    if (!has_attr(module, "depends")) module.attr("depends") = empty_depends(a.globals());
}

// Runs `source` as the module `name` from `origin`; the module is returned unregistered.
py::object run_module(const Args& a, py::handle name, py::handle origin, py::handle source) {
    // The spec's origin becomes the module's __file__ and the filename in tracebacks;
    // workflow_id_of later reads that __file__.
    py::object spec = a.global("spec_from_file_location")(name, origin);
    py::object module = a.global("module_from_spec")(spec);
    // The code is compiled from the string already read, never from `origin` again.
    const char* text = PyUnicode_AsUTF8(source.ptr());
    if (!text) throw py::error_already_set();
    // As compile() does for text: a coding declaration in the file does not apply to decoded text.
    PyCompilerFlags flags = _PyCompilerFlags_INIT;
    flags.cf_flags = PyCF_IGNORE_COOKIE;
    py::object filename = spec.attr("origin");
    py::object code = py::reinterpret_steal<py::object>(Py_CompileStringObject(text, filename.ptr(), Py_file_input,
                                                                               &flags, -1));
    if (!code) throw py::error_already_set();
    py::dict globals = module.attr("__dict__");
    // As exec() does, builtins are supplied when the module's dict has none.
    if (!globals.contains("__builtins__")) globals["__builtins__"] = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
    // The module body runs with its dict as both globals and locals, as an import runs it; its
    // result is dropped.
    py::object result = py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
    if (!result) throw py::error_already_set();
    return module;
}

// Always UTF-8, whatever the locale's encoding.
py::object read_text(py::handle path) { return path.attr("read_text")(py::arg("encoding") = "utf-8"); }

py::object load_workflow_from_file(const Args& a, py::handle file_name, py::handle base_path, py::handle package,
                                   bool verify) {
    py::object path_cls = a.global("Path");
    py::object base = path_cls(base_path);
    py::object rel = path_cls(file_name);
    py::object full = join(base, rel);
    // Existence is tested before the below check, so a missing file outside the folder reports
    // FileNotFoundError, not the refusal.
    if (!truthy(full.attr("exists")())) raise(PyExc_FileNotFoundError, cat("File not found: ", format(full)));
    ensure_below(full, base, kWorkflowFile);
    // The module name comes from the path as given, not the resolved one.
    py::str name = module_name(package, rel);
    py::object source = read_text(full);
    py::object module = run_module(a, name, full, source);
    // Recorded after the body ran; callers compare generated files against this time.
    module.attr("__mtime__") = a.global("os").attr("path").attr("getmtime")(full);
    module.attr("__source__") = source;
    // Registered only after the body ran without error, so a body that raises leaves nothing in
    // sys.modules; a later load of the same name replaces the earlier module.
    a.global("sys").attr("modules")[name] = module;
    // A module with `entries` gets neither default, and only its entries are verified.
    if (has_attr(module, "entries")) {
        if (verify) verify_list(a, kEntries, module, base);
        return module;
    }
    // Defaults come first, so a module without depends passes verification with its empty default
    // list.
    set_defaults(a, module);
    if (verify) {
        verify_list(a, kDepends, module, base);
        verify_calibrate_method(a, module);
        verify_check_method(a, module);
    }
    return module;
}

py::object load_workflow_from_source_code(const Args& a, py::handle workflow_id, py::handle source_code,
                                          py::handle package) {
    py::str name = module_name(package, a.global("Path")(workflow_id));
    // delete=False keeps the file after close; it is closed at once and reopened by name in text
    // mode with UTF-8, since NamedTemporaryFile opens in binary mode.
    py::object tmp = a.global("tempfile").attr("NamedTemporaryFile")(py::arg("suffix") = ".py",
                                                                       py::arg("delete") = false);
    py::object tmp_name = tmp.attr("name");
    tmp.attr("close")();
    py::object file = builtin("open")(tmp_name, "w", py::arg("encoding") = "utf-8");
    try {
        file.attr("write")(source_code);
    } catch (py::error_already_set&) {
        // Closed on a failed write too, so the file handle is not left open.
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    // Removed at interpreter exit, quietly when it is gone already.
    py::object remove = make_function({"_remove_source_file", {}}, [tmp_name](const Args&) -> py::object {
        try {
            import("os").attr("remove")(tmp_name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
        return py::none();
    });
    a.global("atexit").attr("register")(remove);
    // The temporary file only names the module's origin; the code runs from `source_code` itself.
    py::object module = run_module(a, name, tmp_name, source_code);
    a.global("sys").attr("modules")[name] = module;
    module.attr("__source__") = source_code;
    // An mtime of 0 makes it older than any file; no verification runs on source-code workflows.
    module.attr("__mtime__") = 0;
    // The caller's id is kept as given, not derived from the temporary file.
    module.attr("__workflow_id__") = workflow_id;
    set_defaults(a, module);
    return module;
}

// Examples with hash "ab": "cal/template.py" gives "run/cal/tmpab.py"; "templates/S21_template.py"
// gives "run/S21_tmpab.py"; "cal/foo.py" gives "run/cal/foo_tmpab.py".
py::object generate_target_file_path(const Args& a, py::handle template_path, py::handle hash_str) {
    py::object path_cls = a.global("Path");
    py::object path = path_cls(template_path);
    py::object stem = path.attr("stem");
    py::str hash = format(hash_str);
    py::object new_name;
    // The stem of "template.py" is "template".
    if (py::str("template").equal(stem))
        new_name = cat("tmp", hash, ".py");
    else if (truthy(stem.attr("endswith")("_template")))
        new_name = stem.attr("replace")("_template", cat("_tmp", hash, ".py"));  // every occurrence
    else
        new_name = cat(stem, "_tmp", hash, ".py");
    py::object target = join(path.attr("parent"), new_name);
    py::list parts;
    bool replaced = false;
    // Every "templates" folder becomes "run", not only the first.
    for (py::handle part : target.attr("parts")) {
        if (py::str("templates").equal(part)) {
            parts.append(py::str("run"));
            replaced = true;
        } else {
            parts.append(part);
        }
    }
    // Rebuilt from the replaced parts, so the generated file sits where the templates folder was,
    // with no extra "run" in front.
    if (replaced) return path_cls(*parts);
    // Without a templates folder the whole path goes under "run".
    return join(path_cls("run"), target);
}

// Writes `text` to `target` through a temporary file beside it.
void write_atomically(const Args& a, py::handle target, py::handle text) {
    py::object os = a.global("os");
    py::object folder = target.attr("parent");
    // The target's folder is created first, so a new "run" tree can be written into.
    folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    // The temporary file sits in the target's own folder, so os.replace stays on one file system;
    // its name starts with a point and the target's name.
    py::tuple made = a.global("tempfile").attr("mkstemp")(py::arg("dir") = folder,
                                                           py::arg("prefix") = cat(".", format(target.attr("name")), "."),
                                                           py::arg("suffix") = ".tmp");
    py::object tmp = made[1];
    try {
        py::object file;
        try {
            // Until fdopen succeeds the descriptor has no owner and is closed by hand; after it
            // the file object owns it.
            file = os.attr("fdopen")(made[0], "w", py::arg("encoding") = "utf-8");
        } catch (py::error_already_set&) {
            os.attr("close")(made[0]);
            throw;
        }
        try {
            file.attr("write")(text);
        } catch (py::error_already_set&) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        // os.replace overwrites an existing target in one step, so a reader sees either the old
        // text or the new.
        os.attr("replace")(tmp, target);
    } catch (py::error_already_set&) {
        // After a successful replace the temporary name no longer exists; on any failure it is
        // removed before the error goes on.
        if (truthy(os.attr("path").attr("exists")(tmp))) os.attr("unlink")(tmp);
        throw;
    }
}

// Python's own max, so int and float times compare together.
py::object max_of(py::handle x, py::handle y) { return builtin("max")(x, y); }

py::object load_workflow_from_template(const Args& a, py::handle template_path, py::handle mapping,
                                       py::handle base_path, py::handle target_path, py::handle package,
                                       py::handle mtime_in, bool verify) {
    py::object path_cls = a.global("Path");
    py::object base = path_cls(base_path);
    py::object tpath = path_cls(template_path);
    py::object tfile = join(base, tpath);
    // Only a template below the code folder is read: its text becomes a workflow that runs here.
    ensure_below(tfile, base, kTemplateFile);
    // The template is read only after the below check, since its text becomes code that runs.
    py::object text = read_text(tfile);
    py::object getmtime = a.global("os").attr("path").attr("getmtime");
    // The newer of the template's time and the caller's, which load_workflow_list sets to the
    // referring workflow's time. Example: template 100, referrer 150, existing target 120: 120 <
    // 150, so a differing target is rewritten.
    py::object mtime = max_of(getmtime(tfile), mtime_in);
    // inject_mapping answers the generated text and a hash; the hash names the target when the
    // reference gives none.
    auto [content, hash_str] = pyops::unpack2(a.global("inject_mapping")(text, mapping, text::str(tpath)));
    py::object target = target_path.is_none() ? generate_target_file_path(a, template_path, hash_str)
                                              : py::reinterpret_borrow<py::object>(target_path);
    py::object target_file = join(base, target);
    // The generated path is checked before anything is written to it.
    ensure_below(target_file, base, kGeneratedFile);
    if (!truthy(target_file.attr("exists")())) {
        write_atomically(a, target_file, content);
    } else {
        // A target whose text already matches is left untouched, keeping its time.
        bool differs = !read_text(target_file).equal(content);
        bool older = pyops::lt(getmtime(target_file), mtime);
        // A differing target that is newer than both template and referrer is kept, with a
        // warning, and that kept file is what gets loaded.
        if (differs && older) {
            write_atomically(a, target_file, content);
        } else if (differs) {
            a.global("logger").attr("warning")(cat("`", format(target_file),
                                                   "` already exists and is different from the new one generated "
                                                   "from template `",
                                                   format(template_path), "`"));
        }
    }
    // Loaded as an ordinary workflow file, so it is checked below the folder again, run,
    // registered and verified.
    py::object module = load_workflow_from_file(a, text::str(target), base, package, verify);
    // The module's time is at least the template's and the referrer's, so workflows built on it
    // see those changes as newer.
    module.attr("__mtime__") = max_of(mtime, module.attr("__mtime__"));
    // When the file's text is exactly the generated one, __source__ records how to make it
    // (template text, mapping, template path) instead; a kept differing file keeps its own text.
    if (py::object(module.attr("__source__")).equal(content))
        module.attr("__source__") = py::make_tuple(text, mapping, text::str(tpath));
    return module;
}

py::object workflow_id_of(const Args& a, py::handle module, py::handle base_path) {
    py::object file = a.global("Path")(module.attr("__file__"));
    // Example: base "/code" and __file__ "/code/run/S21_tmpab.py" give "run/S21_tmpab.py", so a
    // template reference is known by its generated file; relative_to raises ValueError for a file
    // not below the base.
    return text::str(file.attr("relative_to")(base_path));
}

py::object load_workflow(const Args& a, py::handle workflow, py::handle base_path, py::handle package,
                         py::handle mtime, py::handle inject, bool verify) {
    if (PyTuple_Check(workflow.ptr())) {
        auto item = [&](Py_ssize_t i) { return borrow(PyTuple_GET_ITEM(workflow.ptr(), i)); };
        py::object template_path, target = py::none(), mapping;
        if (PyTuple_GET_SIZE(workflow.ptr()) == 2) {
            template_path = item(0);
            mapping = item(1);
        } else if (PyTuple_GET_SIZE(workflow.ptr()) == 3) {
            template_path = item(0);
            target = item(1);
            mapping = item(2);
        } else {
            raise(PyExc_ValueError, cat("Invalid workflow: ", format(workflow)));
        }
        // An `inject` mapping replaces the reference's own mapping entirely; the two are not
        // merged.
        if (!inject.is_none()) mapping = borrow(inject);
        py::object wf =
            load_workflow_from_template(a, template_path, mapping, base_path, target, package, mtime, verify);
        wf.attr("__workflow_id__") = workflow_id_of(a, wf, base_path);
        return wf;
    }
    if (PyUnicode_Check(workflow.ptr())) {
        // Example: "cfg:Q1.freq" makes a configuration workflow for key "Q1.freq" whose id is the
        // whole "cfg:Q1.freq"; nothing is read from disk or verified.
        if (truthy(workflow.attr("startswith")("cfg:"))) {
            py::object wf = a.global("SetConfigWorkflow")(workflow[py::slice(4, PY_SSIZE_T_MAX, 1)]);
            wf.attr("__workflow_id__") = workflow;
            return wf;
        }
        // Any other text is a workflow file relative to the base.
        py::object wf = load_workflow_from_file(a, workflow, base_path, package, verify);
        wf.attr("__workflow_id__") = workflow_id_of(a, wf, base_path);
        return wf;
    }
    // Other kinds, a list included, are a TypeError here.
    raise(PyExc_TypeError, cat("Invalid workflow: ", format(workflow)));
}

// Answers true for a reference that is to be left out of the list (and has said why).
using SkipItem = std::function<bool(py::handle item)>;

py::list load_workflow_list(const Args& a, py::handle workflow, py::handle lst, py::handle code_path, bool verify,
                            const SkipItem& skip = nullptr) {
    py::list out;
    // The referring workflow's time goes to each child, so generated targets are compared against
    // it.
    py::object mtime = workflow.attr("__mtime__");
    py::object key_error = a.global("TemplateKeyError");
    py::object package = py::str("workflows");
    Py_ssize_t i = 0;
    for (py::handle item : lst) {
        // Skipped references are neither loaded nor appended but still count for the entry number.
        try {
            if (!skip || !skip(item)) out.append(load_workflow(a, item, code_path, package, mtime, py::none(), verify));
        } catch (py::error_already_set& e) {
            // Only TemplateKeyError is given a location; any other error passes through unchanged.
            if (!e.matches(key_error)) throw;
            py::object exc = e.value();
            py::tuple args = exc.attr("args");
            py::object message = args.size() ? py::object(format(args[0])) : py::str("");
            // The same exception is re-raised with its args replaced by one message, e.g.
            // "Workflow a.py entry 2: ..."; entries count from 0.
            exc.attr("args") = py::make_tuple(
                cat("Workflow ", format(workflow.attr("__workflow_id__")), " entry ", std::to_string(i), ": ", message));
            throw;
        }
        ++i;
    }
    return out;
}

py::list get_list(const Args& a, const ListAttr& which, py::handle workflow, py::handle code_path, bool verify,
                  const SkipItem& skip = nullptr) {
    py::object value = optional_attr(workflow, which.name);
    auto message = [&](const char* tail) {
        return cat("Workflow ", format(workflow.attr("__workflow_id__")), " \"", which.name, "\"", tail);
    };
    // A callable is checked for needing arguments before it is called; its answer is loaded item
    // by item.
    if (value && PyCallable_Check(value.ptr())) {
        if (!can_call_without_args(a.global("inspect"), value))
            raise(PyExc_AttributeError, message(" function should not have any parameters"));
        return load_workflow_list(a, workflow, value(), code_path, verify, skip);
    }
    if (value && is_list_or_tuple(value)) return load_workflow_list(a, workflow, value, code_path, verify, skip);
    // A missing attribute or None means no references.
    if (!value || value.is_none()) return py::list();
    raise(PyExc_AttributeError, message(" should be a callable or a list"));
}

// Depth first, keys in pre-order, each child expanded before the next is taken; a workflow met
// again while its key stands (a cycle) is not expanded twice, and a key whose list stays empty is
// removed when its expansion ends.  Walked with a stack of its own, so the thread's stack never
// overflows; a chain deeper than the interpreter's recursion limit is the RecursionError that the
// recursive walk of the same graph meets in Python.
void make_graph(const Args& a, py::handle workflow, py::handle graph, py::handle code_path, bool verify) {
    // One workflow being expanded: its id, its edge list (the same list object stored in the
    // graph), its loaded children and the index of the next child to take.
    struct Expansion {
        py::object id;
        py::list edges;
        py::list children;
        Py_ssize_t next = 0;
    };
    std::vector<Expansion> stack;
    auto enter = [&](py::handle wf) {
        py::object id = wf.attr("__workflow_id__");
        // An id already in the graph, finished or still on the stack, is not expanded again.
        if (contains(graph, id)) return;
        // The depth cap is the interpreter's recursion limit, read at each entry.
        if (stack.size() >= static_cast<std::size_t>(Py_GetRecursionLimit())) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while building the workflow graph");
            throw py::error_already_set();
        }
        py::list edges;
        // The edge list is stored before any child is loaded, so a cycle back to this workflow
        // finds its key and stops.
        pyops::set_item(graph, id, edges);
        py::list children;
        // `entries` wins over `depends`; a configuration workflow's depends method answers an
        // empty list, so it becomes a leaf.
        if (has_attr(wf, "entries"))
            children = get_list(a, kEntries, wf, code_path, verify);
        else if (has_attr(wf, "depends"))
            children = get_list(a, kDepends, wf, code_path, verify);
        stack.push_back({id, edges, children});
    };
    enter(workflow);
    while (!stack.empty()) {
        // Taken again at each turn: push_back may move the vector's elements.
        Expansion& top = stack.back();
        if (top.next < PyList_GET_SIZE(top.children.ptr())) {
            py::object child = borrow(PyList_GET_ITEM(top.children.ptr(), top.next++));
            // The edge is recorded before entering, so an edge to a child that is already in the
            // graph is kept too.
            append(top.edges, child.attr("__workflow_id__"));
            enter(child);  // may grow the stack: `top` is not used after this
            continue;
        }
        // A leaf's key is removed; the edge to it stays in its parent's list. Example: A depends
        // only on leaf B, giving {A: [B]}. A leaf met again is expanded again, reloading its empty
        // list.
        if (PyList_GET_SIZE(top.edges.ptr()) == 0 && PyObject_DelItem(graph.ptr(), top.id.ptr()) < 0)
            throw py::error_already_set();
        stack.pop_back();
    }
}

// Why the loader would refuse the reference `item` for leading out of the code folder `base`, or
// an empty object.
py::object outside_item_refusal(py::handle item, py::handle base) {
    // The same paths load_workflow would check, tested without loading anything.
    if (PyUnicode_Check(item.ptr())) {
        // Configuration references name no file and are never refused.
        if (truthy(item.attr("startswith")("cfg:"))) return py::object();
        return outside_refusal(join(base, item), base, kWorkflowFile);
    }
    if (!PyTuple_Check(item.ptr())) return py::object();
    Py_ssize_t n = PyTuple_GET_SIZE(item.ptr());
    // Other shapes are not refused here, so loading them reports their own error.
    if (n != 2 && n != 3) return py::object();
    py::object refusal = outside_refusal(join(base, PyTuple_GET_ITEM(item.ptr(), 0)), base, kTemplateFile);
    // The target of a triple is checked only when the template passed; a pair's target depends on
    // the hash and is not checked here.
    if (!refusal && n == 3) refusal = outside_refusal(join(base, PyTuple_GET_ITEM(item.ptr(), 1)), base, kGeneratedFile);
    return refusal;
}

py::list find_unreferenced_workflows(const Args& a, py::handle path) {
    py::object path_cls = a.global("Path");
    // Resolved once, so the relative paths and below checks all use the same root.
    py::object root = path_cls(path).attr("resolve")();
    py::object warnings = a.global("warnings");
    py::object inspect = a.global("inspect");
    py::object package = py::str("workflows");
    py::list workflows;
    py::set workflow_paths;
    // rglob walks every folder below the root.
    for (py::handle file : root.attr("rglob")("*.py")) {
        if (py::str("__init__.py").equal(file.attr("name"))) continue;
        py::object rel;
        try {
            rel = file.attr("relative_to")(root);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            continue;
        }
        // Judged below the workflow root: the folders above it are not part of the tree.
        if (is_template(a, rel)) continue;
        // A link that leads out of the tree is no workflow of it, like a path outside it.
        if (!lies_below(file, root)) continue;
        py::str rel_str = text::str(rel);
        // Each file is loaded and run with verification; an error from its body or from verifying
        // goes to the caller and ends the search.
        py::object module = load_workflow_from_file(a, rel_str, root, package, true);
        // A module with entries but no calibrate is loaded but not counted as a workflow.
        if (is_workflow(a, module)) {
            workflows.append(rel_str);
            workflow_paths.add(rel_str);
        }
    }
    py::set dependencies;
    for (py::handle rel_str : workflows) {
        // Loaded a second time, running the body again and replacing the module in sys.modules.
        py::object module = load_workflow_from_file(a, rel_str, root, package, true);
        py::object depends_func = optional_attr(module, "depends");
        // Only a callable depends is followed; a list-valued one or the empty default adds no
        // dependencies.
        if (!depends_func || !truthy(depends_func) || !PyCallable_Check(depends_func.ptr())) continue;
        if (!can_call_without_args(inspect, depends_func)) {
            warnings.attr("warn")(cat("Skipping depends() in ", format(rel_str), " as it requires arguments"));
            continue;
        }
        auto error_calling = [&](py::handle why) {
            warnings.attr("warn")(cat("Error calling depends() in ", format(rel_str), ": ", why));
        };
        // A dependency that leads out of the tree is left out on its own; the others still count.
        SkipItem outside = [&](py::handle item) {
            py::object refusal = outside_item_refusal(item, root);
            if (refusal) error_calling(refusal);
            return bool(refusal);
        };
        py::list ids;
        try {
            // Loading the dependencies runs their bodies as well, with verification.
            for (py::handle dep : get_list(a, kDepends, module, root, true, outside))
                ids.append(dep.attr("__workflow_id__"));
        } catch (py::error_already_set& e) {
            // Any Exception from calling or loading drops all of this workflow's dependencies,
            // with a warning.
            if (!e.matches(PyExc_Exception)) throw;
            error_calling(text::str(e.value()));
            continue;
        }
        for (py::handle dep : ids) {
            // A configuration id becomes a path that is no workflow of the scan, and is ignored
            // below.
            py::object dep_full = join(root, dep).attr("resolve")();
            py::object dep_rel;
            try {
                dep_rel = dep_full.attr("relative_to")(root);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                continue;
            }
            py::str dep_rel_str = text::str(dep_rel);
            // Only dependencies that are themselves workflows of this scan count.
            if (workflow_paths.contains(dep_rel_str)) dependencies.add(dep_rel_str);
        }
    }
    py::list unreferenced;
    // The answer keeps the scan's order.
    for (py::handle rel_str : workflows)
        if (!dependencies.contains(rel_str)) unreferenced.append(rel_str);
    return unreferenced;
}

// ---------------------------------------------------------------------------------------------
// The configuration pseudo-workflow

py::object equal_values(py::handle x, py::handle y) {
    // numpy is imported at each call, even for values that are not arrays.
    py::module_ np = import("numpy");
    // The same object is equal to itself, a float NaN included.
    if (x.is(y)) return py::bool_(true);
    // For numpy arrays of more than one element, == answers an array whose truth raises
    // ValueError; that case falls through to the array comparison.
    PyObject* cmp = PyObject_RichCompare(x.ptr(), y.ptr(), Py_EQ);
    if (cmp) {
        int truth = PyObject_IsTrue(cmp);
        Py_DECREF(cmp);
        if (truth >= 0) return py::bool_(truth == 1);
    }
    // Only Exception subclasses fall through; KeyboardInterrupt and the like propagate.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    py::object ndarray = np.attr("ndarray");
    // Example: [1, 2] and [1, 2] have equal shapes and np.all gives true; shapes (2,) and (3,) are
    // unequal at once.
    if (py::isinstance(x, ndarray) && py::isinstance(y, ndarray)) {
        if (!py::object(x.attr("shape")).equal(py::object(y.attr("shape")))) return py::bool_(false);
        // The answer is numpy's bool, not Python's; callers test it with truthy.
        return np.attr("all")(steal(PyObject_RichCompare(x.ptr(), y.ptr(), Py_EQ)));
    }
    // Any other failed comparison counts as unequal.
    return py::bool_(false);
}

bool check_state(const Args& a, py::handle self, py::handle history) {
    // A new Registry each call, so the configuration installed now is the one compared.
    py::object reg = a.global("Registry")();
    try {
        py::object key = self.attr("key");
        // A history without this key raises KeyError and is answered as outdated below.
        py::object recorded = history.attr("parameters")[key];
        py::object current = reg.attr("get")(key);
        // Through self._equal, so a subclass's comparison is used.
        return truthy(self.attr("_equal")(recorded, current));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The operator's answer: a literal where it reads as one, else the text itself.
py::object read_console_value(py::handle key) {
    // Asks on the console, with the key quoted, for a value the registry could not give.
    py::object line = builtin("input")(cat("\"", format(key), "\": "));
    // Only spaces and tabs are stripped.
    py::object text = line.attr("strip")(" \t");
    try {
        // Example: "5.1e9" gives a float and "[1, 2]" a list; "Q1_pulse" is no literal
        // (ValueError) and is kept as text.
        return import("ast").attr("literal_eval")(text);
    } catch (py::error_already_set& e) {
        // The errors literal_eval can raise for odd input; any other error goes on.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_SyntaxError) && !e.matches(PyExc_TypeError) &&
            !e.matches(PyExc_MemoryError) && !e.matches(PyExc_RecursionError))
            throw;
        return text;
    }
}

py::object calibrate(const Args& a, py::handle self) {
    py::object reg = a.global("Registry")();
    py::object key = self.attr("key");
    try {
        return reg.attr("get")(key);
    } catch (py::error_already_set& e) {
        // Any Exception reading the registry leads to the console question below.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return read_console_value(key);
}

py::object one_entry(py::handle key, py::handle value) {
    py::dict d;
    d[key] = value;
    return d;
}

void def_set_config_workflow(py::module_& m) {
    py::object report = m.attr("Report");
    py::object cls = new_class(m, "SetConfigWorkflow", py::tuple(), [&](ClassBody& c) {
        // Class-level values give it what the loader gives a module: no timeout, the oldest time
        // and empty source.
        c.ns["__timeout__"] = py::none();
        c.ns["__mtime__"] = 0;
        c.ns["__source__"] = py::str("");
        c.def({"__init__", {p("self"), p("key")}}, [](const Args& a) -> py::object {
            a[0].attr("key") = a[1];
            // load_workflow overwrites this id with the reference string it was made from.
            a[0].attr("__workflow_id__") = cat("cfg:", format(a[1]));
            return py::none();
        });
        c.def({"depends", {p("self")}}, [](const Args&) -> py::object { return py::list(); });
        c.def({"check_state", {p("self"), p("history").a(report)}, nullptr, "", py::type::of(py::bool_(true))},
              [](const Args& a) -> py::object { return py::bool_(check_state(a, a[0], a[1])); });
        c.def({"calibrate", {p("self")}}, [](const Args& a) { return calibrate(a, a[0]); });
        c.def({"analyze", {p("self"), p("report").a(report), p("history").a(report)}}, [](const Args& a) {
            py::object rep = a[1];
            rep.attr("state") = "OK";
            // Always OK, with the report's data stored as the one parameter under the key.
            rep.attr("parameters") = one_entry(a[0].attr("key"), rep.attr("data"));
            return rep;
        });
        // Through the object, so a subclass's or a patched `calibrate` is the one that runs.
        c.def({"check", {p("self")}}, [](const Args& a) { return a[0].attr("calibrate")(); });
        // `Report | None`, built as the `|` operator builds it in Python.
        py::object report_or_none = py::reinterpret_steal<py::object>(
            PyNumber_Or(report.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(Py_None))));
        if (!report_or_none) throw py::error_already_set();
        c.def({"check_analyze", {p("self"), p("report").a(report), p("history").a(report_or_none)}},
              [](const Args& a) {
                  py::object rep = a[1], history = a[2];
                  // Through the object, so a subclass's check_state decides.
                  if (truthy(a[0].attr("check_state")(history))) {
                      rep.attr("state") = "OK";
                      // The history's data, not the new report's, becomes the parameter when the
                      // state still matches.
                      rep.attr("parameters") = one_entry(a[0].attr("key"), history.attr("data"));
                  } else {
                      // A mismatch leaves the report's parameters as they were.
                      rep.attr("state") = "Outdated";
                  }
                  return rep;
              });
        c.def_static({"_equal", {p("a"), p("b")}}, [](const Args& a) { return equal_values(a[0], a[1]); });
        c.def({"__hash__", {p("self")}}, [](const Args& a) -> py::object {
            // Instances with the same key hash alike; no __eq__ is defined here, so equality stays
            // identity.
            return py::int_(py::hash(a[0].attr("__workflow_id__")));
        });
    });
    m.attr("SetConfigWorkflow") = cls;
}

}  // namespace

void exec(py::module_& m) {
    // The functions above read these modules through the module's globals at call time.
    for (const char* name : {"atexit", "inspect", "os", "pickle", "shutil", "sys", "tempfile", "time", "warnings"})
        m.attr(name) = import(name);
    m.attr("module_from_spec") = import_from("importlib.util", "module_from_spec");
    m.attr("spec_from_file_location") = import_from("importlib.util", "spec_from_file_location");
    m.attr("Path") = import_from("pathlib", "Path");
    m.attr("ModuleType") = import_from("types", "ModuleType");
    m.attr("Any") = import_from("typing", "Any");
    m.attr("logger") = import_from("loguru", "logger");
    m.attr("Registry") = import_from("zuzar.executor.registry", "Registry");
    m.attr("Report") = import_from("zuzar.executor.storage", "Report");
    for (const char* name : {"TemplateKeyError", "TemplateTypeError", "decode_mapping", "inject_mapping"})
        m.attr(name) = import_from("zuzar.executor.template", name);

    def_set_config_workflow(m);
    // `ModuleType | SetConfigWorkflow`, the annotation for anything the loaders return.
    py::object workflow_type = py::reinterpret_steal<py::object>(
        PyNumber_Or(m.attr("ModuleType").ptr(), m.attr("SetConfigWorkflow").ptr()));
    if (!workflow_type) throw py::error_already_set();
    m.attr("WorkflowType") = workflow_type;

    // `str | Path`, for parameters that take either kind of path.
    py::object path_ann = py::reinterpret_steal<py::object>(
        PyNumber_Or(reinterpret_cast<PyObject*>(&PyUnicode_Type), m.attr("Path").ptr()));
    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object bool_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object module_t = m.attr("ModuleType");

    def(m, {"can_call_without_args", {p("func")}, nullptr, "", bool_t}, [](const Args& a) -> py::object {
        return py::bool_(can_call_without_args(a.global("inspect"), a[0]));
    });
    def(m, {"verify_calibrate_method", {p("module").a(workflow_type)}}, [](const Args& a) -> py::object {
        verify_calibrate_method(a, a[0]);
        return py::none();
    });
    def(m, {"verify_check_method", {p("module").a(workflow_type)}}, [](const Args& a) -> py::object {
        verify_check_method(a, a[0]);
        return py::none();
    });
    // The annotation lists the three reference shapes: text, (template, mapping) and (template,
    // target, mapping).
    py::object str_tuple2 = import("typing").attr("Union")[py::make_tuple(
        str_t, py::module_::import("builtins").attr("tuple")[py::make_tuple(
                   str_t, py::module_::import("builtins").attr("dict")[py::make_tuple(str_t, m.attr("Any"))])],
        py::module_::import("builtins").attr("tuple")[py::make_tuple(
            str_t, str_t, py::module_::import("builtins").attr("dict")[py::make_tuple(str_t, m.attr("Any"))])])];
    def(m, {"verify_dependence_key", {p("workflow").a(str_tuple2), p("base_path").a(m.attr("Path"))}},
        [](const Args& a) -> py::object {
            verify_dependence_key(a, a[0], a[1]);
            return py::none();
        });
    def(m, {"verify_depends", {p("module").a(workflow_type), p("base_path").a(path_ann)}},
        [](const Args& a) -> py::object {
            verify_list(a, kDepends, a[0], a[1]);
            return py::none();
        });
    def(m, {"verify_entries", {p("module").a(workflow_type), p("base_path").a(path_ann)}},
        [](const Args& a) -> py::object {
            verify_list(a, kEntries, a[0], a[1]);
            return py::none();
        });
    def(m, {"is_workflow", {p("module").a(module_t)}, nullptr, "", bool_t},
        [](const Args& a) -> py::object { return py::bool_(is_workflow(a, a[0])); });
    def(m, {"is_template", {p("path").a(path_ann)}, nullptr, "", bool_t},
        [](const Args& a) -> py::object { return py::bool_(is_template(a, a[0])); });
    py::object list_str = py::module_::import("builtins").attr("list")[str_t];
    def(m, {"find_unreferenced_workflows", {p("path").a(str_t)}, nullptr, "", list_str},
        [](const Args& a) -> py::object { return find_unreferenced_workflows(a, a[0]); });
    def(m,
        {"load_workflow_from_file",
         {p("file_name").a(str_t), p("base_path").a(path_ann), p("package").d("workflows"),
          p("veryfy_source_code").d(true)},
         nullptr,
         "",
         workflow_type},
        [](const Args& a) {
            return load_workflow_from_file(a, a[0], a[1], a[2], truthy(a[3]));
        });
    def(m,
        {"load_workflow_from_source_code",
         {p("workflow_id").a(str_t), p("source_code").a(str_t), p("package").d("workflows")},
         nullptr,
         "",
         workflow_type},
        [](const Args& a) { return load_workflow_from_source_code(a, a[0], a[1], a[2]); });
    def(m,
        {"_generate_target_file_path",
         {p("template_path").a(path_ann), p("hash_str").a(str_t), p("content").a(str_t), p("base_path").a(path_ann)},
         nullptr,
         "",
         m.attr("Path")},
        [](const Args& a) { return generate_target_file_path(a, a[0], a[1]); });
    py::object float_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::object dict_str_str =
        py::module_::import("builtins").attr("dict")[py::make_tuple(str_t, str_t)];
    py::object str_or_none = py::reinterpret_steal<py::object>(
        PyNumber_Or(str_t.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(Py_None))));
    def(m,
        {"load_workflow_from_template",
         {p("template_path").a(str_t), p("mapping").a(dict_str_str), p("base_path").a(path_ann),
          p("target_path").d(py::none()).a(str_or_none), p("package").d("workflows"), p("mtime").d(0).a(float_t),
          p("veryfy_source_code").d(true).a(bool_t)},
         nullptr,
         "",
         workflow_type},
        [](const Args& a) {
            return load_workflow_from_template(a, a[0], a[1], a[2], a[3], a[4], a[5], truthy(a[6]));
        });
    // `str | tuple[str, dict]`, the annotation of a workflow reference.
    py::object ref_ann = py::reinterpret_steal<py::object>(PyNumber_Or(
        str_t.ptr(),
        py::module_::import("builtins").attr("tuple")[py::make_tuple(str_t, py::module_::import("builtins").attr("dict"))]
            .ptr()));
    py::object dict_or_none = py::reinterpret_steal<py::object>(PyNumber_Or(
        py::module_::import("builtins").attr("dict").ptr(), reinterpret_cast<PyObject*>(Py_TYPE(Py_None))));
    def(m,
        {"load_workflow",
         {p("workflow").a(ref_ann), p("base_path").a(path_ann), p("package").d("workflows"),
          p("mtime").d(0).a(float_t), p("inject").d(py::none()).a(dict_or_none),
          p("veryfy_source_code").d(true).a(bool_t)},
         nullptr,
         "",
         workflow_type},
        [](const Args& a) { return load_workflow(a, a[0], a[1], a[2], a[3], a[4], truthy(a[5])); });
    // No skip callback: every reference in the list is loaded.
    def(m, {"_load_workflow_list", {p("workflow"), p("lst"), p("code_path"), p("veryfy_source_code")}},
        [](const Args& a) -> py::object {
            return load_workflow_list(a, a[0], a[1], a[2], truthy(a[3]));
        });
    py::object list_wf = py::module_::import("builtins").attr("list")[workflow_type];
    def(m,
        {"get_dependents",
         {p("workflow").a(workflow_type), p("code_path").a(path_ann), p("veryfy_source_code")},
         nullptr,
         "",
         list_wf},
        [](const Args& a) -> py::object {
            // The loaded dependency modules, not their ids.
            return get_list(a, kDepends, a[0], a[1], truthy(a[2]));
        });
    def(m,
        {"get_entries",
         {p("workflow").a(workflow_type), p("code_path").a(path_ann), p("veryfy_source_code")},
         nullptr,
         "",
         list_wf},
        [](const Args& a) -> py::object {
            return get_list(a, kEntries, a[0], a[1], truthy(a[2]));
        });
    def(m,
        {"make_graph",
         {p("workflow").a(workflow_type), p("graph").a(py::module_::import("builtins").attr("dict")),
          p("code_path").a(path_ann), p("veryfy_source_code").d(true)}},
        [](const Args& a) -> py::object {
            make_graph(a, a[0], a[1], a[2], truthy(a[3]));
            // The same dict that was passed is returned, filled in, so a caller may pass a new {}
            // and use the answer.
            return a[1];
        });
}

}  // namespace vm::mod::task::zuzar::load

// The package entry: `import velmorath` runs exec_root, which makes the module a package whose
// folder is `velmorath/` beside the module file, and installs the finder that serves every other
// module of the package from this same file.
#include "entry/module_table.h"

#include <pybind11/detail/exception_translation.h>
#include <pybind11/numpy.h>

#include <string>

namespace vm {
namespace {

constexpr std::string_view kRoot = "velmorath";

// "velmorath.task.mcp" -> "<package folder>/task/mcp"
std::string folder_of(const std::string& pkgdir, std::string_view name) {
    std::string out = pkgdir;
    std::string_view rest = name.substr(kRoot.size());
    for (char c : rest) out += (c == '.') ? '/' : c;
    return out;
}

// Bootstrap run by `python -m <module>`: the module's statements execute in __main__.
constexpr const char* kMainBootstrap =
    "import sys\n"
    "__loader__.exec_main(__spec__.name, sys.modules[__name__])\n";

void run_exec(const ModuleEntry& e, py::module_ module) {
    if (e.exec) e.exec(module);
    // pybind11 finds numpy's C interface at its first use, and gives up the GIL while it does.  A
    // daemon thread that the finalizing interpreter stops there (vm::Unlocked) would keep that
    // search, and the initialization of the static around it, for good: a finalizer that calls
    // the same function would wait for ever.  So it is found here, by the thread that imports.
    if (PyObject* loaded = PyImport_GetModuleDict(); PyDict_GetItemString(loaded, "numpy"))
        py::detail::npy_api::get();
}

struct Machinery {
    py::object loader;
    py::object finder;
};

Machinery build_machinery(py::module_& root, const std::string& pkgdir) {
    py::module_ machinery = py::module_::import("importlib.machinery");
    py::object ModuleSpec = machinery.attr("ModuleSpec");
    py::object Path = py::module_::import("pathlib").attr("Path");

    // Resources are plain files in the package folder.
    py::object Reader = new_class(root, "_ResourceReader", py::make_tuple(), [&](ClassBody& c) {
        c.def({"__init__", {p("self"), p("path")}},
              [](const Args& a) {
                  a[0].attr("_path") = a[1];
                  return py::none();
              });
        c.def({"files", {p("self")}}, [Path](const Args& a) { return Path(a[0].attr("_path")); });
        c.def({"open_resource", {p("self"), p("resource")}},
              [Path](const Args& a) { return (Path(a[0].attr("_path")) / a[1]).attr("open")("rb"); });
        c.def({"resource_path", {p("self"), p("resource")}},
              [Path](const Args& a) { return builtin("str")(Path(a[0].attr("_path")) / a[1]); });
        c.def({"is_resource", {p("self"), p("path")}},
              [Path](const Args& a) { return (Path(a[0].attr("_path")) / a[1]).attr("is_file")(); });
        c.def({"contents", {p("self")}}, [Path](const Args& a) {
            py::list out;
            py::object dir = Path(a[0].attr("_path"));
            if (dir.attr("is_dir")().cast<bool>())
                for (py::handle child : dir.attr("iterdir")()) out.append(child.attr("name"));
            return py::iter(out);
        });
    });

    py::object Loader = new_class(root, "_Loader", py::make_tuple(), [&](ClassBody& c) {
        c.def({"create_module", {p("self"), p("spec")}}, [](const Args&) { return py::none(); });
        c.def({"exec_module", {p("self"), p("module")}}, [](const Args& a) {
            std::string name = a[1].attr("__name__").cast<std::string>();
            const ModuleEntry* e = find_module(name);
            if (!e) throw py::import_error("No module named '" + name + "'");
            run_exec(*e, py::reinterpret_borrow<py::module_>(a[1]));
            return py::none();
        });
        c.def({"exec_main", {p("self"), p("fullname"), p("module")}}, [](const Args& a) {
            std::string name = a[1].cast<std::string>();
            const ModuleEntry* e = find_module(name);
            if (!e) throw py::import_error("No module named '" + name + "'");
            run_exec(*e, py::reinterpret_borrow<py::module_>(a[2]));
            return py::none();
        });
        c.def({"is_package", {p("self"), p("fullname")}}, [](const Args& a) {
            const ModuleEntry* e = find_module(a[1].cast<std::string>());
            if (!e) throw py::import_error("No module named '" + a[1].cast<std::string>() + "'");
            return py::bool_(e->kind != ModKind::Module);
        });
        c.def({"get_code", {p("self"), p("fullname")}}, [](const Args& a) -> py::object {
            const ModuleEntry* e = find_module(a[1].cast<std::string>());
            if (!e) throw py::import_error("No module named '" + a[1].cast<std::string>() + "'");
            if (e->kind != ModKind::Module) return py::none();
            return builtin("compile")(kMainBootstrap, "<velmorath " + std::string(e->name) + ">", "exec");
        });
        c.def({"get_source", {p("self"), p("fullname")}}, [](const Args&) { return py::none(); });
        c.def({"get_resource_reader", {p("self"), p("fullname")}}, [pkgdir, Reader](const Args& a) -> py::object {
            std::string name = a[1].cast<std::string>();
            const ModuleEntry* e = find_module(name);
            if (!e || e->kind == ModKind::Module) return py::none();
            return Reader(folder_of(pkgdir, name));
        });
    });
    py::object loader = Loader();

    py::object Finder = new_class(root, "_Finder", py::make_tuple(), [&](ClassBody& c) {
        c.def({"find_spec", {p("self"), p("fullname"), p("path").d(py::none()), p("target").d(py::none())}},
              [loader, ModuleSpec, pkgdir](const Args& a) -> py::object {
                  PyObject* name = a[1].ptr();
                  if (!PyUnicode_Check(name)) return py::none();
                  Py_ssize_t len = 0;
                  const char* s = PyUnicode_AsUTF8AndSize(name, &len);
                  if (!s) throw py::error_already_set();
                  const ModuleEntry* e = find_module(std::string_view(s, std::size_t(len)));
                  if (!e) return py::none();
                  bool pkg = e->kind != ModKind::Module;
                  py::object spec = ModuleSpec(a[1], loader, py::arg("is_package") = pkg);
                  if (pkg) spec.attr("submodule_search_locations") = py::list(py::make_tuple(folder_of(pkgdir, e->name)));
                  return spec;
              });
        c.def({"invalidate_caches", {p("self")}}, [](const Args&) { return py::none(); });
    });
    py::object finder = Finder();

    // Path-entry finder for the package folders, so that pkgutil can list submodules.
    py::object PathEntry = new_class(root, "_PathEntryFinder", py::make_tuple(), [&](ClassBody& c) {
        c.def({"__init__", {p("self"), p("package")}}, [](const Args& a) {
            a[0].attr("_package") = a[1];
            return py::none();
        });
        c.def({"find_spec", {p("self"), p("fullname"), p("target").d(py::none())}},
              [finder](const Args& a) { return finder.attr("find_spec")(a[1], py::none(), a[2]); });
        c.def({"invalidate_caches", {p("self")}}, [](const Args&) { return py::none(); });
        c.def({"iter_modules", {p("self"), p("prefix").d("")}}, [](const Args& a) {
            std::string package = a[0].attr("_package").cast<std::string>();
            std::string prefix = a[1].cast<std::string>();
            py::list out;
            for (const ModuleEntry& e : module_table()) {
                if (e.name.size() <= package.size() + 1 || e.name.substr(0, package.size()) != package ||
                    e.name[package.size()] != '.')
                    continue;
                std::string_view child = e.name.substr(package.size() + 1);
                if (child.find('.') != std::string_view::npos) continue;
                out.append(py::make_tuple(prefix + std::string(child), py::bool_(e.kind != ModKind::Module)));
            }
            return py::iter(out);
        });
    });

    // The hook answers only our package folders; everything else goes to the next hook.
    py::object hook = make_function({"_path_hook", {p("path")}}, [PathEntry, pkgdir](const Args& a) -> py::object {
        // Only our own folders are answered; a path that is not text, or not valid UTF-8 (a file
        // name the file system encoding could not decode), is somebody else's.
        PyObject* raw = a.raw(0);
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_Check(raw) ? PyUnicode_AsUTF8AndSize(raw, &len) : nullptr;
        if (!utf8) {
            PyErr_Clear();
            throw py::import_error("not a velmorath package folder");
        }
        std::string path(utf8, std::size_t(len));
        std::string name;
        if (path == pkgdir)
            name = std::string(kRoot);
        else if (path.size() > pkgdir.size() && path.compare(0, pkgdir.size(), pkgdir) == 0 &&
                 path[pkgdir.size()] == '/') {
            name = std::string(kRoot);
            for (char ch : path.substr(pkgdir.size())) name += (ch == '/') ? '.' : ch;
            const ModuleEntry* e = find_module(name);
            if (!e || e->kind == ModKind::Module) throw py::import_error("not a velmorath package folder");
        } else {
            throw py::import_error("not a velmorath package folder");
        }
        return PathEntry(name);
    });

    py::module_ sys = py::module_::import("sys");
    sys.attr("meta_path").attr("insert")(0, finder);
    sys.attr("path_hooks").attr("insert")(0, hook);
    // Forget finders cached earlier for our folders, so the hook answers for them from now on.
    py::dict cache = sys.attr("path_importer_cache");
    for (py::handle key : py::list(cache.attr("keys")())) {
        Py_ssize_t len = 0;
        const char* utf8 = PyUnicode_Check(key.ptr()) ? PyUnicode_AsUTF8AndSize(key.ptr(), &len) : nullptr;
        if (!utf8) {
            PyErr_Clear();
            continue;
        }
        std::string path(utf8, std::size_t(len));
        if (path == pkgdir || path.rfind(pkgdir + "/", 0) == 0) PyDict_DelItem(cache.ptr(), key.ptr());
    }
    return {loader, finder};
}

int exec_root(PyObject* module) {
    try {
        init_function_type();
        py::module_ root = py::reinterpret_borrow<py::module_>(module);
        py::module_ os_path = py::module_::import("os.path");
        std::string file = py::str(root.attr("__file__")).cast<std::string>();
        std::string pkgdir =
            os_path.attr("join")(os_path.attr("dirname")(os_path.attr("abspath")(file)), kRoot).cast<std::string>();

        build_machinery(root, pkgdir);
        // The helper classes served their purpose; the package keeps no names of its own.
        for (const char* n : {"_ResourceReader", "_Loader", "_Finder", "_PathEntryFinder"})
            if (has_attr(root, n)) py::delattr(root, n);

        py::list path;
        path.append(py::str(pkgdir));
        root.attr("__path__") = path;
        root.attr("__package__") = py::str(kRoot);
        root.attr("__file__") = os_path.attr("join")(pkgdir, "__init__.py");
        py::object spec = root.attr("__spec__");
        if (!spec.is_none()) spec.attr("submodule_search_locations") = path;
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return -1;
}

PyModuleDef_Slot root_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_root)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef root_def = {
    PyModuleDef_HEAD_INIT, "velmorath", nullptr, 0, nullptr, root_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vm

extern "C" PYBIND11_EXPORT PyObject* PyInit_velmorath() { return PyModuleDef_Init(&vm::root_def); }

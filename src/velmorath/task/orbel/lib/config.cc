// Package options (`code`, `api`, `arch`, ...) from the environment, an ini file searched for on
// every call, or the caller's default.  Nothing is cached: a changed environment, working
// directory or file takes effect at the next lookup.
#include "support/module.h"

#include <filesystem>

namespace vm::mod::task::orbel::lib::config {
namespace {

constexpr const char* kEnvPrefix = "ZUZAR_";

// The environment variable's text, or an empty object when unset or empty (both count as unset).
py::object env_text(py::handle var) {
    py::object v = import("os").attr("environ").attr("get")(var);
    if (v.is_none() || py::len(v) == 0) return py::object();
    return v;
}

// Existence tests go straight to the file system: the lookup runs for every circuit that names
// its architecture, and nothing may be cached between calls.
bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// Folder names are bytes to the file system; going through the runtime's file-system encoding
// keeps names that are no valid UTF-8 (a working directory named by another locale, say).
std::filesystem::path fs_path(py::handle text) {
    return std::filesystem::path(import("os").attr("fsencode")(text).cast<std::string>());
}

py::object py_path(const Args& a, const std::filesystem::path& p) {
    return a.global("Path")(import("os").attr("fsdecode")(py::bytes(p.native())));
}

py::object find_config_file(const Args& a) {
    py::object Path = a.global("Path");
    if (py::object env = env_text(py::str("ZUZAR_CONFIG_PATH"))) return Path(env);

    // os.getcwd() keeps Python's error for a working directory that has gone away.
    const std::filesystem::path cwd = fs_path(import("os").attr("getcwd")());
    if (file_exists(cwd / "zuzar.ini")) return py_path(a, cwd / "zuzar.ini");

    // The project folder: the nearest folder holding "uv.lock", or the root when none does.
    std::filesystem::path folder = cwd;
    while (!file_exists(folder / "uv.lock")) {
        folder = folder.parent_path();
        if (folder == folder.parent_path()) break;
    }
    if (file_exists(folder / "zuzar.ini")) return py_path(a, folder / "zuzar.ini");

    py::object fallback = a.global("DEFAULT_CONFIG_PATH");
    if (fallback.attr("exists")().cast<bool>()) return fallback;
    return py::none();
}

py::object convert(const Args& a, py::object text, py::handle option_name, py::handle type_cast) {
    if (type_cast.is(builtin("bool"))) {
        py::object low = text.attr("lower")();
        for (const char* yes : {"true", "1", "yes"})
            if (low.equal(py::str(yes))) return py::bool_(true);
        return py::bool_(false);
    }
    py::object Path = a.global("Path");
    bool is_path = PySequence_Contains(option_name.ptr(), py::str("path").ptr()) == 1;
    if (!is_path) {
        int sub = PyObject_IsSubclass(type_cast.ptr(), Path.ptr());
        if (sub < 0) throw py::error_already_set();
        is_path = sub == 1;
    }
    if (is_path) return Path(import("os.path").attr("expanduser")(text));
    return py::reinterpret_borrow<py::object>(type_cast)(text);
}

py::object lookup(const Args& a, py::object option_name, py::object type_cast, py::object command_name,
                  py::object dflt) {
    // Upper-cased as the runtime does it, so names beyond ASCII name the same variable as in Python.
    py::object var;
    py::object section;
    if (py::bool_(command_name)) {
        var = py::str(kEnvPrefix) + command_name.attr("upper")() + py::str("_") + option_name.attr("upper")();
        section = command_name;
    } else {
        var = py::str(kEnvPrefix) + option_name.attr("upper")();
        section = py::str("common");
    }
    if (py::object env = env_text(var)) return convert(a, env, option_name, type_cast);

    py::object path = a.global("find_config_file")();
    // Without a file the reader would hold only the empty section: the answer is the default.
    if (path.is_none()) return dflt;
    py::object parser = a.global("configparser").attr("ConfigParser")();
    parser[section] = py::dict();
    parser.attr("read")(path);
    if (!parser.attr("has_section")(section).cast<bool>()) return dflt;
    py::object value = parser.attr("get")(section, option_name, py::arg("fallback") = py::none());
    if (value.is_none() || (PyUnicode_Check(value.ptr()) && py::len(value) == 0)) return dflt;
    return convert(a, value, option_name, type_cast);
}

}  // namespace

void exec(py::module_& m) {
    m.attr("os") = import("os");
    m.attr("configparser") = import("configparser");
    m.attr("Path") = import_from("pathlib", "Path");
    m.attr("Any") = import_from("typing", "Any");
    m.attr("Optional") = import_from("typing", "Optional");

    m.attr("ENV_PREFIX") = py::str(kEnvPrefix);
    m.attr("DEFAULT_CONFIG_PATH") = m.attr("Path")("~/.zuzar.ini").attr("expanduser")();

    py::object optional_path = m.attr("Optional")[m.attr("Path")];
    def(m, {"find_config_file", {}, nullptr, "", optional_path}, find_config_file);

    def(m,
        {"_get_config_value",
         {p("option_name"), p("type_cast").d(builtin("str")), p("command_name").d(py::none()), p("default").d(py::none())}},
        [](const Args& a) { return lookup(a, a[0], a[1], a[2], a[3]); });

    def(m,
        {"get_config_value",
         {p("option_name").a(builtin("str")), p("type_cast").a(builtin("type")).d(builtin("str")),
          p("command_name").a(m.attr("Optional")[builtin("str")]).d(py::none()),
          p("default").a(m.attr("Any")).d(py::none())}},
        [](const Args& a) {
            py::object one = a.global("_get_config_value");
            py::object value = one(a[0], a[1], a[2], a[3]);
            if (value.is_none() && !a[2].is_none()) value = one(a[0], a[1], py::none(), a[3]);
            return value;
        });
}

}  // namespace vm::mod::task::orbel::lib::config

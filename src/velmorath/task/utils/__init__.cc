// Helpers for users and scripts: the instrument drivers of the driver package `dev`, the device
// configuration written from instrument URIs into the measurement server's tree under
// `dev.<instrument>.<key>`, and two banners.  Importing the package imports neither `dev` nor the
// measurement client, so importing any module below it has no side effect through it.
#include "support/module.h"
#include "support/pyops.h"

namespace vm::mod::task::utils {
// Inside a namespace of their own: the package's submodules live in nested namespaces of this one.
namespace init_helpers {

// Each banner is an xz stream of its UTF-8 text, base64 encoded; the line breaks and the
// indentation are outside the base64 alphabet and are skipped when decoding.
constexpr const char* kZirarBanner = R"(
    /Td6WFoAAATm1rRGAgAhARYAAAB0L+Wj4ACGAEtdABAX8MQYX9IPew5ZdBI0XW/kY23wlKRYWoo6
    kpmZQigkHZrQ0u29viAGhQ4SU3A3A6czzKzzkOAZGFpCPDnEmvf2pq6V0S/2qLcDDQAAN+XeCeqt
    3YcAAWeHAQAAANjg3m2xxGf7AgAAAAAEWVo=
    )";

constexpr const char* kSplashBanner = R"(
    /Td6WFoAAATm1rRGAgAhARYAAAB0L+Wj4AFSAKddABBsR+INw1t7bicV1o01UIYmfiWixd/iS6Ir
    7l9qCOZnbLKStTL5im7BaPMBwzwFidijsZO5SdHvEvf4MKjVtJGuafEW/wXjDo74ZExoXJyfv/eO
    22LZHMk3UGlk49jMoJyohS+GaYY8d5oVxwFZTv5g+0+D1cM4Z9hOT58Z+Ji3qyU6iRpuMuAqRZnr
    PqHmoo8qlf5NQwf8oc+Lr0dJoKmlOXXg3UyAAACqdNPvSc9qbQABwwHTAgAAblMsXrHEZ/sCAAAA
    AARZWg==
    )";

void print_banner(const Args& a, const char* constant) {
    py::object packed = a.global("base64").attr("b64decode")(py::str(constant));
    py::object text = a.global("lzma").attr("decompress")(packed).attr("decode")("utf-8");
    pyprint(text);
}

py::object driver_list(const Args& a) {
    py::object dev = import("dev");
    py::object folder = a.global("Path")(dev.attr("__file__")).attr("parent");
    py::object importlib = a.global("importlib");
    py::str init("__init__"), py_suffix(".py"), prefix("dev.");
    py::dict listing;
    for (py::handle handle : folder.attr("iterdir")()) {
        py::object entry = py::reinterpret_borrow<py::object>(handle);
        if (!entry.attr("is_file")().cast<bool>()) continue;
        py::object stem = entry.attr("stem");
        if (stem.equal(init) || !py::object(entry.attr("suffix")).equal(py_suffix)) continue;
        try {
            py::object module = importlib.attr("import_module")(prefix + stem);
            listing[stem.attr("lower")()] = py::make_tuple(stem, module.attr("Driver"), entry);
        } catch (py::error_already_set& e) {
            // A driver module that does not load, or has no Driver, is left out; interrupts pass.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return listing;
}

py::object init_dev_config(const Args& a) {
    py::object parse = a.global("urllib").attr("parse");
    py::dict config;
    py::object drivers = a.global("driver_list")();
    py::str plus("+"), slash("/"), dot("."), dash("-"), underscore("_");
    for (py::handle handle : a[0].attr("items")()) {
        // `for instrument, uri in dev.items()`: an item that is no pair is the unpacking error.
        auto [instrument, uri] = pyops::unpack2(handle);
        py::object parts = parse.attr("urlparse")(uri);
        py::object pairs = parse.attr("parse_qsl")(parts.attr("query"));
        py::object scheme = parts.attr("scheme");

        py::object kind, name = py::none();
        if (PySequence_Contains(scheme.ptr(), plus.ptr()) == 1) {
            py::list split = scheme.attr("split")(plus, 1);
            kind = split[0];
            py::object driver = split[1];
            if (driver.attr("startswith")(slash).cast<bool>()) driver = driver[py::slice(1, std::nullopt, std::nullopt)];
            // A scheme holds no "_" (nor "/"), so driver modules are written with "-" in URIs.
            driver = driver.attr("replace")(slash, dot).attr("replace")(dash, underscore);
            int known = PySequence_Contains(drivers.ptr(), driver.ptr());
            if (known < 0) throw py::error_already_set();
            name = known ? py::object(drivers[driver][py::int_(0)]) : driver;
        } else {
            kind = scheme;
        }

        py::dict record;
        record["type"] = kind;
        if (kind.equal(py::str("remote"))) {
            record["host"] = parts.attr("hostname");
            py::object port = parts.attr("port");
            if (!port.is_none() && !port.equal(py::int_(0))) record["port"] = port;
        }
        if (kind.equal(py::str("driver")) && py::bool_(name)) {
            record["addr"] = parts.attr("netloc");
            record["name"] = name;
        }
        for (py::handle pair : pairs) record[pair[py::int_(0)]] = pair[py::int_(1)];
        config[instrument] = record;
    }

    // Every server key is made before the first write, so a name that cannot form one writes nothing.
    py::list writes;
    for (auto entry : config) {
        py::object head = py::str("dev.") + py::reinterpret_borrow<py::object>(entry.first) + dot;
        for (auto field : py::reinterpret_borrow<py::dict>(entry.second))
            writes.append(py::make_tuple(head + py::reinterpret_borrow<py::object>(field.first), field.second));
    }

    py::object s = import_from("orbel.app", "s");
    s.attr("login")();
    for (py::handle w : writes) s.attr("update")(w[py::int_(0)], w[py::int_(1)]);
    return config;
}

}  // namespace init_helpers

void exec(py::module_& m) {
    using namespace init_helpers;
    m.attr("base64") = import("base64");
    m.attr("importlib") = import("importlib");
    m.attr("lzma") = import("lzma");
    import("urllib.parse");
    m.attr("urllib") = import("urllib");
    m.attr("Path") = import_from("pathlib", "Path");

    def(m, {"driver_list", {}, nullptr, "", builtin("dict")}, driver_list);
    def(m, {"init_dev_config", {p("dev")}, nullptr, "", builtin("dict")}, init_dev_config);
    def(m, {"Zirar", {}, nullptr, "", py::none()}, [](const Args& a) {
        print_banner(a, kZirarBanner);
        return py::none();
    });
    def(m, {"splash", {}, nullptr, "", py::none()}, [](const Args& a) {
        print_banner(a, kSplashBanner);
        return py::none();
    });
}

}  // namespace vm::mod::task::utils

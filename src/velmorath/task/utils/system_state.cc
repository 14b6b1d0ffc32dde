// The restore command list that every experiment hands to the measurement server to apply before
// and after its task: the drive ("DDS") and flux ("Z") waveform slots of every qubit, coupler and
// readout line go back to the zero waveform.
#include "support/module.h"
#include "support/pyops.h"

namespace vm::mod::task::utils::system_state {
namespace {

// A record that is not a mapping cannot be read; say which element it is.
[[noreturn]] void malformed(py::error_already_set& e, const char* format, py::handle name, py::handle value) {
    py::str message = py::str(format).format(name, py::type::of(value).attr("__name__"));
    py::raise_from(e, PyExc_AttributeError, message.cast<std::string>().c_str());
    throw py::error_already_set();
}

}  // namespace

void exec(py::module_& m) {
    m.attr("Registry") = import_from("velmorath.task.orbel.lib.registry", "Registry");

    def(m, {"init_hardware_state", {p("shots").a(builtin("int")).d(1024)}, nullptr, "", builtin("list")},
        [](const Args& a) {
            // A new Registry each call, so the configuration API installed now is the one read.
            py::object config = a.global("Registry")().attr("export")();
            py::tuple elements = py::make_tuple(py::str("Q"), py::str("C"), py::str("M"));
            py::str dds("DDS"), z("Z"), zero("zero()"), infix(".waveform.");
            py::list commands;
            for (py::handle item : config.attr("items")()) {
                // `for name, record in config.items()`: an item that is no pair is the unpacking error.
                auto [name, record] = pyops::unpack2(item);
                if (!name.attr("startswith")(elements).cast<bool>()) continue;
                py::object slots, keys;
                try {
                    slots = record.attr("get")("waveform", py::dict());
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_AttributeError)) throw;
                    malformed(e, "registry element {!r} holds a {}, not a mapping of settings", name, record);
                }
                try {
                    keys = slots.attr("keys")();
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_AttributeError)) throw;
                    malformed(e, "the waveform slots of registry element {!r} are a {}, not a mapping", name, slots);
                }
                for (py::handle slot : keys) {
                    if (!slot.equal(dds) && !slot.equal(z)) continue;
                    commands.append(py::make_tuple(name + infix + py::reinterpret_borrow<py::object>(slot), zero));
                }
            }
            return py::object(commands);
        });
}

}  // namespace vm::mod::task::utils::system_state

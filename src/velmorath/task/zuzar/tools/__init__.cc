// The executor front-end's tool functions: one per experiment, bound under the package name.
#include "support/module.h"

namespace vm::mod::task::zuzar::tools {
namespace {

struct Binding {
    const char* module;
    const char* name;
};
constexpr Binding kBindings[] = {
    {"s21", "s21"},           {"spectrum", "spectrum"},   {"powershift", "powershift"},
    {"rabi", "rabi"},         {"opt_pipulse", "opt_pipulse"}, {"t1_1d", "t1_1d"},
    {"ramsey", "ramsey"},     {"singleshot", "singleshot"}, {"spin_echo", "spin_echo"},
    {"spectrum2d", "spectrum_2d"}, {"s21vflux_scan", "s21vflux_scan"}, {"allxy_drag", "allxy_drag"},
};

}  // namespace

void exec(py::module_& m) {
    for (const Binding& b : kBindings)
        m.attr(b.name) = import_from(("velmorath.task.zuzar.tools." + std::string(b.module)).c_str(), b.name);
}

}  // namespace vm::mod::task::zuzar::tools

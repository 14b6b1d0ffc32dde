// The reference architecture tavix as one object of the compiler, and the package shape that all
// five architectures share (package.h).
#include "velmorath/task/utils/arch/package.h"

#include <string>

namespace vm::mod::task::utils::arch::tavix {

// Fills a package module: it imports `Architecture` (and `register_arch` when the spec asks for
// it), the two configuration classes, `assembly_code` and `assembly_data` from the package's own
// submodules, then builds the package's `arch` object from them.
void build_package(py::module_& m, const PackageSpec& spec) {
    std::string package = std::string("velmorath.task.utils.arch.") + spec.name;
    auto from = [&](const char* module, const char* name) {
        m.attr(name) = import_from((package + "." + module).c_str(), name);
    };
    m.attr("Architecture") = import_from("radeva", "Architecture");
    if (spec.imports_register) m.attr("register_arch") = import_from("radeva", "register_arch");
    auto config = [&] {
        from("config", "OrbelConfig");
        from("config", "OrbelLocalConfig");
    };
    // The configuration classes are imported before or after the command module, as the spec says,
    // so the submodules are first imported in that order.
    if (spec.config_first) config();
    from("code", "assembly_code");
    if (!spec.config_first) config();
    from("data", "assembly_data");
    m.attr("arch") = m.attr("Architecture")(spec.name, "", m.attr("assembly_code"), m.attr("assembly_data"),
                                            m.attr("OrbelConfig"), m.attr("OrbelLocalConfig"));
}

void exec(py::module_& m) { build_package(m, {"tavix", true, false}); }

}  // namespace vm::mod::task::utils::arch::tavix

// The five architectures, built and registered with the compiler in one fixed order.  Registration
// starts only when all five exist, so a broken architecture leaves none registered.
#include "support/module.h"

#include <string>

namespace vm::mod::task::utils::arch {

constexpr const char* kArchitectures[] = {"tavix", "tavix2", "k40", "k67", "k52b"};

void exec(py::module_& m) {
    m.attr("register_arch") = import_from("radeva", "register_arch");
    // The names hold the architecture objects, not the subpackages of the same names.
    for (const char* name : kArchitectures)
        m.attr(name) = import_from((std::string("velmorath.task.utils.arch.") + name).c_str(), "arch");
    for (const char* name : kArchitectures) m.attr("register_arch")(m.attr(name));
}

}  // namespace vm::mod::task::utils::arch

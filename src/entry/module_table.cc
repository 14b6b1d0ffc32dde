/*
 * Each module's exec function is declared here and bound to its dotted name and kind in one
 * constant table sorted by name, which the loader, finder and path-entry finder consult.
 * `find_module` answers single lookups by binary search, and `module_table` exposes the whole
 * array for listing children. A Namespace entry carries a null exec, so `run_exec` runs nothing
 * for it. Module entries get a bootstrap code object, while Package and Namespace entries get a
 * folder path as their search location. The table's order is checked when the file compiles, and
 * the lookup depends on that order.
 */
#include "entry/module_table.h"

#include <algorithm>

// Each module's source file defines `void exec(py::module_&)` in the namespace that mirrors its
// dotted name below `velmorath`.
#define VM_DECLARE(ns) \
    namespace vm::mod::ns { void exec(py::module_& m); }

// Each declaration must come before `kModules` takes its address. Adding a module therefore means
// three things: a declaration here, an entry in its sorted place in the table, and a source file
// that defines the function. Without that definition, the address taken in the table leaves the
// link unresolved.
VM_DECLARE(backend::base)
VM_DECLARE(backend::orbel)
VM_DECLARE(cli)
VM_DECLARE(task::mcp::tools)
VM_DECLARE(task::orbel::base)
VM_DECLARE(task::orbel::lib::config)
VM_DECLARE(task::orbel::lib::registry)
VM_DECLARE(task::orbel::templates::S21_template)
VM_DECLARE(task::orbel::templates::S21vsflux_scan)
VM_DECLARE(task::orbel::templates::allxy_drag)
VM_DECLARE(task::orbel::templates::opt_delta)
VM_DECLARE(task::orbel::templates::opt_pipulse)
VM_DECLARE(task::orbel::templates::powershift)
VM_DECLARE(task::orbel::templates::rabi_in_group)
VM_DECLARE(task::orbel::templates::ramsey_template)
VM_DECLARE(task::orbel::templates::singleshot_template)
VM_DECLARE(task::orbel::templates::spectrum)
VM_DECLARE(task::orbel::templates::spectrum_2d)
VM_DECLARE(task::orbel::templates::t1_1d)
VM_DECLARE(task::orbel::tools)
VM_DECLARE(task::orbel::tools::delta)
VM_DECLARE(task::orbel::tools::drag)
VM_DECLARE(task::orbel::tools::opt_pipulse)
VM_DECLARE(task::orbel::tools::powershift)
VM_DECLARE(task::orbel::tools::rabi)
VM_DECLARE(task::orbel::tools::ramsey)
VM_DECLARE(task::orbel::tools::s21)
VM_DECLARE(task::orbel::tools::s21vsflux)
VM_DECLARE(task::orbel::tools::singleshot)
VM_DECLARE(task::orbel::tools::spectrum)
VM_DECLARE(task::orbel::tools::spectrum_2d)
VM_DECLARE(task::orbel::tools::t1)
VM_DECLARE(task::utils)
VM_DECLARE(task::utils::arch)
VM_DECLARE(task::utils::arch::k40)
VM_DECLARE(task::utils::arch::k40::code)
VM_DECLARE(task::utils::arch::k40::config)
VM_DECLARE(task::utils::arch::k40::data)
VM_DECLARE(task::utils::arch::k52b)
VM_DECLARE(task::utils::arch::k52b::code)
VM_DECLARE(task::utils::arch::k52b::config)
VM_DECLARE(task::utils::arch::k52b::data)
VM_DECLARE(task::utils::arch::k67)
VM_DECLARE(task::utils::arch::k67::code)
VM_DECLARE(task::utils::arch::k67::config)
VM_DECLARE(task::utils::arch::k67::data)
VM_DECLARE(task::utils::arch::tavix)
VM_DECLARE(task::utils::arch::tavix::code)
VM_DECLARE(task::utils::arch::tavix::config)
VM_DECLARE(task::utils::arch::tavix::data)
VM_DECLARE(task::utils::arch::tavix2)
VM_DECLARE(task::utils::arch::tavix2::code)
VM_DECLARE(task::utils::arch::tavix2::config)
VM_DECLARE(task::utils::arch::tavix2::data)
VM_DECLARE(task::utils::circuits)
VM_DECLARE(task::utils::circuits::base)
VM_DECLARE(task::utils::circuits::relk_circuits)
VM_DECLARE(task::utils::circuits_k52b)
VM_DECLARE(task::utils::circuits_k52b::base)
VM_DECLARE(task::utils::circuits_k52b::k52b_circuits)
VM_DECLARE(task::utils::config_api)
VM_DECLARE(task::utils::hardware::kormi_remote)
VM_DECLARE(task::utils::hardware::win_remote)
VM_DECLARE(task::utils::libs::u3)
VM_DECLARE(task::utils::system_state)

namespace vm {
namespace {

using enum ModKind;
namespace m = vm::mod;

// Sorted by name (checked at start-up).
constexpr ModuleEntry kModules[] = {
    {"velmorath.backend", Namespace, nullptr},
    {"velmorath.backend.base", Module, &m::backend::base::exec},
    {"velmorath.backend.orbel", Module, &m::backend::orbel::exec},
    {"velmorath.cli", Module, &m::cli::exec},
    {"velmorath.task", Namespace, nullptr},
    {"velmorath.task.mcp", Namespace, nullptr},
    {"velmorath.task.mcp.tools", Module, &m::task::mcp::tools::exec},
    {"velmorath.task.orbel", Namespace, nullptr},
    {"velmorath.task.orbel.base", Module, &m::task::orbel::base::exec},
    {"velmorath.task.orbel.lib", Namespace, nullptr},
    {"velmorath.task.orbel.lib.config", Module, &m::task::orbel::lib::config::exec},
    {"velmorath.task.orbel.lib.registry", Module, &m::task::orbel::lib::registry::exec},
    {"velmorath.task.orbel.templates", Namespace, nullptr},
    {"velmorath.task.orbel.templates.S21_template", Module, &m::task::orbel::templates::S21_template::exec},
    {"velmorath.task.orbel.templates.S21vsflux_scan", Module, &m::task::orbel::templates::S21vsflux_scan::exec},
    {"velmorath.task.orbel.templates.allxy_drag", Module, &m::task::orbel::templates::allxy_drag::exec},
    {"velmorath.task.orbel.templates.opt_delta", Module, &m::task::orbel::templates::opt_delta::exec},
    {"velmorath.task.orbel.templates.opt_pipulse", Module, &m::task::orbel::templates::opt_pipulse::exec},
    {"velmorath.task.orbel.templates.powershift", Module, &m::task::orbel::templates::powershift::exec},
    {"velmorath.task.orbel.templates.rabi_in_group", Module, &m::task::orbel::templates::rabi_in_group::exec},
    {"velmorath.task.orbel.templates.ramsey_template", Module, &m::task::orbel::templates::ramsey_template::exec},
    {"velmorath.task.orbel.templates.singleshot_template", Module,
     &m::task::orbel::templates::singleshot_template::exec},
    {"velmorath.task.orbel.templates.spectrum", Module, &m::task::orbel::templates::spectrum::exec},
    {"velmorath.task.orbel.templates.spectrum_2d", Module, &m::task::orbel::templates::spectrum_2d::exec},
    {"velmorath.task.orbel.templates.t1_1d", Module, &m::task::orbel::templates::t1_1d::exec},
    {"velmorath.task.orbel.tools", Package, &m::task::orbel::tools::exec},
    {"velmorath.task.orbel.tools.delta", Module, &m::task::orbel::tools::delta::exec},
    {"velmorath.task.orbel.tools.drag", Module, &m::task::orbel::tools::drag::exec},
    {"velmorath.task.orbel.tools.opt_pipulse", Module, &m::task::orbel::tools::opt_pipulse::exec},
    {"velmorath.task.orbel.tools.powershift", Module, &m::task::orbel::tools::powershift::exec},
    {"velmorath.task.orbel.tools.rabi", Module, &m::task::orbel::tools::rabi::exec},
    {"velmorath.task.orbel.tools.ramsey", Module, &m::task::orbel::tools::ramsey::exec},
    {"velmorath.task.orbel.tools.s21", Module, &m::task::orbel::tools::s21::exec},
    {"velmorath.task.orbel.tools.s21vsflux", Module, &m::task::orbel::tools::s21vsflux::exec},
    {"velmorath.task.orbel.tools.singleshot", Module, &m::task::orbel::tools::singleshot::exec},
    {"velmorath.task.orbel.tools.spectrum", Module, &m::task::orbel::tools::spectrum::exec},
    {"velmorath.task.orbel.tools.spectrum_2d", Module, &m::task::orbel::tools::spectrum_2d::exec},
    {"velmorath.task.orbel.tools.t1", Module, &m::task::orbel::tools::t1::exec},
    {"velmorath.task.utils", Package, &m::task::utils::exec},
    {"velmorath.task.utils.arch", Package, &m::task::utils::arch::exec},
    {"velmorath.task.utils.arch.k40", Package, &m::task::utils::arch::k40::exec},
    {"velmorath.task.utils.arch.k40.code", Module, &m::task::utils::arch::k40::code::exec},
    {"velmorath.task.utils.arch.k40.config", Module, &m::task::utils::arch::k40::config::exec},
    {"velmorath.task.utils.arch.k40.data", Module, &m::task::utils::arch::k40::data::exec},
    {"velmorath.task.utils.arch.k52b", Package, &m::task::utils::arch::k52b::exec},
    {"velmorath.task.utils.arch.k52b.code", Module, &m::task::utils::arch::k52b::code::exec},
    {"velmorath.task.utils.arch.k52b.config", Module, &m::task::utils::arch::k52b::config::exec},
    {"velmorath.task.utils.arch.k52b.data", Module, &m::task::utils::arch::k52b::data::exec},
    {"velmorath.task.utils.arch.k67", Package, &m::task::utils::arch::k67::exec},
    {"velmorath.task.utils.arch.k67.code", Module, &m::task::utils::arch::k67::code::exec},
    {"velmorath.task.utils.arch.k67.config", Module, &m::task::utils::arch::k67::config::exec},
    {"velmorath.task.utils.arch.k67.data", Module, &m::task::utils::arch::k67::data::exec},
    {"velmorath.task.utils.arch.tavix", Package, &m::task::utils::arch::tavix::exec},
    {"velmorath.task.utils.arch.tavix.code", Module, &m::task::utils::arch::tavix::code::exec},
    {"velmorath.task.utils.arch.tavix.config", Module, &m::task::utils::arch::tavix::config::exec},
    {"velmorath.task.utils.arch.tavix.data", Module, &m::task::utils::arch::tavix::data::exec},
    {"velmorath.task.utils.arch.tavix2", Package, &m::task::utils::arch::tavix2::exec},
    {"velmorath.task.utils.arch.tavix2.code", Module, &m::task::utils::arch::tavix2::code::exec},
    {"velmorath.task.utils.arch.tavix2.config", Module, &m::task::utils::arch::tavix2::config::exec},
    {"velmorath.task.utils.arch.tavix2.data", Module, &m::task::utils::arch::tavix2::data::exec},
    {"velmorath.task.utils.circuits", Package, &m::task::utils::circuits::exec},
    {"velmorath.task.utils.circuits.base", Module, &m::task::utils::circuits::base::exec},
    {"velmorath.task.utils.circuits.relk_circuits", Module, &m::task::utils::circuits::relk_circuits::exec},
    {"velmorath.task.utils.circuits_k52b", Package, &m::task::utils::circuits_k52b::exec},
    {"velmorath.task.utils.circuits_k52b.base", Module, &m::task::utils::circuits_k52b::base::exec},
    {"velmorath.task.utils.circuits_k52b.k52b_circuits", Module,
     &m::task::utils::circuits_k52b::k52b_circuits::exec},
    {"velmorath.task.utils.config_api", Module, &m::task::utils::config_api::exec},
    {"velmorath.task.utils.hardware", Namespace, nullptr},
    {"velmorath.task.utils.hardware.kormi_remote", Module, &m::task::utils::hardware::kormi_remote::exec},
    {"velmorath.task.utils.hardware.win_remote", Module, &m::task::utils::hardware::win_remote::exec},
    {"velmorath.task.utils.libs", Namespace, nullptr},
    {"velmorath.task.utils.libs.u3", Module, &m::task::utils::libs::u3::exec},
    {"velmorath.task.utils.system_state", Module, &m::task::utils::system_state::exec},
};

// `std::is_sorted` is constexpr, so an out-of-order entry stops the build. Names compare byte by
// byte: `circuits.base` sorts before `circuits_k52b` because '.' is below '_'. Likewise
// `S21_template` sorts before `allxy_drag` because upper case sorts before lower case. The strict
// `<` lets equal neighbours pass, and `find_module` would then return the first of them.
static_assert(std::is_sorted(std::begin(kModules), std::end(kModules),
                             [](const ModuleEntry& a, const ModuleEntry& b) { return a.name < b.name; }),
              "the module table must stay sorted by name");

}  // namespace

// The span covers the whole static array, which lives as long as the process, so callers may keep
// pointers into it. `iter_modules` scans it from start to end, keeping names that are exactly one
// dot below a package.
std::span<const ModuleEntry> module_table() { return kModules; }

// This returns a pointer into the static table, or nullptr when the name is absent. On nullptr,
// `find_spec` answers None so the next finder is tried, while `exec_module`, `exec_main`,
// `is_package` and `get_code` raise ImportError. The root name `velmorath` itself has no entry, so
// it always yields nullptr here; the path hook handles the root folder separately.
const ModuleEntry* find_module(std::string_view name) {
    // The comparator takes an entry and a name, so the search compares against the `string_view`
    // without building a `ModuleEntry`. It finds the first entry whose name is not less than
    // `name`. For example, `velmorath.task.orbel.tool` lands on `velmorath.task.orbel.tools`.
    auto it = std::lower_bound(std::begin(kModules), std::end(kModules), name,
                               [](const ModuleEntry& e, std::string_view n) { return e.name < n; });
    // `lower_bound` gives an insertion point, not a match, so equality is still tested. In the
    // example above, `velmorath.task.orbel.tools` differs from `velmorath.task.orbel.tool`, and
    // the lookup yields nullptr. A name above every entry, such as `velmorath.zz`, yields the end
    // iterator and is rejected before it is dereferenced.
    if (it != std::end(kModules) && it->name == name) return &*it;
    return nullptr;
}

}  // namespace vm

#include "velmorath/task/utils/hardware/ssh_access.h"

namespace vm::mod::task::utils::hardware::ssh_access {

py::object env_setting(const char* variable, py::object fallback) {
    py::object text = import("os").attr("environ").attr("get")(variable);
    if (text.is_none() || !py::bool_(text)) return fallback;
    return text;
}

void define_host_key_settings(py::module_& m) {
    py::list files;
    // The machine's own list, as ssh reads it beside the user's.
    py::object global_list = py::str("/etc/ssh/ssh_known_hosts");
    if (import("os").attr("path").attr("isfile")(global_list).cast<bool>()) files.append(global_list);
    py::object listed = env_setting("VELMORATH_SSH_KNOWN_HOSTS", py::str(""));
    for (py::handle f : listed.attr("split")(import("os").attr("pathsep")))
        if (PyObject_IsTrue(f.ptr()) == 1) files.append(f);
    m.attr("KNOWN_HOSTS") = files;
    py::object flag = env_setting("VELMORATH_SSH_ADD_UNKNOWN_HOSTS", py::str("")).attr("strip")().attr("lower")();
    py::tuple yes = py::make_tuple("1", "true", "yes", "on");
    m.attr("ADD_UNKNOWN_HOSTS") = py::bool_(PySequence_Contains(yes.ptr(), flag.ptr()) == 1);
}

py::object new_client(const Args& a) {
    py::object paramiko = a.global("paramiko");
    py::object client = paramiko.attr("SSHClient")();
    client.attr("load_system_host_keys")();
    // A named file that cannot be read is an error: silently trusting fewer hosts than the
    // caller listed would only show up later as a refused host.
    for (py::handle f : a.global("KNOWN_HOSTS")) client.attr("load_system_host_keys")(f);
    bool add = py::bool_(a.global("ADD_UNKNOWN_HOSTS"));
    client.attr("set_missing_host_key_policy")(paramiko.attr(add ? "AutoAddPolicy" : "RejectPolicy")());
    return client;
}

}  // namespace vm::mod::task::utils::hardware::ssh_access

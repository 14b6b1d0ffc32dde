// What the host-control modules share: their settings, read from the environment when a module
// loads and kept as module variables that a script may change, and SSH clients that check the host
// key before anything is sent.
#pragma once

#include "support/module.h"

namespace vm::mod::task::utils::hardware::ssh_access {

// The environment variable's text, or `fallback` when it is unset or empty.
py::object env_setting(const char* variable, py::object fallback);

// Sets the module variables KNOWN_HOSTS (a list of known-hosts files besides the user's own: the
// machine's /etc/ssh/ssh_known_hosts when it exists, then those of VELMORATH_SSH_KNOWN_HOSTS,
// separated like PATH) and ADD_UNKNOWN_HOSTS (VELMORATH_SSH_ADD_UNKNOWN_HOSTS:
// 1, true, yes or on allow a host whose key is in no file, for that connection only).
void define_host_key_settings(py::module_& m);

// A new SSH client of the module's `paramiko` that knows the user's known hosts and those of
// KNOWN_HOSTS, and refuses any other host unless ADD_UNKNOWN_HOSTS is true.
py::object new_client(const Args& a);

}  // namespace vm::mod::task::utils::hardware::ssh_access

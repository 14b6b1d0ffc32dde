// Control of a waveform generator's Linux host over SSH: commands with sudo, uploads (into the
// root-owned daemon folder through a temporary file and `sudo mv`) and downloads.
//
// Every connection is closed before the operation returns, whatever happens.  The host key is
// checked on every connection, file transfers included.  Remote paths of transfers are resolved on
// the host and must lie in the account's home folder (HOME_DIR); a file reaches its remote or local
// destination only once it has arrived whole, so a broken transfer never leaves a half-written file
// under the destination's name.  Paths go into remote commands quoted for the shell.
#include "velmorath/task/utils/hardware/ssh_access.h"

namespace vm::mod::task::utils::hardware::kormi_remote {

constexpr const char* kModuleDoc = R"(SSH REMOTE

Design for Tessivo AWG

Version: 1.0.1

Settings, read from the environment when the module loads; a script may also set the module
variables of the same meaning:

- VELMORATH_AWG_PASSWORD (PASSWORD): the account's password when none is given.
- VELMORATH_AWG_HOME (HOME_DIR): the account's home folder; transfers stay inside it, and
  uploads into the daemon folder pass through a temporary file here.
- VELMORATH_AWG_DAEMON_DIR (DAEMON_DIR): destinations beginning with this text are moved into
  place with sudo and given to root.
- VELMORATH_SSH_KEY_FILE (KEY_FILE): a private key tried before the password.
- VELMORATH_SSH_KNOWN_HOSTS (KNOWN_HOSTS), VELMORATH_SSH_ADD_UNKNOWN_HOSTS (ADD_UNKNOWN_HOSTS):
  known-hosts files besides the user's own, and whether a host listed in none may be accepted.
)";

constexpr const char* kSudoPrompt = "[sudo] password for ubuntu: \r\n";

constexpr const char* kCommandErrorDoc =
    R"(A remote command ended with a non-zero exit status; `status`, `out` and `err` hold what it reported.)";

// A connected client of `self`'s host, logged in with its account.
py::object connect(const Args& a, py::handle self, py::object client) {
    client.attr("connect")(py::arg("hostname") = self.attr("host"), py::arg("username") = self.attr("username"),
                           py::arg("password") = self.attr("password"), py::arg("port") = self.attr("port"),
                           py::arg("key_filename") = a.global("KEY_FILE"));
    return client;
}

struct Outcome {
    py::object out, err, status;
};

// One command on a fresh connection of `handle`, closed again before returning.
Outcome run(const Args& a, py::handle self, py::object cmd, py::object ttyin) {
    py::object handle = self.attr("handle");
    py::object password = self.attr("password");
    py::object out, err, status;
    try {
        connect(a, self, handle);
        py::tuple streams = handle.attr("exec_command")(cmd, py::arg("get_pty") = true);
        py::object in = streams[0];
        py::str newline("\n");
        // Typed ahead of sudo's prompt: the pseudo-terminal keeps it until sudo reads it.
        if (py::bool_(cmd.attr("startswith")("sudo"))) {
            in.attr("write")(password + newline);
            in.attr("flush")();
        }
        if (!ttyin.is_none() && py::bool_(ttyin)) {
            in.attr("write")(ttyin + newline);
            in.attr("flush")();
        }
        out = streams[1].attr("read")().attr("decode")("utf-8");
        err = streams[2].attr("read")().attr("decode")("utf-8");
        status = streams[1].attr("channel").attr("recv_exit_status")();
    } catch (...) {
        handle.attr("close")();
        throw;
    }
    handle.attr("close")();
    // The terminal echoes the password typed ahead; an empty password would otherwise strip every
    // line break.
    if (py::bool_(password)) out = out.attr("replace")(password + py::str("\r\n"), "");
    out = out.attr("replace")(kSudoPrompt, "");
    return {out, err, status};
}

// A command whose failure must stop the caller.
void run_checked(const Args& a, py::handle self, py::object cmd) {
    Outcome o = run(a, self, cmd, py::none());
    if (!o.status.equal(py::int_(0))) {
        py::object error = a.global("RemoteCommandError")(cmd, o.status, o.out, o.err);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
}

// Kept a Python text: a local name that is not UTF-8 holds lone surrogates, which no C++ string takes.
py::object quote(const Args& a, py::handle text) { return a.global("shlex").attr("quote")(text); }

// An SFTP client over `client`'s connection, or the error for a host that offered none.
py::object open_sftp(const Args& a, py::handle self, py::object client) {
    py::object sftp = a.global("paramiko").attr("SFTPClient").attr("from_transport")(client.attr("get_transport")());
    if (sftp.is_none()) raise(PyExc_Exception, py::str("Failed to connect to ") + py::str(self.attr("host")));
    return sftp;
}

// `path` resolved on the host (symbolic links and ".."); a path that does not exist yet has its
// folder resolved and its name kept.
py::object resolve_new(const Args& a, py::object sftp, py::object path) {
    py::object posix = a.global("posixpath");
    py::tuple parts = posix.attr("split")(path);
    py::object folder = parts[0], name = parts[1];
    return posix.attr("join")(sftp.attr("normalize")(py::bool_(folder) ? folder : py::str(".")), name);
}

// `path` resolved on the host (symbolic links and "..") and checked against the home folder.  An
// upload's destination need not exist yet: its folder is resolved and its name kept.
py::object resolve_inside(const Args& a, py::object sftp, py::object path, bool existing) {
    py::object posix = a.global("posixpath");
    py::object resolved;
    if (existing) {
        try {
            resolved = sftp.attr("normalize")(path);
            // Some servers resolve a path whose last part does not exist.
            sftp.attr("stat")(resolved);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            raise(PyExc_FileNotFoundError, py::str("File not found: ") + py::str(path));
        }
    } else {
        py::object name = posix.attr("basename")(path);
        py::tuple no_file = py::make_tuple("", ".", "..");
        if (PySequence_Contains(no_file.ptr(), name.ptr()) == 1)
            raise(PyExc_IsADirectoryError, py::str("remote path {!r} names a folder, not a file").format(path));
        resolved = resolve_new(a, sftp, path);
    }
    py::object allowed = sftp.attr("normalize")(a.global("HOME_DIR"));
    py::str inside = py::str(allowed.attr("rstrip")("/")) + py::str("/");
    if (!resolved.equal(allowed) && !resolved.attr("startswith")(inside).cast<bool>())
        raise(PyExc_PermissionError,
              py::str("remote path {!r} lies outside the allowed folder {!r}").format(path, allowed));
    return resolved;
}

// A distinct name for a file in transit: the time of day as a hexadecimal number.
py::object stamp_hex(const Args& a) {
    py::object digits = a.global("time").attr("strftime")("%Y%m%d%H%M%S");
    return builtin("format")(builtin("int")(digits), "x");
}

void remove_quietly(py::object sftp, py::object path) {
    try {
        sftp.attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Uploads `src` to `tmpf`, then runs `finish`; a failure on the way removes the temporary file
// when the connection still allows it.
template <class Finish>
void upload_then(py::object sftp, py::object src, py::object tmpf, Finish finish) {
    try {
        sftp.attr("put")(src, tmpf, py::arg("confirm") = true);
        finish();
    } catch (py::error_already_set& e) {
        remove_quietly(sftp, tmpf);
        throw;
    }
}

// The daemon folder as the host resolves it, so that a destination reached through a symbolic link
// on either path is still recognised; a folder the host cannot resolve keeps its text.
py::object daemon_dir_on_host(const Args& a, py::object sftp) {
    py::object daemon = a.global("DAEMON_DIR");
    try {
        return sftp.attr("normalize")(daemon);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    try {
        return resolve_new(a, sftp, daemon);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    return daemon;
}

void push_over(const Args& a, py::handle self, py::object sftp, py::object src, py::object dst) {
    py::object target = resolve_inside(a, sftp, dst, false);
    py::object stamp = stamp_hex(a);
    if (target.attr("startswith")(daemon_dir_on_host(a, sftp)).cast<bool>()) {
        py::object home = py::str(a.global("HOME_DIR")).attr("rstrip")("/");
        py::object base = a.global("ntpath").attr("basename")(src);
        py::object tmpf = (home + py::str("/") + stamp + base).attr("replace")("\\", "/");
        // The move starts only after the whole file has arrived, and its exit status decides.
        py::object t = quote(a, target);
        py::object cmd = py::str("sudo mv -T -- {} {} && sudo chown root -- {} && sudo chgrp root -- {}")
                             .format(quote(a, tmpf), t, t, t);
        upload_then(sftp, src, tmpf, [&] { run_checked(a, self, cmd); });
    } else {
        py::object posix = a.global("posixpath");
        py::object tmpf = posix.attr("join")(posix.attr("dirname")(target),
                                             py::str(".{}.{}.part").format(posix.attr("basename")(target), stamp));
        upload_then(sftp, src, tmpf, [&] { sftp.attr("posix_rename")(tmpf, target); });
    }
}

// Runs `transfer(sftp)` over a new host-key-checked connection of `self`; the SFTP client and the
// connection are closed whatever happens.
template <class Transfer>
void over_sftp(const Args& a, py::handle self, Transfer transfer) {
    py::object client = ssh_access::new_client(a);
    try {
        // A refused host key fails here, with the transport already running: closed below too.
        connect(a, self, client);
        py::object sftp = open_sftp(a, self, client);
        try {
            transfer(sftp);
        } catch (...) {
            sftp.attr("close")();
            throw;
        }
        sftp.attr("close")();
    } catch (...) {
        client.attr("close")();
        throw;
    }
    client.attr("close")();
}

py::object push(const Args& a) {
    py::object self = a[0], src = a[1], dst = a[2];
    if (!a.global("os").attr("path").attr("exists")(src).cast<bool>())
        raise(PyExc_FileNotFoundError, py::str("File not found: ") + py::str(src));
    over_sftp(a, self, [&](py::object sftp) { push_over(a, self, sftp, src, dst); });
    return py::none();
}

// The permissions a plain open() would give a new file.
int new_file_mode(const Args& a) {
    py::object os = a.global("os");
    int mask = os.attr("umask")(022).cast<int>();
    os.attr("umask")(mask);
    return 0666 & ~mask;
}

// The download goes to a new file of an unpredictable name beside `dst`, made exclusively (never
// through a link planted under that name), and replaces `dst` once whole.
void pull_over(const Args& a, py::object sftp, py::object src, py::object dst) {
    py::object source = resolve_inside(a, sftp, src, true);
    py::object os = a.global("os");
    py::object path = os.attr("path");
    py::object folder = path.attr("dirname")(path.attr("abspath")(dst));
    py::tuple made = a.global("tempfile").attr("mkstemp")(
        py::arg("prefix") = py::str(".{}.").format(path.attr("basename")(dst)), py::arg("suffix") = ".part",
        py::arg("dir") = folder);
    py::object fd = made[0], tmp = made[1];
    try {
        py::object file = os.attr("fdopen")(fd, "wb");
        try {
            os.attr("fchmod")(file.attr("fileno")(), new_file_mode(a));
            py::object size = sftp.attr("getfo")(source, file);
            file.attr("flush")();
            py::object written = os.attr("fstat")(file.attr("fileno")()).attr("st_size");
            if (!written.equal(size))
                raise(PyExc_OSError, py::str("size mismatch in get!  {} != {}").format(written, size));
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        os.attr("replace")(tmp, dst);
    } catch (py::error_already_set& e) {
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set& gone) {
            if (!gone.matches(PyExc_OSError)) throw;
        }
        throw;
    }
}

py::object pull(const Args& a) {
    py::object self = a[0], src = a[1], dst = a[2];
    over_sftp(a, self, [&](py::object sftp) { pull_over(a, sftp, src, dst); });
    return py::none();
}

void define_error(py::module_& m) {
    m.attr("RemoteCommandError") =
        new_class(m, "RemoteCommandError", py::make_tuple(builtin("Exception")), [](ClassBody& c) {
            c.ns["__doc__"] = kCommandErrorDoc;
            c.def({"__init__", {p("self"), p("command"), p("status"), p("out"), p("err")}}, [](const Args& a) {
                py::object self = a[0];
                py::str message = py::str("remote command {!r} failed with exit status {}:\n{}{}").format(a[1], a[2], a[3], a[4]);
                builtin("Exception").attr("__init__")(self, message);
                self.attr("command") = a[1];
                self.attr("status") = a[2];
                self.attr("out") = a[3];
                self.attr("err") = a[4];
                return py::none();
            });
            // Its args hold only the message, so the default reduction would call __init__ with one
            // argument: a process pool whose worker raised it could not make it again, and broke.
            c.def({"__reduce__", {p("self")}}, [](const Args& a) {
                py::object self = a[0];
                return py::make_tuple(py::type::of(self),
                                      py::make_tuple(self.attr("command"), self.attr("status"), self.attr("out"),
                                                     self.attr("err")),
                                      self.attr("__dict__"));
            });
        });
}

void define_remote(py::module_& m) {
    py::object str = builtin("str");
    py::object str_or_none = str.attr("__or__")(py::none());
    m.attr("SSHRemote") = new_class(m, "SSHRemote", py::tuple(), [&](ClassBody& c) {
        c.def({"__init__",
               {p("self"), p("host").a(str), p("username").a(str).d("ubuntu"),
                p("password").a(str_or_none).d(py::none()), p("port").a(builtin("int")).d(22)}},
              [](const Args& a) {
                  py::object self = a[0];
                  self.attr("host") = a[1];
                  self.attr("username") = a[2];
                  self.attr("password") = a[3].is_none() ? a.global("PASSWORD") : a[3];
                  self.attr("port") = a[4];
                  self.attr("handle") = ssh_access::new_client(a);
                  return py::none();
              });
        c.def({"read", {p("self"), p("cmd").a(str), p("ttyin").a(str_or_none).d(py::none())}},
              [](const Args& a) {
                  Outcome o = run(a, a[0], a[1], a[2]);
                  return py::object(py::make_tuple(o.out, o.err));
              });
        c.def({"push", {p("self"), p("src").a(str), p("dst").a(str)}}, push);
        c.def({"pull", {p("self"), p("src").a(str), p("dst").a(str)}}, pull);
    });
}

// Restarts the remote service of the measurement system on every generator host and shows its
// status; the first host that cannot be reached stops the round.
void restart_services(py::module_& m) {
    py::list iplist;
    for (int last = 101; last <= 109; ++last) iplist.append(py::str("192.168.1." + std::to_string(last)));
    m.attr("iplist") = iplist;
    for (py::handle address : iplist) {
        py::object client = m.attr("SSHRemote")(py::arg("host") = address);
        client.attr("read")("sudo systemctl restart orbelremote.service");
        py::object ret = client.attr("read")("sudo systemctl status orbelremote.service --no-pager");
        pyprint(py::object(ret[py::int_(0)]));
    }
}

void exec(py::module_& m) {
    m.attr("__doc__") = kModuleDoc;
    m.attr("ntpath") = import("ntpath");
    m.attr("os") = import("os");
    m.attr("posixpath") = import("posixpath");
    m.attr("shlex") = import("shlex");
    m.attr("tempfile") = import("tempfile");
    m.attr("time") = import("time");
    m.attr("paramiko") = import("paramiko");

    m.attr("PASSWORD") = ssh_access::env_setting("VELMORATH_AWG_PASSWORD", py::str("pelru7519"));
    m.attr("HOME_DIR") = ssh_access::env_setting("VELMORATH_AWG_HOME", py::str("/home/ubuntu"));
    m.attr("DAEMON_DIR") = ssh_access::env_setting("VELMORATH_AWG_DAEMON_DIR", py::str("/home/ubuntu/dravoDaemon"));
    m.attr("KEY_FILE") = ssh_access::env_setting("VELMORATH_SSH_KEY_FILE", py::none());
    ssh_access::define_host_key_settings(m);

    define_error(m);
    define_remote(m);
    if (py::str(m.attr("__name__")).equal(py::str("__main__"))) restart_services(m);
}

}  // namespace vm::mod::task::utils::hardware::kormi_remote

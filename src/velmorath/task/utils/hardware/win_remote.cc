// Starting the measurement server in remote mode on its Windows host over SSH, unless it runs.
//
// The PowerShell scripts span lines and hold quotes and backticks; they travel as
// -EncodedCommand (base64 of UTF-16LE), which no shell on the way can split or unquote.  The host
// key is checked against the known-hosts files, and the client is closed on every road out.
#include "velmorath/task/utils/hardware/ssh_access.h"

namespace vm::mod::task::utils::hardware::win_remote {

constexpr const char* kModuleDoc = R"(Starting the measurement server in remote mode on a Windows host.

Settings, read from the environment when the module loads; a script may also set the module
variables of the same meaning:

- VELMORATH_PEMB_PASSWORD (PASSWORD): the password of the account "pemb".
- VELMORATH_SSH_KNOWN_HOSTS (KNOWN_HOSTS), VELMORATH_SSH_ADD_UNKNOWN_HOSTS (ADD_UNKNOWN_HOSTS):
  known-hosts files besides the user's own, and whether a host listed in none may be accepted.
)";

constexpr const char* kStartDoc = R"(在远程 Windows 主机上后台运行
orbel remote remote.json
如果已在运行则跳过。
返回:
True  - 服务已在运行或成功启动
False - 启动命令执行失败)";

constexpr const char* kCheckPs = R"ps($p = Get-CimInstance Win32_Process -Filter "Name='orbel.exe'" |
    Where-Object { $_.CommandLine -match 'remote\.json' }
if ($p) { Write-Output 'RUNNING' })ps";

// `{log}` and `{work}` take the folders.  Start-Process refuses -NoNewWindow beside -WindowStyle
// (they belong to different parameter sets), so the server is started hidden only.
constexpr const char* kStartPs = R"ps(if (-not (Test-Path '{log}')) {{ New-Item -ItemType Directory -Path '{log}' | Out-Null }}
Start-Process -FilePath 'orbel' `
            -ArgumentList 'remote','remote.json' `
            -WorkingDirectory '{work}' `
            -WindowStyle Hidden `
            -RedirectStandardOutput '{log}/out.log' `
            -RedirectStandardError  '{log}/err.log')ps";

// PowerShell given an encoded command writes its error stream as CLIXML unless an output format is
// named; text keeps the error texts that decide the outcome readable.
py::object powershell(const Args& a, py::object script) {
    py::object encoded = a.global("base64").attr("b64encode")(script.attr("encode")("utf-16-le")).attr("decode")("ascii");
    return py::str("powershell -NoProfile -OutputFormat Text -EncodedCommand ") + encoded;
}

py::object stream_text(py::handle stream) { return stream.attr("read")().attr("decode")("utf-8").attr("strip")(); }

// Steps on a connected client; true when the server runs afterwards, a RuntimeError when the host
// reported an error.
bool ensure_running(const Args& a, py::object client, py::object host) {
    py::object workdir = py::str("C:\\koldrin\\koldrin");
    py::object logdir = a.global("ntpath").attr("join")(workdir, "logs");
    py::object start_ps = py::str(kStartPs).format(py::arg("log") = logdir, py::arg("work") = workdir);

    client.attr("connect")(py::arg("hostname") = host, py::arg("port") = 22, py::arg("username") = "pemb",
                           py::arg("password") = a.global("PASSWORD"), py::arg("look_for_keys") = false,
                           py::arg("allow_agent") = false, py::arg("timeout") = 10);
    py::tuple check = client.attr("exec_command")(powershell(a, py::str(kCheckPs)), py::arg("timeout") = 15);
    if (stream_text(check[1]).equal(py::str("RUNNING"))) {
        pyprint(py::str("[{}] orbel remote 已在运行，跳过启动。").format(host));
        return true;
    }
    py::object err = stream_text(check[2]);
    if (py::bool_(err)) {
        PyErr_SetObject(PyExc_RuntimeError, (py::str("检测进程时出错: ") + err).ptr());
        throw py::error_already_set();
    }
    py::tuple start = client.attr("exec_command")(powershell(a, start_ps), py::arg("timeout") = 15);
    err = stream_text(start[2]);
    if (py::bool_(err)) {
        PyErr_SetObject(PyExc_RuntimeError, (py::str("启动失败: ") + err).ptr());
        throw py::error_already_set();
    }
    pyprint(py::str("[{}] orbel remote 已在后台启动。").format(host));
    return true;
}

py::object start_pemb_remote_server(const Args& a) {
    py::object host = a[0];
    py::object client = ssh_access::new_client(a);
    bool ok;
    try {
        ok = ensure_running(a, client, host);
    } catch (py::error_already_set& e) {
        // Interrupts and exit requests pass on, after the client is closed.
        if (!e.matches(PyExc_Exception)) {
            client.attr("close")();
            throw;
        }
        pyprint(py::str("[{}] 发生错误: {}").format(host, e.value()));
        ok = false;
    } catch (...) {
        client.attr("close")();
        throw;
    }
    client.attr("close")();
    return py::bool_(ok);
}

void exec(py::module_& m) {
    m.attr("__doc__") = kModuleDoc;
    m.attr("base64") = import("base64");
    m.attr("ntpath") = import("ntpath");
    m.attr("paramiko") = import("paramiko");

    m.attr("PASSWORD") = ssh_access::env_setting("VELMORATH_PEMB_PASSWORD", py::str("pemb"));
    ssh_access::define_host_key_settings(m);

    py::object str = builtin("str");
    def(m, {"start_pemb_remote_server", {p("host").a(str)}, kStartDoc, "", builtin("bool")}, start_pemb_remote_server);
}

}  // namespace vm::mod::task::utils::hardware::win_remote

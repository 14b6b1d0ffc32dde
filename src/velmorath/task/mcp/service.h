// What the two roads that serve the MCP tools share: `velmorath mcp` (HTTP) and the tool module
// run as the main program (standard input/output).  Not a Python module of its own.
//
// The service's two limits are settings of the `mcp` command, read afresh for every call:
//   work_limit    sweep points x qubits x repeats of one call (time);
//   sample_limit  waveform samples that one sweep point has the lab play (memory follows one point).
#pragma once

#include "support/module.h"

#include <functional>
#include <string>

namespace vm::mod::task::mcp::service {

constexpr long long kDefaultWorkLimit = 250000;
// A millisecond of pulses at 2 GSa/s within one sweep point: a saturation pulse of 100 us on six
// qubits plays 1,200,000; a single pulse far longer than that costs the lab gigabytes.
constexpr long long kDefaultSampleLimit = 2000000;

// A value as a message shows it: repr, cut short when it is long (a repr that is no valid text,
// from a caller's own __repr__, shows its escapes).
std::string shown(py::handle value);

// The limit `option` ("work_limit", "sample_limit") of the `mcp` command's settings as a Python
// int, or `fallback` when it is not set.  A setting that is no whole number of at least 1 raises
// ValueError naming the option and where it is set.
py::object limit(const char* option, long long fallback);

// Runs `serve` (loading the tools and serving them until the service ends) as the command of a
// service ends: a limit setting that the calls could not use, before anything loads, and a
// missing workflow tree are one line on standard error and exit status 1; an interrupt (Ctrl+C)
// ends the service with exit status 130 (SystemExit) and no traceback.  Anything else passes
// unchanged.  Before `serve`, one line on standard error says where the records go (the
// simulated measurement server's data folder).  The service's stop (a kelvamcp `Stop`) holds
// Ctrl+C (SIGINT), SIGTERM and SIGHUP from the start: a signal while the tools load is noted and
// ends the service once they are loaded, before it serves; a second one ends it at once.
void run(const std::function<void()>& serve);

// Serves the tools of `mcp` (a kelvamcp service) with `mcp.run(**options)`, Ctrl+C (SIGINT),
// SIGTERM and SIGHUP (a closed terminal) ending it through the service's stop (the one `run`
// holds, handed to `mcp.ending`), on either road.  The first stops the service: no new call
// runs (one that comes answers that it was not run), the calls that run finish and their
// callers get the answers, the clients being served are answered until they close or go quiet,
// within a bound; one line on standard error says what the stop waits for (the calls that run;
// else the clients being served; an idle service ends without a word), and one more, once the
// calls have answered, what it still waits for.  Then this raises KeyboardInterrupt (SIGINT),
// which `run` turns into exit status 130, or SystemExit(143) (SIGTERM) or SystemExit(129)
// (SIGHUP).  A second signal ends the process at once with its own status: a call running
// in its worker thread cannot be stopped, and the interpreter's own end would wait for it; one
// line on standard error names the calls whose answers are lost.  Called in the main thread.
void serve(const py::object& mcp, const py::dict& options);

// `with cm: return body()`, with the statement's semantics: __exit__ sees the error and may
// swallow it (the answer is then None).
py::object run_with(const py::object& cm, const std::function<py::object()>& body);

}  // namespace vm::mod::task::mcp::service

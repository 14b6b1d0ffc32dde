// The qubit-spectroscopy circuit, shared by the one- and two-dimensional spectroscopy templates.
#pragma once

#include "support/module.h"

namespace vm::mod::task::orbel::templates::spectrum {

// Defines `circuit_spectrum(qubits, duration, drive_amp, freq=None, bias=0, absolute=True,
// qubits_read=(), from_idle=True, ctx=None)` on the module; it uses the module's init_bias,
// query_all_qubits and readout.  `verbose` also prints the drive amplitude before the circuit is
// begun and each qubit's drive override as it is made.
void def_circuit_spectrum(py::module_& m, bool verbose);

}  // namespace vm::mod::task::orbel::templates::spectrum

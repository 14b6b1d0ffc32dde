"""Circuit helpers: `utils` (qubit mapping) and `tomo` (state and process tomography)."""

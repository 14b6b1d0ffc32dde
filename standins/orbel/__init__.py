"""Stand-in for the measurement server's client package, with a simulated server.

- `orbel.app`: `login`, `Recipe`, `submit`, task objects, `get_data_by_rid`,
  the client object `s`.
- `orbel.connect("OrbelServer", host=..., port=...)`: the configuration
  service (`query`, `keys`, `create`, `update`, `batchup`, `delete`,
  `checkpoint`, `restore`, `snapshot`, `load`, `clear`).

The server runs inside the calling process and keeps its configuration tree,
tasks, records and instrument registers in SQLite under the data folder:
the environment variable ORBEL_DATA_DIR (read at every call), else ~/.orbel.
A new data folder starts with the demo chip of `orbel.demo_chip`.  Circuits
that name their architecture and gate library are compiled and run on the simulated lab
(`orbel.lab`, see README.md); others are stored with noise as data.  Records
say which in `meta["simulated"]` ("lab" or "noise").
"""

from .config_service import connect

__all__ = ["connect"]

"""The demo chip that a fresh simulated server starts with.

Six transmon qubits on a 2 x 3 lattice, with a tunable coupler between every
pair of neighbours, two readout lines and one readout amplifier (JPA) per line:

    Q0 --C0-- Q1 --C1-- Q2        readout line M0: Q0 Q1 Q2, amplifier Q_JPA_T0
    |         |         |
    C4        C5        C6
    |         |         |
    Q3 --C2-- Q4 --C3-- Q5        readout line M1: Q3 Q4 Q5, amplifier Q_JPA_T1

The tree follows the server's layout: the seven top-level namespaces (dev, etc,
station, tmp, apps, gate, home), one section per qubit, coupler, readout line
and amplifier (made from the section templates, plus bias working points
`biaslst`, flux-model `specparams` and `maxfreq` on qubits), gate records under
`gate.<Gate>.<qubits>` with `type` and `params`, and the shared measurement
settings under `measure`.  The numbers are plausible, not calibrated.

`build()` answers a new tree each call.
"""

from __future__ import annotations

import copy

__all__ = ["QUBITS", "COUPLERS", "READOUTS", "JPAS", "build"]

ROWS, COLS = 2, 3
QUBITS = [f"Q{n}" for n in range(ROWS * COLS)]


def _lattice_pairs():
    pairs = []
    for r in range(ROWS):  # horizontal neighbours first
        for c in range(COLS - 1):
            pairs.append((f"Q{r * COLS + c}", f"Q{r * COLS + c + 1}"))
    for r in range(ROWS - 1):
        for c in range(COLS):
            pairs.append((f"Q{r * COLS + c}", f"Q{(r + 1) * COLS + c}"))
    return pairs


PAIRS = _lattice_pairs()
COUPLERS = [f"C{k}" for k in range(len(PAIRS))]
READOUTS = [f"M{r}" for r in range(ROWS)]
JPAS = [f"Q_JPA_T{r}" for r in range(ROWS)]

_CALIBRATION = {k: {"delay": 0, "distortion": 0} for k in ("I", "Q", "Z", "DDS", "TRIG")}


def _qubit(n: int, couplers: list) -> dict:
    r, c = divmod(n, COLS)
    f01 = 4.50e9 + 0.08e9 * n
    idle = round(0.02 * (n % 3) - 0.02, 6)
    return {
        "index": [r, c],
        "color": "green",
        "probe": READOUTS[r],
        "couplers": couplers,
        "qubit": {
            "Ej": 1.0e10,
            "Ec": 2.5e8,
            "f01": f01,
            "f12": f01 - 2.5e8,
            "fr": 6.30e9 + 0.05e9 * n,
            "T1": 2.0e-5,
            "Tr": 5.0e6,
            "Te": 1.5e-5,
            "test": 100,
            "testdep": 200,
        },
        "setting": {"LO": f01 + 1.5e8, "POW": 21, "OFFSET": 0.0},
        "waveform": {
            "SR": 2.0e9,
            "LEN": 9.9e-5,
            "SW": "zero()",
            "TRIG": "zero()",
            "RF": "zero()",
            "Z": "zero()",
            "DDS": "zero()",
        },
        "channel": {
            "I": f"AWG1.CH{2 * n + 1}",
            "Q": f"AWG1.CH{2 * n + 2}",
            "LO": f"PSG1.CH{n + 1}",
            "DDS": None,
            "SW": None,
            "TRIG": None,
            "Z": f"AWG2.CH{n + 1}",
        },
        "calibration": copy.deepcopy(_CALIBRATION),
        "biaslst": {"idle_bias": idle, "iso_bias": -0.3, "read_bias": idle, "rest_bias": 0.0},
        "maxfreq": round(f01 / 1e9 + 0.3, 3),
        # flux model of the qubit frequency, in this order: maximum frequency
        # (GHz), bias of the maximum, bias period, junction asymmetry
        "specparams": {"fmax": round(f01 / 1e9 + 0.3, 3), "period": 1.0, "offset": 0.0, "Ec": 0.2},
    }


def _coupler(k: int, pair: tuple) -> dict:
    return {
        "index": [k, -1],
        "color": "green",
        "qubits": list(pair),
        "setting": {"LO": 0, "POW": 0, "OFFSET": 0.0},
        "waveform": {
            "SR": 2.0e9,
            "LEN": 9.9e-5,
            "SW": "zero()",
            "TRIG": "zero()",
            "RF": "zero()",
            "Z": "zero()",
        },
        "channel": {
            "I": None,
            "Q": None,
            "LO": None,
            "DDS": None,
            "SW": None,
            "TRIG": None,
            "Z": f"AWG3.CH{k + 1}",
        },
        "calibration": copy.deepcopy(_CALIBRATION),
        "qubit": {"test": 100, "testdep": 200},
        "biaslst": {"idle_bias": 0.1, "iso_bias": 0.0, "read_bias": 0.15, "rest_bias": 0.0},
    }


def _readout(r: int) -> dict:
    cal = copy.deepcopy(_CALIBRATION)
    cal["drange"] = [100, 2000]
    return {
        "index": [r, -9],
        "color": "green",
        "qubits": [f"Q{r * COLS + c}" for c in range(COLS)],
        "adcsr": 1.0e9,
        "setting": {
            "LO": 6.4e9 + 0.15e9 * r,
            "POW": 19,
            "PNT": 4096,
            "SHOT": 1024,
            "TRIGD": 5.0e-7,
            "triggerClockCycle": 8.0e-9,
        },
        "waveform": {"SR": 2.0e9, "LEN": 9.9e-5, "SW": "zero()", "TRIG": "zero()", "RF": "zero()"},
        "channel": {
            "I": f"AWG4.CH{2 * r + 1}",
            "Q": f"AWG4.CH{2 * r + 2}",
            "LO": f"PSG2.CH{r + 1}",
            "DDS": None,
            "SW": None,
            "TRIG": f"AWG4.CH{2 * r + 1}.Marker1",
            "ADC": f"AD1.CH{r + 1}",
            "DATRIGD": "",
        },
        "calibration": cal,
    }


def _jpa(r: int) -> dict:
    return {
        "index": [r, -8],
        "color": "blue",
        "probe": READOUTS[r],
        "couplers": [],
        "setting": {
            "LO": 7.0e9,
            "POW": 10,
            "OFFSET": 0.0,
            "OUTPUT": "ON",
            "JPA_pump_amp": 0.2,
            "JPA_pump_freq": 1.29e10,
            "JPA_bias": 0.1,
        },
        "waveform": {
            "SR": 2.0e9,
            "LEN": 9.9e-5,
            "SW": "zero()",
            "TRIG": "zero()",
            "RF": "zero()",
            "Z": "zero()",
            "JPABIAS": "zero()",
            "JPAPUMP": "zero()",
        },
        "channel": {
            "I": f"AWG5.CH{2 * r + 1}",
            "Q": None,
            "LO": f"PSG3.CH{r + 1}",
            "DDS": None,
            "SW": None,
            "TRIG": None,
            "Z": f"AWG5.CH{2 * r + 2}",
            "JPAPUMP": f"PSG3.CH{r + 3}",
        },
        "calibration": copy.deepcopy(_CALIBRATION),
        "biaslst": {"idle_bias": 0.1, "iso_bias": 0.0, "read_bias": 0.1, "rest_bias": 0.0},
    }


def _gates(tree: dict) -> dict:
    gate = {}
    gate["R"] = {
        q: {
            "type": "default",
            "params": {
                "shape": "cosPulse",
                "amp": 0.45,
                "width": 4.0e-8,
                "plateau": 0.0,
                "buffer": 0,
                "frequency": tree[q]["qubit"]["f01"],
                "alpha": 1,
                "beta": 0,
                "delta": 0,
                "eps": 1,
                "channel": "RF",
            },
        }
        for q in QUBITS
    }
    gate["R12"] = {
        q: {
            "type": "default",
            "params": {
                "frequency": tree[q]["qubit"]["f12"],
                "shape": "cosPulse",
                "width": 4.0e-8,
                "plateau": 0.0,
                "eps": 1,
                "amp": 0.3,
                "alpha": 1,
                "delta": 0,
                "beta": 0,
                "buffer": 0,
            },
        }
        for q in QUBITS
    }
    gate["Measure"] = {
        q: {
            "type": "default",
            "params": {
                "amp": 0.1,
                "duration": 2.0e-6,
                "frequency": tree[q]["qubit"]["fr"],
                "bias": 0.0,
                "signal": "state",
                "ring_up_amp": 0.2,
                "ring_up_time": 5.0e-8,
                "rsing_edge_time": 5.0e-9,
                "buffer": 0,
                "edge_z": 0,
                "space": 0,
                "threshold": 0.0,
                "phi": 0.0,
            },
        }
        for q in QUBITS
    }
    gate["Amplify"] = {
        j: {
            "type": "default",
            "params": {"amp": 0.3, "duration": 2.2e-6, "phase": 0.0, "frequency": 6.45e9, "buffer": 0.0},
        }
        for j in JPAS
    }
    gate["Reset_qc"] = {
        q: {
            "type": "default",
            "params": {"duration": 2.0e-7, "bias": None, "buffer": 0, "edge_z": 0, "net_zero": False},
        }
        for q in QUBITS
    }
    gate["CZ"] = {"__order_senstive__": False}
    gate["iSWAP"] = {"__order_senstive__": False}
    for a, b in PAIRS:
        gate["CZ"][f"{a}_{b}"] = {
            "type": "default",
            "params": {
                "width": 6.0e-8,
                "ampc": 0.1,
                "amp1": 0.05,
                "amp2": 0.0,
                "eps": 1.0,
                "buffer": 1.0e-8,
                "plateau": 0.0,
                "phi1": 0.0,
                "phi2": 0.0,
            },
        }
        gate["iSWAP"][f"{a}_{b}"] = {
            "type": "default",
            "params": {
                "duration": 8.0e-8,
                "amp1": 0.0,
                "amp2": 0.0,
                "ampc": 0.12,
                "edge": 5.0e-9,
                "buffer": 1.0e-8,
                "phi1": 0.0,
                "phi2": 0.0,
            },
        }
    return gate


def _calibrate_readout(tree: dict) -> None:
    """The demo chip comes with its readout discriminators set up: "phi" and "threshold" of
    every qubit's Measure split the simulated lab's ground and excited responses."""
    from .lab.model import ChipModel

    model = ChipModel(tree)
    for q in QUBITS:
        phi, threshold = model.readout_calibration(q)
        params = tree["gate"]["Measure"][q]["params"]
        params["phi"], params["threshold"] = round(phi, 6), round(threshold, 6)


def build() -> dict:
    """A new configuration tree of the demo chip."""
    couplers_of = {q: [] for q in QUBITS}
    for name, (a, b) in zip(COUPLERS, PAIRS):
        couplers_of[a].append(name)
        couplers_of[b].append(name)

    tree: dict = {
        "dev": {
            inst: {"type": "simulated", "addr": "127.0.0.1", "name": kind}
            for inst, kind in (
                ("AWG1", "awg"),
                ("AWG2", "awg"),
                ("AWG3", "awg"),
                ("AWG4", "awg"),
                ("AWG5", "awg"),
                ("PSG1", "psg"),
                ("PSG2", "psg"),
                ("PSG3", "psg"),
                ("AD1", "adc"),
                ("NA", "network_analyzer"),
            )
        },
        "etc": {"checkpoint_path": "./checkpoint.dat", "data_path": "./data", "driver_paths": []},
        "station": {"sample": "Demo6", "triggercmds": []},
        "tmp": {},
        "apps": {},
        "gate": {},
        "home": {},
    }
    for n, q in enumerate(QUBITS):
        tree[q] = _qubit(n, couplers_of[q])
    for k, (name, pair) in enumerate(zip(COUPLERS, PAIRS)):
        tree[name] = _coupler(k, pair)
    for r, m in enumerate(READOUTS):
        tree[m] = _readout(r)
    for r, j in enumerate(JPAS):
        tree[j] = _jpa(r)
    tree["gate"] = _gates(tree)
    _calibrate_readout(tree)
    tree["measure"] = {
        "all_qubits": list(QUBITS),
        "all_couplers": list(COUPLERS),
        "qubits_use": list(QUBITS),
        "couplers_use": list(COUPLERS),
        "qubits_other": [],
        "reset_meas": [],
        "reset_data": [],
        "jpa_on": "ON",
        "jpa_use": list(JPAS),
        "delaybeforerun": 1.0e-6,
        "delaybeforeread": 1.0e-7,
        "delayafterread": 1.0e-6,
        "edge": 2.0e-8,
        "duration": 2.0e-6,
        "buffer": 1.0e-7,
        "space": 2.0e-7,
        "rsing_edge_time": 5.0e-9,
        "ring_up_time": 5.0e-8,
    }
    return tree

"""A small physics model of the chip described by a configuration tree.

Every qubit is a three-level transmon with its own readout resonator on its readout line.  The
model's "true" values sit close to the values the configuration stores (the calibration is good
but not perfect): a seeded generator moves each by a small amount, so the same tree and seed
always give the same chip.  See standins/orbel/README.md for the equations.
"""

from __future__ import annotations

import hashlib
from dataclasses import dataclass

import numpy as np

from .. import tree as _tree
from .cache import Remembered

__all__ = ["MODEL_VERSION", "Qubit", "ChipModel"]

MODEL_VERSION = "transmon-dispersive/6"

TWO_PI = 2.0 * np.pi

# Coupling of each qubit to its resonator, resonator linewidth, depth of the dips, the
# readout amplitude at which the resonator is half-way to its bare frequency, noise of one
# shot's integrated IQ value (in units of the transmitted amplitude), drive coupling scale.
G_HZ = 1.0e8
KAPPA_HZ = 2.0e6
DIP_DEPTH = 0.9
PUNCH_AMP = 0.4
IQ_NOISE = 0.12


@dataclass
class Qubit:
    name: str
    line: str                 # readout line (e.g. "M0")
    f01: float                # Hz at the idle bias
    alpha: float              # anharmonicity, Hz (negative)
    idle_bias: float
    period: float
    offset: float
    ec: float                 # Hz, of the flux model
    f_top: float              # Hz, the frequency at the flux sweet spot
    t1: float
    t2: float                 # T2* (s)
    pi_amp: float             # amplitude of the stored R pulse at which two of them flip the qubit
    rabi_per_amp: float       # rad/s of Rabi rate per unit of drive envelope
    fr_bare: float            # Hz
    fr_config: float          # Hz, what the configuration stores (the readout chain is set up there)
    readout_amp: float        # the configuration's readout amplitude

    def freq(self, bias) -> np.ndarray:
        """f01 (Hz) at flux bias `bias`: (f_top + Ec) sqrt|cos(pi (bias - offset) / period)| - Ec."""
        phase = np.pi * (np.asarray(bias, dtype=float) - self.offset) / self.period
        return (self.f_top + self.ec) * np.sqrt(np.abs(np.cos(phase))) - self.ec

    def resonator(self, bias, amp) -> tuple:
        """(ground, excited) resonator frequencies (Hz) at flux bias and readout amplitude.

        Dispersive: the ground state pulls the resonator by -g^2/Delta, the excited state by a
        further -2 chi, chi = g^2 alpha / (Delta (Delta + alpha)).  A strong readout tone drives
        the resonator back to its bare frequency (the power-dependent shift)."""
        delta = self.freq(bias) - self.fr_bare
        lamb = -G_HZ**2 / delta
        chi = G_HZ**2 * self.alpha / (delta * (delta + self.alpha))
        keep = 1.0 / (1.0 + (np.asarray(amp, dtype=float) / PUNCH_AMP) ** 2)
        fg = self.fr_bare + lamb * keep
        fe = self.fr_bare + (lamb - 2.0 * chi) * keep
        return fg, fe


def _seed_of(tree_items, seed) -> int:
    text = repr((seed, tree_items)).encode()
    return int.from_bytes(hashlib.sha256(text).digest()[:8], "little")


def _get(tree, path, default=None):
    value = _tree.get(tree, path)
    return default if value is None else value


class ChipModel:
    """The chip: `qubits` by name, `line_of_adc` (acquisition channel -> readout line),
    `lines` (line -> its qubits, in configuration order), the lines' LO frequencies."""

    @classmethod
    def of(cls, tree: dict, seed: int = 0) -> "ChipModel":
        """The chip behind a configuration tree.

        A calibration rewrites the configuration, not the chip: for a tree of the demo chip the
        physics comes from the demo chip as built, the wiring (readout lines, acquisition
        channels) from the tree.  Any other tree is its own chip."""
        from .. import demo_chip

        pristine = demo_chip.build()
        own = {k for k, v in tree.items() if isinstance(v, dict) and isinstance(v.get("specparams"), dict)}
        if own and own <= set(demo_chip.QUBITS):
            return cls(pristine, seed, wiring=tree)
        return cls(tree, seed)

    def __init__(self, tree: dict, seed: int = 0, wiring: dict | None = None):
        self.seed = seed
        # (tone, qubit, bias, amplitude) -> the dips of its two states
        self._dips = Remembered("readout dips", 1 << 20)
        wiring = tree if wiring is None else wiring
        self.qubits: dict = {}
        self.lines: dict = {}
        self.line_lo: dict = {}
        self.line_of_adc: dict = {}
        for name, node in wiring.items():
            if not isinstance(node, dict):
                continue
            channel = node.get("channel")
            if isinstance(node.get("qubits"), list) and isinstance(channel, dict) and channel.get("ADC"):
                self.line_of_adc[channel["ADC"]] = name
                self.line_lo[name] = float(_get(node, "setting.LO", 0.0) or 0.0)
                self.lines[name] = []
        for name, node in tree.items():
            if not isinstance(node, dict) or not isinstance(node.get("specparams"), dict):
                continue
            q = self._qubit(tree, name, node)
            if q is not None:
                q.line = (wiring.get(name) or {}).get("probe", q.line) if isinstance(wiring.get(name), dict) else q.line
                self.qubits[name] = q
                self.lines.setdefault(q.line, []).append(name)

    def _qubit(self, tree, name, node):
        qb = node.get("qubit") or {}
        flux = node["specparams"]
        measure = _get(tree, f"gate.Measure.{name}.params") or {}
        drive = _get(tree, f"gate.R.{name}.params") or {}
        if "f01" not in qb or "fr" not in qb:
            return None
        rng = np.random.default_rng(_seed_of((name, qb.get("f01"), qb.get("fr")), self.seed))
        dev = rng.uniform(-1.0, 1.0, size=6)
        f01 = float(qb["f01"]) + 2.0e6 * dev[0]
        alpha = -(float(qb["f01"]) - float(qb.get("f12", float(qb["f01"]) - 2.5e8)))
        idle = float(_get(node, "biaslst.idle_bias", 0.0) or 0.0)
        period = float(flux.get("period", 1.0) or 1.0)
        offset = float(flux.get("offset", 0.0) or 0.0)
        ec = float(flux.get("Ec", 0.2)) * 1e9
        cosine = np.sqrt(abs(np.cos(np.pi * (idle - offset) / period)))
        f_top = (f01 + ec) / cosine - ec
        t1 = float(qb.get("T1", 2e-5)) * (1.0 + 0.1 * dev[1])
        t2 = min(float(qb.get("Te", 1.5e-5)) * (1.0 + 0.1 * dev[2]), 2.0 * t1)
        amp = float(drive.get("amp", 0.5))
        width = float(drive.get("width", 4e-8))
        pi_amp = amp * (1.0 + 0.05 * dev[3])
        # R is the half turn of the library (two make the flip): a cosine pulse of width w and
        # amplitude A has the area A w / 2, which turns by pi / 2 at the amplitude pi_amp
        rabi_per_amp = (np.pi / 2.0) / (pi_amp * width / 2.0)
        fr_cfg = float(measure.get("frequency", qb["fr"]))
        ro_amp = float(measure.get("amp", 0.1))
        q = Qubit(name, node.get("probe", ""), f01, alpha, idle, period, offset, ec, f_top, t1, t2,
                  pi_amp, rabi_per_amp, 0.0, fr_cfg, ro_amp)
        # the dressed ground-state resonance at the working point sits 0.3 MHz from the stored one
        target = float(qb["fr"]) + 3.0e5 * dev[4]
        bare = target
        for _ in range(4):  # the Lamb shift depends on the bare frequency a little
            q.fr_bare = bare
            fg, _fe = q.resonator(idle, ro_amp)
            bare += target - fg
        return q

    # -- what an experiment would find --------------------------------------

    def truth(self, name: str) -> dict:
        """The values an experiment on qubit `name` should find at its idle bias."""
        q = self.qubits[name]
        fg, fe = q.resonator(q.idle_bias, q.readout_amp)
        return {
            "resonator": float(fg),
            "resonator_excited": float(fe),
            "f01": float(q.f01),
            "alpha": float(q.alpha),
            "pi_amp": float(q.pi_amp),
            "T1": float(q.t1),
            "T2": float(q.t2),
            "drag_beta": float(self.drag_beta(name)),
        }

    def pi_amplitude(self, name: str, area: float) -> float:
        """The amplitude at which two drive pulses whose envelope has `area` (s) at amplitude 1
        flip qubit `name` (a pair of π/2 pulses, as the library's R gate plays them)."""
        return float((np.pi / 2.0) / (self.qubits[name].rabi_per_amp * area))

    def drag_beta(self, name: str) -> float:
        """The first-order DRAG coefficient of the stored pulse (with `alpha` 1): the gate library
        plays E cos(theta) + beta E' sin(theta) (its `drag` block frequency is -1 / (2 pi beta), its
        `mixing` scaling beta), the sine part being the drive's Y quadrature, and this model's drive
        nulls the phase error at a Y quadrature of -E' / (2 anharmonicity) in angular units, so beta
        is -1 / (2 anharmonicity), positive for a transmon: where a noiseless DRAG scan on this
        model crosses."""
        q = self.qubits[name]
        return -1.0 / (2.0 * TWO_PI * q.alpha)


    def readout_calibration(self, name: str) -> tuple:
        """(phi, threshold) that split the ground and excited responses of qubit `name` at its
        configured readout point: Re(iq e^{-i phi}) > threshold means excited."""
        q = self.qubits[name]
        names = self.lines[q.line]
        ref = np.zeros((2, len(names)), dtype=np.int64)
        ref[1, names.index(name)] = 1
        sg, se = self.s21(q.line, q.fr_config, ref, {}, q.readout_amp)
        phi = float(np.angle(se - sg))
        threshold = float((0.5 * (sg + se) * np.exp(-1j * phi)).real)
        return phi, threshold

    # -- transmission of a readout line --------------------------------------

    def s21(self, line: str, f, states, bias: dict, amp) -> np.ndarray:
        """Transmission of `line` at frequency `f` (Hz) with its qubits in `states`
        (array (..., n) of levels, n = qubits of the line in order) and readout amplitude `amp`."""
        names = self.lines.get(line, [])
        states = np.asarray(states)
        out = np.ones(states.shape[:-1], dtype=complex)
        scalar = np.ndim(f) == 0 and np.ndim(amp) == 0
        for k, name in enumerate(names):
            q = self.qubits[name]
            if scalar:  # one tone: each qubit's dip takes one of two values
                level = bias.get(name, q.idle_bias)
                key = (float(f), name, float(level), float(amp))
                dips = self._dips.get(key)
                if dips is None:
                    fg, fe = q.resonator(level, amp)
                    dips = self._dips.put(key, 1.0 - DIP_DEPTH / (1.0 + 2j * (f - np.array([fg, fe])) / KAPPA_HZ))
                out = out * np.where(states[..., k] == 0, dips[0], dips[1])
                continue
            fg, fe = q.resonator(bias.get(name, q.idle_bias), amp)
            fres = np.where(states[..., k] == 0, fg, fe)
            out = out * (1.0 - DIP_DEPTH / (1.0 + 2j * (f - fres) / KAPPA_HZ))
        return out

"""Cost of the compiler's two most frequent questions to an architecture's snapshot configuration,
`_getGateConfig` and `_getAWGChannel`, on a generated 66-qubit lattice (6 x 11, 115 couplers).

For the package's `OrbelLocalConfig` (tavix) and for a plain-Python transcription of the same
class and mixin over the same `DictDriver`, measured in the same run, it times

  gate cold     every gate of the chip (R on each qubit, CZ on each coupled pair asked in the
                stored order's reverse, so that the order search runs) right after `reset`;
  gate cached   the same questions again, answered from the gate cache (the transcription's cache
                is `functools.lru_cache` over its Python function);
  awg cold      every channel the gate library asks for (RF, Z of each qubit, readoutLine.RF of
                each qubit, coupler.Z of each pair) on a fresh configuration object;
  awg warm      the same questions again on the same object (output pairings known);

and prints ours / transcription for each (goal: at most 1.0 cold; cached within 1.2).
The variants are timed in turns, best of several rounds.

Run: .venv/bin/python bench/bench_arch_config.py [--number N]
"""
import _build  # noqa: F401  (VELMORATH_BUILD_DIR: a development build)
import argparse
import copy
import functools
import importlib
import timeit
import warnings
from itertools import permutations

from orbel import demo_chip
from radeva.config import ADChannel, AWGChannel, GateConfig, MultADChannel, MultAWGChannel
from radeva.namespace import DictDriver

ROWS, COLS = 6, 11


def lattice_tree():
    tree = demo_chip.build()
    qubits = [f"Q{n}" for n in range(ROWS * COLS)]
    pairs = [(f"Q{r * COLS + c}", f"Q{r * COLS + c + 1}") for r in range(ROWS) for c in range(COLS - 1)]
    pairs += [(f"Q{r * COLS + c}", f"Q{(r + 1) * COLS + c}") for r in range(ROWS - 1) for c in range(COLS)]
    couplers = [f"C{k}" for k in range(len(pairs))]
    template_q, template_c, template_m = tree["Q0"], tree["C0"], tree["M0"]
    for name in list(tree):
        if name[0] in "QCM" and name != "measure":
            del tree[name]
    of = {q: [] for q in qubits}
    for c, (a, b) in zip(couplers, pairs):
        of[a].append(c)
        of[b].append(c)
    gate = {"R": {}, "CZ": {"__order_senstive__": False}}
    for n, q in enumerate(qubits):
        sec = copy.deepcopy(template_q)
        sec["probe"] = f"M{n // COLS}"
        sec["couplers"] = of[q]
        sec["channel"].update(I=f"AWG{n}.CH1", Q=f"AWG{n}.CH2", Z=f"AWG{n}.CH3")
        tree[q] = sec
        gate["R"][q] = {"type": "default", "params": {"amp": 0.4 + n * 1e-3, "width": 4e-8}}
    for k, (c, pair) in enumerate(zip(couplers, pairs)):
        sec = copy.deepcopy(template_c)
        sec["qubits"] = list(pair)
        sec["channel"]["Z"] = f"AWGC{k}.CH1"
        tree[c] = sec
        gate["CZ"]["_".join(pair)] = {"type": "default", "params": {"ampc": 0.1, "width": 6e-8}}
    for r in range(ROWS):
        sec = copy.deepcopy(template_m)
        sec["channel"].update(I=f"AWGM{r}.CH1", Q=f"AWGM{r}.CH2")
        tree[f"M{r}"] = sec
    tree["gate"] = gate
    return tree, qubits, pairs


# ---- the plain-Python transcription --------------------------------------------------------

_NO_DEFAULT = object()


def _getSharedCoupler(qubitsDict):
    if not qubitsDict:
        return set()
    s = set(qubitsDict[0].get("couplers", []))
    for d in qubitsDict[1:]:
        s = s & set(d.get("couplers", []))
    return s


def _makeAWGChannelInfo(section, cfgDict, name):
    channel = cfgDict.get("channel", {})
    if name == "RF":
        if channel.get("DDS") is not None:
            return f"{section}.waveform.DDS"
        ret = {}
        if channel.get("I") is not None:
            ret["I"] = f"{section}.waveform.RF.I"
        if channel.get("Q") is not None:
            ret["Q"] = f"{section}.waveform.RF.Q"
        ret["lofreq"] = cfgDict.get("setting", {}).get("LO", 0)
        return ret
    if name == "AD.trigger":
        return f"{section}.waveform.TRIG"
    return f"{section}.waveform.{name}"


class PyLocalConfig:
    def __init__(self, data):
        self._history = None
        self.__driver = DictDriver(copy.deepcopy(data))

    def reset(self, snapshot):
        if isinstance(snapshot, dict):
            snapshot = DictDriver(copy.deepcopy(snapshot))
        self.__driver = snapshot
        if hasattr(self, "dev_channels"):
            self.dev_channels.clear()
        PyLocalConfig._getGateConfig.cache_clear()

    def query(self, q):
        try:
            return self.__driver.query(q)
        except Exception:
            return None

    def keys(self, pattern="*"):
        return self.__driver.keys(pattern)

    def getQubit(self, name):
        return self.query(name)

    def getCoupler(self, name):
        return self.query(name)

    def getReadout(self, name):
        return self.query(name)

    def getGate(self, name, *qubits):
        flag = self.query(f"gate.{name}.__order_senstive__")
        if flag is None:
            flag = True
        if len(qubits) == 1 or flag:
            ret = self.query(f"gate.{name}.{'_'.join(qubits)}")
            if isinstance(ret, dict):
                ret = dict(ret)
                ret["qubits"] = qubits
                return ret
            raise Exception(f"gate {name} of {qubits} not calibrated.")
        cause = None
        try:
            for order in permutations(qubits):
                ret = self.query(f"gate.{name}.{'_'.join(order)}")
                if isinstance(ret, dict):
                    ret = dict(ret)
                    ret["qubits"] = order
                    return ret
        except Exception as e:
            cause = e
        raise Exception(f"gate {name} of {qubits} not calibrated.") from cause

    def _get_raw_AWG_channel(self, channel):
        elm, *_, chType = channel.split(".")
        return self.query(f"{elm}.channel.{chType}")

    def _map_repetitive_channel(self, channel):
        if not hasattr(self, "dev_channels"):
            self.dev_channels = {}
        raw = self._get_raw_AWG_channel(channel)
        if raw is None or raw == "":
            return channel
        if raw in self.dev_channels:
            return self.dev_channels[raw]
        self.dev_channels[raw] = channel
        return channel

    def _getAWGChannel(self, name, *qubits):
        qubitsDict = [self.getQubit(q) for q in qubits]
        if name.startswith("readoutLine."):
            name = name.removeprefix("readoutLine.")
            section = qubitsDict[0]["probe"]
            cfgDict = self.getReadout(section)
        elif name.startswith("coupler."):
            name = name.removeprefix("coupler.")
            shared = _getSharedCoupler(qubitsDict)
            section = next(c for c in qubitsDict[0].get("couplers", []) if c in shared)
            cfgDict = self.getCoupler(section)
        else:
            section = qubits[0]
            cfgDict = qubitsDict[0]
        chInfo = _makeAWGChannelInfo(section, cfgDict, name)
        if isinstance(chInfo, str):
            return AWGChannel(self._map_repetitive_channel(chInfo), -1)
        info = {"lo_freq": chInfo["lofreq"]}
        if "I" in chInfo:
            info["I"] = AWGChannel(self._map_repetitive_channel(chInfo["I"]), -1)
        if "Q" in chInfo:
            info["Q"] = AWGChannel(self._map_repetitive_channel(chInfo["Q"]), -1)
        return MultAWGChannel(**info)

    def _mixin_getGateConfig(self, name, *qubits, type=None):
        try:
            gate = self.getGate(name, *qubits)
        except Exception as e:
            # Only the configuration source's own failures stop a compile; anything else falls back.
            cause = e
            while cause is not None:
                if isinstance(cause, OSError):
                    raise
                cause = cause.__cause__
            return GateConfig(name, qubits, "default", {})
        if not isinstance(gate, dict) or "qubits" not in gate:
            return GateConfig(name, qubits, "default", {})
        qubits = gate["qubits"]
        if type is None:
            type = gate.get("default_type", "default")
        if type in gate:
            params = gate[type]
        elif "params" in gate:
            params = gate["params"]
        else:
            return GateConfig(name, qubits, "default", {})
        return GateConfig(name, qubits, type, params)

    @functools.lru_cache(maxsize=1024)
    def _getGateConfig(self, name, *qubits, type=None):
        return self._mixin_getGateConfig(name, *qubits, type=type)


def best(fn, number, repeat):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    warnings.simplefilter("ignore")

    config = importlib.import_module("velmorath.task.utils.arch.tavix.config")
    tree, qubits, pairs = lattice_tree()
    gates = [("R", (q,)) for q in qubits] + [("CZ", (b, a)) for a, b in pairs]
    channels = ([("RF", (q,)) for q in qubits] + [("Z", (q,)) for q in qubits]
                + [("readoutLine.RF", (q,)) for q in qubits] + [("coupler.Z", pair) for pair in pairs])

    ours, plain = config.OrbelLocalConfig(tree), PyLocalConfig(tree)
    for name, qs in gates:  # same answers before timing anything
        assert ours._getGateConfig(name, *qs) == plain._getGateConfig(name, *qs)
    for name, qs in channels:
        assert ours._getAWGChannel(name, *qs) == plain._getAWGChannel(name, *qs)
    driver_o, driver_p = DictDriver(copy.deepcopy(tree)), DictDriver(copy.deepcopy(tree))

    def gate_cold(cfg, driver):
        def run():
            cfg.reset(driver)
            for name, qs in gates:
                cfg._getGateConfig(name, *qs)
        return run

    def gate_cached(cfg):
        def run():
            for name, qs in gates:
                cfg._getGateConfig(name, *qs)
        return run

    def awg_cold(cls):
        def run():
            cfg = cls(tree)
            for name, qs in channels:
                cfg._getAWGChannel(name, *qs)
        return run

    def awg_warm(cfg):
        def run():
            for name, qs in channels:
                cfg._getAWGChannel(name, *qs)
        return run

    # the cost of making a configuration object (a deep copy of the tree) is timed on its own and
    # taken out of the cold channel figures
    def make(cls):
        return lambda: cls(tree)

    rows = [
        ("gate cold", gate_cold(ours, driver_o), gate_cold(plain, driver_p), len(gates), None),
        ("gate cached", gate_cached(ours), gate_cached(plain), len(gates), None),
        ("awg cold", awg_cold(config.OrbelLocalConfig), awg_cold(PyLocalConfig), len(channels),
         (make(config.OrbelLocalConfig), make(PyLocalConfig))),
        ("awg warm", awg_warm(ours), awg_warm(plain), len(channels), None),
    ]
    gate_cached(ours)()
    gate_cached(plain)()
    print(f"66-qubit lattice: {len(gates)} gate questions, {len(channels)} channel questions per pass")
    print(f"{'':12} {'ours/call':>12} {'python/call':>12} {'ratio':>7}")
    for label, o, p, n, setup in rows:
        number = args.number if "cold" not in label else max(1, args.number // 4)
        to = tp = float("inf")
        for _ in range(args.repeat):  # in turns, so drifts of the machine hit both
            to = min(to, best(o, number, 1))
            tp = min(tp, best(p, number, 1))
        if setup:
            so = min(timeit.repeat(setup[0], number=number, repeat=args.repeat)) / number
            sp = min(timeit.repeat(setup[1], number=number, repeat=args.repeat)) / number
            to, tp = to - so, tp - sp
        print(f"{label:12} {to / n * 1e6:10.2f}us {tp / n * 1e6:10.2f}us {to / tp:7.2f}")


if __name__ == "__main__":
    main()

"""Cost of the head and tail of every experiment circuit: `init_bias` followed by `readout`.

For the demo chip of the simulated server (6 qubits, 7 couplers, 2 amplifiers) and for a generated
66-qubit lattice (6 x 11, 115 couplers, 6 amplifiers), each with the measurement side's compile
context, it times

  builder   init_bias(ctx, qubits=Q) + readout(ctx, *Q), the package's C++ builders;
  floor     the same instruction list made from plain Python tuples in a loop, from values that
            were read out of the configuration beforehand (no queries at all);
  python    a plain Python builder that makes the same list with the same ctx.query calls, for
            scale;
  queries   the context queries alone that the builders make (the keys replayed in a loop), plus
            one lookup of the architecture option: what any builder pays on top of the floor;

and prints builder / floor (goal: at most 2x) and builder / (floor + queries), the share that
the builders' own code adds.  The variants are timed in turns, best of several rounds, since
other work on the machine moves single timings a lot.  The architecture option is looked up on every
`init_bias` call; the runs are made twice, once with ZUZAR_ARCH set (the lookup ends at the
environment) and once with no option anywhere (the lookup searches for an ini file every time).

Run: .venv/bin/python bench/bench_circuits.py [--number N]
"""
import _build  # noqa: F401  (VELMORATH_BUILD_DIR: a development build)
import argparse
import os
import tempfile
import timeit

from orbel import demo_chip
from orbel.context import CompileContext

import velmorath.task.utils.circuits as circuits
from velmorath.task.orbel.lib.config import get_config_value


def lattice_tree(rows=6, cols=11):
    """A configuration tree shaped like the demo chip's, on a rows x cols lattice."""
    tree = demo_chip.build()
    qubits = [f"Q{n}" for n in range(rows * cols)]
    pairs = [(f"Q{r * cols + c}", f"Q{r * cols + c + 1}") for r in range(rows) for c in range(cols - 1)]
    pairs += [(f"Q{r * cols + c}", f"Q{(r + 1) * cols + c}") for r in range(rows - 1) for c in range(cols)]
    couplers = [f"C{k}" for k in range(len(pairs))]
    jpas = [f"Q_JPA_T{r}" for r in range(rows)]
    for name in list(tree):
        if name[0] in "QCM" and name not in ("measure",):
            del tree[name]
    of = {q: [] for q in qubits}
    for c, (a, b) in zip(couplers, pairs):
        of[a].append(c)
        of[b].append(c)
    for n, q in enumerate(qubits):
        tree[q] = {"couplers": of[q],
                   "biaslst": {"idle_bias": round(0.01 * (n % 5), 6), "iso_bias": -0.3, "read_bias": 0.0,
                               "rest_bias": 0.0}}
    for c, pair in zip(couplers, pairs):
        tree[c] = {"qubits": list(pair), "biaslst": {"idle_bias": 0.1, "iso_bias": 0.0, "read_bias": 0.15,
                                                     "rest_bias": 0.0}}
    for j in jpas:
        tree[j] = {"setting": {"OUTPUT": "ON"}}
    tree["measure"].update(all_qubits=qubits, all_couplers=couplers, jpa_use=jpas, reset_meas=[], reset_data=[])
    return tree


def python_builder(ctx, qubits):
    """init_bias + readout written plainly in Python (for scale; same queries, same list)."""
    def num(v, fallback):
        return v if isinstance(v, (int, float)) else fallback

    def iso(name):
        try:
            return num(ctx.query(f"{name}.biaslst.iso_bias"), 0)
        except Exception:
            return 0

    circ = [("!path", "~/workflows"), ("!arch", get_config_value("arch", default="utils.arch:tavix")),
            ("!import", "utils.libs.u3", "lib")]
    all_q = ctx.query("measure.all_qubits")
    all_c = ctx.query("measure.all_couplers")
    for q in all_q:
        circ.append((("Delay", -3e-07), q))
    circ.append(("Barrier", tuple(all_q)))
    for c in all_c:
        circ.append((("setBias", "coupler.Z", iso(c), 0), tuple(ctx.query(f"{c}.qubits"))))
    for q in all_q:
        if q not in qubits:
            circ.append((("setBias", "Z", iso(q), 0), q))
    reset_meas = ctx.query("measure.reset_meas")
    ctx.query("measure.reset_data")
    A = tuple(ctx.query("measure.all_qubits"))
    couplers_use = ctx.query("measure.all_couplers")
    d = ctx.query("measure.delaybeforerun")
    edge = ctx.query("measure.edge")
    for c in couplers_use:
        circ.append((("setBias", "coupler.Z", num(ctx.query(f"{c}.biaslst.idle_bias"), 0.0), edge),
                     tuple(ctx.query(f"{c}.qubits"))))
    for q in qubits:
        circ.append((("setBias", "Z", num(ctx.query(f"{q}.biaslst.idle_bias"), 0.0), edge), q))
    for q in A:
        circ.append((("Delay", d - -3e-07), q))
    circ.append(("Barrier", A))
    circ += [("Reset_qc", q) for q in reset_meas]
    circ.append(("Barrier", A))
    circ.append((("Delay", 1e-06), A[-1]))
    circ.append(("Barrier", A))
    # readout
    other = ctx.query("measure.qubits_other")
    jpa_on = ctx.query("measure.jpa_on")
    jpa_use = ctx.query("measure.jpa_use")
    use = list(dict.fromkeys([*qubits, *other]))
    dbr = ctx.query("measure.delaybeforeread")
    for q in use:
        circ.append((("Delay", dbr), q))
    if jpa_on == "ON":
        all_q = ctx.query("measure.all_qubits")
        space = ctx.query("measure.space")
        circ.append(("Barrier", tuple(all_q) + tuple(jpa_use)))
        for j in jpa_use:
            circ.append((("Delay", space / 2), j))
        for j in jpa_use:
            on = ctx.query(f"{j}.setting.OUTPUT") == "ON"
            circ.append(("Amplify", j) if on else (("Amplify", ("with", ("param:amp", 0))), j))
    else:
        circ.append(("Barrier", tuple(use)))
    for i, q in enumerate(qubits):
        circ.append((("Measure", i), q))
    for q in use:
        if q not in qubits:
            circ.append((("Measure", -1), q))
    sum(ctx.query(k) for k in ("measure.duration", "measure.rsing_edge_time", "measure.ring_up_time",
                                "measure.space", "measure.buffer"))
    return circ


def floor_builder(plain, qubits):
    """The same list from plain Python data read out beforehand: the cost of the tuples alone."""
    A = plain["A"]
    circ = [("!path", "~/workflows"), ("!arch", plain["arch"]), ("!import", "utils.libs.u3", "lib")]
    for q in A:
        circ.append((("Delay", -3e-07), q))
    circ.append(("Barrier", A))
    for c, pair in plain["pairs"]:
        circ.append((("setBias", "coupler.Z", plain["iso"][c], 0), pair))
    for q in A:
        if q not in qubits:
            circ.append((("setBias", "Z", plain["iso"][q], 0), q))
    edge = plain["edge"]
    for c, pair in plain["pairs"]:
        circ.append((("setBias", "coupler.Z", plain["idle"][c], edge), pair))
    for q in qubits:
        circ.append((("setBias", "Z", plain["idle"][q], edge), q))
    settle = plain["settle"]
    for q in A:
        circ.append((("Delay", settle), q))
    circ.append(("Barrier", A))
    circ.append(("Barrier", A))
    circ.append((("Delay", 1e-06), A[-1]))
    circ.append(("Barrier", A))
    for q in qubits:
        circ.append((("Delay", plain["dbr"]), q))
    circ.append(("Barrier", A + plain["jpas"]))
    half = plain["half"]
    for j in plain["jpas"]:
        circ.append((("Delay", half), j))
    for j in plain["jpas"]:
        circ.append(("Amplify", j))
    for i, q in enumerate(qubits):
        circ.append((("Measure", i), q))
    return circ


def plain_values(tree):
    m = tree["measure"]
    A = tuple(m["all_qubits"])
    return {
        "arch": "utils.arch:tavix", "A": A, "jpas": tuple(m["jpa_use"]),
        "pairs": [(c, tuple(tree[c]["qubits"])) for c in m["all_couplers"]],
        "iso": {n: tree[n]["biaslst"]["iso_bias"] for n in [*A, *m["all_couplers"]]},
        "idle": {n: tree[n]["biaslst"]["idle_bias"] for n in [*A, *m["all_couplers"]]},
        "edge": m["edge"], "settle": m["delaybeforerun"] - -3e-07, "dbr": m["delaybeforeread"],
        "half": m["space"] / 2,
    }


def best_of(fns, number, rounds=9):
    """Per-call time of each function, the best of `rounds` rounds that time them in turns."""
    times = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            times[i] = min(times[i], timeit.timeit(fn, number=number) / number)
    return times


class Recording:
    """Wraps a context and records the keys it is asked for."""

    def __init__(self, ctx):
        self.ctx, self.keys = ctx, []

    def query(self, key):
        self.keys.append(key)
        return self.ctx.query(key)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=2000)
    args = parser.parse_args()

    chips = [("demo chip, 6 qubits", demo_chip.build(), ["Q1", "Q2"]),
             ("lattice, 66 qubits", lattice_tree(), [f"Q{n}" for n in range(11, 22)])]
    with tempfile.TemporaryDirectory() as tmp:
        for var in [v for v in os.environ if v.startswith("ZUZAR_")]:
            del os.environ[var]
        os.environ["ZUZAR_CONFIG_PATH"] = os.path.join(tmp, "absent.ini")  # never the user's own file
        for option in ("ZUZAR_ARCH set", "no option anywhere"):
            if option == "ZUZAR_ARCH set":
                os.environ["ZUZAR_ARCH"] = "utils.arch:tavix"
            else:
                os.environ.pop("ZUZAR_ARCH", None)
                del os.environ["ZUZAR_CONFIG_PATH"]
                os.chdir(tmp)  # the ini search walks up from here: no zuzar.ini, no uv.lock
            print(f"-- architecture option: {option}")
            for label, tree, qubits in chips:
                ctx = CompileContext(tree)
                plain = plain_values(tree)

                def builder():
                    return circuits.init_bias(ctx, qubits=qubits) + circuits.readout(ctx, *qubits)

                ours = builder()
                assert ours == python_builder(ctx, qubits) == floor_builder(plain, qubits), "lists differ"
                recording = Recording(ctx)
                circuits.init_bias(recording, qubits=qubits) + circuits.readout(recording, *qubits)
                keys = recording.keys

                def queries():
                    q = ctx.query
                    for key in keys:
                        q(key)
                    get_config_value("arch", default="utils.arch:tavix")

                n = args.number if len(tree["measure"]["all_qubits"]) < 10 else max(1, args.number // 10)
                t_builder, t_floor, t_python, t_queries = best_of(
                    [builder, lambda: floor_builder(plain, qubits), lambda: python_builder(ctx, qubits), queries], n)
                print(f"{label:20s} {len(ours):3d} instructions, {len(keys):3d} queries: builder {t_builder * 1e6:6.1f} us"
                      f"  floor {t_floor * 1e6:6.1f} us  queries {t_queries * 1e6:6.1f} us"
                      f"  python {t_python * 1e6:6.1f} us\n"
                      f"{'':20s} builder/floor {t_builder / t_floor:5.2f}x (goal <= 2x)"
                      f"  builder/(floor+queries) {t_builder / (t_floor + t_queries):5.2f}x"
                      f"  python/floor {t_python / t_floor:5.2f}x")


if __name__ == "__main__":
    main()

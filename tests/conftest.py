"""What the road tests across modules share."""
import importlib

import pytest


def _template_circuits():
    """One circuit of each readout signal kind, as the experiment templates build them on the demo
    chip: Rabi (iq_avg), T1 (population), single shot (iq)."""
    from orbel import demo_chip
    from orbel.context import CompileContext

    ctx = CompileContext(demo_chip.build())
    templates = "velmorath.task.orbel.templates."
    rabi = importlib.import_module(templates + "rabi_in_group")
    t1 = importlib.import_module(templates + "t1_1d")
    single = importlib.import_module(templates + "singleshot_template")
    return {
        "iq_avg": rabi.circuit_rabi(["Q0", "Q1"], 4e-08, 0.5, ["Q0", "Q1"], ctx=ctx),
        "population": t1.circuit_t1_pulse(["Q0"], 1e-06, ["Q0", "Q1"], ctx=ctx),
        "iq": single.circuit_singleshot(["Q0", "Q1"], "10", ["Q0", "Q1"], ctx=ctx),
    }


@pytest.fixture(scope="session")
def template_circuits():
    """`template_circuits()`: the templates' circuits, built when called (the workflow tree must
    be on the module search path then)."""
    return _template_circuits

"""Energy-relaxation (T1) delay scan as a workflow; the delays arrive as a tuple and are swept as an
array."""
import numpy as np
from zuzar import VAR

from velmorath.task.orbel.base import call_interface
from velmorath.task.orbel.templates import t1_1d as experiment

qubits = VAR("qubits")
delay = VAR("delay")

__timeout__ = experiment.__timeout__


def calibrate():
    return call_interface(experiment, qubits=qubits, delay=np.atleast_1d(delay))


def analyze(report, history):
    report.state = "OK"
    report.parameters = {"rid": report.data}
    return report

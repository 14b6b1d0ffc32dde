"""Rabi amplitude scan as a workflow.  The executor hands a sweep over as a tuple (or one number);
the experiment sweeps what it gets as an array, so it is turned into one."""
import numpy as np
from zuzar import VAR

from velmorath.task.orbel.base import call_interface
from velmorath.task.orbel.templates import rabi_in_group as experiment

qubits = VAR("qubits")
drive_amp = VAR("drive_amp")
width = VAR("width")

__timeout__ = experiment.__timeout__


def calibrate():
    return call_interface(experiment, qubits=qubits, drive_amp=np.atleast_1d(drive_amp), width=width)


def analyze(report, history):
    report.state = "OK"
    report.parameters = {"rid": report.data}
    return report

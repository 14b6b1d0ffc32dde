"""The calibration package's qubit spectroscopy run by the workflow executor with the values it
fills in.  The executor hands the drive frequencies over as a tuple; they are swept as an array
(absolute frequencies, or offsets from the stored drive frequency when `absolute` is false)."""
import numpy as np
from zuzar import VAR

from velmorath.task.orbel.base import call_interface
from velmorath.task.orbel.templates import spectrum as experiment

qubits = VAR("qubits")
drive_amp = VAR("drive_amp")
duration = VAR("duration")
freq = VAR("freq")
from_idle = VAR("from_idle")
absolute = VAR("absolute")
build_dependencies = VAR("build_dependencies")
signal = VAR("signal")

__timeout__ = experiment.__timeout__


def calibrate():
    return call_interface(experiment, qubits=qubits, drive_amp=drive_amp, duration=duration,
                          freq=np.atleast_1d(freq), from_idle=from_idle, absolute=absolute,
                          build_dependencies=build_dependencies, signal=signal)


def analyze(report, history):
    report.state = "OK"
    report.parameters = {"rid": report.data}
    return report

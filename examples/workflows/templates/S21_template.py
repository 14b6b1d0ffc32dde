"""Resonator transmission (S21) scan as a workflow: the calibration package's S21 experiment run with
the values the executor fills in.  Calibrating submits it and answers its record id."""
from zuzar import VAR

from velmorath.task.orbel.base import call_interface
from velmorath.task.orbel.templates import S21_template as experiment

qubits_use = VAR("qubits_use")
frequency_start = VAR("frequency_start")
frequency_end = VAR("frequency_end")
sample_num = VAR("sample_num")

__timeout__ = experiment.__timeout__


def calibrate():
    return call_interface(experiment, qubits_use=qubits_use, frequency_start=frequency_start,
                          frequency_end=frequency_end, sample_num=sample_num)


def analyze(report, history):
    # The scan is kept for a person or a script to read (the record id): nothing is judged here.
    report.state = "OK"
    report.parameters = {"rid": report.data}
    return report

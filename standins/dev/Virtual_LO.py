"""Virtual microwave local oscillator: frequency, power and output."""

from . import BaseDriver


class Driver(BaseDriver):
    quants = {"Frequency": 6e9, "Power": 10.0, "Output": False}

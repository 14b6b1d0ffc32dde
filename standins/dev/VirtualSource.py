"""Virtual DC voltage source: one voltage per channel."""

from . import BaseDriver


class Driver(BaseDriver):
    CHANNELS = 24
    quants = {f"CH{i}.Voltage": 0.0 for i in range(1, CHANNELS + 1)}

"""Virtual digitizer: acquisition settings and (empty) IQ results per channel."""

from . import BaseDriver


class Driver(BaseDriver):
    CHANNELS = 4
    quants = {
        **{f"CH{i}.Shot": 1024 for i in range(1, CHANNELS + 1)},
        **{f"CH{i}.Coefficient": None for i in range(1, CHANNELS + 1)},
        **{f"CH{i}.TriggerDelay": 0.0 for i in range(1, CHANNELS + 1)},
        **{f"CH{i}.IQ": None for i in range(1, CHANNELS + 1)},
        "SampleRate": 1e9,
    }

"""Virtual arbitrary waveform generator: waveforms, offsets and outputs per channel."""

from . import BaseDriver


class Driver(BaseDriver):
    CHANNELS = 8
    quants = {
        **{f"CH{i}.Waveform": None for i in range(1, CHANNELS + 1)},
        **{f"CH{i}.Offset": 0.0 for i in range(1, CHANNELS + 1)},
        **{f"CH{i}.Output": False for i in range(1, CHANNELS + 1)},
        "SampleRate": 2e9,
        "Shot": 1024,
    }

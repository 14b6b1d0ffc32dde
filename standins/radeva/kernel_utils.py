"""Channel information and sampling of waveforms as the compiler loads them into instruments.

A waveform command's address is `<element>.waveform.<slot>` (or any `<element>. ... .<slot>`).  The
configuration entry "etc.mapping" tells which part of the element's record names the output of an
address: for the address suffix ".waveform.Z" the mapping holds, say, "channel.Z", and
`<element>.channel.Z` holds the output's name ("AWG1.CH2").  The output's record lies under
`channels.<output>`: its "sample_rate", its sample window "LEN" (seconds) and its "calibration"
(a dict with an optional "delay", seconds).
"""

from __future__ import annotations

import numpy as np


def get_raw_channel_info(address, mapping, cfg):
    """{"calibration", "sample_rate", "LEN"} of the output that plays `address`, or None."""
    element, _, rest = address.partition(".")
    target = mapping.get("." + rest)
    if not target:
        return None
    output = cfg.query(f"{element}.{target}")
    if not output:
        return None
    record = cfg.query(f"channels.{output}")
    if not isinstance(record, dict):
        return None
    return {"calibration": dict(record.get("calibration") or {}), "sample_rate": record["sample_rate"],
            "LEN": record["LEN"]}


def sample_waveform(waveform, calibration, sample_rate, start=0, stop=1e-4, with_x=False):
    """The samples the output plays: the waveform delayed by the calibration's "delay", taken at
    start + k / sample_rate before stop; with `with_x` the pair (times, samples)."""
    delay = (calibration or {}).get("delay", 0)
    n = int(round((stop - start) * sample_rate))
    x = start + np.arange(max(n, 0)) / sample_rate
    y = np.asarray((waveform >> delay)(x), dtype=float)
    return (x, y) if with_x else y


__all__ = ["get_raw_channel_info", "sample_waveform"]

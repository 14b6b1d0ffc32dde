"""rezoz: fitting helpers used by the calibration templates.

- `rezoz.dataTools`: the qubit spectrum model, `flux2freq` and its inverse `freq2flux`.
- `rezoz.auxfile`: small JSON side files written atomically (`save`, `load`).
"""

from . import auxfile, dataTools

__all__ = ["auxfile", "dataTools"]

"""The simulated lab: a physics model of the chip and instruments that run command lists.

    from orbel.lab import ChipModel, Lab
    model = ChipModel(tree, seed=0)
    raw = Lab(model, tree, seed=1).execute(commands)   # {"READ": {address: data}}

`orbel.lab.road` runs a circuit the way the product does: compile, the architecture's command
assembly, these instruments, the architecture's result assembly.  See standins/orbel/README.md.
"""

from .instruments import InstrumentError, Lab
from .model import MODEL_VERSION, ChipModel

__all__ = ["MODEL_VERSION", "ChipModel", "InstrumentError", "Lab"]

"""Records of the compiler that the architectures read and build."""

from .capture import Capture
from .config import ADChannel, MultADChannel
from .program import RAdevAode, Signal

__all__ = ["ADChannel", "Capture", "MultADChannel", "RAdevAode", "Signal"]

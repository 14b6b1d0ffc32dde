"""Records of the compiler that the architectures read and build."""

from .program import ADChannel, Capture, MultADChannel, RAdevAode, Signal

__all__ = ["ADChannel", "Capture", "MultADChannel", "RAdevAode", "Signal"]

"""radeva: a small stand-in for the circuit compiler (grown piece by piece as the package needs it)."""

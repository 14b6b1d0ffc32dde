"""radeva: the circuit compiler (stand-in)."""

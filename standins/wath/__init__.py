"""wath: signal helpers for control lines (`wath.signal`)."""

"""Configuration of the QELT memory client stand-in."""

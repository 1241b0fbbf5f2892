"""Integrations of the Brindle Trace stand-in."""

"""Long-term memory: the backend contract and the runner that uses it."""

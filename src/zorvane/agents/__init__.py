"""Agent factories of the specialists and the scheduling agent's tools."""

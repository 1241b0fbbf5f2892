"""Turn limits passed explicitly to every agent run."""


DEFAULT_HOPLIMIT: int
ONE_SHOT_HOPLIMIT: int

def get_default_hoplimit() -> int: ...

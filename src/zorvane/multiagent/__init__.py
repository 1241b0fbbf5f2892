"""Multi-agent orchestration: sub-agent invocation, verdicts and the parallel network."""

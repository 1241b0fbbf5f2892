"""Test support: the scripted LLM server and other helpers shared by the test suites."""

"""Tuning: suggestions derived from feedback and their application to client YAML files."""

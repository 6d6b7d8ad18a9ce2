"""The pytest plugin (placeholder until its options and fixtures land)."""

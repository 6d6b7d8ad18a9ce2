"""Helpers testinfra suites import (`testinfra.utils.*`)."""

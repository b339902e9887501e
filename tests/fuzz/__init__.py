"""Seeded, time-bounded random drivers (`python -m tests.fuzz`, `make fuzz`). The normal suite
only runs a few cases of each (test_smoke.py)."""

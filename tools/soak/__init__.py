"""The fault soak of the agent against the ingest sink; tools/fault_soak.py runs it and its
opening comment says what it does."""

"""The fleet simulation: many agents behind one rate-limited nginx, an outage, the recovery."""

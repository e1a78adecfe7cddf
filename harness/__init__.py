"""Drives the built daemon from outside: daemon.py (sandbox, fake device, lines, events) and
messages.py (what it prints and reads)."""

"""Drives the built daemon from outside: daemon.py (sandbox, fake device, lines, events),
device.py (emulated devices with softdog under QEMU) and messages.py (what it prints and
reads)."""

"""Modules compiled for the x86-64-v3 level."""

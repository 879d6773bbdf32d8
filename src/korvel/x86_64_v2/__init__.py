"""Modules compiled for the x86-64-v2 level."""

"""Modules compiled for the x86-64-v4 level."""

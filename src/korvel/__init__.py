"""Native compute layer of korvel.

The extension modules live in one sub-package per x86-64 micro-architecture
level: ``korvel.x86_64_v2``, ``korvel.x86_64_v3`` and ``korvel.x86_64_v4``.
"""

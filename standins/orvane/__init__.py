"""Orvane desktop-app framework (local stand-in used by the command library)."""

__version__ = "0.1.0"

"""Local update server used as the far end of publish and auto-update."""

from .faults import FAULT_NAMES, Faults
from .server import LogEntry, RequestLog, UpdateServer

__all__ = ["FAULT_NAMES", "Faults", "LogEntry", "RequestLog", "UpdateServer"]

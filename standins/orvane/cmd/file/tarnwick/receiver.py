"""Handles messages sent from the front end."""

import json


def handle_message(raw):
    """Answer one JSON message of the form {"type": ..., "data": ...}."""
    try:
        message = json.loads(raw)
    except ValueError:
        return {"ok": False, "error": "not JSON"}
    if message.get("type") == "ping":
        return {"ok": True, "type": "pong", "data": message.get("data")}
    return {"ok": False, "error": f"unknown message type {message.get('type')!r}"}

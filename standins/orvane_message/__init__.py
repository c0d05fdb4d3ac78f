"""Messages passed between the application's back end and its window."""

import json
import time


def make_message(kind, data=None):
    return json.dumps({"type": kind, "data": data, "time": time.time()}, ensure_ascii=False)


def read_message(raw):
    message = json.loads(raw)
    if not isinstance(message, dict) or "type" not in message:
        raise ValueError("a message is a JSON object with a 'type'")
    return message

"""Minimal ASGI helpers for the embedded server."""

import json


def json_app(payload, status=200):
    """An ASGI application that answers every HTTP request with ``payload``."""
    body = json.dumps(payload).encode("utf-8")

    async def app(scope, receive, send):
        if scope["type"] != "http":
            return
        await send({"type": "http.response.start", "status": status,
                    "headers": [(b"content-type", b"application/json"),
                                (b"content-length", str(len(body)).encode())]})
        await send({"type": "http.response.body", "body": body})

    return app


def bind_address(host="127.0.0.1", port=8000):
    return f"{host}:{port}"

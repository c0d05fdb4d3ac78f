"""Small helpers shared by generated apps."""


def example(value=None):
    """Echo ``value`` back in the envelope the front end expects."""
    return {"ok": True, "data": value}

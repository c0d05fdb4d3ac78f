"""Entry points the application exposes to its front end."""


def greeting(name="world"):
    return f"Hello, {name}, from tarnwick!"

"""The tarnwick project package."""

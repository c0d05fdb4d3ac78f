"""Second sample package of the workspace template."""

SAMPLE = "tarnwick2"

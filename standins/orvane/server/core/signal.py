"""Signals the front end and the job runner listen to."""

from django.dispatch import Signal

# Sent with a `message` for the user interface.
orvane_signals = Signal()
# Sent with `data` when records change.
orvane_data_signals = Signal()

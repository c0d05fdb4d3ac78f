"""Switchable misbehaviour of the update server, for exercising clients."""

import threading

FAULT_NAMES = ("ignore_range", "status", "drop_after", "corrupt", "delay")


def _is_off(value):
    # drop_after=0 is a real fault (drop right after the headers), so only
    # None and False mean "off".
    return value is None or value is False


class Faults:
    """Fault switches, all off by default.

    Each switch takes either
      * a plain value, applying to every path, e.g. ``faults.corrupt = True``;
      * ``(value, count)``, applying to every path for the next ``count`` hits;
      * a dict ``{path_suffix: value}`` or ``{path_suffix: (value, count)}``;
        a request path matches when it ends with the suffix (so an exact
        path matches too, and ``""`` matches everything). The longest
        matching suffix wins; a rule whose count is used up no longer
        matches.

    Values: ``ignore_range`` True, ``status`` an HTTP status code,
    ``drop_after`` a number of body bytes, ``corrupt`` True, ``delay``
    seconds. Counts go down in place as the rules are hit.
    """

    def __init__(self):
        object.__setattr__(self, "_lock", threading.RLock())
        self.reset()

    def reset(self):
        with self._lock:
            for name in FAULT_NAMES:
                object.__setattr__(self, name, None)

    def __setattr__(self, name, value):
        if name not in FAULT_NAMES:
            raise AttributeError(f"unknown fault switch: {name}")
        with self._lock:
            object.__setattr__(self, name, self._normalise(value))

    def update(self, settings):
        """Apply several switches at once (the JSON control endpoint uses this)."""
        unknown = set(settings) - set(FAULT_NAMES)
        if unknown:
            raise KeyError(", ".join(sorted(unknown)))
        with self._lock:
            for name, value in settings.items():
                setattr(self, name, value)

    def snapshot(self):
        with self._lock:
            out = {}
            for name in FAULT_NAMES:
                spec = getattr(self, name)
                if isinstance(spec, dict):
                    spec = {k: list(v) if isinstance(v, list) else v for k, v in spec.items()}
                out[name] = spec
            return out

    @staticmethod
    def _normalise(value):
        # Counted entries are stored as mutable [value, remaining] lists so
        # take() can count them down; JSON gives lists anyway.
        def entry(v):
            if isinstance(v, (list, tuple)):
                if len(v) != 2:
                    raise ValueError("a counted fault is (value, count)")
                return [v[0], None if v[1] is None else int(v[1])]
            return v

        if isinstance(value, dict):
            return {str(k): entry(v) for k, v in value.items()}
        return entry(value)

    def take(self, name, path):
        """Return the active value of switch ``name`` for ``path`` (or None),
        using up one count of a counted rule."""
        with self._lock:
            spec = getattr(self, name)
            if isinstance(spec, dict):
                for suffix in sorted(spec, key=len, reverse=True):
                    if path.endswith(suffix):
                        value = self._consume(spec, suffix)
                        if value is not None:
                            return value
                return None
            holder = {"": spec}
            value = self._consume(holder, "")
            object.__setattr__(self, name, holder[""])
            return value

    @staticmethod
    def _consume(holder, key):
        item = holder[key]
        if isinstance(item, list):
            value, remaining = item
            if _is_off(value):
                return None
            if remaining is None:
                return value
            if remaining <= 0:
                return None
            item[1] = remaining - 1
            return value
        return None if _is_off(item) else item

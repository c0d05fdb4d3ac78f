"""Entry script of the application: check for an update, then start."""

import os
import sys

app_name = "tarnwick"
version = "1.0.0"


class ConsoleLabel:
    """Status line for machines without a display; mirrors the bits of
    ttk.Label the update client uses."""

    def __init__(self):
        self.text = ""

    def config(self, text=None, **_options):
        if text is not None:
            self.text = text
            print(f"[splash] status: {text}", flush=True)

    configure = config

    def update(self):
        pass


class ConsoleProgress:
    """Progress bar for machines without a display; mirrors the bits of
    ttk.Progressbar the update client uses."""

    def __init__(self, maximum=100):
        self._options = {"value": 0, "maximum": maximum}

    def __getitem__(self, key):
        return self._options[key]

    def __setitem__(self, key, value):
        self._options[key] = value
        if key == "value":
            shown = f"{value:g}" if isinstance(value, (int, float)) else value
            print(f"[splash] progress: {shown}", flush=True)

    def config(self, **options):
        for key, value in options.items():
            self[key] = value

    configure = config

    def update(self):
        pass


def app_folder():
    # A compiled app is the executable itself; a script run keeps its
    # resources next to the script.
    if "__compiled__" in globals():
        return os.path.dirname(os.path.abspath(sys.executable))
    return os.path.dirname(os.path.abspath(__file__))


def make_splash():
    """Return (window, status_label, progress_bar); window is None when
    there is no display to show one on."""
    if os.environ.get("DISPLAY"):
        try:
            import tkinter as tk
            from tkinter import ttk

            window = tk.Tk()
            window.title(app_name)
            window.overrideredirect(True)
            for folder in (app_folder(), os.path.dirname(os.path.abspath(sys.executable))):
                splash = os.path.join(folder, "splash.png")
                if os.path.isfile(splash):
                    window._splash_image = tk.PhotoImage(file=splash)
                    tk.Label(window, image=window._splash_image).pack()
                    break
            label = ttk.Label(window, text=f"Starting {app_name} {version}")
            label.pack(fill="x", padx=8, pady=(8, 2))
            bar = ttk.Progressbar(window, maximum=100, length=300, mode="determinate")
            bar.pack(fill="x", padx=8, pady=(2, 8))
            window.update()
            return window, label, bar
        except Exception as exc:  # no usable Tk: fall back to the console
            print(f"[launcher] no splash window ({exc})", flush=True)
    return None, ConsoleLabel(), ConsoleProgress()


def check_for_update(status_label, progress_bar):
    try:
        from orvane_cmd import auto_update
    except Exception as exc:
        print(f"[launcher] update client unavailable ({exc}); starting normally", flush=True)
        return False
    try:
        return auto_update.check_update(app_name, version, status_label, progress_bar) is True
    except Exception as exc:
        print(f"[launcher] update check failed ({exc}); starting normally", flush=True)
        return False


def start_application():
    line = f"[launcher] {app_name} {version} started"
    print(line, flush=True)
    log_path = os.path.join(os.path.dirname(os.path.abspath(sys.executable)), "launcher.log")
    try:
        with open(log_path, "a", encoding="utf-8") as fh:
            fh.write(line + "\n")
    except OSError as exc:
        print(f"[launcher] could not write {log_path} ({exc})", flush=True)


def main():
    window, status_label, progress_bar = make_splash()
    updating = check_for_update(status_label, progress_bar)
    if window is not None:
        try:
            window.destroy()
        except Exception:
            pass
    if updating:
        # The update client has handed over to the installer; leave at once
        # so the files can be replaced.
        print("[launcher] update in progress, exiting", flush=True)
        sys.stdout.flush()
        os._exit(0)
    start_application()
    return 0


if __name__ == "__main__":
    sys.exit(main())

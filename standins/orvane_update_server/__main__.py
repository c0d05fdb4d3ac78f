import argparse
import signal
import sys

from .server import UpdateServer


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m orvane_update_server",
                                     description="Serve publish uploads and update files.")
    parser.add_argument("--root", required=True, help="folder holding the served files")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--host", default="127.0.0.1", choices=["127.0.0.1", "localhost", "::1"])
    parser.add_argument("--code", default="", help="upload code that publish requests must carry")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = parser.parse_args(argv)

    server = UpdateServer(args.root, host=args.host, port=args.port, code=args.code,
                          verbose=args.verbose)
    # A plain SIGTERM should shut down cleanly, like Ctrl-C.
    signal.signal(signal.SIGTERM, _interrupt)
    print(f"serving {server.root} on {server.url}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server._httpd.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

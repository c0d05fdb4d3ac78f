"""multipart/form-data parsing that keeps file bodies byte-exact.

The email package rewrites line endings in some bodies, which is fatal for
binaries, so the body is split on the boundary by hand.
"""

import re
from urllib.parse import unquote


class MultipartError(ValueError):
    pass


# Quoted values are taken literally up to the next quote: form clients
# percent-encode quotes instead of backslash-escaping them, and a literal
# backslash in a file name must reach the path check unchanged.
_PARAM = re.compile(r';\s*([A-Za-z0-9_.*-]+)\s*=\s*("[^"]*"|[^;]*)')


def _params(header_value):
    params = {}
    for key, raw in _PARAM.findall(header_value):
        key = key.lower()
        raw = raw.strip()
        if raw.startswith('"'):
            raw = raw[1:-1]
        if key.endswith("*"):
            # RFC 5987: charset'lang'percent-encoded
            charset, _, rest = raw.partition("'")
            _, _, encoded = rest.partition("'")
            params[key[:-1]] = unquote(encoded, encoding=charset or "utf-8")
        else:
            params.setdefault(key, raw)
    return params


def _boundary(content_type):
    kind, _, rest = content_type.partition(";")
    if kind.strip().lower() != "multipart/form-data":
        raise MultipartError("expected multipart/form-data")
    boundary = _params(";" + rest).get("boundary")
    if not boundary:
        raise MultipartError("multipart body without boundary")
    return boundary.encode("latin-1")


def parse_multipart(content_type, body):
    """Return (fields, files): plain fields as {name: str}, file parts as a
    list of (name, filename, bytes) in the order sent."""
    delimiter = b"\r\n--" + _boundary(content_type)
    pieces = (b"\r\n" + body).split(delimiter)
    if len(pieces) < 2:
        raise MultipartError("boundary not found in body")
    fields, files = {}, []
    closed = False
    for piece in pieces[1:]:
        if piece.startswith(b"--"):
            closed = True
            break
        # Anything up to the first CRLF after the boundary is padding.
        _, sep, piece = piece.partition(b"\r\n")
        if not sep:
            raise MultipartError("malformed part")
        head, sep, data = piece.partition(b"\r\n\r\n")
        if not sep:
            if piece.startswith(b"\r\n"):
                head, data = b"", piece[2:]
            else:
                raise MultipartError("part without header end")
        headers = {}
        for line in head.split(b"\r\n"):
            if b":" in line:
                name, _, value = line.partition(b":")
                try:
                    text = value.decode("utf-8")
                except UnicodeDecodeError:
                    text = value.decode("latin-1")
                headers[name.strip().lower().decode("latin-1")] = text.strip()
        disposition = headers.get("content-disposition", "")
        if not disposition.lower().startswith("form-data"):
            raise MultipartError("part without form-data disposition")
        params = _params(disposition[len("form-data"):])
        name = params.get("name", "")
        if "filename" in params:
            files.append((name, params["filename"], data))
        else:
            fields[name] = data.decode("utf-8", "replace")
    if not closed:
        raise MultipartError("multipart body not closed")
    return fields, files

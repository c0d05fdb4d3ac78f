// orvane_cmd.auto_update: talking to the update server (reachability, manifest, probe, downloads).
#include "update/auto_update.hpp"
#include "core/pyio.hpp"

#include <optional>
#include <utility>

namespace orvane::update {
namespace {

constexpr const char *kUserAgent = "Tarnwick-Updater";
// Bodies go to disk in pieces of this size so that a large file never sits in memory.
constexpr long kChunk = 65536;

// An integer argument read the way range() reads it (TypeError for a float).
long long as_index(nb::handle value) {
    nb::object idx = check(PyNumber_Index(value.ptr()));
    long long v = PyLong_AsLongLong(idx.ptr());
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

nb::dict headers_with_agent() {
    nb::dict headers;
    headers["User-Agent"] = kUserAgent;
    return headers;
}

// Requests go through the standard opener, looked up when they are made, so
// proxies from the environment keep working and tests can rebind urllib.
nb::object open_url(const Ns &ns, nb::handle url, nb::dict headers, nb::handle timeout,
                    const char *method = nullptr) {
    nb::object request = ns("urllib").attr("request");
    nb::object req = method ? request.attr("Request")(url, nb::arg("headers") = headers,
                                                      nb::arg("method") = method)
                            : request.attr("Request")(url, nb::arg("headers") = headers);
    return request.attr("urlopen")(req, nb::arg("timeout") = timeout);
}

// A response without a status counts as 200.
nb::object status_of(nb::handle resp) {
    nb::object status = nb::getattr(resp, "status", nb::none());
    return status.is_none() ? nb::object(nb::int_(200)) : status;
}

bool is_2xx(nb::handle status) {
    long long s = as_index(status);
    return s >= 200 && s < 300;
}

void copy_body(nb::handle resp, nb::handle file) {
    nb::object read = resp.attr("read"), write = file.attr("write");
    nb::int_ chunk_size(kChunk);
    for (;;) {
        nb::object chunk = read(chunk_size);
        if (!truthy(chunk))
            break;
        write(chunk);
    }
}

// `raise type(message) from cause`.
[[noreturn]] void raise_from(PyObject *type, const std::string &message, const nb::python_error &cause) {
    nb::object exc = check(PyObject_CallOneArg(type, py_str(message).ptr()));
    // Both setters take over the reference they are given.
    PyException_SetCause(exc.ptr(), nb::borrow(cause.value()).release().ptr());
    PyException_SetContext(exc.ptr(), nb::borrow(cause.value()).release().ptr());
    // Restore, not SetObject: no implicit chaining to whatever the caller is handling.
    PyErr_Restore(nb::handle(type).inc_ref().ptr(), exc.release().ptr(), nullptr);
    throw nb::python_error();
}

long long attempts_of(nb::handle max_retries) {
    long long n = as_index(max_retries);
    if (n < 1)
        raise(PyExc_ValueError, "max_retries must be at least 1, got " + std::to_string(n));
    return n;
}

// The retry rule shared by the fetch and the downloads: attempt k sleeps k
// seconds after failing, the last failure is raised again unchanged, and only
// Exception subclasses count as failures (an interrupt stops at once).
template <class Attempt, class OnFailure>
nb::object with_retries(const Ns &ns, long long attempts, Attempt attempt, OnFailure on_failure) {
    std::optional<nb::python_error> last_err;
    for (long long n = 1; n <= attempts; ++n) {
        try {
            return attempt();
        } catch (nb::python_error &e) {
            if (!is_exception(e))
                throw;
            on_failure(n, e);
            last_err.emplace(e);
        }
        if (n < attempts)
            ns("sleep")(nb::int_(n));
    }
    throw *last_err;
}

nb::object fetch_once(const Ns &ns, nb::handle url) {
    nb::object body;
    closing(open_url(ns, url, headers_with_agent(), nb::int_(10)), [&](nb::handle resp) {
        nb::object status = status_of(resp);
        if (!is_2xx(status))
            raise(PyExc_RuntimeError, "HTTP " + str_of(status));
        body = resp.attr("read")();
    });

    if (!truthy(body.attr("strip")()))
        raise(PyExc_RuntimeError, "empty response (0 bytes)");
    nb::object data;
    try {
        data = ns("json").attr("loads")(body.attr("decode")("utf-8"));
    } catch (nb::python_error &e) {
        if (!e.matches(ns("json").attr("JSONDecodeError")) && !e.matches(PyExc_UnicodeDecodeError))
            throw;
        nb::object snippet = slice_of(body, 200).attr("decode")("utf-8", "replace");
        raise_from(PyExc_RuntimeError, "non-JSON response: " + str_of(nb::repr(snippet)), e);
    }
    if (!PyDict_Check(data.ptr()))
        raise(PyExc_RuntimeError, "manifest is not an object, got " + orvane::type_name(data));
    nb::list missing;
    for (const char *key : {"app_name", "version", "files"}) {
        if (!contains(data, nb::str(key)))
            missing.append(nb::str(key));
    }
    if (nb::len(missing) > 0)
        raise(PyExc_RuntimeError, "missing required fields: " + str_of(nb::repr(missing)));
    nb::object files = data[nb::str("files")];
    if (!PyDict_Check(files.ptr()))
        raise(PyExc_RuntimeError, "'files' field is not an object, got " + orvane::type_name(files));
    return data;
}

}  // namespace

void define_transport(nb::module_ &m, const Ns &ns) {
    m.def(
        "_can_reach_server",
        [ns](nb::object update_url, nb::object timeout) -> bool {
            // Only "certainly unreachable" answers False: anything odd about the
            // URL itself is left for the real requests to report.
            try {
                nb::object parsed = import_from("urllib.parse", "urlparse")(update_url);
                nb::object host = parsed.attr("hostname");
                if (!truthy(host))
                    return true;
                nb::object scheme = parsed.attr("scheme");
                nb::object port = parsed.attr("port");
                if (py_eq(scheme, nb::str("https"))) {
                    if (port.is_none())
                        port = nb::int_(443);
                } else if (py_eq(scheme, nb::str("http"))) {
                    if (port.is_none())
                        port = nb::int_(80);
                } else {
                    return true;
                }
                nb::object sock = ns("socket").attr("create_connection")(
                    nb::make_tuple(host, port), nb::arg("timeout") = timeout);
                sock.attr("close")();
                return true;
            } catch (nb::python_error &e) {
                if (e.matches(PyExc_OSError))
                    return false;
                if (!is_exception(e))
                    throw;
                return true;
            }
        },
        nb::arg("update_url").none(), nb::arg("timeout").none() = 2.0);

    m.def(
        "_fetch_manifest",
        [ns](nb::object url, nb::object max_retries) {
            long long attempts = attempts_of(max_retries);
            return with_retries(
                ns, attempts, [&] { return fetch_once(ns, url); },
                [&](long long n, const nb::python_error &e) {
                    print(ns, "[Update] Fetch manifest attempt " + std::to_string(n) + "/" +
                                  str_of(max_retries) + " failed: " + str_of(e.value()));
                });
        },
        nb::arg("url").none(), nb::arg("max_retries").none() = 3);

    m.def(
        "_url_head_ok",
        [ns](nb::object url, nb::object timeout, nb::object max_retries) {
            std::string reason;
            long long attempts = as_index(max_retries);
            for (long long n = 1; n <= attempts; ++n) {
                try {
                    nb::object status;
                    closing(open_url(ns, url, headers_with_agent(), timeout, "HEAD"),
                            [&](nb::handle resp) { status = status_of(resp); });
                    if (is_2xx(status))
                        return nb::make_tuple(true, py_str("HTTP " + str_of(status)));
                    reason = "HTTP " + str_of(status);
                } catch (nb::python_error &e) {
                    if (!is_exception(e))
                        throw;
                    nb::object err = nb::borrow(e.value());
                    if (e.matches(ns("urllib").attr("error").attr("HTTPError"))) {
                        nb::object code = err.attr("code");
                        reason = "HTTP " + str_of(code);
                        // A missing version folder is an answer, not a fault: no retry.
                        if (py_eq(code, nb::int_(404)))
                            return nb::make_tuple(false, py_str("HTTP 404"));
                    } else if (e.matches(ns("urllib").attr("error").attr("URLError")) ||
                               e.matches(PyExc_TimeoutError) || e.matches(PyExc_OSError)) {
                        reason = orvane::type_name(err);
                    } else {
                        reason = orvane::type_name(err) + ": " + str_of(slice_of(text_of(err), 40));
                    }
                }
                if (n < attempts)
                    ns("sleep")(nb::int_(1));
            }
            return nb::make_tuple(false, py_str(reason));
        },
        nb::arg("url").none(), nb::arg("timeout").none() = 5.0, nb::arg("max_retries").none() = 2);

    m.def(
        "_download",
        [ns](nb::object url, nb::object dest, nb::object max_retries) {
            long long attempts = attempts_of(max_retries);
            nb::object folder = ns("os").attr("path").attr("dirname")(dest);
            // A bare file name lives in the current folder, which exists already.
            if (truthy(folder))
                ns("os").attr("makedirs")(folder, nb::arg("exist_ok") = true);
            with_retries(
                ns, attempts,
                [&] {
                    closing(open_url(ns, url, headers_with_agent(), nb::int_(60)),
                            [&](nb::handle resp) {
                                // Opened only once the server answered, so a refused
                                // request leaves an earlier attempt's file alone.
                                closing(ns("open")(dest, "wb"),
                                        [&](nb::handle file) { copy_body(resp, file); });
                            });
                    return nb::none();
                },
                [](long long, const nb::python_error &) {});
        },
        nb::arg("url").none(), nb::arg("dest").none(), nb::arg("max_retries").none() = 3);

    m.def(
        "_download_range",
        [ns](nb::object url, nb::object dest, nb::object byte_start, nb::object byte_end,
             nb::object max_retries) {
            long long attempts = attempts_of(max_retries);
            nb::dict headers = headers_with_agent();
            headers["Range"] = py_str("bytes=" + str_of(byte_start) + "-" + str_of(byte_end));
            nb::object done = with_retries(
                ns, attempts,
                [&]() -> nb::object {
                    bool partial = false;
                    closing(open_url(ns, url, headers, nb::int_(60)), [&](nb::handle resp) {
                        partial = py_eq(status_of(resp), nb::int_(206));
                        // A partial answer goes in place; a server that ignored the
                        // range sent the whole file, which replaces dest.
                        closing(ns("open")(dest, partial ? "r+b" : "wb"), [&](nb::handle file) {
                            if (partial)
                                file.attr("seek")(byte_start);
                            copy_body(resp, file);
                        });
                    });
                    return nb::bool_(partial);
                },
                [](long long, const nb::python_error &) {});
            return done;
        },
        nb::arg("url").none(), nb::arg("dest").none(), nb::arg("byte_start").none(), nb::arg("byte_end").none(),
        nb::arg("max_retries").none() = 3);
}

}  // namespace orvane::update

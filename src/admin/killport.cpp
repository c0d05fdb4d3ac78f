// orvane_cmd.killport: frees a local TCP port by ending the processes the connection table names for it.
#include "core/pyio.hpp"

#include <string>

namespace {
namespace nb = nanobind;
using namespace orvane;

// The port as a C++ number, with the errors socket.connect_ex gives for the same values;
// the command line is built from this number, never from the caller's object.
long port_number(nb::handle port) {
    nb::object index = check(PyNumber_Index(port.ptr()));
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (overflow || value < 0 || value > 65535)
        raise(PyExc_OverflowError, "connect_ex(): port must be 0-65535.");
    return value;
}

// A PID is used only when it is ASCII digits alone and not the idle process 0, which
// also keeps anything else from the connection table off the command line.
bool usable_pid(const std::string &pid) {
    if (pid.empty())
        return false;
    bool nonzero = false;
    for (char c : pid) {
        if (c < '0' || c > '9')
            return false;
        nonzero = nonzero || c != '0';
    }
    return nonzero;
}

void body(nb::module_ &m) {
    bind_import(m, "subprocess");
    bind_import(m, "socket");
    Ns ns(m);

    m.doc() = "Frees a local TCP port by ending the processes that use it.";
    m.def(
        "kill_process_on_port",
        [ns](nb::object port) {
            auto is_port_in_use = [&ns](nb::handle p) {
                nb::object socket = ns("socket");
                nb::object sock =
                    socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
                nb::object result;
                closing(sock, [&](nb::object &s) {
                    result = s.attr("connect_ex")(nb::make_tuple("localhost", p));
                });
                return py_eq(result, nb::int_(0));
            };

            auto kill_process = [&ns](long p) {
                try {
                    const std::string port_text = std::to_string(p);
                    nb::object subprocess = ns("subprocess");
                    nb::object found = subprocess.attr("run")(
                        py_str("netstat -ano | findstr :" + port_text), nb::arg("shell") = true,
                        nb::arg("capture_output") = true, nb::arg("text") = true);
                    nb::object output = found.attr("stdout");
                    if (!truthy(output))
                        return;
                    nb::str needle = py_str(":" + port_text);
                    for (nb::handle row : output.attr("strip")().attr("split")("\n")) {
                        if (!contains(row, needle))
                            continue;
                        nb::object fields = row.attr("split")();
                        if (nb::len(fields) < 5)
                            continue;
                        const std::string pid = str_of(fields[-1]);
                        if (!usable_pid(pid))
                            continue;
                        subprocess.attr("run")(py_str("taskkill /PID " + pid + " /F"),
                                               nb::arg("shell") = true);
                    }
                } catch (nb::python_error &e) {
                    if (!is_exception(e))
                        throw;
                    print(ns, cat("Error: ", e.value()));
                }
            };

            if (is_port_in_use(port))
                kill_process(port_number(port));
        },
        nb::arg("port").none(), nb::sig("def kill_process_on_port(port: int) -> None"),
        "End the processes the connection table lists for the port, when it is in use.");
}

}  // namespace

ORVANE_SUBMODULE(killport, body);

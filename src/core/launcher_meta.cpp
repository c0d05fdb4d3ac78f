// Reader of the launcher metadata, shared by the build and the CI workflow writer.
#include "core/launcher_meta.hpp"

#include "core/core.hpp"

namespace orvane {
namespace {

struct Text {
    int kind;
    const void *data;
    Py_ssize_t len;
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

// `^<name>\s*=\s*"([^"]+)"` on line [begin, end): the patterns cannot backtrack
// into a different match, so one greedy pass decides. `\s` is Python's Unicode
// white space, as the regular expression module has it for text patterns.
bool match_assignment(const Text &t, Py_ssize_t begin, Py_ssize_t end, const char *name,
                      Py_ssize_t &value_begin, Py_ssize_t &value_end) {
    Py_ssize_t i = begin;
    for (const char *p = name; *p; ++p, ++i)
        if (i >= end || t.at(i) != (Py_UCS4)(unsigned char)*p)
            return false;
    while (i < end && Py_UNICODE_ISSPACE(t.at(i)))
        ++i;
    if (i >= end || t.at(i) != '=')
        return false;
    ++i;
    while (i < end && Py_UNICODE_ISSPACE(t.at(i)))
        ++i;
    if (i >= end || t.at(i) != '"')
        return false;
    Py_ssize_t v = ++i;
    while (i < end && t.at(i) != '"')
        ++i;
    if (i >= end || i == v)
        return false;
    value_begin = v;
    value_end = i;
    return true;
}

std::string substring(PyObject *s, Py_ssize_t b, Py_ssize_t e) {
    PyObject *sub = PyUnicode_Substring(s, b, e);
    if (!sub)
        throw nb::python_error();
    return str_of(nb::steal(sub));
}

}  // namespace

std::pair<std::string, std::string> read_launcher_meta() {
    nb::object ospath = import_module("os.path");
    nb::object path = ospath.attr("join")(import_module("os").attr("getcwd")(), "launcher.py");
    if (!nb::cast<bool>(ospath.attr("exists")(path))) {
        PyObject *msg = PyUnicode_Concat(nb::str("launcher.py not found: ").ptr(), path.ptr());
        if (msg) {
            PyErr_SetObject(PyExc_RuntimeError, msg);
            Py_DECREF(msg);
        }
        throw nb::python_error();
    }
    std::string bytes = read_file(fs_path(path));
    nb::object text = nb::steal(
        PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "strict"));
    if (!text.is_valid())
        throw nb::python_error();
    PyObject *s = text.ptr();
    Text t{(int)PyUnicode_KIND(s), PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s)};

    std::string app_name, version;
    Py_ssize_t vb = 0, ve = 0;
    // Lines as a text file reads them: LF, CR and CR LF all end a line.
    for (Py_ssize_t start = 0; start < t.len;) {
        Py_ssize_t end = start;
        while (end < t.len && t.at(end) != '\n' && t.at(end) != '\r')
            ++end;
        if (match_assignment(t, start, end, "app_name", vb, ve))
            app_name = substring(s, vb, ve);
        if (match_assignment(t, start, end, "version", vb, ve))
            version = substring(s, vb, ve);
        if (end < t.len && t.at(end) == '\r' && end + 1 < t.len && t.at(end + 1) == '\n')
            ++end;
        start = end + 1;
    }
    if (app_name.empty())
        raise(PyExc_RuntimeError, "Cannot read app_name from launcher.py");
    if (version.empty())
        raise(PyExc_RuntimeError, "Cannot read version from launcher.py");
    return {app_name, version};
}

}  // namespace orvane

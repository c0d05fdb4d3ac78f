// Registration table, call-time lookups, output and error helpers.
#include "core/core.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

// The table is a function-local static, so it already exists when another file's static Registrar
// runs, whatever order files are initialized in.
static std::map<std::string, ModuleEntry> &registry() {
    static std::map<std::string, ModuleEntry> table;
    return table;
}

Registrar::Registrar(const char *name, Body body, Script script) {
    // The map's operator[] assigns, so registering the same name twice keeps the later entry.
    registry()[name] = ModuleEntry{body, script};
}

const ModuleEntry *find_module(const std::string &name) {
    auto it = registry().find(name);
    // The pointer stays valid after later insertions because std::map nodes do not move.
    return it == registry().end() ? nullptr : &it->second;
}

Ns::Ns(nb::handle module) : ref_(check(PyWeakref_NewRef(module.ptr(), nullptr))) {}

// A default-constructed Ns has no ref_ and acts like one whose module was freed.
nb::object Ns::module() const {
    if (!ref_.is_valid())
        return nb::none();
#if PY_VERSION_HEX >= 0x030D0000
    // From Python 3.13 PyWeakref_GetRef returns a strong reference, or sets m to null when the
    // module is dead; the older path borrows the referent, which is None once the module is dead.
    PyObject *m = nullptr;
    check(PyWeakref_GetRef(ref_.ptr(), &m));
    return m ? nb::steal(m) : nb::none();
#else
    return nb::borrow(PyWeakref_GetObject(ref_.ptr()));
#endif
}

[[noreturn]] static void name_error(const char *name) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw nb::python_error();
}

// The namespace of a live module: borrowed, held alive by the module.
static PyObject *module_dict(nb::handle module) {
    PyObject *d = PyModule_GetDict(module.ptr());
    if (!d)
        throw nb::python_error();
    return d;
}

nb::dict Ns::dict() const {
    nb::object m = module();
    if (m.is_none())
        name_error("__dict__");
    return nb::borrow<nb::dict>(module_dict(m));
}

// A borrowed dict value, or nullptr when the key is missing; errors raised.
static PyObject *dict_value(PyObject *dict, nb::handle key) {
    // A missing key gives null with no error, while a failed hash or comparison gives null with an
    // error set; only the second is raised.
    PyObject *v = PyDict_GetItemWithError(dict, key.ptr());
    if (!v && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// For example, ns("print") finds no print in the module dict and falls back to builtins, while a
// test that sets module.print is found first.
nb::object Ns::operator()(const char *name) const {
    nb::str key(name);
    nb::object m = module();
    if (!m.is_none()) {
        if (PyObject *v = dict_value(module_dict(m), key))
            return nb::borrow(v);
    }
    // The running code's builtins (the interpreter's when no Python frame runs).
    if (PyObject *builtins = PyEval_GetBuiltins())
        if (PyObject *v = dict_value(builtins, key))
            return nb::borrow(v);
    // name_error never returns, so this function needs no return statement here.
    name_error(name);
}

void Ns::set(const char *name, nb::handle value) const { dict()[name] = value; }

nb::object import_module(const char *name) { return check(PyImport_ImportModule(name)); }

nb::object import_from(const char *module, const char *name) {
    // A non-empty fromlist makes the import return the named submodule, such as
    // django.contrib.auth, rather than its top package.
    nb::object fromlist = nb::make_tuple(nb::str(name));
    nb::object mod =
        check(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (v)
        return nb::steal(v);
    // Only a missing attribute becomes ImportError; clear_error rethrows any other pending error.
    clear_error(PyExc_AttributeError);
    nb::object file = nb::getattr(mod, "__file__", nb::str("unknown location"));
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%S)", name, module,
                 file.ptr());
    throw nb::python_error();
}

void bind_from(nb::module_ &m, const char *module, const char *name, const char *alias) {
    m.attr(alias ? alias : name) = import_from(module, name);
}

void bind_import(nb::module_ &m, const char *module, const char *alias) {
    nb::object mod = import_module(module);
    if (alias) {
        m.attr(alias) = mod;
        return;
    }
    // For example, "django.core.management" is imported in full, but the name bound is "django",
    // as `import a.b` does.
    std::string top(module);
    auto dot = top.find('.');
    if (dot != std::string::npos)
        top.resize(dot);
    m.attr(top.c_str()) = import_module(top.c_str());
}

void print(const Ns &ns, nb::handle value) { ns("print")(value); }

void print(const Ns &ns, const std::string &text) { ns("print")(py_str(text)); }

void print_end(const Ns &ns, const std::string &text, const char *end) {
    ns("print")(py_str(text), nb::arg("end") = end);
}

void raise(PyObject *type, const std::string &message) {
    PyErr_SetObject(type, py_str(message).ptr());
    throw nb::python_error();
}

void raise_os_error(int err, const std::string &filename) {
    nb::str name = py_fsdecode(filename);
    // PyErr_SetFromErrnoWithFilenameObject reads errno to pick the subclass, so ENOENT becomes
    // FileNotFoundError.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

void raise_exit(nb::handle code) {
    PyErr_SetObject(PyExc_SystemExit, code.ptr());
    throw nb::python_error();
}

bool contains(nb::handle container, nb::handle key) {
    // PySequence_Contains returns 1, 0 or -1, and check raises on -1.
    return check(PySequence_Contains(container.ptr(), key.ptr())) == 1;
}

nb::object slice_of(nb::handle seq, Py_ssize_t n) {
    return check(PySequence_GetSlice(seq.ptr(), 0, n));
}

nb::str text_of(const std::string &s) { return py_str(s); }

nb::str join_texts(nb::handle pieces) {
    nb::str empty("");
    return check<nb::str>(PyUnicode_Join(empty.ptr(), pieces.ptr()));
}

bool truthy(nb::handle value) { return check(PyObject_IsTrue(value.ptr())) == 1; }

static bool compare(nb::handle a, nb::handle b, int op) {
    return check(PyObject_RichCompareBool(a.ptr(), b.ptr(), op)) == 1;
}

bool py_eq(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }
bool py_ne(nb::handle a, nb::handle b) { return compare(a, b, Py_NE); }

// Text that cannot be UTF-8 has lone surrogates. Those from undecodable bytes
// (U+DC80..U+DCFF) go back to their bytes, so py_str gives the text back; any
// other keeps its three UTF-8-like bytes rather than failing a message.
static nb::bytes encode_lone_surrogates(nb::handle text) {
    // surrogateescape restores the original bytes for U+DC80..U+DCFF and fails on any other lone
    // surrogate; surrogatepass then encodes those as three bytes each.
    for (const char *errors : {"surrogateescape", "surrogatepass"}) {
        PyObject *b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", errors);
        if (b)
            return nb::steal<nb::bytes>(b);
        clear_error(PyExc_UnicodeEncodeError);
    }
    // This runs only when both attempts fail, and it raises the pending encode error.
    return check<nb::bytes>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
}

std::string str_of(nb::handle value) {
    nb::str s = nb::str(value);
    Py_ssize_t n = 0;
    // The UTF-8 fast path fails only on text that holds lone surrogates.
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p)
        return std::string(p, (size_t)n);
    clear_error(PyExc_UnicodeEncodeError);
    nb::bytes b = encode_lone_surrogates(s);
    return std::string(b.c_str(), b.size());
}

std::u32string code_points(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_TypeError, "expected str, not " + orvane::type_name(text));
#if PY_VERSION_HEX < 0x030C0000
    // Before 3.12 a string may still be in a legacy form, and the PyUnicode_KIND and
    // PyUnicode_DATA reads need it made ready first.
    check(PyUnicode_READY(text.ptr()));
#endif
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    std::u32string out((size_t)n, U'\0');
    for (Py_ssize_t i = 0; i < n; ++i)
        out[(size_t)i] = PyUnicode_READ(kind, data, i);
    return out;
}

std::string type_name(nb::handle value) {
    return nb::cast<std::string>(nb::getattr(value.type(), "__name__"));
}

nb::str py_str(const std::string &text) {
    // With surrogateescape, each undecodable byte b becomes U+DC00+b; str_of turns it back into
    // that byte.
    return check<nb::str>(
        PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "surrogateescape"));
}

nb::str py_fsdecode(const std::string &path) {
    return check<nb::str>(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
}

// PyUnicode_FSConverter accepts str, bytes and os.PathLike and raises TypeError for anything else.
std::string fs_path(nb::handle path) {
    PyObject *out = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &out))
        throw nb::python_error();
    nb::bytes b = nb::steal<nb::bytes>(out);
    return std::string(b.c_str(), b.size());
}

void clear_error(PyObject *type) {
    if (!PyErr_ExceptionMatches(type))
        throw nb::python_error();
    PyErr_Clear();
}

Fd::~Fd() {
    if (fd >= 0)
        ::close(fd);
}

int open_for_reading(const std::string &path, Fd &f, long long *size) {
    // O_CLOEXEC keeps the descriptor out of processes started through subprocess.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
        return errno;
    struct stat st;
    // On an early error return, Fd's destructor closes the descriptor.
    if (fstat(f.fd, &st) != 0)
        return errno;
    // Python's open() refuses folders, which open(2) accepts for reading.
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    // The size is only a hint for reserving memory; read_file keeps reading until a short read, so
    // a growing file is still read whole.
    if (size)
        *size = (long long)st.st_size;
    return 0;
}

int read_full(int fd, char *buf, size_t want, size_t &got) {
    got = 0;
    while (got < want) {
        // A read interrupted by a signal is retried, and n == 0 means end of file, leaving got <
        // want with a zero result.
        ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    return 0;
}

std::string read_file(const std::string &path) {
    Fd f;
    long long size = 0;
    if (int err = open_for_reading(path, f, &size))
        raise_os_error(err, path);
    std::string data;
    if (size > 0)
        data.reserve((size_t)size);
    char buf[65536];
    // The loop ends on the first read that does not fill buf; for example, 100000 bytes take a
    // read of 65536 and then one of 34464, while a file of exactly 65536 bytes needs one more read
    // that returns 0.
    for (size_t got = sizeof buf; got == sizeof buf;) {
        if (int err = read_full(f.fd, buf, sizeof buf, got))
            raise_os_error(err, path);
        data.append(buf, got);
    }
    return data;
}

std::string read_utf8(const std::string &path) {
    std::string data = read_file(path);
    // The decoded text is only for validation and is dropped; on invalid UTF-8, check raises
    // UnicodeDecodeError.
    check(PyUnicode_DecodeUTF8(data.data(), (Py_ssize_t)data.size(), "strict"));
    return data;
}

std::string repr_of(const std::string &text) { return str_of(nb::repr(py_str(text))); }

}  // namespace orvane

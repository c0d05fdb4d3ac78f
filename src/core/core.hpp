// Helpers every submodule shares: registration, call-time lookups, output, errors.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>

namespace orvane {
namespace nb = nanobind;

// A submodule is a body that fills a fresh module object; the body runs on the
// first import only, and a body that raises leaves no module behind.
using Body = void (*)(nb::module_ &m);
// The script form of a module (`python -m orvane_cmd.<name>`), run after the
// module has been imported normally.
using Script = void (*)(nb::module_ &m);

struct Registrar {
    Registrar(const char *name, Body body, Script script = nullptr);
};

struct ModuleEntry {
    Body body = nullptr;
    Script script = nullptr;
};
const ModuleEntry *find_module(const std::string &name);

// Registers a submodule from its own source file: ORVANE_SUBMODULE(build, body_fn[, script_fn]).
#define ORVANE_SUBMODULE(name, ...) \
    static const ::orvane::Registrar orvane_submodule_registrar_##name(#name, __VA_ARGS__)

// A module's global namespace. Functions capture it and resolve names when they
// run, as Python's global lookup does, so rebinding a module attribute (what
// monkeypatching in tests does) takes effect.
//
// It holds the module only weakly: the module dict holds the functions, and a
// strong reference back from a function's capture would be a cycle the garbage
// collector cannot see, so a dropped module would never be freed. The price:
// a function kept after its module is gone finds no module names any more
// (NameError), as a function of a cleared Python module does.
class Ns {
public:
    Ns() = default;
    explicit Ns(nb::handle module);
    // Module dict first, then builtins; NameError like Python otherwise.
    nb::object operator()(const char *name) const;
    void set(const char *name, nb::handle value) const;
    // The module's dict; NameError once the module is gone.
    nb::dict dict() const;

private:
    // The module, or None once it has been freed.
    nb::object module() const;
    nb::object ref_;
};

// `import a.b` returns the module a.b itself (not a).
nb::object import_module(const char *name);
// `from module import name`, with Python's ImportError when the name is missing.
nb::object import_from(const char *module, const char *name);
// Body helpers: `from module import name [as alias]` and `import a.b` (binds `a`).
void bind_from(nb::module_ &m, const char *module, const char *name, const char *alias = nullptr);
void bind_import(nb::module_ &m, const char *module, const char *alias = nullptr);

// Output goes through Python's print so that redirection and capture keep
// their order with Python's own output.
void print(const Ns &ns, nb::handle value);
void print(const Ns &ns, const std::string &text);
void print_end(const Ns &ns, const std::string &text, const char *end);

// Raising Python's own exception types with exact texts.
[[noreturn]] void raise(PyObject *type, const std::string &message);
// An OSError subclass chosen by errno, carrying errno and the file name as
// Python's own open() would, so str(e) reads the same.
[[noreturn]] void raise_os_error(int err, const std::string &filename);

// Checked C-API calls, after nanobind's raise_if_null: a NULL result or a
// negative status means a Python error is pending; raise it as C++ at once so
// no further call runs under it.
template <typename T = nb::object>
T check(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal<T>(result);
}
inline int check(int status) {
    if (status < 0)
        throw nb::python_error();
    return status;
}

// `except Exception:`: what a handler may swallow; KeyboardInterrupt,
// SystemExit and GeneratorExit always go on.
inline bool is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// `raise SystemExit(code)`.
[[noreturn]] void raise_exit(nb::handle code);

// `key in container`.
bool contains(nb::handle container, nb::handle key);

// seq[:n]: the first n characters of a text, the first n bytes of bytes.
nb::object slice_of(nb::handle seq, Py_ssize_t n);

// Pieces of a message as Python text: a C string (UTF-8), a std::string
// (UTF-8, undecodable bytes as surrogates) or str() of any object.
inline nb::str text_of(const char *s) { return nb::str(s); }
nb::str text_of(const std::string &s);
inline nb::str text_of(nb::handle h) { return check<nb::str>(PyObject_Str(h.ptr())); }

// Python str concatenation of the pieces, so names taken from sys.argv or a
// manifest keep every code point, lone surrogates included.
nb::str join_texts(nb::handle pieces);
template <class... Parts>
nb::str cat(const Parts &...parts) {
    nb::list pieces;
    (pieces.append(text_of(parts)), ...);
    return join_texts(pieces);
}

// Python's truth value and its == and != operators, errors raised as Python's.
bool truthy(nb::handle value);
bool py_eq(nb::handle a, nb::handle b);
bool py_ne(nb::handle a, nb::handle b);

// str() of any object, as UTF-8; lone surrogates from undecodable bytes as
// those bytes, any other lone surrogate as its three surrogatepass bytes.
std::string str_of(nb::handle value);
// A str's code points, exactly (NUL and lone surrogates included).
std::u32string code_points(nb::handle text);
// The type name as Python prints it (type(x).__name__).
std::string type_name(nb::handle value);
// A Python str from UTF-8 text; undecodable bytes (file names) as surrogates.
nb::str py_str(const std::string &text);
nb::str py_fsdecode(const std::string &path);
// A path argument (str or os.PathLike) as file-system bytes.
std::string fs_path(nb::handle path);

// A pending error of this type is cleared (`except type: pass`); any other
// pending error is raised.
void clear_error(PyObject *type);

// Files read without the GIL: these touch no Python object and return 0 or an
// errno value. A descriptor only read from is closed when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
};
// open() for reading as Python's does it (a folder is EISDIR); the size the
// file has now, when asked.
int open_for_reading(const std::string &path, Fd &f, long long *size = nullptr);
// Fills buf up to `want` bytes unless the file ends first, as a buffered read does.
int read_full(int fd, char *buf, size_t want, size_t &got);

// Whole file as bytes; raises the OSError Python's open()/read() would.
std::string read_file(const std::string &path);
// Whole file decoded as strict UTF-8 (Python's UnicodeDecodeError otherwise).
std::string read_utf8(const std::string &path);
// Python's repr() of a text, for messages that quote it.
std::string repr_of(const std::string &text);

}  // namespace orvane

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
class Ns {
public:
    Ns() = default;
    explicit Ns(nb::handle module);
    // Module dict first, then builtins; NameError like Python otherwise.
    nb::object operator()(const char *name) const;
    void set(const char *name, nb::handle value) const;
    nb::dict dict() const { return d_; }

private:
    nb::dict d_;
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

// Python's truth value and its == and != operators, errors raised as Python's.
bool truthy(nb::handle value);
bool py_eq(nb::handle a, nb::handle b);
bool py_ne(nb::handle a, nb::handle b);

// str() of any object, as UTF-8.
std::string str_of(nb::handle value);
// The type name as Python prints it (type(x).__name__).
std::string type_name(nb::handle value);
// A Python str from UTF-8 text; undecodable bytes (file names) as surrogates.
nb::str py_str(const std::string &text);
nb::str py_fsdecode(const std::string &path);
// A path argument (str or os.PathLike) as file-system bytes.
std::string fs_path(nb::handle path);

// Whole file as bytes; raises the OSError Python's open()/read() would.
std::string read_file(const std::string &path);
// Whole file decoded as strict UTF-8 (Python's UnicodeDecodeError otherwise).
std::string read_utf8(const std::string &path);
// Python's repr() of a text, for messages that quote it.
std::string repr_of(const std::string &text);

}  // namespace orvane

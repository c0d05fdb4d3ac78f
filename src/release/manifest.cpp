// orvane_cmd.build: the update manifest (native walk and hashing) and the ignore rules.
#include "release/build.hpp"
#include "core/pyio.hpp"

#include "core/hash.hpp"
#include "core/ignore.hpp"
#include "core/ignore_rule.hpp"
#include "core/json_text.hpp"
#include "core/walk.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::build {
namespace {

constexpr long long kBlockSize = 1048576;
constexpr long long kBlockThreshold = 8388608;

struct Listed {
    std::string key;   // the relative path as the manifest writes it (see utf8_pass)
    std::string path;  // as the walk joined it, for opening and for error texts
};

struct Failure {
    int err = 0;
    std::string path;
};

// Python text as UTF-8, lone surrogates written out as three bytes each, so
// the manifest text can hold what a text file would refuse and the refusal
// can be raised with the exact text (see write_manifest).
std::string utf8_pass(nb::handle text) {
    nb::bytes b = check<nb::bytes>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(b.c_str(), b.size());
}

// The patterns as code points when they are a list or tuple of str; otherwise
// the caller goes through the Python function per file, which fails (or, for
// an iterator, runs dry) as the Python loop would.
bool all_texts(nb::handle patterns, std::vector<std::u32string> &out) {
    if (!PyList_CheckExact(patterns.ptr()) && !PyTuple_CheckExact(patterns.ptr()))
        return false;
    for (nb::handle p : patterns) {
        if (!PyUnicode_Check(p.ptr()))
            return false;
        out.push_back(code_points(p));
    }
    return true;
}

nb::list load_gitignore(const Ns &ns, nb::handle dist_dir) {
    nb::object os = ns("os");
    nb::object join = os.attr("path").attr("join");
    nb::object exists = os.attr("path").attr("exists");
    nb::list patterns;
    nb::object paths[] = {join(dist_dir, ".gitignore"), nb::str(".gitignore")};
    for (nb::object &path : paths) {
        if (!truthy(exists(path)))
            continue;
        with_open(ns, path, "r", "utf-8", [&](nb::handle f) {
            for (nb::handle line : f) {
                nb::object stripped = line.attr("strip")();
                if (truthy(stripped) && !truthy(stripped.attr("startswith")("#")))
                    patterns.append(stripped);
            }
        });
    }
    return patterns;
}

// Hashes every listed file in walk order; stops at the first file that cannot
// be sized or read, as the walk in Python would.
bool hash_all(const std::vector<Listed> &listed, long long block_size, long long threshold,
              json_text::Value &files, Failure &fail) {
    for (const Listed &f : listed) {
        struct stat st;
        if (::stat(f.path.c_str(), &st) != 0) {
            fail = {errno, f.path};
            return false;
        }
        long long size = (long long)st.st_size;
        if (size >= threshold) {
            std::vector<std::string> blocks;
            std::string whole;
            size_t chunk = block_size > 0 ? (size_t)block_size : 0;
            if (int err = hash::sha256_blocks_nogil(f.path, chunk, blocks, &whole)) {
                fail = {err, f.path};
                return false;
            }
            json_text::Value entry = json_text::Value::object();
            entry.members.emplace_back("size", json_text::Value::integer(size));
            entry.members.emplace_back("sha256", json_text::Value::string(std::move(whole)));
            entry.members.emplace_back("block_size", json_text::Value::integer(block_size));
            json_text::Value list = json_text::Value::array();
            for (auto &b : blocks)
                list.items.push_back(json_text::Value::string(std::move(b)));
            entry.members.emplace_back("blocks", std::move(list));
            files.members.emplace_back(f.key, std::move(entry));
        } else {
            std::string hex;
            if (int err = hash::sha256_file_nogil(f.path, 1 << 20, hex)) {
                fail = {err, f.path};
                return false;
            }
            files.members.emplace_back(f.key, json_text::Value::string(std::move(hex)));
        }
    }
    return true;
}

int write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += (size_t)n;
    }
    return 0;
}

// json.dump's text of a manifest field: a str as a JSON string, anything else
// as the json module writes it (None as null, numbers, lists ...), or its error.
json_text::Value field_value(nb::handle value) {
    if (PyUnicode_Check(value.ptr()))
        return json_text::Value::string(utf8_pass(value));
    nb::object text = import_module("json").attr("dumps")(value, nb::arg("indent") = 2,
                                                          nb::arg("ensure_ascii") = false);
    return json_text::Value::raw(utf8_pass(text));
}

// Writes the manifest text; text with a lone surrogate is refused with the
// codec's own error, as writing it through a UTF-8 text file would be.
void write_manifest(const std::string &path, const std::string &text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        raise_os_error(errno, path);
    PyObject *valid = PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "strict");
    if (!valid) {
        ::close(fd);
        PyErr_Clear();
        nb::object t = check(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(),
                                                  "surrogatepass"));
        check(PyUnicode_AsUTF8String(t.ptr()));
    }
    Py_XDECREF(valid);
    int err;
    {
        nb::gil_scoped_release release;
        err = write_all(fd, text);
        if (::close(fd) != 0 && !err)
            err = errno;
    }
    if (err)
        raise_os_error(err, path);
}

void generate_manifest(const Ns &ns, nb::handle native_is_ignored, nb::handle app_name,
                       nb::handle version, nb::handle os_label, nb::handle arch,
                       nb::handle folder_name) {
    nb::object os = ns("os");
    nb::object dist_dir = os.attr("path").attr("join")("build", folder_name);
    nb::object manifest_name = nb::str("manifest-") + os_label + nb::str("-") + arch +
                               nb::str(".json");
    if (!truthy(os.attr("path").attr("isdir")(dist_dir))) {
        PyErr_Format(PyExc_RuntimeError, "Build output directory does not exist: %S", dist_dir.ptr());
        throw nb::python_error();
    }
    nb::object patterns = ns("load_gitignore")(dist_dir);

    const std::string top = fs_path(dist_dir);
    // What the walk meets: the path relative to the output folder (bytes) and
    // the path to open.
    std::vector<std::pair<std::string, std::string>> found;
    {
        nb::gil_scoped_release release;
        walk::walk(top, [&](const std::string &dir, std::vector<std::string> &,
                            std::vector<std::string> &names) {
            std::string prefix = dir.substr(top.size());
            while (!prefix.empty() && prefix[0] == '/')
                prefix.erase(0, 1);
            for (const std::string &name : names)
                found.emplace_back(prefix.empty() ? name : prefix + "/" + name,
                                   walk::join(dir, name));
        });
    }

    // Names are Python text as os.walk gives them (file-system decoding), so
    // the skip test and the ignore rules see exactly what Python code would.
    // A rebound is_ignored (a test double, a wrapper) is asked per file; the
    // module's own rule runs natively.
    nb::object is_ignored = ns("is_ignored");
    std::vector<std::u32string> texts;
    const bool native = is_ignored.is(native_is_ignored) && all_texts(patterns, texts);
    const ignore::Rules rules(native ? texts : std::vector<std::u32string>());
    std::vector<Listed> listed;
    for (auto &[rel_bytes, path] : found) {
        nb::str rel = py_fsdecode(rel_bytes);
        size_t slash = rel_bytes.rfind('/');
        nb::str base = slash == std::string::npos ? rel : py_fsdecode(rel_bytes.substr(slash + 1));
        if (py_eq(base, manifest_name))
            continue;
        if (native ? rules.ignored(code_points(rel)) : truthy(is_ignored(rel, patterns)))
            continue;
        listed.push_back({utf8_pass(rel), std::move(path)});
    }

    const long long block_size = nb::cast<long long>(ns("BLOCK_SIZE"));
    const long long threshold = nb::cast<long long>(ns("BLOCK_THRESHOLD"));
    json_text::Value files = json_text::Value::object();
    Failure fail;
    bool ok;
    {
        nb::gil_scoped_release release;
        ok = hash_all(listed, block_size, threshold, files, fail);
    }
    if (!ok)
        raise_os_error(fail.err, fail.path);
    const size_t count = files.members.size();

    json_text::Value doc = json_text::Value::object();
    const char *keys[4] = {"app_name", "version", "os", "arch"};
    nb::handle head[4] = {app_name, version, os_label, arch};
    for (int i = 0; i < 4; ++i)
        doc.members.emplace_back(keys[i], field_value(head[i]));
    doc.members.emplace_back("files", std::move(files));
    std::string text;
    {
        nb::gil_scoped_release release;
        text = json_text::dump(doc, 2);
    }
    nb::object out_path = os.attr("path").attr("join")(dist_dir, manifest_name);
    write_manifest(fs_path(out_path), text);
    print(ns, pyfmt("[builder] generated %S: %zu files", out_path.ptr(), count));
    ns("shutil").attr("copyfile")(out_path, os.attr("path").attr("join")("build", manifest_name));
    print(ns, cat("[builder] copied to build/", manifest_name));
}

}  // namespace

void define_manifest(nb::module_ &m, const Ns &ns) {
    m.attr("BLOCK_SIZE") = nb::int_(kBlockSize);
    m.attr("BLOCK_THRESHOLD") = nb::int_(kBlockThreshold);
    m.def("load_gitignore", [ns](nb::object dist_dir) { return load_gitignore(ns, dist_dir); },
          nb::arg("dist_dir").none(), nb::sig("def load_gitignore(dist_dir: str) -> list[str]"),
          "The ignore patterns for the output folder dist_dir: its .gitignore, then the "
          "workspace's.");
    m.def("is_ignored", [ns](nb::object rel_path, nb::object patterns) {
        return ignore::is_ignored(ns, rel_path, patterns);
    }, nb::arg("rel_path").none(), nb::arg("patterns").none(),
          nb::sig("def is_ignored(rel_path: str, patterns: list[str]) -> bool"),
          "True when the \"/\"-separated path is in a node_modules folder or matches one of "
          "the patterns.");
    nb::object own_is_ignored = m.attr("is_ignored");
    m.def("generate_manifest",
          [ns, own_is_ignored](nb::object app_name, nb::object version, nb::object os_label,
                               nb::object arch, nb::object folder_name) {
              generate_manifest(ns, own_is_ignored, app_name, version, os_label, arch, folder_name);
          },
          nb::arg("app_name").none(), nb::arg("version").none(), nb::arg("os_label").none(),
          nb::arg("arch").none(), nb::arg("folder_name").none(),
          nb::sig("def generate_manifest(app_name: str, version: str, os_label: str, arch: str, "
                  "folder_name: str) -> None"),
          "Write the update manifest of build/<folder_name> into that folder and copy it to "
          "build/.");
}

}  // namespace orvane::build

// orvane_cmd.build: the update manifest (native walk and hashing) and the ignore rules.
#include "release/build.hpp"
#include "core/pyio.hpp"

#include "core/hash.hpp"
#include "core/ignore.hpp"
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
    std::string rel;   // "/"-separated, relative to the output folder
    std::string path;  // as the walk joined it, for opening and for error texts
};

struct Failure {
    int err = 0;
    std::string path;
};

std::vector<std::string> text_list(nb::handle seq) {
    std::vector<std::string> out;
    for (nb::handle item : seq)
        out.push_back(fs_path(item));
    return out;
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
            files.members.emplace_back(f.rel, std::move(entry));
        } else {
            std::string hex;
            if (int err = hash::sha256_file_nogil(f.path, 1 << 20, hex)) {
                fail = {err, f.path};
                return false;
            }
            files.members.emplace_back(f.rel, json_text::Value::string(std::move(hex)));
        }
    }
    return true;
}

bool valid_utf8(const std::string &s) {
    for (char32_t c : ignore::to_u32(s))
        if (c >= 0xDC80 && c <= 0xDCFF)
            return false;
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

void generate_manifest(const Ns &ns, nb::handle native_is_ignored, nb::handle app_name,
                       nb::handle version, nb::handle os_label, nb::handle arch,
                       nb::handle folder_name) {
    nb::object os = ns("os");
    nb::object dist_dir = os.attr("path").attr("join")("build", folder_name);
    nb::str manifest_name = pyfmt("manifest-%S-%S.json", os_label.ptr(), arch.ptr());
    if (!truthy(os.attr("path").attr("isdir")(dist_dir))) {
        PyErr_Format(PyExc_RuntimeError, "Build output directory does not exist: %S", dist_dir.ptr());
        throw nb::python_error();
    }
    nb::object patterns = ns("load_gitignore")(dist_dir);

    // Everything the native part needs, converted while the GIL is held.
    const std::string top = fs_path(dist_dir);
    const std::string skip_name = fs_path(manifest_name);
    nb::object is_ignored = ns("is_ignored");
    // A rebound is_ignored (a test double, a wrapper) is honoured by asking it
    // per file; the module's own rule runs natively inside the walk.
    const bool native = is_ignored.is(native_is_ignored);
    const ignore::Rules rules(native ? text_list(patterns) : std::vector<std::string>());
    const long long block_size = nb::cast<long long>(ns("BLOCK_SIZE"));
    const long long threshold = nb::cast<long long>(ns("BLOCK_THRESHOLD"));
    std::string head[4];
    nb::handle head_values[4] = {app_name, version, os_label, arch};
    for (int i = 0; i < 4; ++i) {
        if (!nb::isinstance<nb::str>(head_values[i]))
            raise(PyExc_TypeError, "manifest fields must be str, not " + orvane::type_name(head_values[i]));
        head[i] = fs_path(head_values[i]);
    }

    std::vector<Listed> listed;
    {
        nb::gil_scoped_release release;
        walk::walk(top, [&](const std::string &dir, std::vector<std::string> &,
                            std::vector<std::string> &names) {
            std::string prefix = dir.substr(top.size());
            while (!prefix.empty() && prefix[0] == '/')
                prefix.erase(0, 1);
            for (const std::string &name : names) {
                if (name == skip_name)
                    continue;
                std::string rel = prefix.empty() ? name : prefix + "/" + name;
                if (native && rules.ignored(rel))
                    continue;
                listed.push_back({std::move(rel), walk::join(dir, name)});
            }
        });
    }
    if (!native) {
        std::vector<Listed> kept;
        for (Listed &f : listed)
            if (!truthy(is_ignored(py_fsdecode(f.rel), patterns)))
                kept.push_back(std::move(f));
        listed.swap(kept);
    }

    json_text::Value doc = json_text::Value::object();
    const char *keys[4] = {"app_name", "version", "os", "arch"};
    for (int i = 0; i < 4; ++i)
        doc.members.emplace_back(keys[i], json_text::Value::string(head[i]));
    json_text::Value files = json_text::Value::object();
    Failure fail;
    bool ok;
    std::string text;
    {
        nb::gil_scoped_release release;
        ok = hash_all(listed, block_size, threshold, files, fail);
        if (ok) {
            doc.members.emplace_back("files", std::move(files));
            text = json_text::dump(doc, 2);
        }
    }
    if (!ok)
        raise_os_error(fail.err, fail.path);
    size_t count = doc.members.back().second.members.size();

    nb::object out_path = os.attr("path").attr("join")(dist_dir, manifest_name);
    const std::string out_b = fs_path(out_path);
    int fd = ::open(out_b.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        raise_os_error(errno, out_b);
    if (!valid_utf8(text)) {
        // Names that are not UTF-8 cannot be written as UTF-8 text; raise the
        // codec's own error, as writing through a UTF-8 text file would.
        ::close(fd);
        nb::str t = py_str(text);
        PyObject *b = PyUnicode_AsUTF8String(t.ptr());
        Py_XDECREF(b);
        throw nb::python_error();
    }
    int err;
    {
        nb::gil_scoped_release release;
        err = write_all(fd, text);
        if (::close(fd) != 0 && !err)
            err = errno;
    }
    if (err) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    print(ns, pyfmt("[builder] generated %S: %zu files", out_path.ptr(), count));
    ns("shutil").attr("copyfile")(out_path, os.attr("path").attr("join")("build", manifest_name));
    print(ns, pyfmt("[builder] copied to build/%U", manifest_name.ptr()));
}

bool is_ignored(nb::handle rel_path, nb::handle patterns) {
    std::string rel = fs_path(rel_path);
    std::vector<std::string> pats = text_list(patterns);
    nb::gil_scoped_release release;
    return ignore::Rules(pats).ignored(rel);
}

}  // namespace

void define_manifest(nb::module_ &m, const Ns &ns) {
    m.attr("BLOCK_SIZE") = nb::int_(kBlockSize);
    m.attr("BLOCK_THRESHOLD") = nb::int_(kBlockThreshold);
    m.def("load_gitignore", [ns](nb::object dist_dir) { return load_gitignore(ns, dist_dir); },
          nb::arg("dist_dir"));
    m.def("is_ignored", [](nb::object rel_path, nb::object patterns) {
        return is_ignored(rel_path, patterns);
    }, nb::arg("rel_path"), nb::arg("patterns"));
    nb::object own_is_ignored = m.attr("is_ignored");
    m.def("generate_manifest",
          [ns, own_is_ignored](nb::object app_name, nb::object version, nb::object os_label,
                               nb::object arch, nb::object folder_name) {
              generate_manifest(ns, own_is_ignored, app_name, version, os_label, arch, folder_name);
          },
          nb::arg("app_name"), nb::arg("version"), nb::arg("os_label"), nb::arg("arch"),
          nb::arg("folder_name"));
}

}  // namespace orvane::build

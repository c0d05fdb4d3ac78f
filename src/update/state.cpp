// orvane_cmd.auto_update: what is installed here (folder, key, platform, ignore rules, hashes, entries).
#include "update/auto_update.hpp"

#include "core/hash.hpp"
#include "core/ignore_rule.hpp"
#include "core/pyio.hpp"

#include <string>
#include <vector>

namespace orvane::update {

nb::object running_executable(const Ns &ns) {
    nb::object exe = ns("sys").attr("executable");
    nb::object path = ns("os").attr("path");
    if (!truthy(exe) || truthy(path.attr("isfile")(exe)))
        return exe;
    nb::object own = path.attr("realpath")("/proc/self/exe");
    return truthy(path.attr("isfile")(own)) ? own : exe;
}

namespace {

// Reads a text file line by line through Python's own text layer, so line
// ends and decoding errors are exactly those of open(path, encoding="utf-8").
nb::list read_lines(const Ns &ns, nb::handle path) {
    nb::list lines;
    with_open(ns, path, "r", "utf-8", [&](nb::handle file) {
        for (nb::handle line : file)
            lines.append(line);
    });
    return lines;
}

}  // namespace

void define_state(nb::module_ &m, const Ns &ns) {
    m.def("_app_dir", [ns]() {
        return ns("os").attr("path").attr("dirname")(ns("sys").attr("executable"));
    });

    m.def(
        "_load_community_key",
        [ns](nb::object app_dir) -> nb::object {
            nb::object path = ns("os").attr("path").attr("join")(app_dir, "build.json");
            if (!truthy(ns("os").attr("path").attr("exists")(path)))
                return nb::none();
            // A broken build record means "no key": the keyless area still works.
            try {
                nb::object data;
                with_open(ns, path, "r", "utf-8",
                          [&](nb::handle file) { data = ns("json").attr("load")(file); });
                return data.attr("get")("COMMUNITY_KEY");
            } catch (nb::python_error &e) {
                if (!is_exception(e))
                    throw;
                return nb::none();
            }
        },
        nb::arg("app_dir").none());

    m.def("_detect_platform", [ns]() {
        std::string machine = str_of(ns("platform").attr("machine")().attr("lower")());
        const char *arch = "x64";
        if (machine == "arm64" || machine == "aarch64")
            arch = "arm64";
        else if (machine.compare(0, 4, "armv") == 0)
            arch = "armv7";
        // Only Linux builds are looked up by this client, whatever it runs on.
        return nb::make_tuple("linux", arch, "Linux");
    });

    m.def(
        "_read_gitignore",
        [ns](nb::object app_dir) {
            nb::object path = ns("os").attr("path").attr("join")(app_dir, ".gitignore");
            nb::list patterns;
            if (!truthy(ns("os").attr("path").attr("exists")(path)))
                return patterns;
            for (nb::handle line : read_lines(ns, path)) {
                nb::object stripped = line.attr("strip")();
                if (truthy(stripped) && !truthy(stripped.attr("startswith")("#")))
                    patterns.append(stripped);
            }
            return patterns;
        },
        nb::arg("app_dir").none());

    m.def(
        "_is_ignored",
        [ns](nb::object rel_path, nb::object patterns) {
            return ignore::is_ignored(ns, rel_path, patterns);
        },
        nb::arg("rel_path").none(), nb::arg("patterns").none());

    m.def(
        "_sha256_file",
        [](nb::object path) { return hash::sha256_file(fs_path(path), 65536); },
        nb::arg("path").none());

    // The default is the block length as it stood at load time, like a Python
    // default argument; rebinding BLOCK_SIZE later does not change it.
    m.def(
        "_hash_blocks",
        [](nb::object path, nb::object block_size) {
            std::string p = fs_path(path);
            // Block lengths behave as a file read's size argument: None or a
            // negative length reads the rest of the file as one block, anything
            // that is not an integer fails at the first read, after the open.
            if (!block_size.is_none() && !PyIndex_Check(block_size.ptr())) {
                hash::sha256_blocks(p, 0);
                raise(PyExc_TypeError, "argument should be integer or None, not '" +
                                           orvane::type_name(block_size) + "'");
            }
            Py_ssize_t n = -1;
            if (!block_size.is_none()) {
                n = PyNumber_AsSsize_t(block_size.ptr(), PyExc_OverflowError);
                if (n == -1 && PyErr_Occurred())
                    throw nb::python_error();
            }
            if (n >= 0)
                return hash::sha256_blocks(p, (size_t)n);
            std::string whole;
            std::vector<std::string> pieces = hash::sha256_blocks(p, 65536, &whole);
            std::vector<std::string> out;
            if (!pieces.empty())
                out.push_back(whole);
            return out;
        },
        nb::arg("path").none(), nb::arg("block_size").none() = ns("BLOCK_SIZE"));

    m.def(
        "_is_block_entry",
        [](nb::object val) {
            if (!PyDict_Check(val.ptr()))
                return false;
            nb::object blocks = val.attr("get")("blocks");
            if (!PyList_Check(blocks.ptr()))
                return false;
            return contains(val, nb::str("sha256"));
        },
        nb::arg("val").none());

    m.def(
        "_entry_sha256",
        [](nb::object val) -> nb::object {
            if (PyUnicode_Check(val.ptr()))
                return val;
            if (PyDict_Check(val.ptr()))
                return val.attr("get")("sha256");
            return nb::none();
        },
        nb::arg("val").none());

    m.def(
        "_scan_local_files",
        [ns](nb::object app_dir, nb::object ignore_patterns) {
            nb::object path_mod = ns("os").attr("path");
            nb::object join = path_mod.attr("join"), relpath = path_mod.attr("relpath");
            nb::object sep = ns("os").attr("sep");
            nb::dict result;
            for (nb::handle step : ns("os").attr("walk")(app_dir)) {
                nb::object root = step[0], files = step[2];
                for (nb::handle name : files) {
                    std::string n = str_of(name);
                    // The update's own files differ between versions by design.
                    if (n == "manifest.json" || n == "update.bat" || n == "update.sh")
                        continue;
                    if (n.size() >= 14 && n.rfind("manifest-", 0) == 0 &&
                        n.compare(n.size() - 5, 5, ".json") == 0)
                        continue;
                    nb::object full = join(root, name);
                    nb::object rel = relpath(full, app_dir).attr("replace")(sep, "/");
                    if (truthy(ns("_is_ignored")(rel, ignore_patterns)))
                        continue;
                    try {
                        result[rel] = ns("_sha256_file")(full);
                    } catch (nb::python_error &e) {
                        if (!is_exception(e))
                            throw;
                    }
                }
            }
            return result;
        },
        nb::arg("app_dir").none(), nb::arg("ignore_patterns").none());
}

}  // namespace orvane::update

// orvane_cmd.publish: uploads a finished build to the update server in batches.
#include "core/core.hpp"
#include "core/pyio.hpp"
#include "core/walk.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace nb = nanobind;
using namespace orvane;

constexpr size_t kBatchSize = 100;
constexpr int kCheckTimeout = 30;
constexpr int kUploadTimeout = 600;
constexpr Py_ssize_t kQuoteLimit = 500;
// Uploaded media belongs to the running application, never to a release.
constexpr const char *kSkipDir = "media";

std::string head_of(nb::handle text) {
    return str_of(slice_of(text, kQuoteLimit));
}

struct Entry {
    std::string rel;   // "/"-separated path below the output folder
    std::string full;  // path on disk, file-system bytes
};

// os.walk of the output folder with every "media" folder pruned before the
// descent, collected without the GIL.
void walk_files(const std::string &top, std::vector<Entry> &out) {
    walk::walk(top, [&](const std::string &dirpath, std::vector<std::string> &dirs,
                        std::vector<std::string> &files) {
        std::string rel = dirpath.substr(top.size());
        if (!rel.empty() && rel[0] == '/')
            rel.erase(0, 1);
        if (!rel.empty())
            rel += "/";
        for (const auto &f : files)
            out.push_back({rel + f, walk::join(dirpath, f)});
        dirs.erase(std::remove(dirs.begin(), dirs.end(), std::string(kSkipDir)), dirs.end());
    });
}

// A manifest or build record that cannot be read, is not UTF-8 or is not JSON
// is refused with one line; a text that is not UTF-8 is as corrupt as one that
// is not JSON, so it must not escape as an exception either.
bool unreadable_json(const Ns &ns, nb::python_error &e) {
    return e.matches(PyExc_OSError) || e.matches(ns("json").attr("JSONDecodeError")) ||
           e.matches(PyExc_UnicodeDecodeError);
}

// json.load of a UTF-8 file, closed whatever happens. A file that cannot be
// read or parsed is refused with its one line and gives no object.
template <typename Say>
nb::object load_json(const Ns &ns, nb::handle path, const char *what, Say &&say) {
    nb::object data;
    try {
        with_open(ns, path, "r", "utf-8", [&](nb::handle f) { data = ns("json").attr("load")(f); });
    } catch (nb::python_error &e) {
        if (!unreadable_json(ns, e))
            throw;
        say(std::string("failed to parse ") + what + ": " + str_of(e.value()));
        return nb::object();
    }
    return data;
}

// Closes every file of a batch however the batch ends; a failing close must
// not hide how the batch went.
struct OpenFiles {
    std::vector<nb::object> files;
    ~OpenFiles() {
        for (auto &f : files) {
            try {
                f.attr("close")();
            } catch (nb::python_error &) {
            }
        }
    }
};

bool publish(const Ns &ns, nb::object os_label, nb::object code) {
    auto say = [&](const std::string &text) { print(ns, "[publisher] " + text); };
    nb::object os = ns("os");
    nb::object ospath = os.attr("path");
    std::string label = str_of(os_label);

    nb::object build_dir = ospath.attr("join")(os.attr("getcwd")(), "build");
    if (!truthy(ospath.attr("isdir")(build_dir))) {
        say("build/ directory not found, nothing to publish");
        return false;
    }

    // "manifest-" + os_label + "-": a label that is not text fails as that
    // concatenation does.
    nb::object prefix = check(PyNumber_Add(nb::str("manifest-").ptr(), os_label.ptr()));
    prefix = check(PyNumber_Add(prefix.ptr(), nb::str("-").ptr()));
    nb::object manifest_name, manifest_path;
    for (nb::handle name : os.attr("listdir")(build_dir)) {
        if (truthy(name.attr("startswith")(prefix)) && truthy(name.attr("endswith")(".json"))) {
            manifest_name = nb::borrow(name);
            manifest_path = ospath.attr("join")(build_dir, name);
            break;
        }
    }
    if (!manifest_name.is_valid()) {
        say(str_of(prefix) + "{arch}.json not found in build/");
        return false;
    }

    nb::object manifest = load_json(ns, manifest_path, "manifest", say);
    if (!manifest.is_valid())
        return false;
    nb::object app_name = manifest.attr("get")("app_name");
    nb::object version = manifest.attr("get")("version");
    nb::object m_os = manifest.attr("get")("os");
    nb::object m_arch = manifest.attr("get")("arch");
    if (!truthy(app_name) || !truthy(version)) {
        say("manifest missing required fields (app_name/version)");
        return false;
    }
    std::string app = str_of(app_name), ver = str_of(version);
    say("local manifest: app_name=" + app + ", version=" + ver + ", os=" + str_of(m_os) +
        ", arch=" + str_of(m_arch));

    // Builds name their folders with the display label ("Linux"), manifests
    // with the OS label ("linux"): the exact name only matches on a
    // case-insensitive file system, the prefix scan finds it elsewhere.
    nb::object output_dir = ospath.attr("join")(build_dir, py_str(app + "-" + ver + "-" + label));
    if (!truthy(ospath.attr("isdir")(output_dir))) {
        nb::str folder_prefix = py_str(app + "-" + ver + "-");
        output_dir = nb::object();
        for (nb::handle name : os.attr("listdir")(build_dir)) {
            nb::object candidate = ospath.attr("join")(build_dir, name);
            if (truthy(ospath.attr("isdir")(candidate)) &&
                truthy(name.attr("startswith")(folder_prefix))) {
                output_dir = candidate;
                break;
            }
        }
        if (!output_dir.is_valid()) {
            say("output folder not found for app_name=" + app + ", version=" + ver + ", os=" + label);
            return false;
        }
    }
    say("output folder: " + str_of(output_dir));

    nb::object record_path = ospath.attr("join")(output_dir, "build.json");
    if (!truthy(ospath.attr("exists")(record_path))) {
        say("build.json not found in output folder");
        return false;
    }
    nb::object record = load_json(ns, record_path, "build.json", say);
    if (!record.is_valid())
        return false;
    nb::object community_key = record.attr("get")("COMMUNITY_KEY");
    if (!truthy(community_key)) {
        say("COMMUNITY_KEY not found in build.json");
        return false;
    }

    // The key goes into the path as it is: keys are URL-safe by construction.
    std::string base = str_of(ns("baseurl")().attr("rstrip")("/"));
    nb::str check_url = py_str(base + "/auth/" + str_of(community_key) + "/");
    say("checking server version: GET " + str_of(check_url));

    nb::object request_error = ns("requests").attr("exceptions").attr("RequestException");
    nb::object resp;
    try {
        resp = ns("requests").attr("get")(check_url, nb::arg("timeout") = kCheckTimeout);
    } catch (nb::python_error &e) {
        if (!e.matches(request_error))
            throw;
        say("server check error: " + str_of(e.value()));
        return false;
    }
    nb::object status = resp.attr("status_code");
    if (status.equal(nb::int_(404))) {
        say("server returned 404, treating as no existing version, will upload");
    } else if (!status.equal(nb::int_(200))) {
        say("server check failed, HTTP " + str_of(status) + ": " + head_of(resp.attr("text")));
        return false;
    } else {
        nb::object remote;
        try {
            remote = resp.attr("json")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError))
                throw;
            say("server returned non-JSON response: " + head_of(resp.attr("text")));
            return false;
        }
        nb::object remote_app = remote.attr("get")("app_name");
        nb::object remote_ver = remote.attr("get")("version");
        say("server: app_name=" + str_of(remote_app) + ", version=" + str_of(remote_ver));
        if (remote_app.equal(app_name) && remote_ver.equal(version)) {
            say("server already has this version, skipping upload");
            return true;
        }
    }

    nb::str update_url = check_url;
    say("update URL: " + str_of(update_url));

    std::vector<Entry> walked;
    {
        std::string top = fs_path(output_dir);
        nb::gil_scoped_release unlocked;
        walk_files(top, walked);
    }
    struct Part {
        nb::object name, file_name, path;
    };
    std::vector<Part> entries;
    entries.reserve(walked.size() + 1);
    entries.push_back({nb::str("manifest"), manifest_name, manifest_path});
    for (const auto &w : walked) {
        nb::str rel = py_fsdecode(w.rel);
        entries.push_back({rel, rel, py_fsdecode(w.full)});
    }

    const size_t total = entries.size();
    say("uploading " + std::to_string(total) + " files...");

    nb::object form = nb::none();
    if (truthy(code)) {
        nb::dict d;
        d["code"] = code;
        form = d;
    }

    const size_t batches = (total + kBatchSize - 1) / kBatchSize;
    for (size_t start = 0; start < total; start += kBatchSize) {
        const size_t end = std::min(total, start + kBatchSize);
        const std::string tag = "batch " + std::to_string(start / kBatchSize + 1) + "/" +
                                std::to_string(batches);
        nb::object answer;
        try {
            OpenFiles open_files;
            nb::list parts;
            for (size_t i = start; i < end; ++i) {
                nb::object f = ns("open")(entries[i].path, "rb");
                open_files.files.push_back(f);
                parts.append(nb::make_tuple(
                    entries[i].name,
                    nb::make_tuple(entries[i].file_name, f, "application/octet-stream")));
            }
            answer = ns("requests").attr("post")(update_url, nb::arg("files") = parts,
                                                 nb::arg("data") = form,
                                                 nb::arg("timeout") = kUploadTimeout);
        } catch (nb::python_error &e) {
            // Request errors are OS errors too, so they are told apart first.
            if (e.matches(request_error)) {
                say(tag + " upload error: " + str_of(e.value()));
                return false;
            }
            if (e.matches(PyExc_OSError)) {
                say(tag + " file read error: " + str_of(e.value()));
                return false;
            }
            throw;
        }
        nb::object st = answer.attr("status_code");
        if (!st.equal(nb::int_(200)) && !st.equal(nb::int_(201))) {
            say(tag + " failed, HTTP " + str_of(st) + ": " + head_of(answer.attr("text")));
            return false;
        }
        say(tag + " ok (" + std::to_string(end - start) + " files)");
    }
    say("upload success");
    return true;
}

void body(nb::module_ &m) {
    m.doc() = "Upload a finished build to the update server in batches.";
    bind_import(m, "os");
    bind_import(m, "json");
    bind_import(m, "sys");
    bind_import(m, "requests");
    bind_from(m, "orvane_cmd.baseurl", "baseurl");
    Ns ns(m);
    m.def(
        "publish",
        [ns](nb::object os_label, nb::object code, nb::object /*folder*/) {
            return publish(ns, os_label, code);
        },
        nb::arg("os_label").none(), nb::arg("code").none(), nb::arg("folder").none() = "",
        nb::sig("def publish(os_label: str, code: str | None, folder: str | None = '') -> bool"),
        "Upload the build for this OS label to the update server; True once the server has it.");
}

void script(nb::module_ &m) {
    Ns ns(m);
    nb::object argv = ns("sys").attr("argv");
    if (nb::len(argv) < 3) {
        print(ns, "Usage: python publish <os> <code>");
        raise_exit(nb::int_(1));
    }
    nb::object ok = ns("publish")(argv[1], argv[2]);
    raise_exit(nb::int_(truthy(ok) ? 0 : 1));
}

}  // namespace

ORVANE_SUBMODULE(publish, body, script);

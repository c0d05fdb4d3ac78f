// orvane_cmd.auto_update: check_update, the comparison with the server and the staging of an update.
#include "update/auto_update.hpp"
#include "core/pyio.hpp"

#include <optional>

namespace orvane::update {
namespace {

// ---------------------------------------------------------------------------
// Small Python-object helpers. Messages are assembled from Python texts so that
// whatever the manifests hold (non-ASCII names, lone surrogates) is printed as
// Python would print it.

// format(value, format_spec)
nb::str fmt(nb::handle value, const char *format_spec) {
    return check<nb::str>(PyObject_Format(value.ptr(), nb::str(format_spec).ptr()));
}

// mapping.get(key, fallback)
nb::object get(nb::handle mapping, const char *key, nb::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

// container[key]
nb::object item(nb::handle container, nb::handle key) {
    return check(PyObject_GetItem(container.ptr(), key.ptr()));
}

// A file that cannot be read hashes to None, which equals no expected digest.
nb::object sha256_or_none(const Ns &ns, nb::handle p) {
    try {
        return ns("_sha256_file")(p);
    } catch (nb::python_error &e) {
        if (!is_exception(e))
            throw;
        return nb::none();
    }
}

// The part of a "/"-separated path after its last "/".
nb::object base_name(nb::handle rel) { return rel.attr("rsplit")("/", 1)[-1]; }

// The URL of a file of the version folder. The relative path is percent-encoded
// ("/" kept): the HTTP client refuses blanks, control characters and non-ASCII
// in a request line, and a literal "%" must not be decoded by the server. A
// name with no UTF-8 form (a lone surrogate) has no encoded form either; it
// goes as it is, so the request for it fails inside the transport's guards
// and the update is skipped through its failure lines.
nb::object file_url(const Ns &ns, nb::handle base, nb::handle rel) {
    try {
        return base + ns("urllib").attr("parse").attr("quote")(rel, nb::arg("safe") = "/");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeEncodeError))
            throw;
        return base + rel;
    }
}

// The text as UTF-8, lone surrogates kept as their own three bytes.
std::string utf8_pass(nb::handle s) {
    nb::object b = check(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t)PyBytes_GET_SIZE(b.ptr()));
}

// A manifest path may only ever name something inside the application folder:
// absolute paths and ".." components are dropped before anything is hashed,
// fetched or deleted.
bool is_safe_relative_path(nb::handle rel) {
    if (!PyUnicode_Check(rel.ptr()))
        return false;
    std::string s = utf8_pass(rel);
    if (!s.empty() && s[0] == '/')
        return false;
    size_t start = 0;
    while (true) {
        size_t slash = s.find('/', start);
        size_t end = slash == std::string::npos ? s.size() : slash;
        if (s.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// Names the update machinery itself owns, and folders of user data, are never
// deleted even when the new version no longer lists them.
bool spared_by_name(const std::string &rel) {
    size_t slash = rel.rfind('/');
    std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (base == "update.bat" || base == "update.sh" || base == "manifest.json")
        return true;
    if (base.size() >= 14 && base.compare(0, 9, "manifest-") == 0 &&
        base.compare(base.size() - 5, 5, ".json") == 0)
        return true;
    std::string norm = rel;
    for (char &c : norm)
        if (c == '\\')
            c = '/';
    for (const char *prefix : {"dbs/", "logs/", "__pycache__/"}) {
        std::string p(prefix);
        if (norm.compare(0, p.size(), p) == 0 || norm.find("/" + p) != std::string::npos)
            return true;
    }
    return false;
}

// The caller's status label and progress bar. Each is looked at afresh on every
// use ("used only while it tests true"), and every change is followed by the
// object's update() so the caller's window repaints while we block it.
struct Ui {
    nb::object label, bar;

    void text(nb::handle t) const {
        if (!truthy(label))
            return;
        label.attr("config")(nb::arg("text") = t);
        label.attr("update")();
    }
    void value(nb::handle v) const {
        if (!truthy(bar))
            return;
        check(PyObject_SetItem(bar.ptr(), nb::str("value").ptr(), v.ptr()));
        bar.attr("update")();
    }
};

// ---------------------------------------------------------------------------
// Apply phase: stage every download, hand over to the update script.

struct Apply {
    const Ns &ns;
    nb::object app_name, app_dir, manifest_name, remote_manifest, file_base_url;
    nb::list to_download, to_delete;
    Ui ui;

    nb::object total_bytes = nb::int_(0);
    nb::object downloaded_bytes = nb::int_(0);

    nb::object path_fn(const char *name) const { return ns("os").attr("path").attr(name); }

    void update_progress(nb::handle extra_text) const {
        if (!truthy(ui.bar))
            return;
        nb::object pct = nb::int_(0);
        if (total_bytes > nb::int_(0))
            pct = downloaded_bytes / total_bytes * nb::int_(100);
        nb::object shown = ns("min")(pct, 100);
        check(PyObject_SetItem(ui.bar.ptr(), nb::str("value").ptr(), shown.ptr()));
        nb::object mb = nb::int_(1024);
        nb::object done = downloaded_bytes / mb / mb;
        nb::object total = total_bytes / mb / mb;
        if (truthy(ui.label)) {
            nb::str figures = cat(fmt(done, ".1f"), "MB / ", fmt(total, ".1f"), "MB (",
                                  fmt(pct, ".0f"), "%)");
            nb::str t = truthy(extra_text) ? cat(extra_text, "  ", figures)
                                           : cat("Downloading  ", figures);
            ui.label.attr("config")(nb::arg("text") = t);
            ui.label.attr("update")();
        }
        ui.bar.attr("update")();
    }

    // The staged copy must be what the manifest says; a wrong file must never
    // reach the application folder.
    void verify_whole(nb::handle path, nb::handle dest) const {
        nb::object want = ns("_entry_sha256")(item(get(remote_manifest, "files", nb::dict()), path));
        nb::object got = ns("_sha256_file")(dest);
        if (py_ne(got, want)) {
            PyErr_SetObject(PyExc_RuntimeError,
                            cat("SHA-256 mismatch (expected ", want, ", got ", got, ")").ptr());
            throw nb::python_error();
        }
    }

    // A copy of the installed file with the changed byte ranges written in.
    void patch_blocks(nb::handle it, nb::handle blocks, nb::handle path, nb::handle url,
                      nb::handle dest) {
        nb::object local_path = path_fn("join")(app_dir, path);
        ns("os").attr("makedirs")(path_fn("dirname")(dest), nb::arg("exist_ok") = true);
        if (truthy(path_fn("isfile")(local_path)))
            ns("shutil").attr("copyfile")(local_path, dest);
        else
            ns("open")(dest, "wb").attr("close")();
        nb::object block_len = item(it, nb::str("block_size"));
        nb::object remote_size = get(it, "size", nb::none());
        bool sized = !remote_size.is_none() && !py_eq(remote_size, nb::int_(0));
        for (nb::handle bi : blocks) {
            nb::object byte_start = nb::borrow(bi) * block_len;
            nb::object byte_end =
                sized ? ns("min")((nb::borrow(bi) + nb::int_(1)) * block_len, remote_size) -
                            nb::int_(1)
                      : byte_start + block_len - nb::int_(1);
            nb::object ranged = ns("_download_range")(url, dest, byte_start, byte_end);
            if (truthy(ranged)) {
                downloaded_bytes = downloaded_bytes + block_len;
                update_progress(cat("Downloading ", base_name(path)));
            } else {
                // The server sent the whole file instead; dest holds it now.
                downloaded_bytes = downloaded_bytes + (sized ? remote_size : block_len);
                break;
            }
        }
        // An installed file longer than the new one keeps its old tail
        // through the patch; cut it so a sound patch verifies instead of
        // costing a second, whole download. Only a size as our manifest
        // writer gives it (a whole number) is a length to cut to; any other
        // value leaves the patch to the check below.
        if (sized && PyLong_Check(remote_size.ptr()) && remote_size >= nb::int_(0))
            ns("os").attr("truncate")(dest, remote_size);
        nb::object actual = sha256_or_none(ns, dest);
        if (py_ne(actual, item(it, nb::str("sha256")))) {
            print(ns, cat("[Update] block verify mismatch for ", path,
                          ", falling back to full download"));
            ns("_download")(url, dest);
            verify_whole(path, dest);
        }
    }

    void fetch_whole(nb::handle path, nb::handle url, nb::handle dest) {
        ns("_download")(url, dest);
        verify_whole(path, dest);
        nb::object fsize = path_fn("getsize")(dest);
        total_bytes = total_bytes + fsize;
        downloaded_bytes = downloaded_bytes + fsize;
        update_progress(cat("Downloading ", base_name(path)));
    }

    // Stages one item; returns the exception that failed it, if any.
    std::optional<nb::object> stage(nb::handle it, nb::handle path, nb::handle url,
                                    nb::handle dest) {
        try {
            nb::object blocks = get(it, "blocks", nb::none());
            if (!blocks.is_none() && truthy(blocks))
                patch_blocks(it, blocks, path, url, dest);
            else
                fetch_whole(path, url, dest);
            // A download is created without execute bits; the script starts
            // the executable under the application's name, which may come as
            // a new file, so it gets the mode of the executable running now.
            if (py_eq(path, app_name)) {
                nb::object mode = ns("os").attr("stat")(running_executable(ns)).attr("st_mode");
                ns("os").attr("chmod")(dest, mode & nb::int_(07777));
            }
            return std::nullopt;
        } catch (nb::python_error &e) {
            if (!is_exception(e))
                throw;
            return nb::borrow(e.value());
        }
    }

    // The executable the script starts once the copy is done. The build names
    // the Linux executable after the application plus a suffix, so the plain
    // application name is only right when the new version really ships a file
    // of that name; otherwise restart the running executable, whose file the
    // copy has replaced if it changed. This way the script never removes an
    // executable without its successor being in place.
    nb::object restart_target() const {
        nb::object files = get(remote_manifest, "files", nb::dict());
        if (contains(files, app_name))
            return path_fn("join")(app_dir, app_name);
        return running_executable(ns);
    }

    bool run() {
        nb::object temp_dir =
            ns("tempfile").attr("mkdtemp")(nb::arg("prefix") = "orvane_update_");

        for (nb::handle it : to_download) {
            nb::object blocks = get(it, "blocks", nb::none());
            if (blocks.is_none() || !truthy(blocks))
                continue;
            nb::object bl = get(it, "block_size", nb::none());
            if (bl.is_none())
                bl = ns("BLOCK_SIZE");
            total_bytes = total_bytes + nb::int_(nb::len(blocks)) * bl;
        }

        if (truthy(ui.bar)) {
            ui.value(nb::int_(0));
            update_progress(cat("Preparing to download ", std::to_string(nb::len(to_download)),
                                " files"));
        }

        for (nb::handle it : to_download) {
            nb::object path = item(it, nb::str("path"));
            nb::object url = file_url(ns, file_base_url, path);
            nb::object dest = path_fn("join")(temp_dir, path);
            if (auto err = stage(it, path, url, dest)) {
                print(ns, cat("Download failed: ", path, " - ", *err));
                ns("shutil").attr("rmtree")(temp_dir, nb::arg("ignore_errors") = true);
                ui.value(nb::int_(0));
                ui.text(nb::str("Update download failed, skipping"));
                return false;
            }
        }

        ui.value(nb::int_(100));
        ui.text(nb::str("Update download complete, applying..."));

        nb::object staged_manifest = path_fn("join")(temp_dir, manifest_name);
        try {
            with_open(ns, staged_manifest, "w", "utf-8", [&](nb::handle f) {
                ns("json").attr("dump")(remote_manifest, f, nb::arg("indent") = 2,
                                        nb::arg("ensure_ascii") = false);
            });
        } catch (nb::python_error &e) {
            if (!is_exception(e))
                throw;
            print(ns, cat("[Update] Warning: failed to write new manifest to temp: ", e.value()));
            // The script copies whatever the staging folder holds: a manifest
            // cut short there would replace the installed one and end every
            // later update check.
            remove_quietly(staged_manifest);
        }

        nb::object new_exe_path = restart_target();
        nb::object script_path = ns("_generate_update_script")(
            app_dir, temp_dir, to_delete, nb::arg("manifest_name") = manifest_name,
            nb::arg("new_exe_path") = new_exe_path);

        try {
            nb::object subprocess = ns("subprocess");
            nb::object devnull = subprocess.attr("DEVNULL");
            nb::list argv;
            argv.append("bash");
            argv.append(script_path);
            subprocess.attr("Popen")(argv,
                                     nb::arg("cwd") = app_dir, nb::arg("stdin") = devnull,
                                     nb::arg("stdout") = devnull, nb::arg("stderr") = devnull,
                                     nb::arg("close_fds") = true, nb::arg("shell") = false,
                                     nb::arg("start_new_session") = true);
        } catch (nb::python_error &e) {
            if (!is_exception(e))
                throw;
            start_failed(e, temp_dir, script_path);
            return false;
        }

        ns("time").attr("sleep")(0.3);
        return true;
    }

    void start_failed(nb::python_error &e, nb::handle temp_dir, nb::handle script_path) {
        nb::object exc = nb::borrow(e.value());
        nb::str formatted = formatted_traceback(exc);
        nb::str report = cat(orvane::type_name(exc), ": ", exc, "\n", formatted);
        print(ns, cat("[Update] FATAL: failed to start update script.\n", report));
        try {
            with_open(ns, path_fn("join")(app_dir, "update_crash.log"), "a", "utf-8",
                      [&](nb::handle f) {
                          nb::object write = f.attr("write");
                          write(cat("===== ", ns("time").attr("strftime")("%Y-%m-%d %H:%M:%S"),
                                    " =====\n"));
                          write(cat("script_path=", script_path, "\n"));
                          write(report);
                          write("\n");
                      });
        } catch (nb::python_error &err) {
            if (!is_exception(err))
                throw;
        }
        ns("shutil").attr("rmtree")(temp_dir, nb::arg("ignore_errors") = true);
        remove_quietly(script_path);
        ui.text(nb::str("Update script failed to start, skipping (see update_crash.log)"));
    }

    // os.remove(path), an Exception ignored.
    void remove_quietly(nb::handle path) const {
        try {
            ns("os").attr("remove")(path);
        } catch (nb::python_error &e) {
            if (!is_exception(e))
                throw;
        }
    }

    // traceback.format_exc() reads the exception being handled; a C++ catch is
    // not a Python handler, so make the exception the handled one meanwhile.
    static nb::str formatted_traceback(nb::handle exc) {
        nb::object traceback = import_module("traceback");
        PyObject *ot, *ov, *otb;
        PyErr_GetExcInfo(&ot, &ov, &otb);
        PyObject *tb = PyException_GetTraceback(exc.ptr());
        PyErr_SetExcInfo(nb::handle((PyObject *)Py_TYPE(exc.ptr())).inc_ref().ptr(),
                         nb::handle(exc).inc_ref().ptr(), tb);
        nb::object out;
        try {
            out = traceback.attr("format_exc")();
        } catch (...) {
            PyErr_SetExcInfo(ot, ov, otb);
            throw;
        }
        PyErr_SetExcInfo(ot, ov, otb);
        return nb::str(out);
    }
};

// ---------------------------------------------------------------------------
// Check phase.

bool check_update(const Ns &ns, nb::object app_name, nb::object version, nb::object status_label,
                  nb::object progress_bar) {
    Ui ui{status_label, progress_bar};
    nb::object os = ns("os");
    nb::object ospath = os.attr("path");

    nb::object app_dir = ns("_app_dir")();
    nb::object key = ns("_load_community_key")(app_dir);
    nb::object update_url;
    if (truthy(key))
        update_url = cat(ns("BASE_URL").attr("rstrip")("/"), "/", key, "/media/update/");
    else
        update_url = ns("UPDATE_URL");

    if (!truthy(update_url.attr("strip")())) {
        print(ns, "[Update] UPDATE_URL is empty, update check skipped");
        return false;
    }

    nb::object labels = ns("_detect_platform")();
    nb::object os_label = labels[0], arch = labels[1], display = labels[2];
    nb::str manifest_name = cat("manifest-", os_label, "-", arch, ".json");
    print(ns, cat("[Update] Detected platform: ", os_label, " ", arch, " (", display, ")"));
    print(ns, cat("[Update] Manifest file name: ", manifest_name));
    print(ns, cat("[Update] Manifest URL: ", update_url, manifest_name));

    // No readable local manifest means this is not an installed build (or a
    // broken one): start normally without a word.
    nb::object local_manifest_path = ospath.attr("join")(app_dir, manifest_name);
    if (!truthy(ospath.attr("exists")(local_manifest_path)))
        return false;
    nb::object local_manifest;
    try {
        with_open(ns, local_manifest_path, "r", "utf-8",
                  [&](nb::handle f) { local_manifest = ns("json").attr("load")(f); });
    } catch (nb::python_error &e) {
        if (!is_exception(e))
            throw;
        return false;
    }

    nb::object ignore_patterns = ns("_read_gitignore")(app_dir);

    ui.text(nb::str("Checking for updates..."));

    if (!truthy(ns("_can_reach_server")(update_url, nb::arg("timeout") = 2.0))) {
        print(ns, "[Update] Update check failed: network unreachable, skipping (server "
                  "unreachable, pre-check 2s)");
        ui.text(nb::str("Update check failed: network unreachable, skipping"));
        return false;
    }

    nb::str manifest_url = cat(update_url, manifest_name);
    print(ns, cat("[Update] Downloading remote manifest: ", manifest_url));
    nb::object remote_manifest;
    try {
        nb::object time = ns("time");
        nb::object t0 = time.attr("time")();
        remote_manifest = ns("_fetch_manifest")(manifest_url, nb::arg("max_retries") = 3);
        nb::object dumped =
            ns("json").attr("dumps")(remote_manifest, nb::arg("ensure_ascii") = false);
        nb::object size_kb = nb::int_(nb::len(dumped)) / nb::int_(1024);
        nb::object elapsed = time.attr("time")() - t0;
        print(ns, cat("[Update] Remote manifest downloaded: ", fmt(size_kb, ".1f"), "KB (",
                      fmt(elapsed, ".1f"), "s)"));
    } catch (nb::python_error &e) {
        if (!is_exception(e))
            throw;
        nb::object err = nb::borrow(e.value());
        nb::object urlerror = ns("urllib").attr("error");
        const char *network = "Update check failed: network error, skipping";
        if (e.matches(urlerror.attr("HTTPError"))) {
            nb::str m = cat("Update check failed: HTTP ", err.attr("code"), ", skipping");
            print(ns, cat("[Update] ", m));
            ui.text(m);
        } else if (e.matches(urlerror.attr("URLError"))) {
            print(ns, cat("[Update] ", network, " (", slice_of(text_of(err.attr("reason")), 40), ")"));
            ui.text(nb::str(network));
        } else if (e.matches(PyExc_OSError)) {
            print(ns, cat("[Update] ", network, " (", orvane::type_name(err), ": ", slice_of(text_of(err), 40), ")"));
            ui.text(nb::str(network));
        } else {
            print(ns, cat("[Update] Update check failed: server unresponsive, skipping (",
                          slice_of(text_of(err), 60), ")"));
            ui.text(nb::str("Update check failed: server unresponsive, skipping"));
        }
        return false;
    }

    // A manifest of another application is not ours to act on.
    if (py_ne(get(remote_manifest, "app_name", nb::none()), app_name))
        return false;

    nb::object remote_version = get(remote_manifest, "version", nb::str("0"));
    if (py_eq(remote_version, version)) {
        print(ns, cat("[Update] Version matches (binary ", version, " == remote ", remote_version,
                      "), skipping hash scan"));
        ui.value(nb::int_(0));
        ui.text(nb::str("Already up to date"));
        return false;
    }

    nb::object remote_files = get(remote_manifest, "files", nb::dict());
    nb::str file_base_url = cat(update_url, app_name, "-", remote_version, "-", display, "/");

    // One cheap request tells a missing version folder apart before any
    // download would spend its retries on it.
    if (nb::len(remote_files) > 0) {
        nb::object first = nb::iter(remote_files).attr("__next__")();
        nb::object probe_url = file_url(ns, file_base_url, first);
        nb::object probe = ns("_url_head_ok")(probe_url, nb::arg("timeout") = 5.0,
                                              nb::arg("max_retries") = 2);
        nb::object ok = probe[0], reason = probe[1];
        if (!truthy(ok)) {
            nb::str m = py_eq(reason, nb::str("HTTP 404"))
                            ? cat("Server version directory not found (", remote_version,
                                  "), skipping update")
                            : cat("Update probe failed (", reason, "), skipping update");
            print(ns, cat("[Update] ", m, " probe=", probe_url));
            ui.text(m);
            return false;
        }
        print(ns, cat("[Update] Remote version folder verified via HEAD: ", first, " (", reason,
                      ")"));
    }

    bool local_is_object = PyDict_Check(local_manifest.ptr());
    nb::object local_version =
        local_is_object ? get(local_manifest, "version", nb::str("?")) : nb::str("?");

    // Versions are ordered as plain text on purpose (3.0.10 sorts before 3.0.9);
    // the direction only names the change, both run the same steps.
    const char *direction =
        text_of(remote_version) < text_of(version) ? "rollback" : "upgrade";

    ui.text(cat("New version ", remote_version, " found (", direction, "), updating..."));
    ui.value(nb::int_(0));
    print(ns, cat("[Update] ", direction, " needed: binary=", version,
                  " local_manifest=", local_version, " remote=", remote_version));

    nb::object local_files =
        local_is_object ? get(local_manifest, "files", nb::none()) : nb::none();
    nb::list to_download, to_delete;
    nb::object join = ospath.attr("join");
    nb::object isfile = ospath.attr("isfile");
    auto whole_item = [](nb::handle path) {
        nb::dict d;
        d["path"] = path;
        return d;
    };

    if (PyDict_Check(local_files.ptr())) {
        for (nb::handle path : remote_files) {
            if (!is_safe_relative_path(path))
                continue;
            if (!contains(local_files, path)) {
                to_download.append(whole_item(path));
                continue;
            }
            nb::object entry = item(remote_files, path);
            nb::object remote_hash = ns("_entry_sha256")(entry);
            nb::object local_path = join(app_dir, path);
            if (!truthy(isfile(local_path))) {
                to_download.append(whole_item(path));
                continue;
            }
            if (truthy(ns("_is_block_entry")(entry))) {
                nb::object remote_blocks = item(entry, nb::str("blocks"));
                nb::object block_len = get(entry, "block_size", ns("BLOCK_SIZE"));
                nb::list local_blocks;
                try {
                    local_blocks = nb::list(ns("_hash_blocks")(local_path, block_len));
                } catch (nb::python_error &e) {
                    if (!is_exception(e))
                        throw;
                }
                size_t n_remote = nb::len(remote_blocks), n_local = nb::len(local_blocks);
                if (n_remote == n_local && py_eq(local_blocks, nb::list(remote_blocks)))
                    continue;
                nb::list changed;
                for (size_t i = 0; i < n_remote; ++i)
                    if (i >= n_local || py_ne(item(local_blocks, nb::int_(i)), item(remote_blocks, nb::int_(i))))
                        changed.append(nb::int_(i));
                nb::dict d;
                d["path"] = path;
                d["blocks"] = changed;
                d["block_size"] = block_len;
                d["size"] = get(entry, "size", nb::none());
                d["sha256"] = remote_hash;
                to_download.append(d);
                continue;
            }
            if (py_ne(sha256_or_none(ns, local_path), remote_hash))
                to_download.append(whole_item(path));
        }
        nb::object is_ignored = ns("_is_ignored");
        // The update script restarts the running executable unless the new
        // version ships one under the application's name; deleting it would
        // leave nothing to start.
        nb::object abspath = ospath.attr("abspath");
        nb::object running = abspath(running_executable(ns));
        for (nb::handle path : local_files) {
            if (!is_safe_relative_path(path) || contains(remote_files, path))
                continue;
            if (spared_by_name(utf8_pass(path)))
                continue;
            if (truthy(is_ignored(path.attr("replace")("\\", "/"), ignore_patterns)))
                continue;
            if (!truthy(isfile(join(app_dir, path))))
                continue;
            if (py_eq(abspath(join(app_dir, path)), running))
                continue;
            to_delete.append(path);
        }
    } else {
        print(ns, "[Update] local manifest missing 'files', falling back to one-way compare "
                  "(no delete)");
        for (nb::handle path : remote_files) {
            if (!is_safe_relative_path(path))
                continue;
            nb::object remote_hash = ns("_entry_sha256")(item(remote_files, path));
            nb::object local_path = join(app_dir, path);
            if (!truthy(isfile(local_path)) || py_ne(sha256_or_none(ns, local_path), remote_hash))
                to_download.append(whole_item(path));
        }
    }

    nb::str local_count = PyDict_Check(local_files.ptr())
                              ? nb::str(std::to_string(nb::len(local_files)).c_str())
                              : nb::str("N/A");
    print(ns, cat("[Update] diff stats: to_download=", std::to_string(nb::len(to_download)),
                  "  to_delete(B\u2212A)=", std::to_string(nb::len(to_delete)),
                  "  (remote.files=", std::to_string(nb::len(remote_files)),
                  "  local.files=", local_count, ")"));

    if (nb::len(to_download) == 0 && nb::len(to_delete) == 0)
        return false;

    Apply apply{ns,          app_name,    app_dir,     manifest_name, remote_manifest,
                file_base_url, to_download, to_delete, ui};
    return apply.run();
}

}  // namespace

void define_check(nb::module_ &m, const Ns &ns) {
    m.def(
        "check_update",
        [ns](nb::object app_name, nb::object version, nb::object status_label,
             nb::object progress_bar) {
            return check_update(ns, app_name, version, status_label, progress_bar);
        },
        nb::arg("app_name").none(), nb::arg("version").none(),
        nb::arg("status_label").none() = nb::none(), nb::arg("progress_bar").none() = nb::none(),
        nb::sig("def check_update(app_name: str, version: str, status_label: object | None = None, "
                "progress_bar: object | None = None) -> bool"),
        "Update this application when the server offers another version: True when the "
        "update script was started and the caller must exit now, False to start normally.");
}

}  // namespace orvane::update

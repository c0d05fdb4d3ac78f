// orvane_cmd.auto_update: the bash script that installs a staged update once the application has exited.
#include "update/auto_update.hpp"
#include "core/pyio.hpp"

#include <string>
#include <vector>

namespace orvane::update {
namespace {

// One shell word in single quotes: nothing inside is special to bash except
// the single quote itself, which is closed, escaped and reopened.
std::string quoted(const std::string &path) {
    std::string out = "'";
    for (char c : path) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

// Waits while any other process's command line holds the executable's path as
// literal text. The command lines are read from /proc in bash itself: pgrep
// would take the path as a regular expression (so "(x86)" or "+" in a folder
// name would never match), and it would see this script's own command line,
// which holds the path whenever the executable is called "update". The list of
// processes is taken before anything is forked, so only this shell needs
// skipping.
std::string wait_line(const std::string &exe_path) {
    return "while w=; for d in /proc/[0-9]*; do if [ \"${d#/proc/}\" != \"$$\" ] && "
           "mapfile -d '' -t a 2>/dev/null < \"$d/cmdline\" && [[ \"${a[*]}\" == *" +
           quoted(exe_path) + "* ]]; then w=1; break; fi; done; [ -n \"$w\" ]; do sleep 1; done";
}

// A path as the script spells it: UTF-8, like the rest of the script; a name
// with no UTF-8 form is an undecodable file name (os.walk gives its bytes as
// surrogates), which only its file-system bytes name again.
std::string path_bytes(nb::handle path) {
    nb::str text = nb::str(path);
    Py_ssize_t n = 0;
    if (const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &n))
        return std::string(p, (size_t)n);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        throw nb::python_error();
    PyErr_Clear();
    return fs_path(text);
}

}  // namespace

void define_script(nb::module_ &m, const Ns &ns) {
    m.def(
        "_generate_update_script",
        [ns](nb::object app_dir, nb::object temp_dir, nb::object to_delete,
             nb::object manifest_name, nb::object new_exe_path) {
            nb::object path = ns("os").attr("path");
            nb::object join = path.attr("join"), basename = path.attr("basename");

            nb::object exe_path = running_executable(ns);
            nb::object exe_name = basename(exe_path);
            nb::object target_exe_path = exe_path;
            if (truthy(new_exe_path) && truthy(path.attr("isabs")(new_exe_path)))
                target_exe_path = new_exe_path;
            nb::object target_exe_name = basename(target_exe_path);
            nb::object crash_log = join(app_dir, "update_crash.log");
            nb::object script_path = join(app_dir, "update.sh");

            std::string app = path_bytes(app_dir), temp = path_bytes(temp_dir);
            std::string log = quoted(path_bytes(crash_log));

            // The local manifest and the restart target are installed last, each
            // copied whole into a folder of the application folder first and
            // then renamed into place, both by one `mv`, so a copy cut short (a
            // full disk, a kill) never leaves either torn and leaves the old
            // pair: the next start then sees its version differ from the
            // server's, hashes the installation and fetches whatever the copy
            // left torn or missing. The folder has a fixed name, and the next
            // script removes what a killed one left in it.
            nb::object hold = join(app_dir, ".orvane_update_tmp");
            std::string hold_q = quoted(path_bytes(hold));
            std::vector<nb::object> wholes;
            // Only names directly in the application folder: their staged copies
            // lie at the top of the staging folder, where the copy can leave
            // them out.
            auto add_whole = [&](nb::handle dest) {
                nb::object name = basename(dest);
                if (py_eq(join(app_dir, name), dest) &&
                    (wholes.empty() || py_ne(name, wholes.front())))
                    wholes.push_back(name);
            };
            if (truthy(manifest_name))
                add_whole(join(app_dir, manifest_name));
            add_whole(target_exe_path);

            std::string left_out, copies;
            for (nb::handle name : wholes) {
                std::string staged = quoted(path_bytes(join(temp_dir, name)));
                left_out += (left_out.empty() ? "" : "|") + staged;
                copies += " && copy_beside " + staged + " " +
                          quoted(path_bytes(join(app_dir, name))) + " " +
                          quoted(path_bytes(join(hold, name)));
            }
            std::vector<std::string> lines;
            lines.push_back("#!/bin/bash");
            lines.push_back(wait_line(path_bytes(exe_path)));
            lines.push_back("shopt -s dotglob nullglob");
            if (!wholes.empty()) {
                lines.push_back("copy_beside() {");
                lines.push_back("    [ -e \"$1\" ] || return 0");
                lines.push_back("    cp -f -- \"$1\" \"$3\" && { [ ! -e \"$2\" ] || chmod "
                                "--reference=\"$2\" -- \"$3\"; } && put+=(\"$3\")");
                lines.push_back("}");
            }
            lines.push_back("install_staged() {");
            lines.push_back("    local e put=()");
            lines.push_back("    [ -d " + quoted(temp) + " ] || return 1");
            if (!wholes.empty())
                lines.push_back("    rm -rf -- " + hold_q + " 2>/dev/null");
            lines.push_back("    for e in " + quoted(temp) + "/*; do");
            if (!wholes.empty())
                lines.push_back("        case \"$e\" in " + left_out + ") continue ;; esac");
            lines.push_back("        cp -rf -- \"$e\" " + quoted(app) + "/ || return 1");
            lines.push_back("    done");
            if (!wholes.empty()) {
                lines.push_back("    mkdir -- " + hold_q + copies + " || { rm -rf -- " + hold_q +
                                "; return 1; }");
                lines.push_back("    [ ${#put[@]} -eq 0 ] || mv -f -t " + quoted(app) +
                                "/ -- \"${put[@]}\" || return 1");
                lines.push_back("    rmdir -- " + hold_q + " 2>/dev/null || true");
            }
            lines.push_back("}");
            lines.push_back("if ! install_staged 2>> " + log + "; then");
            lines.push_back("    echo \"[Update] cp failed, update aborted.\" >> " + log);
            lines.push_back("    exit 1");
            lines.push_back("fi");
            lines.push_back("rm -rf " + quoted(temp));
            for (nb::handle entry : to_delete)
                lines.push_back("rm -f " + quoted(path_bytes(join(app_dir, entry))));
            lines.push_back("nohup " + quoted(path_bytes(target_exe_path)) + " > /dev/null 2>&1 &");
            // A renamed executable leaves the old one behind; give the new one
            // a moment to start before removing it.
            if (!target_exe_name.attr("lower")().equal(exe_name.attr("lower")())) {
                lines.push_back("sleep 3");
                lines.push_back("rm -f " + quoted(path_bytes(exe_path)) + " 2>/dev/null");
            }
            lines.push_back("rm -- \"$0\"");

            std::string text;
            for (size_t i = 0; i < lines.size(); ++i) {
                if (i)
                    text += '\n';
                text += lines[i];
            }
            // Written as bytes: the same bytes as UTF-8 text wherever every
            // name has a UTF-8 form, and the file system's own bytes where not.
            with_open(ns, script_path, "wb", nullptr, [&](nb::handle file) {
                file.attr("write")(nb::bytes(text.data(), text.size()));
            });
            ns("os").attr("chmod")(script_path, 0755);
            return script_path;
        },
        nb::arg("app_dir").none(), nb::arg("temp_dir").none(), nb::arg("to_delete").none(),
        nb::arg("manifest_name").none() = nb::none(), nb::arg("new_exe_path").none() = nb::none());
}

}  // namespace orvane::update

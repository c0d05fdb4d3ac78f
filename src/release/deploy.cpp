// orvane_cmd.deploy: writes the workspace's GitHub Actions workflow with the build's env values.
#include "core/core.hpp"
#include "core/launcher_meta.hpp"
#include "core/pyio.hpp"


#include <string>
#include <utility>
#include <vector>

namespace {
namespace nb = nanobind;
using namespace orvane;

using U32 = std::u32string;

nb::str from_u32(const U32 &s) {
    return check<nb::str>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), (Py_ssize_t)s.size()));
}

// White space as the regular expression module's `\s` and str.isspace() see it.
bool space(char32_t c) { return Py_UNICODE_ISSPACE((Py_UCS4)c); }

bool starts_with(const U32 &s, const char *prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= s.size() || s[i] != (char32_t)(unsigned char)prefix[i])
            return false;
    return true;
}

U32 ascii(const char *s) {
    U32 out;
    while (*s)
        out.push_back((char32_t)(unsigned char)*s++);
    return out;
}

// "env:" in the first column with nothing but white space after it: only the
// workflow's own env block, never a job's or a step's (those are indented).
bool is_env_line(const U32 &line) {
    if (!starts_with(line, "env:"))
        return false;
    for (size_t i = 4; i < line.size(); ++i)
        if (!space(line[i]))
            return false;
    return true;
}

// `^(\s*)([A-Z_][A-Z0-9_]*)\s*:` at the line's start; the rest of the line is
// free. Neither group can give characters back to let another split match, so
// one greedy pass decides.
bool env_entry(const U32 &line, U32 &indent, U32 &key) {
    size_t i = 0;
    while (i < line.size() && space(line[i]))
        ++i;
    size_t k = i;
    auto head = [](char32_t c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
    auto tail = [&](char32_t c) { return head(c) || (c >= '0' && c <= '9'); };
    if (k >= line.size() || !head(line[k]))
        return false;
    size_t j = k + 1;
    while (j < line.size() && tail(line[j]))
        ++j;
    size_t c = j;
    while (c < line.size() && space(line[c]))
        ++c;
    if (c >= line.size() || line[c] != ':')
        return false;
    indent = line.substr(0, i);
    key = line.substr(k, j - k);
    return true;
}

struct EnvVar {
    U32 key, value;
    // Only a str key can equal a key read from the text; any other is still
    // written in its text form.
    bool matchable;
};

U32 entry_line(const U32 &indent, const EnvVar &v) {
    return indent + v.key + ascii(": \"") + v.value + U"\"";
}

U32 inject_env(const U32 &text, const std::vector<EnvVar> &vars) {
    std::vector<U32> lines;
    for (size_t start = 0;;) {
        size_t lf = text.find(U'\n', start);
        if (lf == U32::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }

    std::vector<U32> out;
    bool found = false;
    size_t i = 0;
    while (i < lines.size()) {
        if (!is_env_line(lines[i])) {
            out.push_back(lines[i++]);
            continue;
        }
        found = true;
        out.push_back(lines[i++]);
        std::vector<bool> seen(vars.size(), false);
        // The block runs to the next line that starts in the first column;
        // blank lines and indented comments inside it belong to it.
        for (; i < lines.size() && (lines[i].empty() || space(lines[i][0])); ++i) {
            U32 indent, key;
            bool replaced = false;
            if (env_entry(lines[i], indent, key)) {
                for (size_t v = 0; v < vars.size(); ++v) {
                    if (vars[v].matchable && vars[v].key == key) {
                        out.push_back(entry_line(indent, vars[v]));
                        seen[v] = replaced = true;
                        break;
                    }
                }
            }
            if (!replaced)
                out.push_back(lines[i]);
        }
        for (size_t v = 0; v < vars.size(); ++v)
            if (!seen[v])
                out.push_back(entry_line(U"  ", vars[v]));
    }

    if (found) {
        U32 joined;
        for (size_t n = 0; n < out.size(); ++n) {
            if (n)
                joined.push_back(U'\n');
            joined += out[n];
        }
        return joined;
    }

    U32 block = ascii("env:\n");
    for (const auto &v : vars)
        block += entry_line(U"  ", v) + U"\n";
    // Keep a leading "name:" line first, as GitHub shows it as the title.
    if (starts_with(text, "name:")) {
        size_t lf = text.find(U'\n');
        if (lf != U32::npos)
            return text.substr(0, lf + 1) + block + text.substr(lf + 1);
    }
    return block + text;
}

nb::str inject_env_py(nb::handle yaml_content, nb::handle env_vars) {
    // The target keys come first, then the text is split into lines; a value
    // that is not a mapping or not a str fails where it would there.
    nb::object items = env_vars.attr("items")();
    if (!PyUnicode_Check(yaml_content.ptr()))
        yaml_content.attr("split")("\n");
    U32 text = code_points(yaml_content);
    std::vector<EnvVar> vars;
    for (nb::handle item : items) {
        nb::object key = item[0], value = item[1];
        vars.push_back({code_points(nb::str(key)), code_points(nb::str(value)),
                        PyUnicode_Check(key.ptr()) != 0});
    }
    U32 result;
    {
        nb::gil_scoped_release unlocked;
        result = inject_env(text, vars);
    }
    return from_u32(result);
}

void deploy(const Ns &ns) {
    nb::object key = ns("encrypt_info")()[0];
    nb::object meta = ns("_read_launcher_meta")();
    nb::object app_name = meta[0], version = meta[1];

    nb::object join = ns("join"), exists = ns("exists"), makedirs = ns("makedirs");
    nb::object github = join(ns("getcwd")(), ".github");
    if (!truthy(exists(github)))
        makedirs(github);
    nb::object workflows = join(github, "workflows");
    if (!truthy(exists(workflows)))
        makedirs(workflows);

    nb::object framework = import_module("orvane");
    nb::object ospath = import_module("os.path");
    nb::object framework_dir = ospath.attr("dirname")(framework.attr("__file__"));
    nb::object tmpl = join(framework_dir, "cmd", "file", "tarnwick.yaml");
    nb::object dest = join(workflows, "tarnwick.yaml");

    if (truthy(exists(tmpl))) {
        nb::object content;
        with_open(ns, tmpl, "r", "utf-8", [&](nb::handle src) { content = src.attr("read")(); });

        nb::dict env_vars;
        env_vars["APP_NAME"] = nb::str(app_name);
        env_vars["BASE_VERSION"] = nb::str(version);
        env_vars["COMMUNITY_KEY"] = nb::str(key);
        nb::object result = ns("_inject_env")(content, env_vars);

        // An existing workflow is cut only once its whole new text is known
        // to encode: a failure leaves it, its link and its mode as they were.
        result.attr("encode")("utf-8");
        closing(ns("open")(dest, "w", nb::arg("encoding") = "utf-8", nb::arg("newline") = "\n"),
                [&](nb::handle dst) { dst.attr("write")(result); });
    }
    print(ns, "Deploy project success");
}

void body(nb::module_ &m) {
    m.doc() = "Give the workspace a GitHub Actions workflow that carries the build's env values.";
    bind_import(m, "re");
    bind_from(m, "os.path", "join");
    bind_from(m, "os.path", "exists");
    bind_from(m, "os", "makedirs");
    bind_from(m, "os", "getcwd");
    bind_from(m, "pathlib", "Path");
    bind_from(m, "orvane_token", "encrypt_info");
    bind_import(m, "sys");
    Ns ns(m);
    m.def("deploy", [ns](nb::object /*folder*/) { deploy(ns); }, nb::arg("folder").none(),
          nb::sig("def deploy(folder: str | None) -> None"),
          "Write .github/workflows/tarnwick.yaml with the app's name, version and key.");
    m.def("_inject_env", &inject_env_py, nb::arg("yaml_content").none(), nb::arg("env_vars").none());
    m.def("_read_launcher_meta", []() { return read_launcher_meta(); });
}

}  // namespace

ORVANE_SUBMODULE(deploy, body);

// orvane_cmd.createapi: adds a REST-API app and renames the skeleton's imports and example names.
#include "scaffold/app_skeleton.hpp"

#include <utility>
#include <vector>

namespace {
namespace nb = nanobind;
using namespace orvane;

// The text as runs of original text and of names already put in. A later rule
// only looks inside original runs, so an inserted app name that happens to
// contain "example" is never renamed a second time.
class Renamer {
public:
    explicit Renamer(std::string text) { runs_.push_back({std::move(text), false}); }

    // Splits each original run around every match of from and puts to in as an inserted run.
    // Example: with runs ["Example example"], replace("Example", "Blog") gives ["Blog"*, "
    // example"], and then replace("example", "blog") gives ["Blog"*, " ", "blog"*].
    void replace(const std::string &from, const std::string &to) {
        std::vector<Run> out;
        for (Run &run : runs_) {
            // Inserted runs pass through whole, so an earlier rule's output, such as "from
            // tarnwick.example import models" for an app called example, is never rewritten by a
            // later rule.
            if (run.inserted) {
                out.push_back(std::move(run));
                continue;
            }
            size_t start = 0;
            // The search resumes after the whole match, so matches never overlap: "aaa" with from
            // "aa" matches only once.
            for (size_t hit; (hit = run.text.find(from, start)) != std::string::npos;
                 start = hit + from.size()) {
                // Empty original pieces between two adjacent matches are not stored.
                if (hit > start)
                    out.push_back({run.text.substr(start, hit - start), false});
                out.push_back({to, true});
            }
            // Keeps whatever original text follows the last match, or the whole run when nothing
            // matched.
            if (start < run.text.size())
                out.push_back({run.text.substr(start), false});
        }
        // The old runs were moved from, so they are replaced in one step.
        runs_ = std::move(out);
    }

    std::string text() const {
        std::string all;
        for (const Run &run : runs_)
            all += run.text;
        return all;
    }

private:
    struct Run {
        std::string text;
        bool inserted;
    };
    std::vector<Run> runs_;
};

// Every occurrence, left to right, without overlap: str.replace on the whole text.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    // Unlike Renamer, this works on the flat text, inserted names included. Example:
    // replace_all("x, blog, blog", ", blog", ", views") returns "x, views, views".
    std::string out;
    size_t start = 0;
    for (size_t hit; (hit = text.find(from, start)) != std::string::npos; start = hit + from.size())
        out.append(text, start, hit - start).append(to);
    out.append(text, start, std::string::npos);
    return out;
}

// What reading in text mode does to line ends.
std::string universal_newlines(const std::string &text) {
    // "\r\n" becomes one "\n" and a lone "\r" also becomes "\n": "a\r\nb\rc" gives "a\nb\nc".
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        // The "\n" of a "\r\n" pair is skipped so the pair yields one line end, not two.
        if (i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
    }
    return out;
}

// Chooses which import-line rule applies to a module file; models.py sets none and gets only the
// name renames.
struct Flags {
    bool filter = false, serializers = false, urls = false, views = false;
};

std::string rename_text(const std::string &text, const std::string &project,
                        const std::string &app, const std::string &app_capitalized,
                        const std::string &app_lower, Flags flags) {
    const std::string package = project + "." + app;
    const std::string core_models = "from orvane.server.core import models";
    Renamer r(text);
    // filter and serializers share the same rule on purpose: both import models from the core
    // package.
    if (flags.filter)
        r.replace(core_models, "from " + package + " import models");
    if (flags.serializers)
        r.replace(core_models, "from " + package + " import models");
    if (flags.urls)
        r.replace("from orvane.server.function import example",
                  "from " + package + " import views");
    if (flags.views)
        r.replace("from orvane.server.core import models, serializers, filter",
                  "from " + package + " import models, serializers, filter");
    // Import rules run before the name rules. Their search text still contains "example", and once
    // they have put in the app's own package path, the name rules cannot touch it.
    r.replace("Example", app_capitalized);
    r.replace("example", app_lower);
    std::string out = r.text();
    // Example with app "Blog": the urls import became "from tarnwick.Blog import views", but ",
    // example" turned into ", blog". The second pass turns that into ", views"; the first pass
    // covers names already in lower case.
    if (flags.urls) {
        // The example's view names became the app's name; they must stay `views`.
        out = replace_all(std::move(out), ", " + app, ", views");
        out = replace_all(std::move(out), ", " + app_lower, ", views");
    }
    return out;
}

void body(nb::module_ &m) {
    scaffold::bind_app_imports(m);
    Ns ns(m);

    m.doc() = "The REST-API app command: a new REST-API app in the workspace's sample project.";
    m.def(
        "new_api",
        [ns](nb::object) {
            // An empty result ends the command with nothing renamed and no success line.
            auto app = scaffold::make_app(ns, "newapi");
            if (!app)
                return;
            // The same fixed sample project name that init lays down; the app's package path is
            // built from it.
            const std::string project = "tarnwick";
            const std::string name = str_of(app->name);
            const std::string capitalized = py_capitalize(app->name);
            const std::string lower = py_lower(app->name);

            auto replace_example_in_file = [&](nb::handle file_path, Flags flags) {
                // A module file missing from the new app is skipped without a message.
                if (!truthy(ns("os").attr("path").attr("exists")(file_path)))
                    return;
                // Line ends are normalised the way reading in Python text mode would do it, before
                // any matching, so "\r\n" files still match the import lines.
                std::string text = universal_newlines(read_utf8(fs_path(file_path)));
                text = rename_text(text, project, name, capitalized, lower, flags);
                write_text(ns, file_path, "w", py_str(text), "utf-8");
            };

            nb::object join = ns("os").attr("path").attr("join");
            const std::pair<const char *, Flags> modules[] = {
                {"filter.py", Flags{true, false, false, false}},
                {"models.py", Flags{}},
                {"serializers.py", Flags{false, true, false, false}},
                {"urls.py", Flags{false, false, true, false}},
                {"views.py", Flags{false, false, false, true}},
            };
            // Each file is read, renamed and written back in turn, so a failure part-way leaves
            // the earlier files already rewritten.
            for (const auto &[file, flags] : modules)
                replace_example_in_file(join(app->folder, file), flags);
            print(ns, cat("Create APP success ", app->name));
        },
        nb::arg("folder").none(), nb::sig("def new_api(folder: str | None) -> None"),
        "Add the REST-API app named by sys.argv[2] to the sample project.");
}

}  // namespace

ORVANE_SUBMODULE(createapi, body);

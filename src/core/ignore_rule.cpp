// The ignore rule on Python objects: text natively by code points, other objects through fnmatch.
#include "core/ignore_rule.hpp"

#include "core/ignore.hpp"

namespace orvane::ignore {
namespace {

// The rule for one pattern that is not a str (or a path that is not), through
// fnmatch itself.
bool python_rule(nb::handle rel_path, nb::handle base, nb::handle pattern) {
    nb::object fnmatch = import_module("fnmatch").attr("fnmatch");
    if (truthy(fnmatch(rel_path, pattern)) || truthy(fnmatch(base, pattern)))
        return true;
    if (!truthy(pattern.attr("endswith")("/")))
        return false;
    nb::object lead = pattern.attr("rstrip")("/") + nb::str("/");
    return truthy(rel_path.attr("startswith")(lead)) || contains(rel_path, nb::str("/") + lead);
}

}  // namespace

bool is_ignored(const Ns &ns, nb::handle rel_path, nb::handle patterns) {
    const bool text = PyUnicode_Check(rel_path.ptr());
    std::u32string rel;
    if (text) {
        rel = code_points(rel_path);
        if (in_node_modules(rel))
            return true;
    } else if (contains(rel_path.attr("split")("/"), nb::str("node_modules"))) {
        return true;
    }
    // os.path.basename of a str cannot fail, so a text path asks for it only
    // when a pattern that is not text needs the rule in Python; any other path
    // asks first, where the Python rule would fail on it.
    nb::object base;
    auto base_of_path = [&]() -> nb::handle {
        if (!base.is_valid())
            base = ns("os").attr("path").attr("basename")(rel_path);
        return base;
    };
    if (!text)
        base_of_path();
    for (nb::handle p : patterns) {
        if (text && PyUnicode_Check(p.ptr())) {
            if (Rules({code_points(p)}).ignored(rel))
                return true;
        } else if (python_rule(rel_path, base_of_path(), p)) {
            return true;
        }
    }
    return false;
}

}  // namespace orvane::ignore

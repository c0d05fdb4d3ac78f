// The ignore rules shared by the build and the update client: fnmatch-style
// matching of "/"-separated relative paths against .gitignore lines.
#pragma once

#include <string>
#include <vector>

namespace orvane::ignore {

// One shell-style pattern, compiled once; matches whole strings exactly as
// Python's fnmatch.fnmatch does on POSIX (case-sensitive, "*" and "?" cross "/").
class Glob {
public:
    explicit Glob(const std::u32string &pattern);
    bool match(const std::u32string &name) const;

    struct Tok;

private:
    std::vector<Tok> toks_;
};

struct Glob::Tok {
    enum Kind { Star, Any, Lit, Set, Never } kind = Lit;
    char32_t c = 0;
    bool negate = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

// The compiled pattern list. Touches no Python object: usable without the GIL.
// Paths and patterns are code points, so any Python text matches as itself.
class Rules {
public:
    explicit Rules(const std::vector<std::u32string> &patterns);
    bool ignored(const std::u32string &rel_path) const;

private:
    struct Rule {
        Glob glob;
        bool folder;              // the pattern ends with "/"
        std::u32string dir_lead;  // the pattern without its trailing "/"s, then one "/"
    };
    std::vector<Rule> rules_;
};

// The rule's first step: a component of the path is exactly "node_modules".
bool in_node_modules(const std::u32string &rel_path);
// The text after the last "/" (os.path.basename).
std::u32string base_name(const std::u32string &rel_path);

}  // namespace orvane::ignore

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
    explicit Glob(const std::string &pattern_utf8);
    bool match(const std::u32string &name) const;
    bool match(const std::string &name_utf8) const;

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
class Rules {
public:
    explicit Rules(const std::vector<std::string> &patterns);
    bool ignored(const std::string &rel_path) const;

private:
    struct Rule {
        Glob glob;
        bool folder;           // the pattern ends with "/"
        std::string dir_name;  // the pattern without its trailing "/"s
    };
    std::vector<Rule> rules_;
};

// UTF-8 to code points; invalid bytes become lone surrogates as Python's
// surrogateescape would give them, so file names that are not UTF-8 still match.
std::u32string to_u32(const std::string &utf8);

}  // namespace orvane::ignore

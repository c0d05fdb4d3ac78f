// fnmatch-compatible globbing and the ignore-rule test, without Python objects.
#include "core/ignore.hpp"

#include <algorithm>

namespace orvane::ignore {

namespace {

using Tok = Glob::Tok;

// Every token kind is built here; negate stays false and ranges stay empty until parse_class fills
// them for a Set.
Tok mk(Tok::Kind kind, char32_t c = 0) {
    Tok t;
    t.kind = kind;
    t.c = c;
    return t;
}

// fnmatch builds a regular-expression character class text from the bracket's
// content; reproducing that text and then reading it as the regex engine does
// keeps every odd case (ranges, escapes, emptied ranges) in agreement.
std::u32string class_text(const std::u32string &pat, size_t i, size_t j) {
    // Doubles each backslash and, with hyphens set, also escapes each '-', so a hyphen left inside
    // a chunk is read as a plain character rather than as a range operator.
    auto escape = [](const std::u32string &s, bool hyphens) {
        std::u32string out;
        for (char32_t c : s) {
            if (c == U'\\' || (hyphens && c == U'-'))
                out.push_back(U'\\');
            out.push_back(c);
        }
        return out;
    };
    std::u32string stuff;
    // i is the index just past '[' and j is that of the closing ']', so inner is the bracket's
    // content without either bracket.
    std::u32string inner = pat.substr(i, j - i);
    if (inner.find(U'-') == std::u32string::npos) {
        stuff = escape(inner, false);
    } else {
        std::vector<std::u32string> chunks;
        // A hyphen first in the class (right after '[' or '[!') is a plain character, so the
        // search starts one past it.
        size_t k = pat[i] == U'!' ? i + 2 : i + 1;
        for (;;) {
            size_t found = std::u32string::npos;
            for (size_t p = k; p < j; ++p)
                if (pat[p] == U'-') {
                    found = p;
                    break;
                }
            if (found == std::u32string::npos)
                break;
            chunks.push_back(pat.substr(i, found - i));
            i = found + 1;
            // The search resumes three past the hyphen, skipping the range's upper end, so a '-'
            // straight after a range is literal: in [a-c-e] the second hyphen falls inside the
            // chunk c-e and is escaped later.
            k = found + 3;
        }
        // This is empty only when the last hyphen sits right before ']'; that hyphen is then a
        // literal added to the previous chunk, so [a-] gives the one chunk a- and, once escaped,
        // the characters a and '-'.
        std::u32string chunk = pat.substr(i, j - i);
        if (!chunk.empty())
            chunks.push_back(chunk);
        else
            chunks.back().push_back(U'-');
        // Walking from the end, a range whose lower end exceeds its upper end is removed by fusing
        // its neighbouring chunks without those two characters: [z-a] leaves one empty chunk, so
        // the class text is empty and the bracket never matches. Empty chunks have no end to
        // compare and are skipped.
        for (size_t m = chunks.size() - 1; m > 0; --m) {
            if (chunks[m - 1].empty() || chunks[m].empty())
                continue;
            if (chunks[m - 1].back() > chunks[m].front()) {
                chunks[m - 1] = chunks[m - 1].substr(0, chunks[m - 1].size() - 1) + chunks[m].substr(1);
                chunks.erase(chunks.begin() + (long)m);
            }
        }
        // Chunks are joined by bare hyphens, so only these hyphens act as range operators.
        for (size_t m = 0; m < chunks.size(); ++m) {
            if (m)
                stuff.push_back(U'-');
            stuff += escape(chunks[m], true);
        }
    }
    std::u32string out;
    // fnmatch escapes '&', '~' and '|', which the regex engine reserves for set operations;
    // parse_class reads the backslash away again.
    for (char32_t c : stuff) {
        if (c == U'&' || c == U'~' || c == U'|')
            out.push_back(U'\\');
        out.push_back(c);
    }
    return out;
}

// Reads a class text as the regex engine reads "[...]".
Tok parse_class(const std::u32string &stuff) {
    // stuff is never empty here, since Glob turns an empty text into a Never token.
    Tok t = mk(Tok::Set);
    size_t p = 0, n = stuff.size();
    std::u32string body;
    // A leading '!' negates the class; a leading '^' or '[' gets a backslash so it is read as
    // itself, not as negation or a nested set.
    if (stuff[0] == U'!') {
        t.negate = true;
        body = stuff.substr(1);
    } else if (stuff[0] == U'^' || stuff[0] == U'[') {
        body = U"\\" + stuff;
    } else {
        body = stuff;
    }
    n = body.size();
    // A backslash takes the next character literally, which is how the escaped hyphens and
    // backslashes from class_text come back as plain characters.
    auto get = [&](char32_t &c) {
        if (body[p] == U'\\' && p + 1 < n) {
            c = body[p + 1];
            p += 2;
        } else {
            c = body[p++];
        }
    };
    while (p < n) {
        char32_t lo;
        get(lo);
        // A hyphen starts a range only when a character follows it, so a final '-' becomes a
        // one-character range of its own.
        if (p < n && body[p] == U'-' && p + 1 < n) {
            ++p;
            char32_t hi;
            get(hi);
            t.ranges.emplace_back(lo, hi);
        } else {
            t.ranges.emplace_back(lo, lo);
        }
    }
    return t;
}

// Star never reaches here, because Glob::match handles it itself; Never falls to the default and
// fails on every character.
bool tok_match(const Tok &t, char32_t c) {
    switch (t.kind) {
    case Tok::Any:
        return true;
    case Tok::Lit:
        return t.c == c;
    case Tok::Set: {
        bool in = false;
        for (auto &r : t.ranges)
            if (c >= r.first && c <= r.second) {
                in = true;
                break;
            }
        // Comparing with negate flips the answer for a [!...] class.
        return in != t.negate;
    }
    default:
        return false;
    }
}

}  // namespace

Glob::Glob(const std::u32string &pat) {
    size_t i = 0, n = pat.size();
    while (i < n) {
        char32_t c = pat[i++];
        if (c == U'*') {
            // A run of '*' collapses into one Star, which matches the same strings with fewer
            // retries in match.
            if (toks_.empty() || toks_.back().kind != Tok::Star)
                toks_.push_back(mk(Tok::Star));
        } else if (c == U'?') {
            toks_.push_back(mk(Tok::Any));
        } else if (c == U'[') {
            // A ']' right after '[' or '[!' belongs to the class, so the closing bracket is
            // searched for after it: []] is a class holding ']'.
            size_t j = i;
            if (j < n && pat[j] == U'!')
                ++j;
            if (j < n && pat[j] == U']')
                ++j;
            while (j < n && pat[j] != U']')
                ++j;
            // With no closing ']' the '[' is a literal and scanning resumes just after it, so the
            // rest of the pattern is parsed normally.
            if (j >= n) {
                toks_.push_back(mk(Tok::Lit, U'['));
                continue;
            }
            std::u32string stuff = class_text(pat, i, j);
            i = j + 1;
            // An empty text (every range removed) matches nothing; a lone '!' negates an empty
            // class and so matches any character.
            if (stuff.empty())
                toks_.push_back(mk(Tok::Never));
            else if (stuff == U"!")
                toks_.push_back(mk(Tok::Any));
            else
                toks_.push_back(parse_class(stuff));
        } else {
            toks_.push_back(mk(Tok::Lit, c));
        }
    }
}

// Every token other than Star consumes exactly one character, so only the latest star needs
// remembering: on a mismatch that star takes one more character and matching resumes at the token
// after it. With Star, '.', 'p', 'y' on a.py, '.' fails at 'a', the star takes 'a', and the rest
// matches from index 1.
bool Glob::match(const std::u32string &s) const {
    const size_t none = (size_t)-1;
    size_t ti = 0, si = 0, star_ti = none, star_si = 0;
    const size_t nt = toks_.size();
    while (si < s.size()) {
        if (ti < nt && toks_[ti].kind == Tok::Star) {
            star_ti = ti++;
            star_si = si;
        } else if (ti < nt && tok_match(toks_[ti], s[si])) {
            ++ti;
            ++si;
        } else if (star_ti != none) {
            ti = star_ti + 1;
            si = ++star_si;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest; the string matches only when every token has been used.
    while (ti < nt && toks_[ti].kind == Tok::Star)
        ++ti;
    return ti == nt;
}

Rules::Rules(const std::vector<std::u32string> &patterns) {
    rules_.reserve(patterns.size());
    for (const auto &p : patterns) {
        std::u32string dir = p;
        // Trailing slashes are stripped and one is put back, so build// and build/ both give the
        // lead build/.
        while (!dir.empty() && dir.back() == U'/')
            dir.pop_back();
        rules_.push_back(Rule{Glob(p), !p.empty() && p.back() == U'/', dir + U'/'});
    }
}

bool in_node_modules(const std::u32string &rel) {
    static const std::u32string name = U"node_modules";
    size_t start = 0;
    for (;;) {
        // Components are split at each '/', empty ones included, as str.split does; an empty path
        // has a single empty component and so is not inside node_modules.
        size_t slash = rel.find(U'/', start);
        size_t end = slash == std::u32string::npos ? rel.size() : slash;
        if (end - start == name.size() && rel.compare(start, end - start, name) == 0)
            return true;
        if (slash == std::u32string::npos)
            return false;
        start = slash + 1;
    }
}

std::u32string base_name(const std::u32string &rel) {
    size_t last = rel.rfind(U'/');
    // A path ending in '/' has an empty base name.
    return last == std::u32string::npos ? rel : rel.substr(last + 1);
}

bool Rules::ignored(const std::u32string &rel) const {
    // The node_modules test applies even when there are no rules.
    if (in_node_modules(rel))
        return true;
    if (rules_.empty())
        return false;
    std::u32string base = base_name(rel);
    for (const auto &r : rules_) {
        if (r.glob.match(rel) || r.glob.match(base))
            return true;
        // A folder rule also catches everything beneath that folder, at the start of the path or
        // after any '/': build/ ignores src/build/x.o through the text /build/.
        if (r.folder && (rel.compare(0, r.dir_lead.size(), r.dir_lead) == 0 ||
                         rel.find(U'/' + r.dir_lead) != std::u32string::npos))
            return true;
    }
    return false;
}

}  // namespace orvane::ignore

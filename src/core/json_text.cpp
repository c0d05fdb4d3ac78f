// Indented JSON text matching the json module's pure-Python encoder byte for byte.
#include "core/json_text.hpp"

namespace orvane::json_text {

// Each factory sets only the kind and its payload; the other fields keep their defaults, and an
// array or object starts empty.
Value Value::string(std::string s) {
    Value v;
    v.kind = Str;
    v.str = std::move(s);
    return v;
}
Value Value::integer(long long n) {
    Value v;
    v.kind = Int;
    v.num = n;
    return v;
}
Value Value::array() {
    Value v;
    v.kind = Arr;
    return v;
}
Value Value::raw(std::string json) {
    Value v;
    v.kind = Raw;
    v.str = std::move(json);
    return v;
}
Value Value::object() {
    Value v;
    v.kind = Obj;
    return v;
}

void append_quoted(std::string &out, const std::string &s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            // Other control characters below 0x20 get the six-character form; 0x7f and bytes from
            // 0x80 up are copied unchanged, as ensure_ascii=False leaves them.
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out.push_back((char)c);
            }
        }
    }
    out.push_back('"');
}

std::string quote(const std::string &s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

namespace {

// level is the nesting depth. A value's first line is already placed by its parent, so only its
// later lines get indent*level spaces.
void emit(std::string &out, const Value &v, int indent, int level) {
    switch (v.kind) {
    case Value::Str:
        append_quoted(out, v.str);
        return;
    case Value::Int:
        out += std::to_string(v.num);
        return;
    case Value::Raw:
        // A JSON text holds line ends only between its tokens (strings carry
        // theirs escaped), so each one is where an indent goes.
        for (char c : v.str) {
            out.push_back(c);
            if (c == '\n')
                out.append((size_t)indent * level, ' ');
        }
        return;
    case Value::Arr:
    case Value::Obj: {
        bool obj = v.kind == Value::Obj;
        size_t n = obj ? v.members.size() : v.items.size();
        // Empty containers stay on one line as {} or [], as json writes them.
        if (n == 0) {
            out += obj ? "{}" : "[]";
            return;
        }
        // Each member goes on its own line, indent*(level+1) spaces in; commas carry no trailing
        // space and keys are followed by ': '. With indent 2, an object holding a: 1 gives {, then
        // two spaces and "a": 1, then } on its own line.
        std::string inner = "\n" + std::string((size_t)indent * (level + 1), ' ');
        out.push_back(obj ? '{' : '[');
        for (size_t i = 0; i < n; ++i) {
            if (i)
                out.push_back(',');
            out += inner;
            if (obj) {
                append_quoted(out, v.members[i].first);
                out += ": ";
                emit(out, v.members[i].second, indent, level + 1);
            } else {
                emit(out, v.items[i], indent, level + 1);
            }
        }
        // The closing bracket drops back to the parent's level.
        out.push_back('\n');
        out.append((size_t)indent * level, ' ');
        out.push_back(obj ? '}' : ']');
        return;
    }
    }
}

}  // namespace

std::string dump(const Value &v, int indent) {
    std::string out;
    emit(out, v, indent, 0);
    return out;
}

}  // namespace orvane::json_text

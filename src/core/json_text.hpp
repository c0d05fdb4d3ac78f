// JSON text exactly as json.dump(obj, f, indent=N, ensure_ascii=False) writes it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvane::json_text {

// The value shapes the library writes: strings (UTF-8 bytes), integers,
// arrays and objects whose members keep insertion order.
struct Value {
    enum Kind { Str, Int, Arr, Obj, Raw } kind = Str;
    std::string str;
    long long num = 0;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;

    static Value string(std::string s);
    static Value integer(long long n);
    static Value array();
    static Value object();
    // Text the json module wrote for a value at the top level with the same
    // indent; nested, its lines move in by the level's indent.
    static Value raw(std::string json);
};

// A JSON string literal with json's escapes and nothing else escaped: '"', '\\',
// the five short control escapes and \u00XX for the other control characters.
// Bytes at or above 0x80 pass through unchanged.
void append_quoted(std::string &out, const std::string &utf8);
std::string quote(const std::string &utf8);

// The whole document, no line end after the last closing bracket.
std::string dump(const Value &v, int indent = 2);

}  // namespace orvane::json_text

"""The build's ignore rules agree with fnmatch on a generated table of paths and patterns."""

import itertools
import random

import pytest

from orvane_cmd import auto_update, build

from support.ignore import reference_is_ignored as reference


PATTERNS = [
    "*", "*.pyc", "*.PYC", "?", "a?c", "*.tar.*", "logs", "logs/", "logs//", "/logs", "/dist",
    "!keep.txt", "!*", "[abc]*", "[!abc]*", "[a-c]x", "[c-a]x", "[z-a]", "[!z-a]", "[a-]x",
    "[-a]x", "[!-a]", "[a-c-e]", "[]]", "[]a]", "[!]]", "[!]a]x", "[", "[a", "a[", "[!", "[!a",
    "x[]", "[]", "[!]", "a]", "**", "**/x.txt", "static/**/app.map", "static/*.map", "a/*/c",
    "a/**", "*/", "build/*/", "logs/*/", "a/b/", "é*", "[é-ü]x", "ü/", "*ñ", "[^a]x", "[\\]x",
    "\\*", "[&~|]x", "a*b*c", "*a*a*a*", ".*", "__pycache__/", "node_modules/", "[a-z][0-9]?",
    "[--0]", "[!--0]", "[a-a]", "[%-/]x", "x/", "x",
    # Text as Python carries it: NUL, lone surrogates, characters outside the BMP.
    "a\0b", "\0", "*\0*", "\0/", "?\0", "\udcff", "\ud800", "*\udcff", "[\ud800-\udfff]",
    "é\udcff*", "日本/", "*.日本", "\U0001f600?", "[\U0001f600-\U0001f64f]x",
]
PATHS = [
    "x", "x.txt", "a.pyc", "a.PYC", "abc", "aXc", "logs", "logs/app.txt", "x/logs/app.txt",
    "catalogs/app.txt", "dist", "dist/a", "!keep.txt", "keep.txt", "ax", "bx", "cx", "dx", "-x",
    "]", "]x", "a", "!", "-", "e", "[", "[a", "a[", "[!", "[!a", "x[]", "a]", "x.tar.gz",
    "static/js/app.map", "static/app.map", "x.txt", "a/x.txt", "a/b/x.txt", "a/b/c", "a/c",
    "build/y/", "build/y/z", "é.txt", "dir/é", "ü/k", "x/ü/k", "aüx", "ñ", "añ", "^x", "\\x",
    "*", "&x", "~x", "|x", "aXbYc", "aaa", ".hidden", "__pycache__/m.pyc", "p/__pycache__/q",
    "node_modules", "a/node_modules/b", "node_modulesx/a", "b1c", "b1", ",", "/", "0", "%x",
    "/x", "x/", "logs/", "a/b/",
    "a\0b", "\0", "x/\0/y", "a\0", "\udcff", "\ud800", "a\udcffb", "\ud800\udcff",
    "é\udcffq", "é", "日本/x", "a/日本/b", "q.日本", "\U0001f600", "\U0001f600x",
    "\U0001f601", "\U0001f650x",
]


# The build's matcher and the update client's copy of the same rule.
MATCHERS = {"build": build.is_ignored, "auto_update": auto_update._is_ignored}


@pytest.mark.parametrize("matcher", MATCHERS)
@pytest.mark.parametrize("pattern", PATTERNS)
def test_each_pattern_agrees_with_fnmatch_on_every_path(matcher, pattern):
    is_ignored = MATCHERS[matcher]
    wrong = [p for p in PATHS if is_ignored(p, [pattern]) != reference(p, [pattern])]
    assert wrong == []


# Two escaped bytes that together spell "é" in UTF-8 are still two lone surrogates.
@pytest.mark.parametrize("matcher", ["build", "auto_update"])
def test_escaped_bytes_that_spell_a_character_stay_two_characters(matcher):
    spelled = "\udcc3\udca9"
    cases = [(spelled, p) for p in ["é", "é*", "?", "??", spelled, "\udcc3?"]] + [("é", spelled)]
    is_ignored = MATCHERS[matcher]
    assert [c for c in cases if is_ignored(c[0], [c[1]]) != reference(c[0], [c[1]])] == []


def test_random_patterns_and_paths_agree_with_fnmatch():
    rng = random.Random(20240611)
    alphabet = "ab-]![*?/^\\zé0.\u00fcx"
    wrong = []
    for _ in range(6000):
        pattern = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 7)))
        path = "".join(rng.choice("ab-]![/^zé0.\u00fcx") for _ in range(rng.randint(1, 6)))
        if build.is_ignored(path, [pattern]) != reference(path, [pattern]):
            wrong.append((path, pattern))
    assert wrong == []


def test_pattern_lists_hit_on_any_entry_and_node_modules_always():
    patterns = ["*.log", "dbs/", "static/*.map"]
    for path in ["a.log", "x/dbs/db.sqlite3", "static/js/app.map", "w/node_modules", "q.py",
                 "dbs", "catalogs/x"]:
        assert build.is_ignored(path, patterns) == reference(path, patterns)
    assert build.is_ignored("node_modules", []) and not build.is_ignored("q.py", [])
    assert not build.is_ignored("node_modules.txt", [])

#!/usr/bin/env python3
"""Writes syntaxes/qvasm.tmLanguage.json, the TextMate grammar, from the
names of the Vim syntax file (editors/vim/syntax/qvasm.vim), whose reading
of a line the grammar follows region by region:

  label-line / local-label-line / lead-line   the statement's start
    operation        the operation field, \\G-anchored after it
      operands       only where an operand field follows the blanks
        operand-field  up to the first blank, ";" or unclosed quote
        separator      ";" and the next statement, as at a line's start
        trailing-comment

Each region ends at the end of its line. Vim marks every character past
column 71 whatever group holds it (containedin=ALL); here each region and
each token carries the overlong rule, tokens through their captures, so
that text past the column is marked even in the middle of a token.

Run it after a change to the Vim file's lists; tests/editors/
textmate_test.js checks that the grammar reads as Vim does.
Usage: make_grammar.py [--check]   (--check: exit 1 if the file would change)
"""

import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
VIM = os.path.join(HERE, "..", "vim", "syntax", "qvasm.vim")
OUT = os.path.join(HERE, "syntaxes", "qvasm.tmLanguage.json")

# Symbol characters (letters, digits, _, : and every code above 126), and
# the characters that are neither those nor blanks: the Vim file's classes.
SYM = r"[^\x01-\x2f\x3b-\x40\x5b-\x5e\x60\x7b-\x7e]"
OTHER = r"[\x21-\x2f\x3b-\x40\x5b-\x5e\x60\x7b-\x7e]"
NOT_AFTER_SYM = "(?<!%s)" % SYM
NOT_BEFORE_SYM = "(?!%s)" % SYM
FIELD_END = r"(?=[ \t]|$)"
OPERAND_START = r"""(?:"[^"]*"|'.'|[^ \t;"'])"""


def vim_lists(text):
    def keywords(group):
        m = re.search(r"syn keyword %s contained((?:.|\n\s*\\)*?)\n(?!\s*\\)" % group, text)
        return m.group(1).replace("\\", " ").split()
    predefined = re.findall(r"'([^']+)'", re.search(r"let s:predefined = \[(.*?)\]", text, re.S).group(1))
    return keywords("qvasmOpcode"), keywords("qvasmPseudo"), keywords("qvasmSpecialReg"), predefined


def alternation(words):
    # Longest first, so that no name stops at the end of a shorter one.
    return "|".join(re.escape(w) for w in sorted(set(words), key=lambda w: (-len(w), w)))


def scoped(scope):
    return {"name": scope, "patterns": [{"include": "#overlong"}]}


def token(match, scope):
    return {"match": match, "captures": {"0": scoped(scope)}}


def statement(begin, scope, patterns):
    return {"begin": begin, "end": "$", "beginCaptures": {"1": scoped(scope)}, "patterns": patterns}


def grammar(ops, pseudo, special, predefined):
    after_label = [{"include": "#overlong"}, {"include": "#operation"}]
    after_lead = after_label + [{"include": "#statement-comment"}]
    label = "(%s+)%s" % (SYM, FIELD_END)
    local_label = r"(\dH)" + FIELD_END

    def operation(names, scope):
        return statement(r"\G[ \t]*(%s)%s" % (names, FIELD_END), scope,
                         [{"include": "#overlong"}, {"include": "#operands"}])

    rep = {
        "overlong": {"match": r"(?<!^.{0,70})[^\n]+", "name": "invalid.illegal.overlong.qvasm"},
        "todo": token("TODO|FIXME|XXX", "keyword.other.todo.qvasm"),
        "directive": {"begin": r'^(?=#[ \t]*\d+[ \t]*"[^"]*")', "end": "$",
                      "name": "meta.preprocessor.line.qvasm", "patterns": [{"include": "#overlong"}]},
        "comment-line": {"begin": "^(?=%s)" % OTHER, "end": "$", "name": "comment.line.qvasm",
                         "patterns": [{"include": "#overlong"}, {"include": "#todo"}]},
        "bad-label": {"begin": "^(?=%s+%s)" % (SYM, OTHER), "end": "$",
                      "name": "invalid.illegal.label.qvasm", "patterns": [{"include": "#overlong"}]},
        "local-label-line": statement("^" + local_label, "entity.name.label.local.qvasm", after_label),
        "label-line": statement("^" + label, "entity.name.label.qvasm", after_label),
        "lead-line": {"begin": r"^[ \t]+", "end": "$", "patterns": after_lead},
        "statement-comment": {"begin": r"\G(?=%s)" % OTHER, "end": "$",
                              "name": "comment.line.statement.qvasm",
                              "patterns": [{"include": "#overlong"}]},
        # The three alternatives start at the same place: the first that
        # matches wins, so an unknown name is an error.
        "operation": {"patterns": [
            operation(alternation(ops), "keyword.other.operation.qvasm"),
            operation(alternation(pseudo), "keyword.control.directive.pseudo.qvasm"),
            operation(SYM + "+", "invalid.illegal.operation.qvasm")]},
        "operands": {"begin": r"\G(?=[ \t]+%s)" % OPERAND_START, "end": "$",
                     "patterns": [{"include": "#overlong"}, {"include": "#operand-field"},
                                  {"include": "#separator"}, {"include": "#trailing-comment"}]},
        # Ends at a blank or ";" outside quotes, and before a quote that
        # opens no string or character constant, as Vim's pattern stops there.
        "operand-field": {"begin": r"\G[ \t]+", "end": r"""(?=[ \t;]|$|"(?![^"]*")|'(?!.'))""",
                          "contentName": "meta.operands.qvasm",
                          "patterns": [{"include": "#overlong"}, {"include": "#terms"}]},
        "terms": {"patterns": [
            token(r'"[^"]*"', "string.quoted.double.qvasm"),
            token(r"'.'", "constant.character.qvasm"),
            token(r"\$\d+", "variable.other.register.qvasm"),
            token(r"#[0-9A-Fa-f]+", "constant.numeric.hex.qvasm"),
            token(NOT_AFTER_SYM + r"\d[BF]" + NOT_BEFORE_SYM, "entity.name.label.local.reference.qvasm"),
            token(NOT_AFTER_SYM + r"\d+" + NOT_BEFORE_SYM, "constant.numeric.decimal.qvasm"),
            token("@", "variable.language.location.qvasm"),
            token(NOT_AFTER_SYM + "(?:%s)" % alternation(special) + NOT_BEFORE_SYM,
                  "variable.language.special-register.qvasm"),
            token(NOT_AFTER_SYM + ":?(?:%s)" % alternation(predefined) + NOT_BEFORE_SYM,
                  "support.constant.predefined.qvasm")]},
        "separator": {"begin": r"[ \t]*(;)", "end": "$",
                      "beginCaptures": {"1": scoped("punctuation.separator.statement.qvasm")},
                      "patterns": [{"include": "#overlong"},
                                   statement(r"\G" + local_label, "entity.name.label.local.qvasm", after_label),
                                   statement(r"\G" + label, "entity.name.label.qvasm", after_label),
                                   {"begin": r"\G[ \t]+", "end": "$", "patterns": after_lead},
                                   {"include": "#statement-comment"}]},
        "trailing-comment": {"begin": r"[ \t]*(?=[^; \t])", "end": "$",
                             "contentName": "comment.line.trailing.qvasm",
                             "patterns": [{"include": "#overlong"}, {"include": "#todo"}]},
    }
    return {
        "name": "qvasm",
        "scopeName": "source.qvasm",
        "comment": "Written by make_grammar.py from the Vim syntax file, whose reading of a line it follows.",
        "patterns": [{"include": "#directive"}, {"include": "#comment-line"}, {"include": "#bad-label"},
                     {"include": "#local-label-line"}, {"include": "#label-line"}, {"include": "#lead-line"}],
        "repository": rep,
    }


def main():
    with open(VIM, encoding="utf-8") as f:
        text = json.dumps(grammar(*vim_lists(f.read())), indent=2) + "\n"
    old = open(OUT, encoding="utf-8").read() if os.path.exists(OUT) else ""
    if "--check" in sys.argv[1:]:
        if old != text:
            print(f"{OUT} is not what make_grammar.py writes; run it")
            return 1
        return 0
    if old != text:
        with open(OUT, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

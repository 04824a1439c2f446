// The source language for the editor: syntax.js's reading of each line as
// a CodeMirror stream language, every group with its own tag and CSS class
// (qv-GROUP), under a standard tag so that any theme colours it sensibly.
import { HighlightStyle, StreamLanguage, syntaxHighlighting } from "@codemirror/language";
import { Tag, tags as t } from "@lezer/highlight";

import { tokenizeLine } from "./syntax.js";

const PARENT = {
  Comment: t.lineComment, TrailComment: t.lineComment, StmtComment: t.lineComment,
  Todo: t.annotation, Directive: t.processingInstruction, Overlong: t.invalid,
  Label: t.labelName, StmtLabel: t.labelName, LocalLabel: t.labelName,
  StmtLocalLabel: t.labelName, BadLabel: t.invalid, OpField: t.invalid,
  Opcode: t.keyword, Pseudo: t.definitionKeyword, Register: t.variableName,
  SpecialReg: t.variableName, Number: t.number, Hex: t.number,
  String: t.string, Char: t.character, LocalRef: t.labelName, Location: t.operator,
  Predefined: t.atom, Separator: t.separator, Operands: t.content,
  Lead: t.content, StmtLead: t.content,
};
const TAGS = Object.fromEntries(Object.entries(PARENT).map(([group, parent]) => [group, Tag.define(parent)]));

// The language for a line buffer of `limit` + 1 bytes (-b).
export function qvasmLanguage(limit = 71) {
  return StreamLanguage.define({
    name: "qvasm",
    startState: () => ({ tokens: [], i: 0 }),
    copyState: (s) => ({ tokens: s.tokens, i: s.i }),
    token(stream, state) {
      if (stream.sol()) {
        state.tokens = tokenizeLine(stream.string, limit);
        state.i = 0;
      }
      const tokens = state.tokens;
      while (state.i < tokens.length && tokens[state.i][1] <= stream.pos) state.i++;
      if (state.i >= tokens.length) {
        stream.skipToEnd();
        return null;
      }
      const [from, to, group] = tokens[state.i];
      if (stream.pos < from) {
        stream.pos = from;
        return null;
      }
      stream.pos = to;
      return group;
    },
    tokenTable: TAGS,
    languageData: { commentTokens: { line: "%" } },
  });
}

export const qvasmHighlighting = syntaxHighlighting(
  HighlightStyle.define(Object.entries(TAGS).map(([group, tag]) => ({ tag, class: "qv-" + group }))),
);

// The reading of a source line for highlighting: the one the Vim syntax file
// (editors/vim/syntax/qvasm.vim) makes, group for group, so that a line
// looks the same in every editor. A label starts in the first column, then
// come the operation, the operands (which end at the first blank outside
// quotes) and a comment, unless ";" starts another statement; a line that
// begins with a character that can start neither a label nor a blank is a
// comment line. Bytes past the line length that the assembler reads are
// marked, since it drops them.
//
// tokenizeLine(text, limit) gives [from, to, group] triples in character
// offsets, in order and without overlaps; the groups are the Vim file's
// names without their "qvasm" prefix.

// Symbol characters: letters, digits, ":", "_", and everything above 126.
const SYM = "[\\x00\\x30-\\x3a\\x41-\\x5a\\x5f\\x61-\\x7a\\x7f-\\u{10ffff}]";
// Printable characters that are neither symbol characters nor blanks.
const OTHER = "[\\x21-\\x2f\\x3b-\\x40\\x5b-\\x5e\\x60\\x7b-\\x7e]";

const at = (source) => new RegExp(source, "uy");
const RE = {
  directive: at('#[ \\t]*\\d+[ \\t]*"[^"]*".*'),
  other: at(OTHER),
  localLabel: at("\\dH(?=[ \\t]|$)"),
  label: at(SYM + "+(?=[ \\t]|$)"),
  badLabel: at(SYM + "+" + OTHER + ".*"),
  blanks: at("[ \\t]+"),
  field: at(SYM + "+(?=[ \\t]|$)"),
  operands: at("(?:\"[^\"]*\"|'.'|[^ \\t;\"'])+"),
  trail: at("[^; \\t].*"),
  rest: at(".*"),
  word: at(SYM + "+"),
  char: at("'.'"),
  todo: /TODO|FIXME|XXX/gu,
};
const SYM_CHAR = new RegExp("^" + SYM + "$", "u");
const isSym = (c) => c !== undefined && SYM_CHAR.test(c);

const words = (text) => new Set(text.split(/\s+/).filter(Boolean));
export const OPCODES = words(`
  TRAP FCMP FUN FEQL FADD FIX FSUB FIXU FLOT FLOTU SFLOT SFLOTU FMUL
  FCMPE FUNE FEQLE FDIV FSQRT FREM FINT MUL MULU DIV DIVU ADD ADDU SUB
  SUBU 2ADDU 4ADDU 8ADDU 16ADDU CMP CMPU NEG NEGU SL SLU SR SRU
  BN BZ BP BOD BNN BNZ BNP BEV PBN PBZ PBP PBOD PBNN PBNZ PBNP PBEV
  CSN CSZ CSP CSOD CSNN CSNZ CSNP CSEV ZSN ZSZ ZSP ZSOD ZSNN ZSNZ ZSNP
  ZSEV LDB LDBU LDW LDWU LDT LDTU LDO LDOU LDSF LDHT CSWAP LDUNC LDVTS
  PRELD PREGO GO STB STBU STW STWU STT STTU STO STOU STSF STHT STCO
  STUNC SYNCD PREST SYNCID PUSHGO OR ORN NOR XOR AND ANDN NAND NXOR
  BDIF WDIF TDIF ODIF MUX SADD MOR MXOR SETH SETMH SETML SETL INCH
  INCMH INCML INCL ORH ORMH ORML ORL ANDNH ANDNMH ANDNML ANDNL JMP
  PUSHJ GETA PUT POP RESUME SAVE UNSAVE SYNC SWYM GET TRIP SET LDA`);
export const PSEUDO = words("IS LOC PREFIX GREG LOCAL BYTE WYDE TETRA OCTA BSPEC ESPEC");
export const SPECIAL = words(`rA rB rC rD rE rF rG rH rI rJ rK rL rM rN rO rP rQ rR rS rT
  rU rV rW rX rY rZ rBB rTT rWW rXX rYY rZZ`);
export const PREDEFINED = new Set();
for (const name of words(`ROUND_CURRENT ROUND_OFF ROUND_UP ROUND_DOWN ROUND_NEAR Inf
    Data_Segment Pool_Segment Stack_Segment D_BIT V_BIT W_BIT I_BIT O_BIT U_BIT Z_BIT
    X_BIT D_Handler V_Handler W_Handler I_Handler O_Handler U_Handler Z_Handler
    X_Handler StdIn StdOut StdErr TextRead TextWrite BinaryRead BinaryWrite
    BinaryReadWrite Halt Fopen Fclose Fread Fgets Fgetws Fwrite Fputs Fputws Fseek
    Ftell`)) {
  PREDEFINED.add(name);
  PREDEFINED.add(":" + name);  // the form that reaches it from under a prefix
}

function match(re, text, pos) {
  re.lastIndex = pos;
  const m = re.exec(text);
  return m ? pos + m[0].length : -1;
}

// One line's groups. `limit`: bytes of the line the assembler reads (71
// for the default buffer of 72); what lies past them is "Overlong".
export function tokenizeLine(text, limit = 71) {
  const out = [];
  const add = (from, to, group) => {
    if (to > from) out.push([from, to, group]);
  };
  // A comment that may hold TODO marks.
  const comment = (from, to, group) => {
    let p = from;
    for (const m of text.slice(from, to).matchAll(RE.todo)) {
      add(p, from + m.index, group);
      add(from + m.index, from + m.index + m[0].length, "Todo");
      p = from + m.index + m[0].length;
    }
    add(p, to, group);
  };
  const skipBlanks = (p) => Math.max(p, match(RE.blanks, text, p));

  // The operation field, then the operands, comment or next statement.
  function field(p) {
    const end = match(RE.field, text, p);
    if (end < 0) return;
    const name = text.slice(p, end);
    add(p, end, OPCODES.has(name) ? "Opcode" : PSEUDO.has(name) ? "Pseudo" : "OpField");
    operands(skipBlanks(end));
  }
  // After blanks that begin a statement: an operation or a comment.
  function lead(p) {
    if (match(RE.field, text, p) >= 0) field(p);
    else if (match(RE.other, text, p) >= 0) add(p, text.length, "StmtComment");
  }
  function operands(p) {
    const end = match(RE.operands, text, p);
    if (end < 0) return;
    terms(p, end);
    const q = skipBlanks(end);
    if (text[q] === ";") {
      add(q, q + 1, "Separator");
      statement(q + 1);
    } else if (match(RE.trail, text, q) >= 0) {
      comment(q, text.length, "TrailComment");
    }
  }
  // The statement after a ";".
  function statement(p) {
    let end;
    if ((end = match(RE.localLabel, text, p)) >= 0) {
      add(p, end, "StmtLocalLabel");
      field(skipBlanks(end));
    } else if ((end = match(RE.label, text, p)) >= 0) {
      add(p, end, "StmtLabel");
      field(skipBlanks(end));
    } else if ((end = match(RE.blanks, text, p)) >= 0) {
      add(p, end, "StmtLead");
      lead(end);
    } else if (match(RE.other, text, p) >= 0) {
      add(p, text.length, "StmtComment");
    }
  }
  // The terms of an operand field from p to end; the rest is "Operands".
  function terms(p, end) {
    let plain = p;
    const term = (from, to, group) => {
      add(plain, from, "Operands");
      add(from, to, group);
      plain = to;
    };
    let k = p;
    while (k < end) {
      const c = text[k];
      let e = k + 1;
      if (c === "$" && /\d/.test(text[k + 1] || "")) {
        while (/\d/.test(text[e + 1] || "") && e + 1 < end) e++;
        term(k, e + 1, "Register");
        k = e + 1;
      } else if (c === "#" && /[0-9a-fA-F]/.test(text[k + 1] || "")) {
        while (/[0-9a-fA-F]/.test(text[e + 1] || "") && e + 1 < end) e++;
        term(k, e + 1, "Hex");
        k = e + 1;
      } else if (c === '"') {
        const close = text.indexOf('"', k + 1);
        term(k, close + 1, "String");
        k = close + 1;
      } else if (c === "'" && (e = match(RE.char, text, k)) >= 0) {
        term(k, e, "Char");
        k = e;
      } else if (c === "@") {
        term(k, k + 1, "Location");
        k++;
      } else if (isSym(c) && !isSym(text[k - 1])) {
        const w = match(RE.word, text, k);
        const word = text.slice(k, w);
        const group = SPECIAL.has(word) ? "SpecialReg"
          : PREDEFINED.has(word) ? "Predefined"
          : /^\d+$/.test(word) ? "Number"
          : /^\d[BF]$/.test(word) ? "LocalRef" : null;
        if (group) term(k, w, group);
        k = w;
      } else {
        k = e;
      }
    }
    add(plain, end, "Operands");
  }

  let end;
  if (match(RE.other, text, 0) >= 0) {
    if (match(RE.directive, text, 0) >= 0) add(0, text.length, "Directive");
    else comment(0, text.length, "Comment");
  } else if ((end = match(RE.localLabel, text, 0)) >= 0) {
    add(0, end, "LocalLabel");
    field(skipBlanks(end));
  } else if ((end = match(RE.label, text, 0)) >= 0) {
    add(0, end, "Label");
    field(skipBlanks(end));
  } else if (match(RE.badLabel, text, 0) >= 0) {
    add(0, text.length, "BadLabel");
  } else if ((end = match(RE.blanks, text, 0)) >= 0) {
    add(0, end, "Lead");
    lead(end);
  }
  return overlong(text, out, limit);
}

// Everything from byte `limit` of the line on is "Overlong", over whatever
// it was: the columns are the assembler's bytes (UTF-8), not characters.
function overlong(text, tokens, limit) {
  let bytes = 0, cut = -1;
  for (let i = 0; i < text.length; i++) {
    if (bytes >= limit) {
      cut = i;
      break;
    }
    const c = text.codePointAt(i);
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (c >= 0x10000) i++;
  }
  if (cut < 0) return tokens;
  const kept = [];
  for (const [from, to, group] of tokens) {
    if (from >= cut) break;
    kept.push([from, Math.min(to, cut), group]);
  }
  kept.push([cut, text.length, "Overlong"]);
  return kept;
}

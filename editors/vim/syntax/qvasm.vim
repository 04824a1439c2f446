" Vim syntax file for qvasm sources (.qvs).
"
" The highlighting follows the assembler's own reading of a line: a label in
" the first column, then the operation, then the operand field, which ends at
" the first blank outside quotes; whatever follows it is a comment, unless it
" begins with ";", which starts another statement. A line that begins with a
" character that can start neither a label nor a blank is a comment line.
" Characters past the line length that the assembler reads (71 unless
" g:qvasm_line_length says otherwise, for sources assembled with -b) are
" marked, since the assembler drops them.

if exists("b:current_syntax")
  finish
endif

let s:cpo_save = &cpo
set cpo&vim

syn case match
" Symbol characters: letters, digits, _, : and every byte above 126.
syn iskeyword @,48-57,_,:,127-255

" A symbol character, and one that is not (nor white space).
let s:sym = '[^\x01-\x2f\x3b-\x40\x5b-\x5e\x60\x7b-\x7e]'
let s:other = '[\x21-\x2f\x3b-\x40\x5b-\x5e\x60\x7b-\x7e]'

" Comment lines, line directives, and overlong text.
exe 'syn match qvasmComment "^' . s:other . '.*" contains=qvasmTodo'
syn match qvasmDirective "^#\s*\d\+\s*\"[^\"]*\".*"
syn match qvasmTodo "TODO\|FIXME\|XXX" contained
exe 'syn match qvasmOverlong "\%>' . get(g:, 'qvasm_line_length', 71) . 'c.\+" containedin=ALL'

" The start of a statement: a label, a local label, or blanks.
exe 'syn match qvasmLabel "^' . s:sym . '\+\ze\%(\s\|$\)" nextgroup=qvasmOpField skipwhite'
syn match qvasmLocalLabel "^\dH\ze\%(\s\|$\)" nextgroup=qvasmOpField skipwhite
exe 'syn match qvasmBadLabel "^' . s:sym . '\+' . s:other . '.*"'
syn match qvasmLead "^\s\+" nextgroup=qvasmOpField,qvasmStmtComment

" The same after a ";" that ends an operand field.
exe 'syn match qvasmStmtLabel "' . s:sym . '\+\ze\%(\s\|$\)" contained nextgroup=qvasmOpField skipwhite'
syn match qvasmStmtLocalLabel "\dH\ze\%(\s\|$\)" contained nextgroup=qvasmOpField skipwhite
syn match qvasmStmtLead "\s\+" contained nextgroup=qvasmOpField,qvasmStmtComment
exe 'syn match qvasmStmtComment "' . s:other . '.*" contained'

" The operation field: a known name or an error.
exe 'syn match qvasmOpField "' . s:sym . '\+\ze\%(\s\|$\)" contained'
      \ . ' contains=qvasmOpcode,qvasmPseudo nextgroup=qvasmOperands skipwhite'

" The operand field, then the comment or the next statement.
syn match qvasmOperands "\%(\"[^\"]*\"\|'.'\|[^ \t;\"']\)\+" contained
      \ contains=qvasmRegister,qvasmNumber,qvasmHex,qvasmString,qvasmChar,
      \qvasmLocalRef,qvasmSpecialReg,qvasmPredefined,qvasmLocation
      \ nextgroup=qvasmSeparator,qvasmTrailComment skipwhite
syn match qvasmSeparator ";" contained
      \ nextgroup=qvasmStmtLocalLabel,qvasmStmtLabel,qvasmStmtLead,qvasmStmtComment
syn match qvasmTrailComment "[^; \t].*" contained contains=qvasmTodo

" Operand terms.
syn match qvasmRegister "\$\d\+" contained
syn match qvasmNumber "\<\d\+\>" contained
syn match qvasmHex "#\x\+" contained
syn match qvasmString "\"[^\"]*\"" contained
syn match qvasmChar "'.'" contained
syn match qvasmLocalRef "\<\d[BF]\>" contained
syn match qvasmLocation "@" contained

syn keyword qvasmSpecialReg contained rA rB rC rD rE rF rG rH rI rJ rK rL rM
      \ rN rO rP rQ rR rS rT rU rV rW rX rY rZ rBB rTT rWW rXX rYY rZZ

let s:predefined = ['ROUND_CURRENT', 'ROUND_OFF', 'ROUND_UP', 'ROUND_DOWN',
      \ 'ROUND_NEAR', 'Inf', 'Data_Segment', 'Pool_Segment', 'Stack_Segment',
      \ 'D_BIT', 'V_BIT', 'W_BIT', 'I_BIT', 'O_BIT', 'U_BIT', 'Z_BIT', 'X_BIT',
      \ 'D_Handler', 'V_Handler', 'W_Handler', 'I_Handler', 'O_Handler',
      \ 'U_Handler', 'Z_Handler', 'X_Handler', 'StdIn', 'StdOut', 'StdErr',
      \ 'TextRead', 'TextWrite', 'BinaryRead', 'BinaryWrite', 'BinaryReadWrite',
      \ 'Halt', 'Fopen', 'Fclose', 'Fread', 'Fgets', 'Fgetws', 'Fwrite', 'Fputs',
      \ 'Fputws', 'Fseek', 'Ftell']
" Each also as :Name, the form that reaches it from under a prefix.
exe 'syn keyword qvasmPredefined contained ' . join(s:predefined)
      \ . ' :' . join(s:predefined, ' :')

syn keyword qvasmPseudo contained IS LOC PREFIX GREG LOCAL BYTE WYDE TETRA
      \ OCTA BSPEC ESPEC

syn keyword qvasmOpcode contained
      \ TRAP FCMP FUN FEQL FADD FIX FSUB FIXU FLOT FLOTU SFLOT SFLOTU FMUL
      \ FCMPE FUNE FEQLE FDIV FSQRT FREM FINT MUL MULU DIV DIVU ADD ADDU SUB
      \ SUBU 2ADDU 4ADDU 8ADDU 16ADDU CMP CMPU NEG NEGU SL SLU SR SRU
      \ BN BZ BP BOD BNN BNZ BNP BEV PBN PBZ PBP PBOD PBNN PBNZ PBNP PBEV
      \ CSN CSZ CSP CSOD CSNN CSNZ CSNP CSEV ZSN ZSZ ZSP ZSOD ZSNN ZSNZ ZSNP
      \ ZSEV LDB LDBU LDW LDWU LDT LDTU LDO LDOU LDSF LDHT CSWAP LDUNC LDVTS
      \ PRELD PREGO GO STB STBU STW STWU STT STTU STO STOU STSF STHT STCO
      \ STUNC SYNCD PREST SYNCID PUSHGO OR ORN NOR XOR AND ANDN NAND NXOR
      \ BDIF WDIF TDIF ODIF MUX SADD MOR MXOR SETH SETMH SETML SETL INCH
      \ INCMH INCML INCL ORH ORMH ORML ORL ANDNH ANDNMH ANDNML ANDNL JMP
      \ PUSHJ GETA PUT POP RESUME SAVE UNSAVE SYNC SWYM GET TRIP SET LDA

hi def link qvasmComment        Comment
hi def link qvasmTrailComment   Comment
hi def link qvasmStmtComment    Comment
hi def link qvasmTodo           Todo
hi def link qvasmDirective      PreProc
hi def link qvasmOverlong       Error
hi def link qvasmLabel          Label
hi def link qvasmStmtLabel      Label
hi def link qvasmLocalLabel     Label
hi def link qvasmStmtLocalLabel Label
hi def link qvasmBadLabel       Error
hi def link qvasmOpField        Error
hi def link qvasmOpcode         Statement
hi def link qvasmPseudo         PreProc
hi def link qvasmRegister       Identifier
hi def link qvasmSpecialReg     Identifier
hi def link qvasmNumber         Number
hi def link qvasmHex            Number
hi def link qvasmString         String
hi def link qvasmChar           Character
hi def link qvasmLocalRef       Label
hi def link qvasmLocation       Special
hi def link qvasmPredefined     Constant
hi def link qvasmSeparator      Delimiter

let b:current_syntax = "qvasm"

let &cpo = s:cpo_save
unlet s:cpo_save

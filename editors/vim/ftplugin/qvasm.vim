" File-type settings for qvasm sources: :make assembles the current file.
if exists("b:did_ftplugin")
  finish
endif
let b:did_ftplugin = 1

" A comment after the operands needs no marker; a line comment starts with %.
setlocal commentstring=%\ %s
setlocal comments=:%
" The assembler reads 71 characters of a line unless given -b.
setlocal textwidth=71
compiler qvasm

let b:undo_ftplugin = "setlocal commentstring< comments< textwidth< makeprg< errorformat<"

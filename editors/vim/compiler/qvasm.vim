" Compiler plugin for qvasm: :make assembles the current file with a listing
" beside it, and every message lands in the quickfix list.
if exists("current_compiler")
  finish
endif
let current_compiler = "qvasm"

if exists(":CompilerSet") != 2
  command -nargs=* CompilerSet setlocal <args>
endif

let s:cpo_save = &cpo
set cpo&vim

CompilerSet makeprg=qvasm\ -l\ %:r:S.lst\ %:S

" The message forms, in the order they are tried:
"   "(nofile)", line 0 fatal error: TEXT   start-up failures, before any file
"   "FILE", line N: TEXT!                  errors
"   "FILE", line N warning: TEXT           warnings
"   "FILE", line N fatal error: TEXT       fatal errors
"   undefined symbol: NAME                 at the end, without a position
"   undefined local symbol NF              likewise
" The error summary and the long-line hint are dropped.
CompilerSet errorformat=
      \%E\"(nofile)\"\\,\ line\ %l\ fatal\ error:\ %m,
      \%E\"%f\"\\,\ line\ %l:\ %m!,
      \%W\"%f\"\\,\ line\ %l\ warning:\ %m,
      \%E\"%f\"\\,\ line\ %l\ fatal\ error:\ %m,
      \%+Eundefined\ symbol:\ %.%#,
      \%+Eundefined\ local\ symbol\ %.%#,
      \%-G(%.%#

let &cpo = s:cpo_save
unlet s:cpo_save

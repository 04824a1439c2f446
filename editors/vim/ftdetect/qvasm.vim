" qvasm sources end in .qvs.
autocmd BufRead,BufNewFile *.qvs setfiletype qvasm

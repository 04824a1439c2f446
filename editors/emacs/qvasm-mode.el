;;; qvasm-mode.el --- major mode for qvasm assembly sources  -*- lexical-binding: t -*-

;; Version: 1.0.0
;; Keywords: languages

;;; Commentary:

;; A major mode for the sources (.qvs) of the qvasm assembler.  Comments
;; follow the assembler's own reading of a line: a label in the first
;; column, then the operation, then the operand field, which ends at the
;; first blank outside quotes; whatever follows it is a comment unless it
;; begins with ";", which starts another statement.  A statement that
;; begins with a character that can start neither a label nor a blank is a
;; comment.
;;
;; M-x compile runs qvasm on the file (with a listing beside it), and
;; next-error visits each message that names a line.  With eglot, the
;; qvasm-lsp language server does more (see the end of this file).
;;
;; Install: (add-to-list 'load-path "/path/to/qvasm/editors/emacs")
;;          (require 'qvasm-mode)

;;; Code:

(require 'cl-lib)
(require 'compile)

(defgroup qvasm nil
  "Editing qvasm assembly sources."
  :group 'languages)

(defconst qvasm-operations
  '("TRAP" "FCMP" "FUN" "FEQL" "FADD" "FIX" "FSUB" "FIXU" "FLOT" "FLOTU"
    "SFLOT" "SFLOTU" "FMUL" "FCMPE" "FUNE" "FEQLE" "FDIV" "FSQRT" "FREM"
    "FINT" "MUL" "MULU" "DIV" "DIVU" "ADD" "ADDU" "SUB" "SUBU" "2ADDU"
    "4ADDU" "8ADDU" "16ADDU" "CMP" "CMPU" "NEG" "NEGU" "SL" "SLU" "SR" "SRU"
    "BN" "BZ" "BP" "BOD" "BNN" "BNZ" "BNP" "BEV" "PBN" "PBZ" "PBP" "PBOD"
    "PBNN" "PBNZ" "PBNP" "PBEV" "CSN" "CSZ" "CSP" "CSOD" "CSNN" "CSNZ"
    "CSNP" "CSEV" "ZSN" "ZSZ" "ZSP" "ZSOD" "ZSNN" "ZSNZ" "ZSNP" "ZSEV" "LDB"
    "LDBU" "LDW" "LDWU" "LDT" "LDTU" "LDO" "LDOU" "LDSF" "LDHT" "CSWAP"
    "LDUNC" "LDVTS" "PRELD" "PREGO" "GO" "STB" "STBU" "STW" "STWU" "STT"
    "STTU" "STO" "STOU" "STSF" "STHT" "STCO" "STUNC" "SYNCD" "PREST"
    "SYNCID" "PUSHGO" "OR" "ORN" "NOR" "XOR" "AND" "ANDN" "NAND" "NXOR"
    "BDIF" "WDIF" "TDIF" "ODIF" "MUX" "SADD" "MOR" "MXOR" "SETH" "SETMH"
    "SETML" "SETL" "INCH" "INCMH" "INCML" "INCL" "ORH" "ORMH" "ORML" "ORL"
    "ANDNH" "ANDNMH" "ANDNML" "ANDNL" "JMP" "PUSHJ" "GETA" "PUT" "POP"
    "RESUME" "SAVE" "UNSAVE" "SYNC" "SWYM" "GET" "TRIP" "SET" "LDA")
  "The machine operations, and SET and LDA.")

(defconst qvasm-pseudo-operations
  '("IS" "LOC" "PREFIX" "GREG" "LOCAL" "BYTE" "WYDE" "TETRA" "OCTA" "BSPEC"
    "ESPEC")
  "The pseudo-operations.")

(defconst qvasm-special-registers
  '("rA" "rB" "rC" "rD" "rE" "rF" "rG" "rH" "rI" "rJ" "rK" "rL" "rM" "rN"
    "rO" "rP" "rQ" "rR" "rS" "rT" "rU" "rV" "rW" "rX" "rY" "rZ" "rBB" "rTT"
    "rWW" "rXX" "rYY" "rZZ")
  "The names of the special registers.")

(defconst qvasm-predefined-symbols
  '("ROUND_CURRENT" "ROUND_OFF" "ROUND_UP" "ROUND_DOWN" "ROUND_NEAR" "Inf"
    "Data_Segment" "Pool_Segment" "Stack_Segment" "D_BIT" "V_BIT" "W_BIT"
    "I_BIT" "O_BIT" "U_BIT" "Z_BIT" "X_BIT" "D_Handler" "V_Handler"
    "W_Handler" "I_Handler" "O_Handler" "U_Handler" "Z_Handler" "X_Handler"
    "StdIn" "StdOut" "StdErr" "TextRead" "TextWrite" "BinaryRead"
    "BinaryWrite" "BinaryReadWrite" "Halt" "Fopen" "Fclose" "Fread" "Fgets"
    "Fgetws" "Fwrite" "Fputs" "Fputws" "Fseek" "Ftell")
  "The symbols that are defined before the source is read.")

(defun qvasm--symbol-char-p (c)
  "Whether C is a symbol character: a letter, digit, _, : or above 126."
  (and c (or (and (>= c ?a) (<= c ?z)) (and (>= c ?A) (<= c ?Z))
             (and (>= c ?0) (<= c ?9)) (= c ?_) (= c ?:) (> c 126))))

(defun qvasm--blank-p (c)
  "Whether C is white space within a line."
  (and c (memq c '(?\s ?\t ?\v ?\f ?\r))))

(defun qvasm--scan-line (bol eol)
  "Scan the line from BOL to EOL as the assembler reads it.
Return (COMMENT . STRINGS): the position where the line's comment
begins, or nil, and a list of (START . END) of the complete strings
and character constants in operand fields."
  (let ((pos bol) (strings nil) (comment nil) (done nil))
    (cl-flet ((at (p) (and (< p eol) (char-after p))))
      (while (not done)
        (let ((c (at pos)))
          (cond
           ((null c) (setq done t))
           ((qvasm--symbol-char-p c)          ; the label
            (while (qvasm--symbol-char-p (at pos)) (setq pos (1+ pos)))
            (unless (or (null (at pos)) (qvasm--blank-p (at pos)))
              (setq done t)))                 ; a label syntax error
           ((not (qvasm--blank-p c))          ; a comment statement
            (setq comment pos done t))))
        (unless done
          (while (qvasm--blank-p (at pos)) (setq pos (1+ pos)))
          (let ((op pos))
            (while (qvasm--symbol-char-p (at pos)) (setq pos (1+ pos)))
            (cond
             ((= op pos)                      ; no operation: nothing is read
              (when (at pos) (setq comment pos))
              (setq done t))
             ((and (at pos) (not (qvasm--blank-p (at pos))))
              (setq done t)))))               ; an operation syntax error
        (unless done
          (while (qvasm--blank-p (at pos)) (setq pos (1+ pos)))
          (let ((field t))
            (while field
              (let ((c (at pos)))
                (cond
                 ((or (null c) (qvasm--blank-p c)) (setq field nil))
                 ((= c ?\;) (setq field nil))
                 ((= c ?')
                  (if (and (at (+ pos 2)) (= (at (+ pos 2)) ?'))
                      (progn (push (cons pos (+ pos 3)) strings)
                             (setq pos (+ pos 3)))
                    (setq field nil done t)))  ; a bad character constant
                 ((= c ?\")
                  (let ((close (let ((p (1+ pos)))
                                 (while (and (at p) (/= (at p) ?\")) (setq p (1+ p)))
                                 (and (at p) p))))
                    (if close
                        (progn (push (cons pos (1+ close)) strings)
                               (setq pos (1+ close)))
                      (setq field nil done t))))  ; an incomplete string
                 (t (setq pos (1+ pos))))))))
        (unless done
          (while (qvasm--blank-p (at pos)) (setq pos (1+ pos)))
          (cond
           ((null (at pos)) (setq done t))
           ((= (at pos) ?\;) (setq pos (1+ pos)))  ; the next statement
           (t (setq comment pos done t))))))
    (cons comment strings)))

(defun qvasm-syntax-propertize (start end)
  "Mark the comments, strings and character constants from START to END."
  (goto-char start)
  (beginning-of-line)
  (while (< (point) end)
    (let* ((bol (point))
           (eol (line-end-position))
           (scan (qvasm--scan-line bol eol)))
      (dolist (s (cdr scan))
        (if (= (char-after (car s)) ?\")
            (progn
              (put-text-property (car s) (1+ (car s)) 'syntax-table
                                 (string-to-syntax "|"))
              (put-text-property (1- (cdr s)) (cdr s) 'syntax-table
                                 (string-to-syntax "|")))
          ;; A character constant: its middle character is plain text.
          (put-text-property (1+ (car s)) (+ (car s) 2) 'syntax-table
                             (string-to-syntax "."))))
      (when (car scan)
        (put-text-property (car scan) (1+ (car scan)) 'syntax-table
                           (string-to-syntax "<"))))
    (forward-line 1)))

(defvar qvasm-mode-syntax-table
  (let ((table (make-syntax-table)))
    (dolist (c '(?_ ?:)) (modify-syntax-entry c "_" table))
    ;; Quotes and comment starters are set by position, never by the table.
    (dolist (c '(?\" ?' ?% ?* ?# ?/ ?\; ?+ ?- ?& ?| ?^ ?~ ?< ?> ?= ?@ ?$ ?!))
      (modify-syntax-entry c "." table))
    (modify-syntax-entry ?\n ">" table)
    table)
  "Syntax table of `qvasm-mode'.")

(defconst qvasm--symbol "\\(?:\\sw\\|\\s_\\)+"
  "A run of symbol characters (word and symbol constituents).")

(defun qvasm--operation-face (name)
  "The face for the operation field NAME."
  (cond ((member name qvasm-operations) 'font-lock-keyword-face)
        ((member name qvasm-pseudo-operations) 'font-lock-preprocessor-face)
        (t 'font-lock-warning-face)))

(defconst qvasm-font-lock-keywords
  `(;; The label, then the operation field, of the first statement.
    (,(concat "^\\(" qvasm--symbol "\\)") 1 font-lock-function-name-face)
    (,(concat "^\\(?:" qvasm--symbol "\\)?[ \t]+\\(" qvasm--symbol "\\)")
     1 (qvasm--operation-face (match-string 1)))
    ;; The same after a ";" that ends an operand field.
    (,(concat ";\\(" qvasm--symbol "\\)?[ \t]+\\(" qvasm--symbol "\\)")
     (1 font-lock-function-name-face nil t)
     (2 (qvasm--operation-face (match-string 2))))
    (,(concat ";\\(" qvasm--symbol "\\)") 1 font-lock-function-name-face)
    ;; Operand terms.
    ("\\$[0-9]+" . font-lock-variable-name-face)
    (,(regexp-opt qvasm-special-registers 'symbols) . font-lock-builtin-face)
    (,(concat "\\_<:?" (regexp-opt qvasm-predefined-symbols) "\\_>")
     . font-lock-constant-face)
    ("\\_<[0-9][BF]\\_>" . font-lock-function-name-face)
    ("#[[:xdigit:]]+\\|\\_<[0-9]+\\_>" . font-lock-constant-face))
  "Highlighting for `qvasm-mode'.
Comments and strings come from `qvasm-syntax-propertize'; these
keywords do not override them.")

;; "FILE", line N: TEXT!, "FILE", line N warning: TEXT and
;; "FILE", line N fatal error: TEXT; a start-up failure names "(nofile)",
;; which is no file to visit.
(add-to-list 'compilation-error-regexp-alist-alist
             '(qvasm
               "^\"\\([^\"\n(][^\"\n]*\\)\", line \\([0-9]+\\)\\(?: \\(warning\\)\\| fatal error\\)?: "
               1 2 nil (3)))
(add-to-list 'compilation-error-regexp-alist 'qvasm)

;;;###autoload
(define-derived-mode qvasm-mode prog-mode "qvasm"
  "Major mode for qvasm assembly sources."
  :syntax-table qvasm-mode-syntax-table
  (setq-local syntax-propertize-function #'qvasm-syntax-propertize)
  (setq-local font-lock-defaults '(qvasm-font-lock-keywords))
  (setq-local comment-start "% ")
  (setq-local comment-start-skip "^[%*#][ \t]*")
  (setq-local comment-end "")
  (when buffer-file-name
    (let ((name (file-name-nondirectory buffer-file-name)))
      (setq-local compile-command
                  (format "qvasm -l %s %s"
                          (shell-quote-argument
                           (concat (file-name-sans-extension name) ".lst"))
                          (shell-quote-argument name))))))

;;;###autoload
(add-to-list 'auto-mode-alist '("\\.qvs\\'" . qvasm-mode))
;; The language server, for eglot (part of Emacs from 29 on, a package
;; before): M-x eglot in a qvasm-mode buffer starts qvasm-lsp, which gives
;; the assembler's messages as you type, hover, xref, rename, completion
;; and formatting.  Its settings go to the server as
;; eglot-workspace-configuration, e.g. in a project's .dir-locals.el:
;;   ((qvasm-mode . ((eglot-workspace-configuration
;;                    . (:qvasm (:expand t :bufferSize 100 :inlayHints :json-false))))))
(with-eval-after-load 'eglot
  (add-to-list 'eglot-server-programs '(qvasm-mode "qvasm-lsp")))

(provide 'qvasm-mode)

;;; qvasm-mode.el ends here

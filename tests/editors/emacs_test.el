;;; emacs_test.el --- batch tests of qvasm-mode  -*- lexical-binding: t -*-

;; Run by emacs_test.py: emacs --batch -Q -l ROOT/etc/emacs/site-start.d/
;; 50qvasm.el -l emacs_test.el, with QVASM_FIXTURES naming tests/editors and
;; QVASM_OUTPUT a file holding qvasm's real messages for errors.qvs and
;; fatal.qvs. Only the site-start file has been loaded: the mode must come
;; in by its autoload when a .qvs file is visited. Prints one line per
;; failure and ends with "N passed, N failed"; exits 1 on any failure.

(defvar qvasm-test-passed 0)
(defvar qvasm-test-failed 0)

(defun qvasm-test-check (name ok detail)
  (if ok
      (setq qvasm-test-passed (1+ qvasm-test-passed))
    (setq qvasm-test-failed (1+ qvasm-test-failed))
    (princ (format "FAIL %s: %s\n" name detail))))

;; (line, text on that line, face of its first character; nil for none)
(defconst qvasm-test-faces
  '((1 "A comment line" font-lock-comment-face)
    (3 "Count" font-lock-function-name-face)
    (3 "IS" font-lock-preprocessor-face)
    (3 "10" font-lock-constant-face)
    (3 "the loop" font-lock-comment-face)
    (4 "Data_Segment" font-lock-constant-face)
    (6 "\"a b" font-lock-string-face)
    (6 "b;c" font-lock-string-face)       ; neither blank nor ; ends a string
    (6 "string," font-lock-comment-face)
    (8 "SET" font-lock-keyword-face)
    (8 "$1" font-lock-variable-name-face)
    (8 "count" font-lock-comment-face)
    (9 "2H" font-lock-function-name-face)
    (9 "PBP" font-lock-keyword-face)      ; a second statement after ;
    (9 "2B" font-lock-function-name-face)
    (9 "two" font-lock-comment-face)
    (10 "rJ" font-lock-builtin-face)
    (10 "JMP" font-lock-keyword-face)
    (11 "do" nil)                          ; the word after SWYM is its operand
    (11 "nothing" font-lock-comment-face)
    (12 ":Halt" font-lock-constant-face)
    (13 "add" font-lock-warning-face)))   ; names are upper case

(defun qvasm-test-face-at (line text)
  (setq case-fold-search nil)
  (goto-char (point-min))
  (forward-line (1- line))
  (if (search-forward text (line-end-position) t)
      (let ((face (get-text-property (match-beginning 0) 'face)))
        (if (listp face) (car face) face))
    'missing))

(qvasm-test-check "site-start loads no more than it must"
                  (not (featurep 'qvasm-mode)) "qvasm-mode was loaded at start-up")

(let ((dir (getenv "QVASM_FIXTURES")))
  (find-file (expand-file-name "highlight.qvs" dir))
  (qvasm-test-check "auto-mode" (eq major-mode 'qvasm-mode) major-mode)
  (font-lock-ensure)
  (dolist (probe qvasm-test-faces)
    (let ((got (qvasm-test-face-at (nth 0 probe) (nth 1 probe))))
      (qvasm-test-check (format "line %d at %S" (nth 0 probe) (nth 1 probe))
                        (eq got (nth 2 probe))
                        (format "%S, expected %S" got (nth 2 probe)))))
  (qvasm-test-check "compile-command"
                    (equal compile-command "qvasm -l highlight.lst highlight.qvs")
                    compile-command))

;; Once qvasm-mode is loaded, eglot knows the server for it. Where eglot
;; is not installed (Emacs 28 has none of its own), a stand-in file is
;; loaded in its place, as loading eglot runs the mode's after-load form.
(let ((stand-in (unless (locate-library "eglot") (make-temp-file "qvasm-eglot" t))))
  (when stand-in
    (with-temp-file (expand-file-name "eglot.el" stand-in)
      (insert "(defvar eglot-server-programs nil)\n(provide 'eglot)\n"))
    (push stand-in load-path))
  (require 'eglot)
  (when stand-in
    (delete-directory stand-in t)))
(qvasm-test-check "eglot server entry"
                  (equal (assq 'qvasm-mode eglot-server-programs) '(qvasm-mode "qvasm-lsp"))
                  (format "%S" (assq 'qvasm-mode eglot-server-programs)))

;; (file, line, type) of each message line that the qvasm rule parses:
;; type 2 an error, 1 a warning. The lines without a position, and the
;; start-up failure that names "(nofile)", are not the rule's.
(defconst qvasm-test-messages
  '(("errors.qvs" 2 2) ("errors.qvs" 3 1) ("errors.qvs" 6 1) ("fatal.qvs" 3 2)))

(with-current-buffer (get-buffer-create "*qvasm-output*")
  (insert-file-contents (getenv "QVASM_OUTPUT"))
  (compilation-mode)
  (compilation--ensure-parse (point-max))
  (let ((got nil))
    (goto-char (point-min))
    (while (not (eobp))
      (let ((msg (get-text-property (point) 'compilation-message)))
        (when (and msg (eq (compilation--message->rule msg) 'qvasm))
          (let ((loc (compilation--message->loc msg)))
            (push (list (caar (compilation--loc->file-struct loc))
                        (compilation--loc->line loc)
                        (compilation--message->type msg))
                  got))))
      (forward-line 1))
    (setq got (nreverse got))
    (qvasm-test-check "compilation messages" (equal got qvasm-test-messages)
                      (format "%S" got))))

(princ (format "%d passed, %d failed\n" qvasm-test-passed qvasm-test-failed))
(kill-emacs (if (> qvasm-test-failed 0) 1 0))

;;; qvasm-site-start.el --- switch qvasm-mode on for every user  -*- lexical-binding: t -*-

;; Installed as etc/emacs/site-start.d/50qvasm.el, which Debian's Emacs
;; loads at start-up, so that .qvs files open in qvasm-mode with no set-up
;; of one's own.  The mode is found relative to this file: share/emacs/
;; site-lisp of the same installation (/etc pairs with /usr/share, PREFIX/etc
;; with PREFIX/share).  When the package was removed but not purged, this
;; file stays behind and does nothing.

(let* ((here (file-name-directory (or load-file-name buffer-file-name)))
       (root (expand-file-name "../../.." here))
       (dir nil))
  (dolist (d (list (expand-file-name "share/emacs/site-lisp" root)
                   (expand-file-name "usr/share/emacs/site-lisp" root)))
    (when (and (not dir) (file-exists-p (expand-file-name "qvasm-mode.el" d)))
      (setq dir d)))
  (when dir
    (add-to-list 'load-path dir)
    (autoload 'qvasm-mode "qvasm-mode" "Major mode for qvasm assembly sources." t)
    (add-to-list 'auto-mode-alist '("\\.qvs\\'" . qvasm-mode))))

;;; qvasm-site-start.el ends here

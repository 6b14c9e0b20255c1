;; A post-save hook that traps.
(module
  (memory (export "memory") 1)
  (func (export "on_save_point") unreachable))

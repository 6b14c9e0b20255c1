;; A post-save hook whose on_save_point has the wrong type.
(module
  (memory (export "memory") 1)
  (func (export "on_save_point") (param i32)))

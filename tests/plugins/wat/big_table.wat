;; A table far larger than the host allows.
(module
  (memory (export "memory") 1)
  (table 50000000 funcref)
  (func (export "nothing") (result i64) (i64.const 0)))

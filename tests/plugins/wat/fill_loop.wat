;; Fills 256 MiB again and again: one instruction each, so only charging by
;; length stops it in time.
(module
  (memory (export "memory") 4096)
  (func (export "fill") (result i64)
    (loop $again
      (memory.fill (i32.const 0) (i32.const 7) (i32.const 268435456))
      (br $again))
    (i64.const 0)))

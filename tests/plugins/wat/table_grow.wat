;; Grows one of two tables by the given number of elements and answers the
;; old size as a 4-byte word: `open` declares no maximum (the host's cap
;; applies), `small` declares its own maximum of 10 elements.
(module
  (memory (export "memory") 1)
  (table $open 1 funcref)
  (table $small 1 10 funcref)
  (func (export "grow_open") (param i32 i32) (result i64)
    (i32.store (i32.const 0) (table.grow $open (ref.null func) (i32.load (local.get 0))))
    (i64.const 4))
  (func (export "grow_small") (param i32 i32) (result i64)
    (i32.store (i32.const 0) (table.grow $small (ref.null func) (i32.load (local.get 0))))
    (i64.const 4))
  (func (export "alloc") (param i32) (result i32) (i32.const 16)))

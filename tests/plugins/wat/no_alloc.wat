;; Memory but no `alloc`: a call with empty input still works.
(module
  (memory (export "memory") 1)
  (func (export "take") (param i32 i32) (result i64) (i64.extend_i32_u (local.get 1)))
  (func (export "nothing") (result i64) (i64.const 0)))

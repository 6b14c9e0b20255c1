;; A start function that sets a global the exports read, run under the budget.
(module
  (memory (export "memory") 1)
  (global $ready (mut i32) (i32.const 0))
  (func $init (global.set $ready (i32.const 7)))
  (start $init)
  (func (export "ready") (result i64) (i64.extend_i32_u (global.get $ready))))

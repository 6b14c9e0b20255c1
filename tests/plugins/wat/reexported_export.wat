;; A Translation plugin whose `get_translations` is the host's own `encrypt`,
;; handed back as an export.
(module
  (import "corvane" "encrypt" (func $encrypt (param i32 i32) (result i64)))
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) i32.const 1024)
  (export "get_translations" (func $encrypt)))

;; grow.wat with a maximum of its own: 4 pages, far below the host's cap.
(module
  (memory (export "memory") 1 4)
  (func (export "grow") (param i32 i32) (result i64)
    (i64.extend_i32_s (memory.grow (i32.load (local.get 0)))))
  (func (export "alloc") (param i32) (result i32) (i32.const 16)))

;; An initial memory of 4097 pages, one above the 256 MiB cap.
(module
  (memory (export "memory") 4097)
  (func (export "nothing") (result i64) (i64.const 0)))

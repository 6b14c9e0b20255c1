;; Sets a global the module does not have. Invalid as it stands, it would
;; become valid once the host appended a global of its own, so it must be
;; refused before any rewriting (built with wat2wasm --no-check).
(module
  (memory (export "memory") 1)
  (func (export "refill") (result i64) (global.set 0 (i32.const 0)) (i64.const 0)))

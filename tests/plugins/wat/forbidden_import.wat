;; Imports a network host function; linked only with the `network` permission.
(module
  (import "corvane" "http_request" (func $http (param i32 i32) (result i64)))
  (memory (export "memory") 1)
  (func (export "call") (result i64) (call $http (i32.const 0) (i32.const 0))))

;; Imports host functions but exports no memory: every one but now_ms traps.
(module
  (import "corvane" "now_ms" (func $now (result i64)))
  (import "corvane" "random_bytes" (func $random (param i32) (result i64)))
  (import "corvane" "encrypt" (func $encrypt (param i32 i32) (result i64)))
  (import "corvane" "device_key_public" (func $key (result i64)))
  (import "corvane" "oauth_loopback_start" (func $start (result i64)))
  (func (export "now") (result i64) (call $now))
  (func (export "random") (result i64) (call $random (i32.const 0)))
  (func (export "encrypt") (result i64) (call $encrypt (i32.const 0) (i32.const 0)))
  (func (export "key_public") (result i64) (call $key))
  (func (export "start") (result i64) (call $start)))

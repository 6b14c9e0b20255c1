;; A Translation plugin whose `alloc` is the host's own fd_close, handed back
;; as an export: the host would call its own function as the plugin's.
(module
  (import "wasi_snapshot_preview1" "fd_close" (func $fd_close (param i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 64) "{}")
  (export "alloc" (func $fd_close))
  (func (export "get_translations") (param i32 i32) (result i64)
    i64.const 0x0000004000000002))

;; Puts a sub-folder of its data folder in the data folder's place: closes
;; descriptor 3 ("/data") and opens data/sub/inner, which takes the lowest
;; free number, 3, and on the host the number the system just freed.
;; `mark` then creates "marker" in whatever descriptor 3 now is. Both answer
;; "ok", or the step that failed.
(module
  (import "wasi_snapshot_preview1" "path_create_directory" (func $mkdir (param i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "path_open"
    (func $open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_close" (func $close (param i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "sub")
  (data (i32.const 32) "sub/inner")
  (data (i32.const 48) "inner")
  (data (i32.const 64) "marker")
  (data (i32.const 200) "okopensubopeninnernot3openmarker")
  (func (export "alloc") (param i32) (result i32) i32.const 1024)
  (func $answer (param $at i32) (param $length i32) (result i64)
    (i64.or (i64.shl (i64.extend_i32_u (local.get $at)) (i64.const 32)) (i64.extend_i32_u (local.get $length))))
  (func (export "swap_data_folder") (result i64)
    ;; Already there from an earlier use is fine.
    (drop (call $mkdir (i32.const 3) (i32.const 16) (i32.const 3)))
    (drop (call $mkdir (i32.const 3) (i32.const 32) (i32.const 9)))
    ;; descriptor of data/sub at 128
    (if (call $open (i32.const 3) (i32.const 0) (i32.const 16) (i32.const 3) (i32.const 2)
                    (i64.const -1) (i64.const -1) (i32.const 0) (i32.const 128))
      (then (return (call $answer (i32.const 202) (i32.const 7)))))
    (drop (call $close (i32.const 3)))
    (if (call $open (i32.load (i32.const 128)) (i32.const 0) (i32.const 48) (i32.const 5) (i32.const 2)
                    (i64.const -1) (i64.const -1) (i32.const 0) (i32.const 132))
      (then (return (call $answer (i32.const 209) (i32.const 9)))))
    (drop (call $close (i32.load (i32.const 128))))
    (if (i32.ne (i32.load (i32.const 132)) (i32.const 3)) (then (return (call $answer (i32.const 218) (i32.const 4)))))
    (call $answer (i32.const 200) (i32.const 2)))
  (func (export "mark") (result i64)
    (if (call $open (i32.const 3) (i32.const 0) (i32.const 64) (i32.const 6) (i32.const 1)
                    (i64.const -1) (i64.const -1) (i32.const 0) (i32.const 128))
      (then (return (call $answer (i32.const 222) (i32.const 10)))))
    (drop (call $close (i32.load (i32.const 128))))
    (call $answer (i32.const 200) (i32.const 2))))

;; A start function that never ends: stopped by the budget at instantiation.
(module
  (memory (export "memory") 1)
  (func $forever (loop $again (br $again)))
  (start $forever))

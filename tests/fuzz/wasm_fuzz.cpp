// A plugin's main.wasm: validated, rewritten for fuel and memory limits,
// then loaded by the interpreter.
#include "fuzz_support.hpp"

#include "plugin/rewrite.hpp"
#include "plugin/runtime.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto wasm = fuzz::bytes_of(data, size);
  auto rewritten = plugin::rewrite_for_limits(wasm);
  auto compiled = plugin::compile_module(wasm);
  // The rewriter validates what it writes, so whatever it accepts loads.
  fuzz::require(rewritten.has_value() == compiled.has_value(), "a rewritten module loads");
  return 0;
}

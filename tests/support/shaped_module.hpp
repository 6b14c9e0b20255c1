#pragma once
// WebAssembly modules written byte by byte, in shapes the text tools cannot
// make (wat2wasm's parser recurses once per nested block) or would take
// megabytes of text for: many of one kind of thing, or blocks nested deep.
// Standard C++ only: the build's own module generator uses it too.
//
// Every module is a valid plugin of the call convention: it exports
// `memory`, `alloc` (answering 1024 for any length) and
// `get_translations(ptr, len)`, which answers "{}" from a data segment;
// everything else it declares is there only to be counted.

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::testkit {

struct ModuleShape {
  std::uint32_t imports = 0;  // of wasi_snapshot_preview1::fd_close, coming before the functions
  std::uint32_t memory_pages = 1;
  std::uint32_t extra_types = 0;
  std::uint32_t extra_functions = 0;  // beside alloc and get_translations
  std::uint32_t globals = 0;
  std::uint32_t extra_exports = 0;    // beside the three above
  std::uint32_t data_segments = 0;    // passive ones of a byte each, beside the one holding "{}"
  std::uint32_t data_bytes = 0;       // in one more segment, at 4096 (memory_pages must hold them)
  std::uint32_t element_segments = 0;  // passive, of one element each
  std::uint32_t table_elements = 0;   // an active segment filling a table of this size
  std::uint32_t block_depth = 0;      // blocks nested in get_translations
  std::uint32_t padding_bytes = 0;    // a custom section of about this size
};

namespace shaped_module_detail {

using Bytes = std::vector<std::uint8_t>;

inline void leb(Bytes& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    out.push_back(value ? (byte | 0x80) : byte);
  } while (value);
}

// A non-negative number as a signed LEB128 (the immediate of i32.const and
// i64.const).
inline void sleb(Bytes& out, std::uint64_t value) {
  leb(out, value);
  if (out.back() & 0x40) {
    out.back() |= 0x80;
    out.push_back(0);
  }
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline void section(Bytes& module, std::uint8_t id, std::uint64_t count, const Bytes& entries) {
  Bytes body;
  leb(body, count);
  append(body, entries);
  module.push_back(id);
  leb(module, body.size());
  append(module, body);
}

inline void name(Bytes& out, const std::string& text) {
  leb(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace shaped_module_detail

inline std::vector<std::uint8_t> shaped_module(const ModuleShape& shape) {
  using namespace shaped_module_detail;
  constexpr std::uint8_t i32 = 0x7f, i64 = 0x7e, end = 0x0b;
  constexpr std::uint32_t reply_address = 64;
  Bytes module{0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00};

  // Types: 0 alloc, 1 get_translations, 2 the extra functions; then repeats of 2.
  Bytes types{0x60, 1, i32, 1, i32, 0x60, 2, i32, i32, 1, i64, 0x60, 0, 0};
  for (std::uint32_t i = 0; i < shape.extra_types; ++i) append(types, {0x60, 0, 0});
  section(module, 1, 3 + std::uint64_t{shape.extra_types}, types);

  if (shape.imports > 0) {
    Bytes imports;
    for (std::uint32_t i = 0; i < shape.imports; ++i) {
      name(imports, "wasi_snapshot_preview1");
      name(imports, "fd_close");
      append(imports, {0, 0});
    }
    section(module, 2, shape.imports, imports);
  }
  // Function indices: the imports first, then alloc, get_translations, the extra ones.
  const std::uint32_t alloc_index = shape.imports, answer_index = shape.imports + 1;

  Bytes functions{0, 1};
  functions.insert(functions.end(), shape.extra_functions, 2);
  section(module, 3, 2 + std::uint64_t{shape.extra_functions}, functions);

  if (shape.table_elements > 0) {
    Bytes table{0x70, 0};
    leb(table, shape.table_elements);
    section(module, 4, 1, table);
  }
  Bytes memory{0};
  leb(memory, shape.memory_pages);
  section(module, 5, 1, memory);

  if (shape.globals > 0) {
    Bytes globals;
    for (std::uint32_t i = 0; i < shape.globals; ++i) append(globals, {i32, 1, 0x41, 0, end});
    section(module, 6, shape.globals, globals);
  }

  Bytes exports;
  name(exports, "memory");
  append(exports, {2, 0});
  name(exports, "alloc");
  exports.push_back(0);
  leb(exports, alloc_index);
  name(exports, "get_translations");
  exports.push_back(0);
  leb(exports, answer_index);
  for (std::uint32_t i = 0; i < shape.extra_exports; ++i) {
    name(exports, "e" + std::to_string(i));
    exports.push_back(0);
    leb(exports, alloc_index);
  }
  section(module, 7, 3 + std::uint64_t{shape.extra_exports}, exports);

  std::uint64_t segments = shape.element_segments + (shape.table_elements > 0 ? 1 : 0);
  if (segments > 0) {
    Bytes elements;
    for (std::uint32_t i = 0; i < shape.element_segments; ++i) {
      append(elements, {1, 0, 1});
      leb(elements, alloc_index);
    }
    if (shape.table_elements > 0) {
      append(elements, {0, 0x41, 0, end});
      leb(elements, shape.table_elements);
      for (std::uint32_t i = 0; i < shape.table_elements; ++i) leb(elements, alloc_index);
    }
    section(module, 9, segments, elements);
  }

  Bytes code;
  Bytes alloc_body{0, 0x41, 0x80, 0x08, end};  // i32.const 1024
  leb(code, alloc_body.size());
  append(code, alloc_body);
  Bytes answer{0};
  for (std::uint32_t i = 0; i < shape.block_depth; ++i) append(answer, {0x02, 0x40});
  answer.insert(answer.end(), shape.block_depth, end);
  // i64.const (reply_address << 32 | 2)
  answer.push_back(0x42);
  sleb(answer, (std::uint64_t{reply_address} << 32) | 2);
  answer.push_back(end);
  leb(code, answer.size());
  append(code, answer);
  for (std::uint32_t i = 0; i < shape.extra_functions; ++i) append(code, {2, 0, end});
  section(module, 10, 2 + std::uint64_t{shape.extra_functions}, code);

  Bytes data{0, 0x41};
  sleb(data, reply_address);
  append(data, {end, 2, '{', '}'});
  for (std::uint32_t i = 0; i < shape.data_segments; ++i) append(data, {1, 1, 'x'});
  if (shape.data_bytes > 0) {
    append(data, {0, 0x41, 0x80, 0x20, end});  // i32.const 4096
    leb(data, shape.data_bytes);
    data.insert(data.end(), shape.data_bytes, 'x');
  }
  section(module, 11, 1 + std::uint64_t{shape.data_segments} + (shape.data_bytes > 0 ? 1 : 0), data);

  if (shape.padding_bytes > 0) {
    Bytes padding;
    name(padding, "padding");
    padding.insert(padding.end(), shape.padding_bytes, 0);
    module.push_back(0);
    leb(module, padding.size());
    append(module, padding);
  }
  return module;
}

}  // namespace corvane::testkit

#include "plugin/module_shape.hpp"

#include <fmt/format.h>

#include "wabt/binary-reader-nop.h"
#include "wabt/binary-reader.h"

#include <string_view>
#include <vector>

namespace corvane::plugin {
namespace {

using wabt::Index;
using wabt::Result;

// Counts what the module declares as the reader meets it, and stops the read
// at the first bound passed. The counts come before the entries they count,
// so nothing is read past a refused one.
class ShapeReader : public wabt::BinaryReaderNop {
 public:
  std::optional<RewriteFailure> fault;

  bool OnError(const wabt::Error&) override { return true; }  // a decoding fault is the readers' to name

  Result OnTypeCount(Index count) override { return bound("types", count, max_types); }
  Result OnImportCount(Index count) override { return bound("imports", count, max_imports); }
  Result OnImportFunc(Index, std::string_view module, std::string_view field, Index, Index) override {
    imported_functions_.push_back(fmt::format("{}::{}", module, field));
    return Result::Ok;
  }
  Result OnFunctionCount(Index count) override {
    return bound("functions", std::uint64_t{count} + imported_functions_.size(), max_functions);
  }
  Result OnGlobalCount(Index count) override { return bound("globals", count, max_globals); }
  Result OnExportCount(Index count) override { return bound("exports", count, max_exports); }
  Result OnExport(Index, wabt::ExternalKind kind, Index item, std::string_view name) override {
    if (kind != wabt::ExternalKind::Func || item >= imported_functions_.size()) return Result::Ok;
    return refuse(RewriteFailure::Kind::Invalid,
                  fmt::format("the export `{}` is the imported function `{}`; a plugin may export only functions of its own",
                              name, imported_functions_[item]));
  }
  Result OnElemSegmentCount(Index count) override { return bound("element segments", count, max_element_segments); }
  Result OnElemSegmentElemExprCount(Index, Index count) override {
    elements_ += count;
    return bound("elements in its element segments", elements_, max_segment_elements);
  }
  Result OnDataSegmentCount(Index count) override { return bound("data segments", count, max_data_segments); }

  Result BeginFunctionBody(Index index, wabt::Offset) override {
    function_ = index;
    depth_ = 0;
    return Result::Ok;
  }
  Result OnBlockExpr(wabt::Type) override { return deeper(); }
  Result OnLoopExpr(wabt::Type) override { return deeper(); }
  Result OnIfExpr(wabt::Type) override { return deeper(); }
  Result OnTryExpr(wabt::Type) override { return deeper(); }
  Result OnEndExpr() override {
    if (depth_ > 0) --depth_;  // the function's own end finds none open
    return Result::Ok;
  }

 private:
  Result refuse(RewriteFailure::Kind kind, std::string why) {
    fault = RewriteFailure{kind, std::move(why)};
    return Result::Error;
  }
  Result bound(std::string_view what, std::uint64_t count, std::uint64_t limit) {
    if (count <= limit) return Result::Ok;
    return refuse(RewriteFailure::Kind::OverLimit,
                  fmt::format("the module declares {} {}, more than the limit of {}", count, what, limit));
  }
  Result deeper() {
    if (++depth_ <= max_block_depth) return Result::Ok;
    return refuse(RewriteFailure::Kind::OverLimit,
                  fmt::format("function {} nests blocks more than {} deep", function_, max_block_depth));
  }

  std::vector<std::string> imported_functions_;
  std::uint64_t elements_ = 0;
  Index function_ = 0;
  std::uint64_t depth_ = 0;
};

// Units per thing the interpreter makes for an instance, set so that no kind
// costs the host more time per unit than plain instructions do (about half
// as much, on the machine bench/plugin_runtime/instantiation_budget.cpp
// last ran on; memory costs most, its pages being touched as they are made).
constexpr std::int64_t type_fuel = 1;
constexpr std::int64_t import_fuel = 32;  // linked to a host function of its own
constexpr std::int64_t function_fuel = 16;
constexpr std::int64_t global_fuel = 64;  // its initialiser runs on an interpreter thread of its own
constexpr std::int64_t export_fuel = 32;
constexpr std::int64_t segment_fuel = 16;
constexpr std::int64_t bytes_per_fuel = 64;

std::int64_t bytes_fuel(std::uint64_t bytes) { return static_cast<std::int64_t>((bytes + bytes_per_fuel - 1) / bytes_per_fuel); }

}  // namespace

std::optional<RewriteFailure> module_size_fault(std::uint64_t bytes) {
  if (bytes <= max_module_bytes) return std::nullopt;
  return RewriteFailure{RewriteFailure::Kind::OverLimit,
                        fmt::format("the module is {} bytes, more than the limit of {}", bytes, max_module_bytes)};
}

std::optional<RewriteFailure> module_shape_fault(std::span<const std::uint8_t> wasm) {
  if (auto fault = module_size_fault(wasm.size())) return fault;
  ShapeReader reader;
  wabt::ReadBinaryOptions options(plugin_wasm_features(), nullptr, /*read_debug_names=*/false,
                                  /*stop_on_first_error=*/true, /*fail_on_custom_section_error=*/false);
  (void)wabt::ReadBinary(wasm.data(), wasm.size(), &reader, options);
  return reader.fault;
}

std::int64_t instantiation_fuel(const wabt::interp::ModuleDesc& module) {
  std::int64_t fuel = bytes_fuel(module.istream.end());
  fuel += type_fuel * static_cast<std::int64_t>(module.func_types.size());
  fuel += import_fuel * static_cast<std::int64_t>(module.imports.size());
  fuel += function_fuel * static_cast<std::int64_t>(module.funcs.size());
  fuel += global_fuel * static_cast<std::int64_t>(module.globals.size());
  fuel += export_fuel * static_cast<std::int64_t>(module.exports.size());
  for (const wabt::interp::TableDesc& table : module.tables) fuel += table.type.limits.initial;
  for (const wabt::interp::MemoryDesc& memory : module.memories)
    fuel += bytes_fuel(memory.type.limits.initial * WABT_PAGE_SIZE);
  for (const wabt::interp::ElemDesc& segment : module.elems)
    fuel += segment_fuel + static_cast<std::int64_t>(segment.elements.size());
  for (const wabt::interp::DataDesc& segment : module.datas) fuel += segment_fuel + bytes_fuel(segment.data.size());
  return fuel;
}

}  // namespace corvane::plugin

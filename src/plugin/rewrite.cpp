#include "plugin/rewrite.hpp"

#include "base/utf8.hpp"
#include "plugin/module_shape.hpp"

#include <fmt/format.h>

#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/cast.h"
#include "wabt/error-formatter.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/ir.h"
#include "wabt/stream.h"
#include "wabt/validator.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace corvane::plugin {
namespace {

using namespace wabt;

std::unexpected<RewriteFailure> invalid(std::string message) {
  return std::unexpected(RewriteFailure{RewriteFailure::Kind::Invalid, std::move(message)});
}
std::unexpected<RewriteFailure> over_limit(std::string message) {
  return std::unexpected(RewriteFailure{RewriteFailure::Kind::OverLimit, std::move(message)});
}

Var index_var(Index index) { return Var(index, Location()); }

template <typename T, typename... Args>
void push(ExprList& list, Args&&... args) {
  list.push_back(std::make_unique<T>(std::forward<Args>(args)...));
}

Index function_type(Module& module, TypeVector params, TypeVector results) {
  FuncSignature signature;
  signature.param_types = std::move(params);
  signature.result_types = std::move(results);
  Index found = module.GetFuncTypeIndex(signature);
  if (found != kInvalidIndex) return found;
  auto field = std::make_unique<TypeModuleField>();
  auto type = std::make_unique<FuncType>();
  type->sig = signature;
  field->type = std::move(type);
  module.AppendField(std::move(field));
  return static_cast<Index>(module.types.size() - 1);
}

void set_signature(Module& module, FuncDeclaration& decl, TypeVector params, TypeVector results) {
  decl.has_func_type = true;
  decl.type_var = index_var(function_type(module, params, results));
  decl.sig.param_types = std::move(params);
  decl.sig.result_types = std::move(results);
}


std::optional<std::string> check_limits(Module& module) {
  if (module.num_memory_imports > 0) return "memory imports are not allowed";
  if (module.memories.size() > max_memories) return fmt::format("more than {} memories", max_memories);
  for (Memory* memory : module.memories) {
    Limits& limits = memory->page_limits;
    if (limits.is_64) return "64-bit memories are not allowed";
    if (limits.is_shared) return "shared memories are not allowed";
    if (limits.initial > max_memory_pages)
      return fmt::format("memory of {} pages exceeds the limit of {} pages (256 MiB)", limits.initial, max_memory_pages);
    if (!limits.has_max || limits.max > max_memory_pages) {
      limits.has_max = true;
      limits.max = max_memory_pages;
    }
  }
  if (module.tables.size() > max_tables) return fmt::format("more than {} tables", max_tables);
  for (Table* table : module.tables) {
    Limits& limits = table->elem_limits;
    if (limits.initial > max_table_elements)
      return fmt::format("table of {} elements exceeds the limit of {}", limits.initial, max_table_elements);
    if (!limits.has_max || limits.max > max_table_elements) {
      limits.has_max = true;
      limits.max = max_table_elements;
    }
  }
  for (Func* func : module.funcs)
    if (func->GetNumParamsAndLocals() > max_locals_per_function)
      return fmt::format("a function with {} locals exceeds the limit of {}", func->GetNumParamsAndLocals(),
                         max_locals_per_function);
  return std::nullopt;
}

// Removes the start section; the host calls the function itself so that it
// runs under the store's budget. Answers the function index.
std::optional<Index> take_start(Module& module) {
  std::optional<Index> start;
  for (auto it = module.fields.begin(); it != module.fields.end();) {
    if (auto* field = dyn_cast<StartModuleField>(&*it)) {
      start = module.GetFuncIndex(field->start);
      it = module.fields.erase(it);
    } else {
      ++it;
    }
  }
  module.starts.clear();
  return start;
}

void shift_var(Var& var, Index from, Index by) {
  if (var.is_index() && var.index() >= from) var.set_index(var.index() + by);
}

// Every block's instructions, nested ones included, without recursion: a
// module may nest blocks deeper than a thread's stack has frames for.
template <typename Visit>
void each_expr(ExprList& body, Visit&& visit) {
  std::vector<ExprList*> lists{&body};
  while (!lists.empty()) {
    ExprList* list = lists.back();
    lists.pop_back();
    for (Expr& expr : *list) {
      visit(expr);
      switch (expr.type()) {
        case ExprType::Block: lists.push_back(&cast<BlockExpr>(&expr)->block.exprs); break;
        case ExprType::Loop: lists.push_back(&cast<LoopExpr>(&expr)->block.exprs); break;
        case ExprType::If:
          lists.push_back(&cast<IfExpr>(&expr)->true_.exprs);
          lists.push_back(&cast<IfExpr>(&expr)->false_);
          break;
        default: break;
      }
    }
  }
}

void shift_function_refs(ExprList& list, Index from, Index by) {
  each_expr(list, [&](Expr& expr) {
    if (expr.type() == ExprType::Call) shift_var(cast<CallExpr>(&expr)->var, from, by);
    if (expr.type() == ExprType::RefFunc) shift_var(cast<RefFuncExpr>(&expr)->var, from, by);
  });
}

// Adds function imports right after the existing ones; every later function
// index (calls, ref.func, element segments, exports) moves up.
Index insert_function_import(Module& module, std::string_view name, TypeVector params) {
  Index at = module.num_func_imports;
  auto import = std::make_unique<FuncImport>();
  import->module_name = meter_module;
  import->field_name = name;
  set_signature(module, import->func.decl, std::move(params), {});
  auto field = std::make_unique<ImportModuleField>();
  field->import = std::move(import);
  module.AppendField(std::move(field));  // lands at the end of funcs
  Func* func = module.funcs.back();
  module.funcs.pop_back();
  module.funcs.insert(module.funcs.begin() + at, func);
  for (ModuleField& member : module.fields) {
    if (auto* function = dyn_cast<FuncModuleField>(&member)) {
      shift_function_refs(function->func.exprs, at, 1);
    } else if (auto* global = dyn_cast<GlobalModuleField>(&member)) {
      shift_function_refs(global->global.init_expr, at, 1);
    } else if (auto* segment = dyn_cast<ElemSegmentModuleField>(&member)) {
      for (ExprList& exprs : segment->elem_segment.elem_exprs) shift_function_refs(exprs, at, 1);
    } else if (auto* exported = dyn_cast<ExportModuleField>(&member)) {
      if (exported->export_.kind == ExternalKind::Func) shift_var(exported->export_.var, at, 1);
    }
  }
  return at;
}

// Appended helpers that replace an instruction: a call keeps the operands on
// the stack, so the helper takes them as parameters.
class Helpers {
 public:
  Helpers(Module& module, Index charge, Index memory_cap, Index table_cap)
      : module_(module), charge_(charge), memory_cap_(memory_cap), table_cap_(table_cap) {}

  // The helper that stands for this instruction, or none for the others.
  std::optional<Index> replacement(const Expr& expr) {
    switch (expr.type()) {
      case ExprType::MemoryGrow: return helper(expr, {}, [&](FuncModuleField& f) { grow_body(f); });
      case ExprType::TableGrow: return helper(expr, key_of(expr), [&](FuncModuleField& f) { table_grow_body(f, expr); });
      case ExprType::MemoryFill:
      case ExprType::MemoryCopy:
      case ExprType::MemoryInit:
      case ExprType::TableCopy:
      case ExprType::TableInit: return helper(expr, key_of(expr), [&](FuncModuleField& f) { bulk_body(f, expr, Type::I32); });
      case ExprType::TableFill: {
        Index table = module_.GetTableIndex(cast<TableFillExpr>(&expr)->var);
        Type element = module_.tables[table]->elem_type;
        return helper(expr, key_of(expr), [&](FuncModuleField& f) { bulk_body(f, expr, element); });
      }
      default: return std::nullopt;
    }
  }

  // Bodies are built after metering, so the helpers themselves are not metered.
  void append_all() {
    for (auto& field : pending_) module_.AppendField(std::move(field));
    pending_.clear();
  }

 private:
  using Key = std::tuple<ExprType, Index, Index>;

  Key key_of(const Expr& expr) const {
    switch (expr.type()) {
      case ExprType::MemoryInit: return {expr.type(), cast<MemoryInitExpr>(&expr)->var.index(), 0};
      case ExprType::TableFill: return {expr.type(), cast<TableFillExpr>(&expr)->var.index(), 0};
      case ExprType::TableGrow: return {expr.type(), cast<TableGrowExpr>(&expr)->var.index(), 0};
      case ExprType::TableCopy: {
        auto* copy = cast<TableCopyExpr>(&expr);
        return {expr.type(), copy->dst_table.index(), copy->src_table.index()};
      }
      case ExprType::TableInit: {
        auto* init = cast<TableInitExpr>(&expr);
        return {expr.type(), init->segment_index.index(), init->table_index.index()};
      }
      default: return {expr.type(), 0, 0};
    }
  }

  template <typename Build>
  Index helper(const Expr& expr, std::optional<Key> key, Build&& build) {
    Key lookup_key = key.value_or(Key{expr.type(), 0, 0});
    if (auto it = index_.find(lookup_key); it != index_.end()) return it->second;
    auto field = std::make_unique<FuncModuleField>();
    build(*field);
    Index index = static_cast<Index>(module_.funcs.size() + pending_.size());
    pending_.push_back(std::move(field));
    index_.emplace(lookup_key, index);
    return index;
  }

  // grow(pages): memory.grow, and a trap in place of -1.
  void grow_body(FuncModuleField& field) {
    Func& func = field.func;
    set_signature(module_, func.decl, {Type::I32}, {Type::I32});
    push<LocalGetExpr>(func.exprs, index_var(0));
    push<MemoryGrowExpr>(func.exprs, index_var(0));
    ExprList refused;
    push<CallExpr>(refused, index_var(memory_cap_));
    answer_unless_refused(func, 0, std::move(refused));
  }

  // grow(init, elements): table.grow, and a trap naming the table in place of -1.
  void table_grow_body(FuncModuleField& field, const Expr& expr) {
    Var table = cast<TableGrowExpr>(&expr)->var;
    Func& func = field.func;
    set_signature(module_, func.decl, {module_.tables[module_.GetTableIndex(table)]->elem_type, Type::I32}, {Type::I32});
    push<LocalGetExpr>(func.exprs, index_var(0));
    push<LocalGetExpr>(func.exprs, index_var(1));
    push<TableGrowExpr>(func.exprs, table);
    ExprList refused;
    push<ConstExpr>(refused, Const::I32(module_.GetTableIndex(table)));
    push<CallExpr>(refused, index_var(table_cap_));
    answer_unless_refused(func, 1, std::move(refused));
  }

  // The grow's result is on the stack: keep it in the i32 `local`, run
  // `refused` (a call that traps) when it is -1, and answer it otherwise.
  static void answer_unless_refused(Func& func, Index local, ExprList refused) {
    push<LocalTeeExpr>(func.exprs, index_var(local));
    push<ConstExpr>(func.exprs, Const::I32(-1));
    push<CompareExpr>(func.exprs, Opcode::I32Eq);
    auto branch = std::make_unique<IfExpr>();
    branch->true_.exprs = std::move(refused);
    func.exprs.push_back(std::move(branch));
    push<LocalGetExpr>(func.exprs, index_var(local));
  }

  // op(a, b, length): one fuel unit per 64 bytes or elements, rounded up,
  // paid before the operation runs.
  void bulk_body(FuncModuleField& field, const Expr& expr, Type second) {
    Func& func = field.func;
    set_signature(module_, func.decl, {Type::I32, second, Type::I32}, {});
    push<LocalGetExpr>(func.exprs, index_var(2));
    push<ConstExpr>(func.exprs, Const::I32(6));
    push<BinaryExpr>(func.exprs, Opcode::I32ShrU);
    push<ConstExpr>(func.exprs, Const::I32(1));
    push<BinaryExpr>(func.exprs, Opcode::I32Add);
    push<CallExpr>(func.exprs, index_var(charge_));
    for (Index i = 0; i < 3; ++i) push<LocalGetExpr>(func.exprs, index_var(i));
    func.exprs.push_back(copy_of(expr));
  }

  static std::unique_ptr<Expr> copy_of(const Expr& expr) {
    switch (expr.type()) {
      case ExprType::MemoryFill: return std::make_unique<MemoryFillExpr>(cast<MemoryFillExpr>(&expr)->memidx);
      case ExprType::MemoryCopy: {
        auto* source = cast<MemoryCopyExpr>(&expr);
        return std::make_unique<MemoryCopyExpr>(source->srcmemidx, source->destmemidx);
      }
      case ExprType::MemoryInit: {
        auto* source = cast<MemoryInitExpr>(&expr);
        return std::make_unique<MemoryInitExpr>(source->var, source->memidx);
      }
      case ExprType::TableFill: return std::make_unique<TableFillExpr>(cast<TableFillExpr>(&expr)->var);
      case ExprType::TableCopy: {
        auto* source = cast<TableCopyExpr>(&expr);
        return std::make_unique<TableCopyExpr>(source->dst_table, source->src_table);
      }
      default: {
        auto* source = cast<TableInitExpr>(&expr);
        return std::make_unique<TableInitExpr>(source->segment_index, source->table_index);
      }
    }
  }

  Module& module_;
  Index charge_;
  Index memory_cap_;
  Index table_cap_;
  std::map<Key, Index> index_;
  std::vector<std::unique_ptr<FuncModuleField>> pending_;
};

// One charge per straight-line run. A run goes on into a `block` and ends at
// if, loop, br, br_if, br_table, return, unreachable and every `end`. Runs at
// function entry and loop heads are charged even when empty, since every
// back edge and call passes one of them. The walk keeps its own stack of the
// blocks it is in, so no depth of nesting can exhaust the thread's.
class Meter {
 public:
  Meter(Index charge, Helpers& helpers) : charge_(charge), helpers_(helpers) {}

  void function(ExprList& body) {
    Run run{&body, body.begin(), 0, true};
    std::vector<Level> levels{{&body, body.begin(), nullptr}};
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next == level.list->end()) {
        // Every `end` closes a run; the false arm of an `if` starts a new one,
        // and after any other block the run goes on behind it.
        flush(run);
        IfExpr* pending_else = level.pending_else;
        levels.pop_back();
        if (pending_else) {
          enter(levels, run, pending_else->false_, false, nullptr);
        } else if (!levels.empty()) {
          run = Run{levels.back().list, levels.back().next, 0, false};
        }
        continue;
      }
      ExprList& list = *level.list;
      auto it = level.next;
      level.next = std::next(it);
      ++run.count;
      switch (it->type()) {
        case ExprType::Block: {
          // The run goes on into the block.
          ExprList& inner = cast<BlockExpr>(&*it)->block.exprs;
          levels.push_back(Level{&inner, inner.begin(), nullptr});
          break;
        }
        case ExprType::Loop:
          flush(run);
          enter(levels, run, cast<LoopExpr>(&*it)->block.exprs, true, nullptr);
          break;
        case ExprType::If: {
          flush(run);
          auto* branch = cast<IfExpr>(&*it);
          enter(levels, run, branch->true_.exprs, false, branch);
          break;
        }
        case ExprType::Br:
        case ExprType::BrIf:
        case ExprType::BrTable:
        case ExprType::Return:
        case ExprType::Unreachable:
          flush(run);
          run = Run{&list, level.next, 0, false};
          break;
        default:
          if (auto helper = helpers_.replacement(*it)) {
            bool at_run_start = run.list == &list && run.position == it;
            it = list.erase(it);
            it = list.insert(it, std::make_unique<CallExpr>(index_var(*helper)));
            if (at_run_start) run.position = it;
          }
          break;
      }
    }
  }

 private:
  struct Run {
    ExprList* list;
    ExprList::iterator position;  // the charge goes before this instruction
    std::uint64_t count;
    bool always;
  };
  struct Level {
    ExprList* list;
    ExprList::iterator next;
    IfExpr* pending_else;  // the `if` whose false arm comes after this list
  };

  // A block whose instructions start a run of their own.
  static void enter(std::vector<Level>& levels, Run& run, ExprList& body, bool always, IfExpr* pending_else) {
    run = Run{&body, body.begin(), 0, always};
    levels.push_back(Level{&body, body.begin(), pending_else});
  }

  void flush(Run& run) {
    if (run.count == 0 && !run.always) return;
    ExprList charge;
    push<ConstExpr>(charge, Const::I32(static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(run.count, 1), INT32_MAX))));
    push<CallExpr>(charge, index_var(charge_));
    run.list->splice(run.position, charge);
    run.count = 0;
    run.always = false;
  }

  Index charge_;
  Helpers& helpers_;
};

std::string describe(const Errors& errors) { return FormatErrorsToString(errors, Location::Type::Binary); }

// A LEB128 u32 at `at`, moving past it; none when it runs out or overflows.
std::optional<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 35 && at < bytes.size(); shift += 7) {
    std::uint8_t byte = bytes[at++];
    value |= std::uint64_t(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value <= UINT32_MAX ? std::optional<std::uint32_t>(value) : std::nullopt;
  }
  return std::nullopt;
}

// What the readers let pass in the section framing although the module does
// not decode. They skip a custom section they cannot read (its size or name
// runs out, the name is not UTF-8) as if it were not there; and the
// interpreter's reader makes room for as many data segments as the data
// count section announces before it sees one, so a count no module of this
// size can hold would ask for gigabytes (each segment takes at least a
// byte). Other faults the readers name themselves.
std::optional<std::string> framing_fault(std::span<const std::uint8_t> wasm) {
  constexpr std::uint8_t custom_section = 0;
  constexpr std::uint8_t data_count_section = 12;
  constexpr std::uint8_t preamble[] = {0, 'a', 's', 'm', 1, 0, 0, 0};
  if (wasm.size() < sizeof preamble || !std::equal(std::begin(preamble), std::end(preamble), wasm.begin()))
    return std::nullopt;
  std::size_t at = sizeof preamble;
  while (at < wasm.size()) {
    std::uint8_t id = wasm[at++];
    auto size = read_u32(wasm, at);
    if (!size || *size > wasm.size() - at) {
      if (id == custom_section) return "custom section: the size is malformed or runs past the end";
      return std::nullopt;
    }
    std::size_t body = at;
    at += *size;
    if (id == custom_section) {
      auto name_size = read_u32(wasm, body);
      if (!name_size || body > at || *name_size > at - body) return "custom section: the name runs past the section";
      std::string_view name(reinterpret_cast<const char*>(wasm.data() + body), *name_size);
      if (!base::is_valid_utf8(name)) return "custom section: the name is not valid UTF-8";
    } else if (id == data_count_section) {
      auto count = read_u32(wasm, body);
      if (count && *count > wasm.size()) return "the data count is larger than the module can hold";
    }
  }
  return std::nullopt;
}

Result read_as_the_interpreter_does(std::span<const std::uint8_t> wasm, const ReadBinaryOptions& options, Errors& errors,
                                    wabt::interp::ModuleDesc& description) {
  return wabt::interp::ReadBinaryInterp("main.wasm", wasm.data(), wasm.size(), options, &errors, &description);
}

}  // namespace

wabt::Features plugin_wasm_features() {
  wabt::Features features;  // wabt's defaults, minus what cannot be metered or capped
  features.disable_threads();
  features.disable_memory64();
  features.disable_multi_memory();
  features.disable_exceptions();
  features.disable_tail_call();
  return features;
}

std::expected<RewrittenModule, RewriteFailure> rewrite_for_limits(std::span<const std::uint8_t> wasm) {
  Features features = plugin_wasm_features();
  Errors errors;
  Module module;
  ReadBinaryOptions options(features, nullptr, /*read_debug_names=*/false, /*stop_on_first_error=*/true,
                            /*fail_on_custom_section_error=*/false);
  // The tree reader trusts the structure of what it reads (one `end` too many
  // trips an assertion inside the library); the interpreter's reader checks
  // every instruction as it goes, so it sees the module first.
  if (auto fault = framing_fault(wasm)) return invalid(*fault);
  // Before anything is built from the module: its counts decide how much.
  if (auto refused = module_shape_fault(wasm)) return std::unexpected(std::move(*refused));
  if (wabt::interp::ModuleDesc unused; Failed(read_as_the_interpreter_does(wasm, options, errors, unused)))
    return invalid(describe(errors));
  if (Failed(ReadBinaryIr("main.wasm", wasm.data(), wasm.size(), options, &errors, &module)))
    return invalid(describe(errors));
  // The reader does not validate, and an invalid module (one that sets a
  // global it does not have, say) could become valid once ours are added.
  if (Failed(ValidateModule(&module, &errors, ValidateOptions(features)))) return invalid(describe(errors));
  for (const Import* import : module.imports)
    if (import->module_name == meter_module) return invalid(fmt::format("the import module `{}` is reserved", meter_module));
  if (auto refused = check_limits(module)) return over_limit(*refused);

  std::optional<Index> start = take_start(module);
  Index charge = insert_function_import(module, meter_charge, {Type::I32});
  Index memory_cap = insert_function_import(module, meter_memory_exhausted, {});
  Index table_cap = insert_function_import(module, meter_table_exhausted, {Type::I32});
  if (start && *start >= charge) *start += 3;

  Helpers helpers(module, charge, memory_cap, table_cap);
  Meter meter(charge, helpers);
  for (ModuleField& field : module.fields)
    if (auto* function = dyn_cast<FuncModuleField>(&field)) meter.function(function->func.exprs);
  helpers.append_all();

  if (Failed(ValidateModule(&module, &errors, ValidateOptions(features))))
    return invalid(fmt::format("rewritten module does not validate: {}", describe(errors)));
  MemoryStream stream;
  if (Failed(WriteBinaryModule(&stream, &module, WriteBinaryOptions(features, true, false, false))))
    return invalid("the rewritten module could not be written");
  RewrittenModule out;
  out.wasm = std::move(stream.output_buffer().data);
  // The writer may spell an odd part of the module (a data segment's flags)
  // in a way the interpreter reads differently: what it refuses is refused here.
  if (Failed(read_as_the_interpreter_does(out.wasm, options, errors, out.description)))
    return invalid(fmt::format("rewritten module does not validate: {}", describe(errors)));
  if (start) out.start_function = *start;
  return out;
}

}  // namespace corvane::plugin

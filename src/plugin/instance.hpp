#pragma once
// One plugin instance: a store of the interpreter with the module
// instantiated in it and the host state of this one use. Nothing in a store
// is locked, so an instance belongs to one thread at a time; every
// top-level call runs on a fresh interpreter thread (a trapped one keeps
// stale frames).

#include "core/error.hpp"
#include "plugin/wasi.hpp"

#include "wabt/interp/interp.h"

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::plugin {

inline constexpr std::int64_t plugin_fuel_budget = 100'000'000;
inline constexpr std::string_view fuel_exhausted_text = "fuel exhausted: the plugin used up its execution budget";
// How long one use may sleep in its retry back-offs, in all: several of the
// longest sleeps, yet a bound on how long a plugin can hold its caller.
inline constexpr std::chrono::milliseconds plugin_sleep_limit{300'000};

struct PluginStoreState {
  WasiContext wasi;
  std::vector<std::string> allowed_hosts;  // trimmed, ASCII lower-cased
  std::any pending_loopback;               // kept by the OAuth host functions
  std::string plugin_name;
  std::int64_t fuel = plugin_fuel_budget;  // shared by the start function, alloc and every export
  std::chrono::milliseconds sleep_left = plugin_sleep_limit;  // likewise
};

class PluginInstance {
 public:
  explicit PluginInstance(PluginStoreState state);
  PluginInstance(const PluginInstance&) = delete;
  PluginInstance& operator=(const PluginInstance&) = delete;

  wabt::interp::Store& store() { return store_; }
  PluginStoreState& state() { return state_; }
  std::int64_t fuel_left() const { return state_.fuel; }

  // The export of that name, if it is a function / a memory.
  wabt::interp::Func::Ptr function_export(std::string_view name);
  wabt::interp::Memory::Ptr memory_export(std::string_view name);

  // What making this instance cost its budget; putting it back costs the same.
  std::int64_t instantiation_fuel() const { return instantiation_fuel_; }

  // Records the guest as it is now, just instantiated, so that a later use
  // can start from exactly this state again (instance_reset.cpp). Nothing is
  // recorded when its memories hold more than `most_bytes` together: such an
  // instance is not worth its copy, and cannot be put back.
  void capture_fresh_state(std::uint64_t most_bytes);
  // Puts the guest back as captured: memory shrunk to its first pages and
  // their bytes restored, globals, tables, the host state of one use, and
  // no descriptor but the captured ones, and gives it a whole budget less
  // its instantiation fuel. Grown memory stays reserved (not handed back,
  // not zero-filled) up to `reserve_bytes`. False when the guest cannot be
  // put back (nothing captured, a table grew, a segment was dropped, a
  // captured descriptor was closed, or its number now stands for another
  // file or folder, or for the same one with other rights): it must go.
  bool restore_fresh_state(std::uint64_t reserve_bytes);

 private:
  friend class InstanceBuilder;
  // What a descriptor is: the file or folder it is open on, and what the
  // guest may do through it.
  struct DescriptorIdentity {
    WasiDescriptor::Kind kind;
    std::uint64_t device = 0;  // both 0 for the standard streams
    std::uint64_t inode = 0;
    bool writable = false;
    bool can_read = false;
    bool can_write = false;
    std::optional<std::string> preopen_name;
    bool operator==(const DescriptorIdentity&) const = default;
  };
  static std::optional<DescriptorIdentity> identity_of(const WasiDescriptor& descriptor);
  struct FreshState {
    std::vector<std::pair<std::size_t, wabt::interp::Value>> globals;  // the mutable ones, by index
    std::vector<std::vector<std::uint8_t>> memories;
    std::vector<wabt::interp::RefVec> tables;
    std::vector<std::uint64_t> data_sizes;
    std::vector<std::uint32_t> elem_sizes;
    std::vector<std::pair<std::uint32_t, DescriptorIdentity>> descriptors;  // by guest number
  };
  // The object an export of that name and kind refers to, if there is one.
  wabt::interp::Ref export_ref(std::string_view name, wabt::interp::ExternKind kind);

  // Declared first, so every handle into it goes before it.
  wabt::interp::Store store_;
  wabt::interp::Module::Ptr module_;
  wabt::interp::Instance::Ptr instance_;
  PluginStoreState state_;
  std::int64_t instantiation_fuel_ = 0;
  std::optional<FreshState> fresh_;
};

// "type mismatch with parameters" / "type mismatch with results", or nothing.
std::optional<std::string> type_mismatch(const wabt::interp::FuncType& actual,
                                         const wabt::interp::ValueTypes& params,
                                         const wabt::interp::ValueTypes& results);

// The trap's message, or "unknown trap".
std::string trap_text(const wabt::interp::Trap::Ptr& trap);

}  // namespace corvane::plugin

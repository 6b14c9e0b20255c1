// Bringing a used instance back to the state it had when it was made, so
// that the calls of one run share instances without sharing guest state:
// cheaper than a new instance (no store, linking, data segments or start
// function), and the memory a large call grew stays reserved for the next.

#include "plugin/instance.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace corvane::plugin {

namespace wi = wabt::interp;

namespace {

// The interpreter can grow a memory but offers no way to shrink one; these
// reach the two members that say how large it is. Access checks do not
// apply to the arguments of an explicit instantiation, so this is the one
// sanctioned road to them. The build pins the interpreter's version.
struct MemoryBytes {
  using type = wi::Buffer wi::Memory::*;
};
struct MemoryPages {
  using type = wi::u64 wi::Memory::*;
};
MemoryBytes::type reach(MemoryBytes);
MemoryPages::type reach(MemoryPages);
template <typename Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type reach(Tag) { return Member; }
};
template struct Reach<MemoryBytes, &wi::Memory::data_>;
template struct Reach<MemoryPages, &wi::Memory::pages_>;

// Shrinks to `bytes` (whole pages); the buffer keeps what it has reserved,
// so growing again later neither reallocates nor faults pages in, unless
// that is more than `reserve_bytes`.
void shrink_memory(wi::Memory& memory, std::size_t bytes, std::uint64_t reserve_bytes) {
  wi::Buffer& data = memory.*reach(MemoryBytes{});
  data.resize(bytes);
  if (data.capacity() > reserve_bytes) data.shrink_to_fit();
  memory.*reach(MemoryPages{}) = bytes / WABT_PAGE_SIZE;
}

}  // namespace

std::optional<PluginInstance::DescriptorIdentity> PluginInstance::identity_of(const WasiDescriptor& descriptor) {
  DescriptorIdentity identity{.kind = descriptor.kind,
                              .writable = descriptor.writable,
                              .can_read = descriptor.can_read,
                              .can_write = descriptor.can_write,
                              .preopen_name = descriptor.preopen_name};
  if (descriptor.fd.get() >= 0) {
    struct stat status;
    if (::fstat(descriptor.fd.get(), &status) != 0) return std::nullopt;
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.inode = static_cast<std::uint64_t>(status.st_ino);
  }
  return identity;
}

void PluginInstance::capture_fresh_state(std::uint64_t most_bytes) {
  if (!instance_) return;
  std::uint64_t memory_bytes = 0;
  for (wi::Ref ref : instance_->memories()) memory_bytes += store_.UnsafeGet<wi::Memory>(ref)->ByteSize();
  if (memory_bytes > most_bytes) return;
  FreshState fresh;
  const wi::RefVec& globals = instance_->globals();
  for (std::size_t i = 0; i < globals.size(); ++i) {
    auto global = store_.UnsafeGet<wi::Global>(globals[i]);
    if (global->type().mut == wi::Mutability::Var) fresh.globals.emplace_back(i, global->Get());
  }
  for (wi::Ref ref : instance_->memories()) {
    auto memory = store_.UnsafeGet<wi::Memory>(ref);
    fresh.memories.emplace_back(memory->UnsafeData(), memory->UnsafeData() + memory->ByteSize());
  }
  for (wi::Ref ref : instance_->tables()) fresh.tables.push_back(store_.UnsafeGet<wi::Table>(ref)->elements());
  for (const wi::DataSegment& segment : instance_->datas()) fresh.data_sizes.push_back(segment.size());
  for (const wi::ElemSegment& segment : instance_->elems()) fresh.elem_sizes.push_back(segment.size());
  for (const auto& [number, descriptor] : state_.wasi.descriptors()) {
    auto identity = identity_of(descriptor);
    if (!identity) return;
    fresh.descriptors.emplace_back(number, std::move(*identity));
  }
  fresh_ = std::move(fresh);
}

bool PluginInstance::restore_fresh_state(std::uint64_t reserve_bytes) {
  if (!fresh_ || !instance_) return false;
  const FreshState& fresh = *fresh_;

  // What cannot be undone first, before anything is changed.
  const std::vector<wi::DataSegment>& datas = instance_->datas();
  for (std::size_t i = 0; i < datas.size(); ++i)
    if (datas[i].size() != fresh.data_sizes[i]) return false;
  const std::vector<wi::ElemSegment>& elems = instance_->elems();
  for (std::size_t i = 0; i < elems.size(); ++i)
    if (elems[i].size() != fresh.elem_sizes[i]) return false;
  const wi::RefVec& tables = instance_->tables();
  for (std::size_t i = 0; i < tables.size(); ++i)
    if (store_.UnsafeGet<wi::Table>(tables[i])->size() != fresh.tables[i].size()) return false;
  auto& descriptors = state_.wasi.descriptors();
  // By what each descriptor is, not by its host number, which the system
  // hands out again once closed: a guest that closed its folder and moved a
  // sub-folder's descriptor to its number would otherwise keep that
  // sub-folder as its folder in the next use.
  for (const auto& [number, identity] : fresh.descriptors) {
    auto found = descriptors.find(number);
    if (found == descriptors.end() || identity_of(found->second) != identity) return false;
  }

  for (std::size_t i = 0; i < tables.size(); ++i) {
    auto table = store_.UnsafeGet<wi::Table>(tables[i]);
    for (std::uint32_t at = 0; at < fresh.tables[i].size(); ++at)
      if (table->UnsafeGet(at) != fresh.tables[i][at]) (void)table->Set(store_, at, fresh.tables[i][at]);
  }
  const wi::RefVec& memories = instance_->memories();
  for (std::size_t i = 0; i < memories.size(); ++i) {
    auto memory = store_.UnsafeGet<wi::Memory>(memories[i]);
    const std::vector<std::uint8_t>& bytes = fresh.memories[i];
    shrink_memory(*memory, bytes.size(), reserve_bytes);
    std::memcpy(memory->UnsafeData(), bytes.data(), bytes.size());
  }
  const wi::RefVec& globals = instance_->globals();
  for (const auto& [index, value] : fresh.globals) store_.UnsafeGet<wi::Global>(globals[index])->UnsafeSet(value);
  // Files the guest left open are closed, as a new instance would not have them.
  std::erase_if(descriptors, [&](const auto& entry) {
    return std::none_of(fresh.descriptors.begin(), fresh.descriptors.end(),
                        [&](const auto& kept) { return kept.first == entry.first; });
  });
  for (auto& entry : descriptors) entry.second.listing.reset();
  state_.pending_loopback.reset();
  state_.fuel = plugin_fuel_budget - instantiation_fuel_;
  state_.sleep_left = plugin_sleep_limit;
  return true;
}

}  // namespace corvane::plugin

#include "core/freed_memory.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

using namespace corvane;

namespace {

// The heaps glibc keeps, as malloc_info lists them.
std::size_t heap_count() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&text, &size);
  if (!stream) return 0;
  ::malloc_info(0, stream);
  std::fclose(stream);
  std::string info(text, size);
  std::free(text);
  std::size_t count = 0;
  for (std::size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++count;
  return count;
}

}  // namespace

// Every thread of a backup's worker pools allocates while the others do: each
// one would otherwise get a heap of its own, whose free top outlives it.
TEST(ProcessHeap, ThreadsRunningAtOnceShareTheHeapsThereWere) {
  configure_process_heap();
  const std::size_t before = heap_count();
  ASSERT_GE(before, 1u);

  constexpr std::size_t threads = 24;
  std::latch all_allocated(threads);
  std::vector<std::jthread> workers;
  for (std::size_t i = 0; i < threads; ++i)
    workers.emplace_back([&] {
      void* block = std::malloc(256 * 1024);
      static_cast<volatile char*>(block)[0] = 1;
      all_allocated.arrive_and_wait();
      std::free(block);
    });
  workers.clear();

  EXPECT_EQ(heap_count(), before);
}

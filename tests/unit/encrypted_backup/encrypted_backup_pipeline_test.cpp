// The chunk pipeline's bound on memory: what counts against the cap is the
// buffers an entry holds, whatever share of them its data fills.

#include "encrypted_backup/chunk_pipeline.hpp"
#include "encrypted_backup/manifest.hpp"

#include "encrypted_backup_fixture.hpp"

#include <gtest/gtest.h>

namespace corvane::encrypted_backup {
namespace {

TEST(ChunkPipelineTest, SmallChunksInFlightAreCountedByTheirBuffers) {
  struct Case {
    bool seal_in_advance;
    std::size_t chunks_under_cap;  // entries whose buffers fit the cap
  } cases[] = {{true, 3}, {false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seal_in_advance);
    ChunkPipeline pipeline(testing_support::filled_key(7), c.seal_in_advance);
    const std::size_t per_entry = max_chunk_plaintext + (c.seal_in_advance ? max_sealed_chunk : 0);
    pipeline.set_bytes_in_flight(c.chunks_under_cap * per_entry);
    std::size_t submitted = 0, done = 0, most_in_flight = 0;
    for (int i = 0; i < 12; ++i) {
      auto buffer = pipeline.take_buffer();
      buffer->assign(100, static_cast<std::uint8_t>(i));
      auto count_done = [&](std::shared_ptr<Bytes>, HashedChunk& hashed) -> ErrorOr<void> {
        EXPECT_EQ(hashed.sealed.has_value(), c.seal_in_advance);
        ++done;
        return {};
      };
      ASSERT_TRUE(pipeline.submit(buffer, {}, count_done));
      most_in_flight = std::max(most_in_flight, ++submitted - done);
    }
    ASSERT_TRUE(pipeline.drain());
    EXPECT_EQ(done, 12u);
    EXPECT_EQ(most_in_flight, c.chunks_under_cap);
  }
}

}  // namespace
}  // namespace corvane::encrypted_backup

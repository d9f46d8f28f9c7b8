/*
 * Takes the engine's global buffers through init, growth, shutdown and a second init, checking
 * sizes after each step; the checks share that state, so their order matters.
 */
#include <gtest/gtest.h>

#include "engine/format/engine.h"
#include "engine/format/engine_switches.h"
#include "engine/storage/errors.h"
#include "engine/storage/phys.h"
#include "engine/storage/settings.h"

using namespace tessel;

TEST(Engine, InitTakesTheConfigurationAndSizesTheBuffers) {
    EngineSettings settings;
    settings.max_files = 20;
    settings.seg_size = 100000;
    // Init raises this 1 to 2, as checked below.
    ix_locks_per_file = 1;
    ASSERT_EQ(ix_init(settings), 1);
    EXPECT_TRUE(ix_initialised);
    EXPECT_EQ(desc_count, 20);
    EXPECT_EQ(ix_seg_size, 100000);
    EXPECT_EQ(ix_locks_per_file, 2);
    EXPECT_EQ(ix_record_buffer_size, 512u);
    EXPECT_EQ(ix_compress_buffer_size, 542u);

    // A request for 1000 gives 1009 bytes, and the compression buffer stays 30 larger, as with 512
    // and 542.
    ASSERT_EQ(ix_grow_buffers(1000), 1);
    EXPECT_EQ(ix_record_buffer_size, 1009u);
    EXPECT_EQ(ix_compress_buffer_size, 1039u);
    ix_record_buffer[1008] = 1;
    ASSERT_EQ(ix_grow_buffers(100), 1);   // never shrinks
    EXPECT_EQ(ix_record_buffer_size, 1009u);

    ix_shutdown();
    EXPECT_EQ(ix_record_buffer, nullptr);
    EXPECT_TRUE(ix_initialised);
    ASSERT_EQ(ix_init(), 1);   // a second init after shutdown gives fresh buffers
    EXPECT_EQ(ix_record_buffer_size, 512u);
}

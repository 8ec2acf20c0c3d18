// The task kind that downloadFile's flags pick.
#include <gtest/gtest.h>

#include "download/DownloadTaskFactory.h"
#include "interface/ferrotune_values.h"

using Kind = DownloadTaskFactory::Kind;

TEST(TaskFactory, FlagsPickTheKind) {
    const struct {
        int flags;
        Kind kind;
    } cases[] = {
        {FT_FLAG_SINGLE, Kind::SingleConnection},
        {FT_FLAG_SEGMENTED, Kind::Segmented},
        {FT_FLAG_MP3, Kind::Segmented},
        {FT_FLAG_MERGE, Kind::Segmented},
        {FT_FLAG_HLS, Kind::Hls},
        {FT_FLAG_HLS | FT_FLAG_MP3, Kind::Hls},
        {FT_FLAG_DASH, Kind::Dash},
        {FT_FLAG_DASH | FT_FLAG_MERGE, Kind::Dash},
        {FT_FLAG_HLS | FT_FLAG_DASH, Kind::Hls},             // HLS wins
        {0x100, Kind::Segmented},                            // no kind bit in the low byte, yet not 0
        {0x100 | FT_FLAG_DASH, Kind::Dash},                  // high bits do not hide the kind
        {-1, Kind::Hls},
    };
    for (const auto& c : cases) EXPECT_EQ(int(DownloadTaskFactory::kindOf(c.flags)), int(c.kind)) << c.flags;
}

#include "net/debug_log.h"

#include <gtest/gtest.h>

namespace orbika::net {
namespace {

TEST(MaskTest, Placeholder) { EXPECT_EQ(MaskHeaderValue("Authorization", "Bearer x"), "Bearer <masked>"); }

}  // namespace
}  // namespace orbika::net

#include "common/call_error.h"

#include <gtest/gtest.h>

namespace kesu {
namespace {

TEST(StatusName, NamesEveryStatusAndFoldsLargeNumbersIntoUnknown) {
  EXPECT_STREQ(status_name(status_from_number(9)), "GenericFailure");
  EXPECT_STREQ(status_name(status_from_number(17)), "BigintExpected");
  EXPECT_STREQ(status_name(status_from_number(20)), "DetachableArraybufferExpected");
  EXPECT_STREQ(status_name(status_from_number(22)), "NoExternalBuffersAllowed");
  EXPECT_STREQ(status_name(status_from_number(23)), "Unknown");
  EXPECT_EQ(status_from_number(5000), Status::Unknown);
}

}  // namespace
}  // namespace kesu

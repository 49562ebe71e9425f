/*
 * Checks the names of call statuses and the filling of message placeholders. Status numbers 23 and
 * 5000 both give Unknown. Each {} in a message takes the next value from left to right, and braces
 * inside a value stay as they are.
 */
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

TEST(FillMessage, FillsPlaceholdersLeftToRightAndNeverInsideAValue) {
  EXPECT_EQ(fill_message("Street snapshot arrays {} and {} overlap.", {"x{}y", "z"}),
            "Street snapshot arrays x{}y and z overlap.");
  EXPECT_EQ(fill_message("Street snapshot {} has type {}, expected {}.", {"{}", "{}{}", "Uint8Array"}),
            "Street snapshot {} has type {}{}, expected Uint8Array.");
  // An empty value fills its placeholder with nothing, so "{}{}" with "a" and "" gives just "a".
  EXPECT_EQ(fill_message("{}{}", {"a", ""}), "a");
  EXPECT_EQ(fill_message("one {} and {}", {"a"}), "one a and {}");  // a placeholder without a value stays
  EXPECT_EQ(fill_message("none", {"a"}), "none");
}

}  // namespace
}  // namespace kesu

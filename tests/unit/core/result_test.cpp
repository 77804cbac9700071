/*
 * Follows values and errors through small functions that return Result or Status, using the
 * early-return macros, and checks that wrapping an error keeps its code.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvane {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return InvalidArgument("not positive");
  return v;
}

Result<int> doubled(int v) {
  // Returns parsePositive's error at once, or declares x with the value: 4 gives 8, and -1 never
  // reaches the multiplication.
  ASSIGN_OR_RETURN(int x, parsePositive(v));
  return x * 2;
}

Status checkBoth(int a, int b) {
  // Only the error matters here; the value is dropped. a is checked before b, so its error wins.
  RETURN_IF_ERROR(parsePositive(a));
  RETURN_IF_ERROR(parsePositive(b));
  return Ok();
}

TEST(Result, ValueAndErrorPropagate) {
  auto ok = doubled(4);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrCode::kInvalidArgument);
  EXPECT_EQ(bad.error().text(), "not positive");
  EXPECT_TRUE(checkBoth(1, 2).has_value());
  EXPECT_EQ(checkBoth(1, 0).error().text(), "not positive");
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.has_value());
  // Moving r first selects the overload that gives the pointer up; it cannot be copied out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

TEST(Error, WrapKeepsCode) {
  Error e = ErrnoError(ENOENT, "open x");
  EXPECT_EQ(e.code(), ErrCode::kNotFound);
  EXPECT_EQ(e.sysErr(), ENOENT);
  Error w = e.wrap("config");
  EXPECT_EQ(w.code(), ErrCode::kNotFound);
  // A test for the start of the text only, as the system's own wording follows.
  EXPECT_EQ(w.text().rfind("config: open x: ", 0), 0u);
}

}  // namespace
}  // namespace corvane

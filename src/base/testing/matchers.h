// gMock matchers for Error and Result.
//
//   EXPECT_THAT(err, IsOk());
//   EXPECT_THAT(res, ErrorIs(errListenerClosed()));
//   EXPECT_THAT(res, ErrorText("tcp.dial: ..."));
//   EXPECT_THAT(res, HasValue(42));
#pragma once

#include <gmock/gmock.h>

#include "base/error.h"

namespace kelvo::testing {

inline const Error& errorOf(const Error& e) { return e; }
template <class T>
const Error& errorOf(const Result<T>& r) {
  return r.error();
}

MATCHER(IsOk, "is ok") {
  const Error& e = errorOf(arg);
  if (!e.ok()) {
    *result_listener << "error: " << e.text();
  }
  return e.ok();
}

MATCHER_P(ErrorIs, sentinel, "is error " + ::testing::PrintToString(sentinel.text())) {
  const Error& e = errorOf(arg);
  *result_listener << "error: " << (e.ok() ? std::string("<ok>") : e.text());
  return e.is(sentinel);
}

// Matches the error's text against a string or a matcher.
MATCHER_P(ErrorText, m, "has error text " + ::testing::DescribeMatcher<std::string>(m)) {
  const Error& e = errorOf(arg);
  if (e.ok()) {
    *result_listener << "is ok";
    return false;
  }
  return ::testing::ExplainMatchResult(m, e.text(), result_listener);
}

MATCHER_P(HasValue, m, "has a value that matches") {
  if (!arg.ok()) {
    *result_listener << "error: " << arg.error().text();
    return false;
  }
  return ::testing::ExplainMatchResult(m, arg.value(), result_listener);
}

}  // namespace kelvo::testing

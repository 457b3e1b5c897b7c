/*
 * Checks the layout of trace text, that tracing extends one shared object and leaves sentinel
 * identity intact, that Is sees through wrapping, how signatures are trimmed to names, and how
 * PanicToError turns thrown values into errors.
 */
#include "libs/commerr/error.h"

#include <gtest/gtest.h>

#include "libs/noerrors/panic_to_error.h"

namespace {

const commerr::Error kSentinel = commerr::New("plugin not found");

// Inner and Outer each add one frame, so Outer yields a trace whose frames are Inner's and then
// Outer's.
commerr::Error Inner() { return commerr::Trace(kSentinel); }
commerr::Error Outer() { return commerr::Trace(Inner()); }

TEST(Trace, TextHasOriginalThenFramesInnermostFirst) {
  commerr::Error e = commerr::Trace(commerr::New("x"));
  // The location is taken where Trace is called above, through its default argument, so the frame
  // carries that line.
  int line = __LINE__ - 1;
#if defined(__cpp_lib_source_location)
  const std::string fn = "::TestBody";  // qualified, as the standard location gives it
#else
  const std::string fn = "TestBody";  // clang 14's builtin gives the bare name
#endif
  std::string want_tail = fn + "[.../commerr/error_test.cpp:" + std::to_string(line) + "]";
  EXPECT_TRUE(e.Text().starts_with("x \n\nTRACE: \n")) << e.Text();
  EXPECT_TRUE(e.Text().ends_with(want_tail)) << "frames name the function as the build qualifies it";

  commerr::Error two = Outer();
  auto frames = commerr::Frames(two);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[0].find("Inner[.../commerr/error_test.cpp:"), std::string::npos) << frames[0];
  EXPECT_NE(frames[1].find("Outer[.../commerr/error_test.cpp:"), std::string::npos) << frames[1];
  EXPECT_EQ(two.Text(), "plugin not found \n\nTRACE: \n" + frames[0] + " \n" + frames[1]);
}

TEST(Trace, ExtendsInPlaceAndKeepsTheSentinel) {
  commerr::Error once = Inner();
  EXPECT_TRUE(commerr::Is(once, kSentinel));
  commerr::Error twice = commerr::Trace(once);
  // Equality is identity: Trace appended its frame to the object that once already points to, so
  // once now shows both frames too.
  EXPECT_EQ(once, twice) << "the same traced error is extended, not copied";
  EXPECT_TRUE(commerr::Is(twice, kSentinel));
  EXPECT_EQ(commerr::UnTrace(twice), kSentinel);
  EXPECT_TRUE(commerr::IsTracedError(twice));
  EXPECT_FALSE(commerr::IsTracedError(kSentinel));
  EXPECT_FALSE(commerr::Is(twice, commerr::New("plugin not found")))
      << "sentinels compare by identity, not by text";
  EXPECT_EQ(kSentinel.Text(), "plugin not found") << "tracing never changes the sentinel";
}

TEST(Trace, IsLooksThroughWrapping) {
  commerr::Error wrapped = commerr::Trace(commerr::Wrap(commerr::Trace(kSentinel), "open: x"));
  EXPECT_TRUE(commerr::Is(wrapped, kSentinel));
  // The wrapper's own text replaces the inner error's text.
  EXPECT_EQ(commerr::UnTrace(wrapped).Text(), "open: x");
}

TEST(QualifiedName, TrimsSignatures) {
  struct Case {
    const char* sig;
    const char* want;
  } cases[] = {
      {"commerr::Error ns::Cls::Fn(int) const", "ns::Cls::Fn"},
      {"void Fn()", "Fn"},
      {"commerr::Result<std::vector<int> > a::b::Get(const ctx::Context&, std::string_view)",
       "a::b::Get"},
      {"void a::X<T>::operator()(int) [with T = int]", "a::X::operator()"},
      {"Fn", "Fn"},
  };
  // The operator() case shows that the '(' after "operator" stays in the name and that template
  // arguments are dropped from the class.
  for (const auto& c : cases) EXPECT_EQ(commerr::QualifiedName(c.sig), c.want) << c.sig;
}

TEST(PanicToError, TurnsThrownValuesIntoErrors) {
  EXPECT_FALSE(noerrors::PanicToError([] {}));
  EXPECT_EQ(noerrors::PanicToError([] { noerrors::Throw("boom"); }).Text(), "boom");
  EXPECT_EQ(noerrors::PanicToError([] { noerrors::Throw(kSentinel); }), kSentinel);
  EXPECT_EQ(noerrors::PanicToError([] { noerrors::Throw(5); }).Text(),
            "error type: int; error value: 5");
  // Must throws a Panic carrying the traced error, whose text begins with the 16 characters of the
  // sentinel text and goes on with the trace.
  EXPECT_EQ(noerrors::PanicToError([] { commerr::Must(commerr::Result<int>(commerr::Err(kSentinel))); })
                .Text()
                .substr(0, 16),
            "plugin not found");
  EXPECT_EQ(noerrors::PanicToError([] { throw std::runtime_error("std"); }).Text(), "std");
}

}  // namespace

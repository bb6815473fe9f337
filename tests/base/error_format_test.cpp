/*
 * Pins down the behaviour of errors, formatting and contexts that the rest of the program builds
 * on. The error tests follow causes and payloads through wraps, the format tests compare output
 * with literal strings, and the context tests cover cancellation, deadlines, callbacks and values.
 * Each test builds its own objects, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

using namespace vorlo;
using namespace std::chrono_literals;

// Both forms give the same kind of text, but only %w keeps the cause for Is; %v copies the message
// and drops the identity.
TEST(Error, WrapKeepsCauseErrorfDoesNot) {
  Error base = Error::New("config not found");
  Error wrapped = Wrapf("connect: %w", Wrapf("load config: %w", base));
  EXPECT_EQ(wrapped.Message(), "connect: load config: config not found");
  EXPECT_TRUE(Is(wrapped, base));
  Error flat = Errorf("load config: %v", base);
  EXPECT_EQ(flat.Message(), "load config: config not found");
  EXPECT_FALSE(Is(flat, base));
  EXPECT_FALSE(Is(wrapped, ErrEOF));
}

TEST(Error, TypedPayloadFoundThroughWraps) {
  struct Status { int code; };
  Error e = Error::Typed("403 forbidden", Status{403});
  Error w = Wrapf("handshake: %w", e);
  ASSERT_NE(w.As<Status>(), nullptr);
  EXPECT_EQ(w.As<Status>()->code, 403);
  EXPECT_EQ(Error::New("x").As<Status>(), nullptr);
}

TEST(Format, GoVerbs) {
  struct Case { std::string got, want; };
  // The "\xff" and "a\x01" literals are written apart because a hex escape would otherwise take
  // the a as another digit.
  const Case cases[] = {
      {Sprintf("%d tunnel(s)", 3), "3 tunnel(s)"},
      {Sprintf("%s=%v", "a", int64_t{-5}), "a=-5"},
      {Sprintf("%t", true), "true"},
      {Sprintf("%q", "C:\\Users\\a\"b\n"), "\"C:\\\\Users\\\\a\\\"b\\n\""},
      {Sprintf("%q", std::string("\xff" "a\x01")), "\"\\xffa\\x01\""},
      {Sprintf("%q", "隧道"), "\"隧道\""},
      {Sprintf("%v", std::chrono::seconds(64)), "1m4s"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%02d:%02d", 5, 7), "05:07"},
      {Sprintf("%v", Error()), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Durations) {
  struct Case { std::chrono::nanoseconds d; const char* want; };
  // 3723 s is 3600 + 120 + 3, hence "1h2m3s"; 999 ns stays in whole nanoseconds, just under the
  // next unit.
  const Case cases[] = {
      {0ns, "0s"}, {1s, "1s"}, {500ms, "500ms"}, {1500ms, "1.5s"}, {2us, "2µs"},
      {999ns, "999ns"}, {3723s, "1h2m3s"}, {-20s, "-20s"}, {10s, "10s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Context, CancelPropagatesAndRunsCallbacksOnce) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithTimeout(1h);
  int calls = 0;
  // The registration has to be kept in a variable: destroying it would withdraw the callback
  // before the cancel.
  auto reg = child.OnCancel([&] { calls++; });
  EXPECT_FALSE(child.Done());
  root.Cancel();
  // The second cancel must be a no-op, which the count of 1 below shows.
  root.Cancel();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(calls, 1);
  int late = 0;
  // Registering on a context that has already ended runs the callback at once, so late is 1
  // without another cancel.
  auto reg2 = child.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  Context c = Context::Background().WithTimeout(20ms);
  // The 5 s is only an upper bound; true means the context ended within it, here through its 20 ms
  // deadline.
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(Is(c.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Context::Background().WithTimeout(-1s).Done());
}

TEST(Context, ReleasedRegistrationDoesNotRun) {
  Context c = Context::Background().WithCancel();
  int calls = 0;
  { auto reg = c.OnCancel([&] { calls++; }); }
  c.Cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, ValuesLookUpTheChain) {
  // The address serves as the key, not the value, so it cannot collide with the key of another
  // object.
  static int key;
  Context c = Context::Background().WithValue(&key, std::make_shared<int>(7)).WithCancel();
  ASSERT_NE(c.Value(&key), nullptr);
  EXPECT_EQ(*static_cast<int*>(c.Value(&key).get()), 7);
  EXPECT_EQ(Context::Background().Value(&key), nullptr);
}

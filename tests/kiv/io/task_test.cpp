/*
 * Exercises task groups whose tasks wait on signals, so that the test decides when each one ends.
 * Spawn takes a name, a function that returns the coroutine and, optionally, a stop action; names,
 * joining and failure reports are then checked from outside. The tasks advance only while the
 * io_context is driven, by the run calls here or by RunUntilJoined. Signals are captured by
 * reference and must outlive the tasks that wait on them.
 */
#include "kiv/io/task.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kiv/log/log.h"
#include "kiv/io/queue.h"

namespace kiv::io {
namespace {

using namespace std::chrono_literals;

// A task that waits on `s` and then does `then`.
asio::awaitable<void> WaitThen(Signal* s, std::function<void()> then) {
  co_await s->Wait();
  if (then) then();
}

TEST(TaskGroup, JoinEndsWhenTheLastTaskEndsAndAFailureIsOneNamedLine) {
  asio::io_context io;
  std::ostringstream out;
  log::SetOutputForTesting(&out);
  TaskGroup g(io.get_executor());
  Signal a(io.get_executor()), b(io.get_executor());
  g.Spawn("waits on a", [&a]() { return WaitThen(&a, {}); });
  g.Spawn("control writer", [&b]() { return WaitThen(&b, [] { throw std::runtime_error("boom"); }); });
  EXPECT_EQ(g.Running(), 2u);
  EXPECT_EQ(g.RunningNames(), (std::vector<std::string>{"waits on a", "control writer"}));

  bool joined = false;
  TaskGroup owner(io.get_executor());
  owner.Spawn("joiner", [&]() -> asio::awaitable<void> {
    co_await g.Join();
    joined = true;
  });
  io.run_for(5ms);
  EXPECT_FALSE(joined);
  b.Set();  // the writer throws: the group notes its end and logs it
  // A run that ended for lack of work leaves the context stopped; without restart, run_one would
  // return 0 at once and the loop would spin.
  io.restart();
  while (g.Running() != 1) io.run_one();
  EXPECT_FALSE(joined);
  EXPECT_EQ(g.RunningNames(), std::vector<std::string>{"waits on a"});
  a.Set();
  EXPECT_TRUE(RunUntilJoined(io, {&g, &owner}, 5s));
  EXPECT_TRUE(joined);
  log::SetOutputForTesting(nullptr);
  std::string text = out.str();
  EXPECT_NE(text.find("[E] "), std::string::npos) << text;
  EXPECT_NE(text.find("task [control writer] ended by an exception: boom"), std::string::npos) << text;
  // A single newline means that the tasks that ended normally logged nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(TaskGroup, StopEndsRunningAndLaterTasksAndACustomReportGetsTheFailure) {
  asio::io_context io;
  std::vector<std::string> reports;
  TaskGroup g(io.get_executor(), [&](std::string_view task, std::string_view what) {
    reports.push_back(std::string(task) + ": " + std::string(what));
  });
  Signal first(io.get_executor()), second(io.get_executor());
  g.Spawn("first", [&]() { return WaitThen(&first, {}); }, [&] { first.Set(); });
  io.run_for(1ms);
  g.Stop();
  // The group is already stopped and only this stop action sets second, so the join succeeds only
  // if the late task is stopped too. The thrown int is no std::exception and has no message, hence
  // the fixed text in the report.
  g.Spawn("second", [&]() { return WaitThen(&second, [] { throw 7; }); }, [&] { second.Set(); });
  EXPECT_TRUE(RunUntilJoined(io, {&g}, 5s));
  EXPECT_EQ(reports, std::vector<std::string>{"second: unknown exception"});
}

TEST(TaskGroup, RunUntilJoinedGivesUpWhenNothingCanEndTheTasks) {
  asio::io_context io;
  TaskGroup g(io.get_executor());
  Signal never(io.get_executor());
  g.Spawn("stuck", [&]() { return WaitThen(&never, {}); });
  // With a deadline: the stuck task's wait is a timer that never fires, so the limit ends it.
  EXPECT_FALSE(RunUntilJoined(io, {&g}, 20ms));
  EXPECT_EQ(g.RunningNames(), std::vector<std::string>{"stuck"});
  // Giving up left the task waiting with its pointer to never, so it is released before the locals
  // go.
  never.Set();
  EXPECT_TRUE(RunUntilJoined(io, {&g}, 5s));
}

}  // namespace
}  // namespace kiv::io

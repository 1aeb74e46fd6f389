/*
 * Starts real child processes through tw::Run and RunOutput and checks what comes back: captured
 * text, exit status, error message and error code. The cases cover argument passing, standard
 * input, environment, a missing program, the time limit and cancellation. They need ordinary tools
 * such as sh, printf, wc and sleep on PATH.
 */
#include "core/base/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace tw {
namespace {

TEST(Process, SeparateAndCombinedOutput) {
  Command c;
  c.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  auto r = tw::Run(c);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exit status 3");

  // The same command again: now both lines must land in out, in the order written, and err must
  // stay empty.
  c.combine_output = true;
  r = tw::Run(c);
  EXPECT_EQ(r.out, "out\nerr\n");
  EXPECT_EQ(r.err, "");
}

TEST(Process, ArgumentsAreNeverShellWords) {
  Command c;
  // printf reuses its format for each remaining argument, so the bars show where one argument
  // ends; a shell would have split or expanded these.
  c.argv = {"printf", "%s|", "a b", "$(echo no)", ";ls"};
  auto r = tw::Run(c);
  ASSERT_TRUE(r.Ok()) << r.error->message();
  EXPECT_EQ(r.out, "a b|$(echo no)|;ls|");
}

TEST(Process, FeedsLargeInput) {
  Command c;
  c.argv = {"wc", "-c"};
  // One mebibyte is more than a Linux pipe holds by default, so it cannot all be handed over
  // before the child starts reading.
  c.input = std::string(1 << 20, 'x');
  auto r = tw::Run(c);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(std::stol(r.out), 1 << 20);
}

TEST(Process, InputToAChildThatDoesNotReadIt) {
  Command c;
  c.argv = {"true"};
  // The child exits without reading, so the input cannot all be delivered; that must not count as
  // a failure.
  c.input = std::string(1 << 20, 'x');
  auto r = tw::Run(c);
  EXPECT_TRUE(r.Ok());
}

TEST(Process, ExtraEnvironmentReplacesInheritedValues) {
  ASSERT_EQ(::setenv("TW_PROCESS_TEST_VAR", "inherited", 1), 0);
  Command c;
  c.argv = {"sh", "-c", "env | grep '^TW_PROCESS_TEST_' | sort"};
  c.extra_env = {"TW_PROCESS_TEST_VAR=given", "TW_PROCESS_TEST_NEW=added"};
  auto r = tw::Run(c);
  ::unsetenv("TW_PROCESS_TEST_VAR");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.out, "TW_PROCESS_TEST_NEW=added\nTW_PROCESS_TEST_VAR=given\n");
}

TEST(Process, MissingProgram) {
  Command c;
  c.argv = {"tarnwick-no-such-tool"};
  auto r = tw::Run(c);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exec: \"tarnwick-no-such-tool\": executable file not found in $PATH");
  EXPECT_TRUE(r.error->Is(std::errc::no_such_file_or_directory));
}

TEST(Process, TimeLimitKillsTheChildAndItsChildren) {
  Command c;
  // The background sleep inherits the shell's output, so killing the shell alone could leave that
  // output open for 30 seconds.
  c.argv = {"sh", "-c", "sleep 30 & sleep 30"};
  c.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = tw::Run(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(Errc::kDeadlineExceeded));
}

TEST(Process, Cancellation) {
  Command c;
  c.argv = {"sleep", "30"};
  c.cancel = std::make_shared<CancelSignal>();
  // Run blocks this thread, so the cancel comes from another one, which holds its own reference to
  // the signal.
  std::thread t([sig = c.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sig->Cancel();
  });
  auto r = tw::Run(c);
  t.join();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(Errc::kCanceled));
}

TEST(Process, RunOutputQuotesTheToolsOutputOnFailure) {
  auto r = RunOutput({"sh", "-c", "echo 'RTNETLINK answers: File exists' >&2; exit 2"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 2: RTNETLINK answers: File exists");
  auto good = RunOutput({"echo", "hi"});
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "hi\n");
}

}  // namespace
}  // namespace tw

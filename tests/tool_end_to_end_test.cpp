// Runs the built tool through pipes, as a parent process does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"
#include "support/child_process.h"
#include "support/snapshot_bound.h"

namespace quorelwatch {
namespace {

using nlohmann::json;
using testing::ChildOptions;
using testing::ChildProcess;

struct ToolRun {
  std::vector<json> replies;
  std::string errors;
  int status;
};

ToolRun runTool(const std::string& input) {
  ChildProcess tool(QUORELWATCH_TOOL);
  EXPECT_TRUE(tool.write(input));
  tool.closeInput();
  ToolRun run;
  const std::string out = tool.readRest();
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t lf = out.find('\n', at);
    EXPECT_NE(lf, std::string::npos) << "a reply without its line feed";
    run.replies.push_back(json::parse(out.substr(at, lf - at)));
    at = lf + 1;
  }
  run.errors = tool.readAllErrors();
  run.status = tool.wait();
  return run;
}

std::vector<std::int64_t> sequenceNumbers(const ToolRun& run) {
  std::vector<std::int64_t> seqs;
  for (const json& reply : run.replies) {
    EXPECT_EQ(reply.size(), 7u) << reply;
    seqs.push_back(reply.at("seq").get<std::int64_t>());
  }
  return seqs;
}

TEST(ToolEndToEnd, AnswersExactlyTheRequestsInOrder) {
  const ToolRun run = runTool("17\n+17\n0017\n9223372036854775807\n9223372036854775808\n-5\n 17\n");
  EXPECT_EQ(sequenceNumbers(run), (std::vector<std::int64_t>{17, 17, 17, INT64_MAX}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
}

TEST(ToolEndToEnd, HandlesTerminatorsRepeatsAndALastLineWithoutLineFeed) {
  const ToolRun run = runTool("5\r\n5\n\n3\n\r\n+\n0\n1.0\n17 \n1e3\n0x1F\n8");
  EXPECT_EQ(sequenceNumbers(run), (std::vector<std::int64_t>{5, 5, 3, 8}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
}

TEST(ToolEndToEnd, EndsAtOnceOnEmptyInputOrOnlyRejectedLines) {
  for (const std::string& input : std::vector<std::string>{"", "\n", "abc\n-1\n0", std::string("\0\n\xc3\x28\n\r", 6)}) {
    const ToolRun run = runTool(input);
    EXPECT_TRUE(run.replies.empty());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "");
  }
}

TEST(ToolEndToEnd, OffMacOSEveryRequestIsAnsweredUnsupported) {
#ifdef __APPLE__
  GTEST_SKIP() << "on macOS the tool answers from CoreAudio";
#endif
  const ToolRun run = runTool("1\n2\n");
  ASSERT_EQ(run.replies.size(), 2u);
  for (const json& reply : run.replies) {
    EXPECT_EQ(reply.at("v"), 1);
    EXPECT_EQ(reply.at("health"), "unsupported");
    EXPECT_EQ(reply.at("input"), "unknown");
    EXPECT_EQ(reply.at("output"), "unknown");
    EXPECT_EQ(reply.at("topology"), "");
    EXPECT_EQ(reply.at("processEpoch"), "");
  }
}

TEST(ToolEndToEnd, EachReplyCanBeReadBeforeTheNextLineIsWritten) {
  ChildProcess tool(QUORELWATCH_TOOL);
  for (int seq = 1; seq <= 5; ++seq) {
    ASSERT_TRUE(tool.write("junk\n" + std::to_string(seq) + "\n"));
    const auto line = tool.readLine();
    ASSERT_TRUE(line.has_value()) << "no reply to " << seq << " while the input stays open";
    EXPECT_EQ(json::parse(*line).at("seq"), seq);
  }
  tool.closeInput();
  EXPECT_EQ(tool.readRest(), "");
  EXPECT_EQ(tool.wait(), 0);
}

TEST(ToolEndToEnd, GoesOnToTheEndOfInputWhenTheParentStopsReading) {
  ChildProcess tool(QUORELWATCH_TOOL);
  ASSERT_TRUE(tool.write("1\n"));
  ASSERT_TRUE(tool.readLine().has_value());
  tool.closeOutput();
  // Writes now fail with a broken pipe; the tool must neither die nor complain.
  std::string many;
  for (int i = 0; i < 1000; ++i) {
    many += "2\n";
  }
  EXPECT_TRUE(tool.write(many));
  tool.closeInput();
  EXPECT_EQ(tool.readAllErrors(), "");
  EXPECT_EQ(tool.wait(), 0);
}

TEST(ToolEndToEnd, ANonBlockingStdoutLosesNoReplyWhileItsReaderPauses) {
  ChildOptions options;
  options.nonBlockingOutput = true;
  ChildProcess tool(QUORELWATCH_TOOL, {}, options);
  // Enough replies to fill the pipe several times over (some 200 bytes each), within a third of
  // the test's limit at what a request may cost.
  constexpr int kRequests = std::min(3000, testing::requestsWithin(20));
  std::string input;
  for (int seq = 1; seq <= kRequests; ++seq) {
    input += std::to_string(seq) + "\n";
  }
  ASSERT_TRUE(tool.write(input));  // fits the pipe: the tool reads it all while we pause
  tool.closeInput();
  for (int seq = 1; seq <= kRequests; ++seq) {
    if (seq % (kRequests / 3) == 1) {
      // Long enough for the tool to fill the pipe and meet EAGAIN, and then to wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    const auto line = tool.readLine();
    ASSERT_TRUE(line.has_value()) << "reply " << seq << " is missing";
    const json reply = json::parse(*line);  // whole, or it would not parse
    ASSERT_EQ(reply.at("seq"), seq);
    ASSERT_EQ(reply.size(), 7u);
  }
  EXPECT_EQ(tool.readRest(), "");
  EXPECT_EQ(tool.wait(), 0);
}

// How much CPU time the tool spends while it can only wait. A window may hold one snapshot (a
// real one on a Mac), which its bound allows for; a tool that spins instead of waiting would
// spend about the window's length.
constexpr double kWaitWindowSeconds = 1.0;
constexpr double kWaitCpuBoundSeconds = 0.25 + testing::kSnapshotBoundSeconds;

TEST(ToolEndToEnd, BehindAFullNonBlockingStdoutTheToolWaitsWithoutSpinning) {
  ChildOptions options;
  options.fillableOutput = true;
  ChildProcess tool(QUORELWATCH_TOOL, {}, options);
  ASSERT_TRUE(tool.write("1\n"));  // start-up over, and one snapshot
  ASSERT_TRUE(tool.readLine().has_value());
  const std::size_t filler = tool.fillOutputPipe();
  ASSERT_TRUE(tool.write("2\n"));  // one snapshot, then a reply that meets EAGAIN
  const double before = tool.cpuSecondsSoFar();
  std::this_thread::sleep_for(std::chrono::duration<double>(kWaitWindowSeconds));
  EXPECT_LT(tool.cpuSecondsSoFar() - before, kWaitCpuBoundSeconds);
  for (std::size_t i = 0; i < filler; ++i) {
    ASSERT_EQ(tool.readLine(), "");
  }
  const auto line = tool.readLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(json::parse(*line).at("seq"), 2);
  tool.closeInput();
  EXPECT_EQ(tool.readRest(), "");
  EXPECT_EQ(tool.wait(), 0);
}

// Requests cut anywhere, one byte at a time included: each is answered as soon as its line is
// complete, before the next byte comes, and the tool waits between them without spinning.
TEST(ToolEndToEnd, ANonBlockingStdinFedInSlowBurstsHasEachRequestAnsweredAtOnce) {
  ChildOptions options;
  options.nonBlockingInput = true;
  ChildProcess tool(QUORELWATCH_TOOL, {}, options);
  const std::pair<const char*, std::vector<std::int64_t>> kBursts[] = {
      {"1\n", {1}}, {"2", {}}, {"\n", {2}}, {"3\njunk", {3}}, {"\n4\n", {4}},
      {"5", {}}, {"\r", {}}, {"\n", {5}}, {"6", {}},
  };
  double waiting = 0;  // CPU time over the pauses, when all that was sent is answered
  for (const auto& [burst, answered] : kBursts) {
    ASSERT_TRUE(tool.write(burst));
    for (const std::int64_t seq : answered) {
      const auto line = tool.readLine();
      ASSERT_TRUE(line.has_value()) << "no reply to " << seq;
      EXPECT_EQ(json::parse(*line).at("seq"), seq);
    }
    const double before = tool.cpuSecondsSoFar();
    std::this_thread::sleep_for(std::chrono::duration<double>(kWaitWindowSeconds / 8));
    waiting += tool.cpuSecondsSoFar() - before;
  }
  tool.closeInput();
  const auto last = tool.readLine();  // a last line without its line feed
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(json::parse(*last).at("seq"), 6);
  EXPECT_EQ(tool.readRest(), "");
  EXPECT_EQ(tool.wait(), 0);
  EXPECT_LT(waiting, kWaitCpuBoundSeconds);
}

TEST(ToolEndToEnd, AnUnreadableStdinEndsTheToolAtOnceWithStatusZero) {
  for (const auto input : {ChildOptions::Input::closed, ChildOptions::Input::directory}) {
    ChildOptions options;
    options.input = input;
    ChildProcess tool(QUORELWATCH_TOOL, {}, options);
    EXPECT_EQ(tool.readRest(), "");
    EXPECT_EQ(tool.readAllErrors(), "");
    EXPECT_EQ(tool.wait(), 0);
  }
}

// Started with stdout closed, the tool has nowhere to answer: nothing, and status 0. Started
// with stderr closed, it answers as ever.
TEST(ToolEndToEnd, AClosedStdoutOrStderrIsNoTrouble) {
  ChildOptions noOutput;
  noOutput.closedOutput = true;
  ChildProcess silent(QUORELWATCH_TOOL, {}, noOutput);
  ASSERT_TRUE(silent.write("1\n2\n"));
  silent.closeInput();
  EXPECT_EQ(silent.readRest(), "");
  EXPECT_EQ(silent.readAllErrors(), "");
  EXPECT_EQ(silent.wait(), 0);
  ChildOptions noErrors;
  noErrors.closedErrors = true;
  const ToolRun run = [&] {
    ChildProcess tool(QUORELWATCH_TOOL, {}, noErrors);
    EXPECT_TRUE(tool.write("1\n2\n"));
    tool.closeInput();
    ToolRun answered{{}, "", 0};
    for (auto line = tool.readLine(); line; line = tool.readLine()) {
      answered.replies.push_back(json::parse(*line));
    }
    answered.status = tool.wait();
    return answered;
  }();
  EXPECT_EQ(sequenceNumbers(run), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(run.status, 0);
}

// Whatever a framework opens once the program runs must not take descriptor 0, 1 or 2: a
// closed one is /dev/null by then, opened so that using it still fails as a closed one does.
// In a child of its own, since it closes them.
TEST(StandardDescriptors, EachClosedOneIsHeldByDevNullAndStillFailsToBeUsed) {
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  for (const std::vector<int>& closed : {std::vector<int>{0}, {1}, {2}, {0, 1, 2}, {1, 2}}) {
    EXPECT_EXIT(
        {
          for (const int fd : closed) {
            ::close(fd);
          }
          openMissingStandardDescriptors();
          const int later = ::open("/", O_RDONLY);  // as a framework's open would
          bool ok = later > STDERR_FILENO;
          for (const int fd : closed) {
            struct stat now {};
            char byte = 'x';
            const ssize_t used = fd == STDIN_FILENO ? ::read(fd, &byte, 1) : ::write(fd, &byte, 1);
            ok = ok && ::fstat(fd, &now) == 0 && S_ISCHR(now.st_mode) &&
                 now.st_rdev == null.st_rdev && used == -1 && errno == EBADF;
          }
          ::_exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "closed: " << ::testing::PrintToString(closed);
  }
}

TEST(ToolEndToEnd, AHugeLineIsDroppedAndTheNextLineAnswered) {
  ChildProcess tool(QUORELWATCH_TOOL);
  const std::string digits(1 << 20, '7');
  const std::string garbage(1 << 20, '\xfe');
  for (int i = 0; i < 64; ++i) {  // 64 MiB of digits, overflowing long before its end
    ASSERT_TRUE(tool.write(digits));
  }
  ASSERT_TRUE(tool.write("\n"));
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(tool.write(garbage));
  }
  ASSERT_TRUE(tool.write("\n6\n"));
  const auto line = tool.readLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(json::parse(*line).at("seq"), 6);
  tool.closeInput();
  EXPECT_EQ(tool.readRest(), "");
  EXPECT_EQ(tool.wait(), 0);
}

}  // namespace
}  // namespace quorelwatch

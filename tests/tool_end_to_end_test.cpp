// Runs the built tool through pipes, as a parent process does.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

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

// CPU time the child spent, in seconds, once it has been waited for.
double cpuSeconds(const ChildProcess& child) {
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(child.usage().ru_utime) + seconds(child.usage().ru_stime);
}

TEST(ToolEndToEnd, ANonBlockingStdoutLosesNoReplyWhileItsReaderPauses) {
  ChildOptions options;
  options.nonBlockingOutput = true;
  ChildProcess tool(QUORELWATCH_TOOL, {}, options);
  constexpr int kRequests = 3000;
  std::string input;
  for (int seq = 1; seq <= kRequests; ++seq) {
    input += std::to_string(seq) + "\n";
  }
  ASSERT_TRUE(tool.write(input));  // fits the pipe: the tool reads it all while we pause
  tool.closeInput();
  for (int seq = 1; seq <= kRequests; ++seq) {
    if (seq % 1000 == 1) {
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
  // Behind a full stdout the tool waits: spinning through the 1.2 s of pauses would cost as
  // much CPU time.
  EXPECT_LT(cpuSeconds(tool), 0.6);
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
  for (const auto& [burst, answered] : kBursts) {
    ASSERT_TRUE(tool.write(burst));
    for (const std::int64_t seq : answered) {
      const auto line = tool.readLine();
      ASSERT_TRUE(line.has_value()) << "no reply to " << seq;
      EXPECT_EQ(json::parse(*line).at("seq"), seq);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  tool.closeInput();
  const auto last = tool.readLine();  // a last line without its line feed
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(json::parse(*last).at("seq"), 6);
  EXPECT_EQ(tool.readRest(), "");
  EXPECT_EQ(tool.wait(), 0);
  // Over 1 s of waiting on its non-blocking stdin: spinning would cost as much CPU time.
  EXPECT_LT(cpuSeconds(tool), 0.5);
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

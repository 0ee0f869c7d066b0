#pragma once

// The tool's life, as every parent of ours leads it (docs/embedding.md): started, asked one
// request at a time, its replies read as strictly as the protocol, ended (its input closed, then
// its group killed), and started again: at once after a tool that answered, after 1, 2, 4 ... 60
// seconds while starts fail or tools end before answering, and after a long run of "unknown".

#include <poll.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "events/hook_runs.h"
#include "events/process.h"
#include "events/reply_events.h"

namespace quorelwatch::events {

class ToolLife {
 public:
  // How the loop waits: until `fd` (when not -1) is ready for `events`, a signal or `deadline`,
  // serving the outputs meanwhile; true when `fd` is ready.
  using Wait = std::function<bool(Clock::time_point deadline, int fd, short events)>;

  ToolLife(std::vector<std::string> command, double timeout, long long restartAfterUnknown,
           Wait wait, std::function<bool()> stopping);
  // A tool still running (an error ended the loop) is killed with its group, without a wait:
  // the loop's wait may serve what is gone by then.
  ~ToolLife();
  ToolLife(const ToolLife&) = delete;
  ToolLife& operator=(const ToolLife&) = delete;

  // Seconds a tool whose input is closed may take to exit before its group is killed.
  static constexpr double kEndBound = 1.0;
  // The longest wait between starts that keep failing.
  static constexpr double kLongestWait = 60.0;
  // "unknown" replies before a new tool, however often the run has doubled.
  static constexpr long long kLongestRun = 3600;

  bool running() const { return tool_.has_value(); }
  // Starts the tool; false with `why` ("cannot start COMMAND: REASON").
  bool start(std::string& why);

  enum class Got { reply, ended, notAReply, timedOut, stopped };
  // Sends the next request and reads its reply, waiting until its timeout or `deadline`.
  Got request(Reply& reply, std::string& why, Clock::time_point deadline);
  // Why a request got no reply, in the words of a restart (a tool that ended is reaped here).
  std::string noReply(Got got, const std::string& why);

  // A reply came: the back-off is set back, and the run of "unknown" counted. Gives the reason
  // for a new tool when the run has reached its length (the tool is then to be restarted).
  std::optional<std::string> answered(const Reply& reply);

  // What a restart or a failed start asks of the loop: whether to tell `reason` (a reason that
  // stays the same while starts keep failing is told once), and how long to wait before the
  // next start (0: at once, after a tool that had answered).
  struct Again {
    bool tell = true;
    std::string reason;
    double wait = 0;
  };
  // Ends the tool for `reason`.
  Again restart(const std::string& reason);
  // A start that failed for `reason`.
  Again failedStart(const std::string& reason);

  // Closes the tool's input (unless it is ending `onItsOwn`) and lets it exit until `until`
  // (at most kEndBound from now), then kills its group and reaps it. Gives its status when it
  // exited by then.
  std::optional<int> end(Clock::time_point until, bool onItsOwn = false);

  std::int64_t seq() const { return seq_; }

 private:
  bool exited();
  Again backOff(const std::string& reason);

  std::vector<std::string> command_;
  double timeout_;
  long long restartAfterUnknown_;
  Wait wait_;
  std::function<bool()> stopping_;
  std::optional<Tool> tool_;
  std::optional<int> status_;  // the running tool's wait status, once it has been reaped
  std::string pending_;        // what the tool wrote after the last whole line
  bool answered_ = false;      // the running tool gave a reply
  std::int64_t seq_ = 0;
  double delay_ = 1;          // before the next start, while starts keep failing
  std::string lastFailure_;   // told once while starts keep failing
  long long unknownRun_ = 0;
  long long run_;  // "unknown" replies in a row before a new tool
};

}  // namespace quorelwatch::events

// quorelwatch-probe [--json] [SCENARIO]: one look at what the tool sees and why it decides, on
// this Mac or on the first frame of a scenario's simulated Mac. It prints and exits.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/standin/sim_platform.h"
#include "probe/look.h"
#include "probe/record.h"
#include "service/decimal.h"
#include "service/last_words.h"
#include "service/service.h"
#include "sim/frame_player.h"
#include "sim/output.h"
#include "sim/scenario.h"

namespace {

constexpr const char* kUsage =
    "usage: quorelwatch-probe [--json] [SCENARIO]\n"
    "       quorelwatch-probe --record [--frames N] [--interval SECONDS] [SCENARIO]\n"
    "Takes one look at what quorelwatch sees: the macOS version, the listeners, the devices, "
    "every\n"
    "audio process object with the tool's verdict, the meeting-app instances and the reply line.\n"
    "With SCENARIO it looks at the first frame of that simulated Mac instead of this one; with\n"
    "--json it prints one JSON document. --record writes N looks (default 1), SECONDS apart\n"
    "(default 1), as a scenario that quorelwatch-sim --verify replays. See man "
    "quorelwatch-probe.\n";

// Returns the exit status as well, so that a caller can return the call itself. `why` may quote
// the command line, so it goes through printable() first.
int usageError(const std::string& why) {
  std::fprintf(stderr, "quorelwatch-probe: %s (quorelwatch-probe --help tells the usage)\n",
               quorelwatch::sim::printable(why, 200).c_str());
  return 2;
}

// Output that goes out as it is written (a recording, the --json document); the first write that
// fails ends it.
struct WriteFailed {
  // The errno of the write. The struct has no base class, so the handlers for std::exception pass
  // it by and main() has to catch it by name.
  int error;
};
void writeRecording(std::string_view text) {
  // Cleared first, so that a short write that sets no errno is not reported with an older one.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    throw WriteFailed{errno};
  }
}

// Splits the time into whole seconds and nanoseconds: 1.25 becomes 1 and 250000000. A signal that
// cuts the sleep short leaves the rest in `left`, and the loop sleeps on for that long only.
// `seconds` must not be negative; the check of --interval keeps it from 0 to 3600.
void pause(double seconds) {
  timespec left{
      static_cast<time_t>(seconds),
      static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Reads the options, then either streams a recording through writeRecording() or builds one
// document and prints it as text or JSON. The status is 1 when output cannot be written and 2 for
// a usage error, a refused scenario or a look that failed.
int main(int argc, char** argv) {
  quorelwatch::endEveryExceptionInOneLine("quorelwatch-probe: not enough memory\n",
                                          "quorelwatch-probe: stopped by an internal error\n");
  constexpr const char* kName = "quorelwatch-probe";
  // Comes before a scenario or the recording's temporary file is opened: a new file gets the
  // lowest free descriptor, which would be 0, 1 or 2 if one of those were closed.
  quorelwatch::openMissingStandardDescriptors();
  bool asJson = false;
  bool recording = false;
  std::optional<std::size_t> frames;
  std::optional<double> interval;
  std::optional<std::string> scenarioPath;
  // --help and --version stand alone; anything beside them is a usage error, in either order.
  if (const auto status = quorelwatch::sim::standAloneOption(argc, argv, kName, QUORELWATCH_VERSION,
                                                             kUsage, usageError)) {
    return *status;
  }
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // --frames=N and --interval=SECONDS are the same as the value given as the next argument.
    std::optional<std::string> attached;
    // "--frames=5" becomes the argument "--frames" with "5" attached. After "--" the same text is
    // a scenario path. "--frames=" attaches an empty value, which is still a value, so the next
    // argument is not taken in its place.
    if (options && (argument.rfind("--frames=", 0) == 0 || argument.rfind("--interval=", 0) == 0)) {
      const std::size_t equals = argument.find('=');
      attached = argument.substr(equals + 1);
      argument.resize(equals);
    }
    if (options && argument == "--") {
      options = false;
    } else if (options && (argument == "--help" || argument == "-h" || argument == "--version")) {
      return usageError(argument + " takes nothing beside it");
    } else if (options && (argument == "--json" || argument == "--record")) {
      bool& given = argument == "--json" ? asJson : recording;
      if (given) {
        return usageError(argument + " is named twice");
      }
      given = true;
    } else if (options && (argument == "--frames" || argument == "--interval")) {
      if ((argument == "--frames" && frames) || (argument == "--interval" && interval)) {
        return usageError(argument + " is named twice");
      }
      if (!attached && i + 1 >= argc) {
        return usageError(argument + " needs a value");
      }
      // Without an attached value the next argument is consumed, whatever it looks like, and the
      // loop does not see it again.
      const std::string value = attached ? *attached : argv[++i];
      if (argument == "--frames") {
        if (!quorelwatch::isDecimal(value, false)) {
          return usageError("--frames takes one whole number from 1 to 100000, not " + value);
        }
        // strtoull reports overflow through errno and leaves it alone on success, so an older
        // error has to be cleared.
        errno = 0;
        const unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
        if (errno != 0 || n < 1 || n > 100000) {
          return usageError("--frames takes one whole number from 1 to 100000, not " + value);
        }
        frames = static_cast<std::size_t>(n);
      } else {
        // A decimal number; one too small for a double is 0 seconds, as it reads.
        const double seconds =
            quorelwatch::isDecimal(value, true) ? std::strtod(value.c_str(), nullptr) : -1;
        // Text that is no decimal number arrives as -1 and is refused here with the values out of
        // range. Written as a negation, the test would refuse a NaN too, which fails every
        // comparison.
        if (!(seconds >= 0 && seconds <= 3600)) {
          return usageError("--interval takes one number of seconds from 0 to 3600, not " + value);
        }
        interval = seconds;
      }
    } else if (options && argument.rfind("-", 0) == 0 && argument != "-") {
      return usageError("unknown option " + argument);
    } else if (scenarioPath) {
      return usageError("one scenario at most");
    } else {
      scenarioPath = argument;
    }
  }

  // Tested after the loop, so that --record may stand before or after the options that need it.
  if (!recording && (frames || interval)) {
    return usageError("--frames and --interval go with --record");
  }
  if (recording && asJson) {
    return usageError("--record writes JSON already; --json goes without it");
  }

  nlohmann::json document;
  try {
    if (scenarioPath) {
      // The scenario outlives the platform: the platform's lists stay in the scenario's pool.
      quorelwatch::sim::Scenario scenario;
      quorelwatch::standin::SimPlatform platform;
      // Set before loading, because the scenario is parsed with this pid as the tool's own.
      platform.pid = quorelwatch::standin::kSimulatedOwnPid;
      try {
        scenario = quorelwatch::sim::loadScenarioFile(scenarioPath->c_str(), platform.pid);
      } catch (const quorelwatch::sim::ScenarioError& error) {
        std::fprintf(stderr, "quorelwatch-probe: %s: %s\n",
                     quorelwatch::sim::printable(*scenarioPath, 200).c_str(),
                     quorelwatch::sim::printable(error.what(), 400).c_str());
        // Returned from here, the message can name the scenario; the handlers at the end of the
        // outer try cannot.
        return 2;
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "quorelwatch-probe: %s: not enough memory to load it\n",
                     quorelwatch::sim::printable(*scenarioPath, 200).c_str());
        return 2;
      }
      quorelwatch::sim::prepare(scenario, platform);
      quorelwatch::sim::FramePlayer player(scenario, platform);
      if (recording) {
        // Look k is request k: the frame the simulator serves to it.
        quorelwatch::probe::record(
            platform,
            {frames.value_or(1), [&](std::size_t) { player.next(); },
             quorelwatch::probe::ownHomeFolders()},
            writeRecording);
        // The recording has already gone out through writeRecording(), so no text is left to pass,
        // but the result of writeOut() still decides the status.
        return quorelwatch::sim::writeOut(kName, "") ? 0 : 1;
      }
      document = quorelwatch::probe::look(platform, "the first frame of " + *scenarioPath,
                                          [&] { player.next(); });
    } else {
      const auto platform = quorelwatch::platform::makeHostPlatform();
      if (recording) {
        const double seconds = interval.value_or(1);
        quorelwatch::probe::record(*platform,
                                   {frames.value_or(1),
                                    [seconds](std::size_t look) {
                                      // Looks count from 1 and the first one does not wait: three
                                      // frames at 2 seconds pause twice, before looks 2 and 3.
                                      if (look > 1) {
                                        pause(seconds);
                                      }
                                    },
                                    quorelwatch::probe::ownHomeFolders()},
                                   writeRecording);
        return quorelwatch::sim::writeOut(kName, "") ? 0 : 1;
      }
      document = quorelwatch::probe::look(*platform, "this system");
    }
  } catch (const WriteFailed& failed) {
    quorelwatch::sim::sayWriteError(kName, failed.error);
    return 1;
  } catch (const quorelwatch::probe::RecordError& error) {
    std::fprintf(stderr, "%s: %s\n", kName, error.what());
    // The handler for std::bad_alloc has to stand before the one for std::exception, its base, or
    // it would not be reached.
    return 2;
  } catch (const std::bad_alloc&) {
    std::fputs("quorelwatch-probe: not enough memory\n", stderr);
    return 2;
  } catch (const std::exception&) {
    std::fputs("quorelwatch-probe: stopped by an internal error\n", stderr);
    return 2;
  }
  if (!asJson) {
    return quorelwatch::sim::writeOut(kName, quorelwatch::probe::render(document)) ? 0 : 1;
  }
  // The document's text as the JSON writer makes it, escaped and written a part at a time: no
  // copy of it is held whole, and an escape is six bytes for one.
  class EscapedOut final : public nlohmann::detail::output_adapter_protocol<char> {
   public:
    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* s, std::size_t length) override {
      pending_.append(s, length);
      // Writes in parts of about 64 KiB. The writer may hand over text that ends inside a
      // character, so the flush may hold some bytes back.
      if (pending_.size() >= 64 * 1024) {
        flush(false);
      }
    }
    // What is pending, but for a character cut short at its end unless `all`.
    void flush(bool all) {
      std::size_t end = pending_.size();
      std::size_t last = end;  // where the last character begins
      // Steps back over the continuation bytes at the end, which leaves the lead byte at last - 1.
      // If the text ends in E2 82, two bytes of a three-byte character, `last` stops after E2.
      while (last > 0 && end - last < 4 &&
             (static_cast<unsigned char>(pending_[last - 1]) & 0xC0) == 0x80) {
        --last;
      }
      if (!all && last > 0) {
        const auto lead = static_cast<unsigned char>(pending_[last - 1]);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // In that example 2 bytes are there and 3 are needed, so `end` moves to before E2 and both
        // bytes stay pending. With the third byte there, 3 < 3 is false and the whole character
        // goes out.
        if (end - (last - 1) < length) {
          end = last - 1;  // it waits for the rest of its bytes
        }
      }
      writeRecording(quorelwatch::sim::escapedJson(std::string_view(pending_).substr(0, end)));
      // Removes only what was written; the bytes of a cut character stay in front of the text that
      // comes next.
      pending_.erase(0, end);
    }

   private:
    std::string pending_;
  };
  try {
    const auto out = std::make_shared<EscapedOut>();
    // Indents by two spaces and leaves characters beyond ASCII as they are, for escapedJson() to
    // treat. Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
    nlohmann::detail::serializer<nlohmann::json>(out, ' ', nlohmann::json::error_handler_t::replace)
        .dump(document, true, false, 2);
    out->write_character('\n');
    // The serializer does not flush, so without this call up to 64 KiB at the end, or the whole of
    // a short document, would never be written.
    out->flush(true);
  } catch (const WriteFailed& failed) {
    quorelwatch::sim::sayWriteError(kName, failed.error);
    return 1;
  }
  return quorelwatch::sim::writeOut(kName, "") ? 0 : 1;
}

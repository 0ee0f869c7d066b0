#include "events/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "events/process.h"
#include "events/service.h"
#include "events/text.h"
#include "service/decimal.h"

namespace quorelwatch::events {
namespace {

constexpr const char* kUsage =
    "usage: quorelwatch-events [--interval SECONDS] [--timeout SECONDS] [--count N] [--json]\n"
    "                          [--on KINDS] [--hold SECONDS] [--exec COMMAND]\n"
    "                          [--exec-timeout SECONDS] [--restart-after-unknown N] [--service]\n"
    "                          [--log FILE] [--mqtt URL [--mqtt-password-file FILE]\n"
    "                          [--mqtt-ca FILE] [--mqtt-prefix PREFIX] [--mqtt-node NAME]\n"
    "                          [--mqtt-discovery PREFIX|off]] [-- COMMAND [ARGUMENT ...]]\n"
    "       quorelwatch-events --once [--json] [--timeout SECONDS] [-- COMMAND [ARGUMENT ...]]\n"
    "       quorelwatch-events --status [--json]\n"
    "       quorelwatch-events --launch-agent | --help | -h | --version\n";
constexpr const char* kHelp =
    "Starts quorelwatch (the one beside this program, or COMMAND), sends it a request every\n"
    "--interval seconds (1), and reports each change its replies show: microphone on/off,\n"
    "speaker on/off, meeting-app running/none/started/ended/changed, devices changed, health\n"
    "ok/unknown/unsupported, and restart (of the tool, with the reason). One line each with the\n"
    "local date and time, or with --json one JSON object each. The microphone, speaker and\n"
    "meeting app are the last known ones, kept through \"unknown\" answers. --on KINDS (a comma\n"
    "list of health, microphone, speaker, meeting-app, devices, restart) keeps only those events.\n"
    "--hold SECONDS tells a change of health, microphone, speaker or meeting app only once it\n"
    "has lasted SECONDS (0): one that reverts sooner is not told at all.\n"
    "--exec COMMAND runs COMMAND through /bin/sh -c for the events of each reply, with the state\n"
    "in its environment (QUORELWATCH_MICROPHONE, _SPEAKER, _MEETING_APP, _HEALTH, _EVENT,\n"
    "_STATE, _CHANGED, _TIME, _SEQ, _REPLY), one run at a time; what comes while it runs is one\n"
    "more run, whose QUORELWATCH_CHANGED names every kind folded into it. A run that fails is\n"
    "run again with the state then, after 1, 2, 4, 8 and 16 s, until one succeeds or a change\n"
    "comes. At SIGTERM, SIGINT or SIGHUP it runs once more, QUORELWATCH_EVENT=stop, with the\n"
    "microphone and speaker off. --count N stops after\n"
    "N requests or N failed starts (0: at SIGINT, SIGTERM or SIGHUP), exiting 1 when no complete\n"
    "reply came. --once asks until a complete reply or --timeout and prints the state; it exits\n"
    "0 when complete, 3 when still unknown, 4 when unsupported, 1 when the tool cannot answer.\n"
    "--service runs as a background service: its hook is the executable\n"
    "~/.config/quorelwatch/hook ($XDG_CONFIG_HOME/quorelwatch/hook), when there is one, and it\n"
    "keeps its state where --status reads it; --status prints it as --once does, with the time\n"
    "of the last complete reply, and exits 5 when no service runs.\n"
    "--log FILE appends every line (and the hook's output) to FILE, moved to FILE.1 at 1 MiB.\n"
    "--mqtt mqtt://[USER@]HOST[:PORT] (mqtts:// for TLS, --mqtt-ca FILE for its CA) publishes\n"
    "the state, retained, under PREFIX/NAME/ (quorelwatch/ and this Mac's name): microphone,\n"
    "speaker, meeting-app, health, state (a JSON object) and availability (online, or offline),\n"
    "with Home Assistant's discovery under --mqtt-discovery's prefix (homeassistant; off). The\n"
    "password comes from --mqtt-password-file FILE (chmod 600) or QUORELWATCH_MQTT_PASSWORD;\n"
    "--service reads these settings from mqtt.conf beside its hook.\n"
    "--launch-agent prints a LaunchAgent that starts it so at login (see the manual). Seconds\n"
    "are digits with an optional fraction (0.5, not .5 or 1e-1); counts are digits.\n"
    "See man quorelwatch-events.\n";

// Since this never returns, callers need no error path. Status 2 stays apart from the statuses of
// --once, which are 0, 1, 3 and 4.
[[noreturn]] void usageError(const std::string& why) {
  std::fprintf(stderr, "%s: %s (%s --help tells the usage)\n", kName, why.c_str(), kName);
  std::exit(2);
}

// The lower bound is itself accepted only with `lowAllowed`: "0" is good for --interval but
// refused for --timeout.
double seconds(const std::string& option, const std::string& value, double low, bool lowAllowed,
               double high) {
  // -1 stands for text that is no decimal number. It fails the test below because every caller's
  // lower bound is 0; a negative bound would need another marker.
  const double parsed = isDecimal(value, true) ? std::strtod(value.c_str(), nullptr) : -1;
  // Both comparisons are negated rather than reversed, so a value that compares false with
  // everything would be refused too.
  if (!(lowAllowed ? parsed >= low : parsed > low) || !(parsed <= high)) {
    // The bounds are cast to int so that the message says "from 0 to 86400" and not "0.000000"; a
    // fractional bound would be cut here.
    usageError(option + " takes a number of seconds " +
               (lowAllowed ? "from " : "greater than ") + std::to_string(static_cast<int>(low)) +
               " to " + std::to_string(static_cast<int>(high)) + ", not " + shownArgument(value));
  }
  return parsed;
}

long long whole(const std::string& option, const std::string& value, long long high) {
  // The order matters: std::stoll runs only on text of at most 18 digits, which fits a long long,
  // so it cannot throw for a number out of range. Leading zeros count towards the 18.
  if (!isDecimal(value, false) || value.size() > 18 || std::stoll(value) > high) {
    usageError(option + " takes a whole number from 0 to " + std::to_string(high) + ", not " +
               shownArgument(value));
  }
  return std::stoll(value);
}

// Prints the LaunchAgent for this user and this installation, and ends the program.
[[noreturn]] void printLaunchAgent(const char* argv0) {
  std::string why;
  const std::string hook = hookPlace(why);
  const char* home = std::getenv("HOME");
  const std::string program = ownPath(argv0);
  std::string text;
  // `text` stays empty in the first two branches, and `why` is set in each, replacing what
  // hookPlace may have put there.
  if (hook.empty() || home == nullptr || home[0] != '/') {
    why = "HOME is not an absolute path";
  } else if (program.empty()) {
    why = "cannot tell where this program is (it was started by a name that no PATH entry holds)";
  } else {
    // A relative XDG_CONFIG_HOME is handed on as an empty string, the same as one that is not set.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    text = launchAgent(program, home, hook,
                       config != nullptr && config[0] == '/' ? config : "", why);
  }
  // Empty text is the one sign of failure for all the branches above, with `why` holding the
  // reason.
  if (text.empty()) {
    std::fprintf(stderr, "%s: cannot write a LaunchAgent: %s\n", kName, why.c_str());
    std::exit(1);
  }
  // The flush is part of the check: stdout is buffered, so a full disk may show only when the
  // buffer is written, and std::exit would not report it.
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "%s: cannot write: %s\n", kName, std::strerror(errno));
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace

Options parseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string> named;
  std::optional<MqttSettings> mqtt;
  std::optional<std::string> mqttUrl;
  std::string passwordFile;
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "--version") == 0)) {
    if (argc > 2) {
      usageError(std::string(argv[1]) + " takes nothing beside it");
    }
    const bool help = std::strcmp(argv[1], "--version") != 0;
    const std::string text =
        help ? std::string(kUsage) + kHelp : std::string(kName) + " " + QUORELWATCH_VERSION + "\n";
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "%s: cannot write: %s\n", kName, std::strerror(errno));
      std::exit(1);
    }
    std::exit(0);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--launch-agent") == 0) {
    if (argc > 2) {
      usageError("--launch-agent takes nothing beside it");
    }
    printLaunchAgent(argv[0]);
  }
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--") {
      options.command.assign(argv + i + 1, argv + argc);
      if (options.command.empty()) {
        usageError("-- needs the command to start after it");
      }
      break;
    }
    std::optional<std::string> attached;
    if (argument.rfind("--", 0) == 0) {
      if (const std::size_t equals = argument.find('='); equals != std::string::npos) {
        attached = argument.substr(equals + 1);
        argument.resize(equals);
      }
    }
    static const char* const kValued[] = {
        "--interval", "--timeout",   "--count",     "--on",        "--exec",
        "--exec-timeout", "--hold",  "--restart-after-unknown",     "--log",
        "--mqtt",     "--mqtt-ca",   "--mqtt-prefix", "--mqtt-node", "--mqtt-password-file",
        "--mqtt-discovery"};
    static const char* const kFlags[] = {"--json", "--once", "--service", "--status"};
    const bool valued = std::find_if(std::begin(kValued), std::end(kValued), [&](const char* o) {
                          return argument == o;
                        }) != std::end(kValued);
    const bool flag = std::find_if(std::begin(kFlags), std::end(kFlags), [&](const char* o) {
                        return argument == o;
                      }) != std::end(kFlags);
    if (argument == "--help" || argument == "-h" || argument == "--version" ||
        argument == "--launch-agent") {
      usageError(argument + " takes nothing beside it");
    }
    if (!valued && !flag) {
      usageError(argument.rfind("-", 0) == 0 ? "unknown option " + shownArgument(argument)
                                             : "the command to start goes after --, not " +
                                                   shownArgument(argument));
    }
    if (std::find(named.begin(), named.end(), argument) != named.end()) {
      usageError(argument + " is named twice");
    }
    named.push_back(argument);
    if (flag) {
      if (attached) {
        usageError(argument + " takes no value");
      }
      (argument == "--json"     ? options.json
       : argument == "--once"   ? options.once
       : argument == "--status" ? options.status
                                : options.service) = true;
      continue;
    }
    if (!attached && i + 1 >= argc) {
      usageError(argument + " needs a value");
    }
    const std::string value = attached ? *attached : argv[++i];
    if (argument == "--interval") {
      options.interval = seconds(argument, value, 0, true, 86400);
    } else if (argument == "--timeout") {
      options.timeout = seconds(argument, value, 0, false, 86400);
    } else if (argument == "--exec-timeout") {
      options.execTimeout = seconds(argument, value, 0, false, 86400);
    } else if (argument == "--hold") {
      options.hold = seconds(argument, value, 0, true, 86400);
    } else if (argument.rfind("--mqtt", 0) == 0) {
      if (!mqtt) {
        mqtt.emplace();
      }
      if (argument == "--mqtt") {
        mqttUrl = value;
        std::string why;
        if (!parseBrokerUrl(value, *mqtt, why)) {
          usageError(why);
        }
      } else if (argument == "--mqtt-ca") {
        mqtt->caFile = value;
      } else if (argument == "--mqtt-prefix") {
        mqtt->prefix = value;
      } else if (argument == "--mqtt-node") {
        mqtt->node = value;
      } else if (argument == "--mqtt-password-file") {
        passwordFile = value;
      } else {
        mqtt->discovery = value == "off" ? "" : value;
      }
    } else if (argument == "--count") {
      options.count = whole(argument, value, 1000000000000LL);
    } else if (argument == "--restart-after-unknown") {
      options.restartAfterUnknown = whole(argument, value, 1000000000000LL);
    } else if (argument == "--on") {
      const std::optional<Kinds> kinds = parseKinds(value);
      if (!kinds) {
        usageError(
            "--on takes a comma list of health, microphone, speaker, meeting-app, devices and "
            "restart, not " +
            shownArgument(value));
      }
      options.on = *kinds;
    } else if (argument == "--log") {
      if (value.empty()) {
        usageError("--log needs a file");
      }
      options.log = value;
    } else if (value.empty()) {
      usageError("--exec needs a command");
    } else {
      options.exec = value;
    }
  }
  if (options.service) {
    if (options.exec) {
      usageError("--service runs the hook in ~/.config/quorelwatch; --exec goes without it");
    }
    std::string why;
    const std::string place = hookPlace(why);
    if (place.empty()) {
      usageError(why);
    }
    options.exec = hookAt(place);
    options.hookPlace = place;
  }
  if (mqtt) {
    if (!mqttUrl) {
      usageError("the --mqtt- options go with --mqtt URL");
    }
    if (!mqttBuiltIn()) {
      std::fprintf(stderr, "%s: this build has no MQTT (it was built without libmosquitto)\n",
                   kName);
      std::exit(2);
    }
    std::string why;
    if (!passwordFile.empty() && !readPasswordFile(passwordFile, mqtt->password, why)) {
      std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
      std::exit(2);
    }
    if (!checkMqttSettings(*mqtt, why)) {
      usageError(why);
    }
    options.mqtt = mqtt;
  }
  if (options.status) {
    for (const std::string& other : named) {
      if (other != "--status" && other != "--json") {
        usageError("--status reads the running service's state; " + other + " goes without it");
      }
    }
    if (!options.command.empty()) {
      usageError("--status reads the running service's state; it starts no tool");
    }
  }
  if (options.once) {
    for (const char* other : {"--interval", "--count", "--on", "--exec", "--exec-timeout",
                              "--hold", "--restart-after-unknown", "--service", "--log", "--mqtt"}) {
      if (std::find(named.begin(), named.end(), other) != named.end()) {
        usageError(std::string("--once takes one look; ") + other + " goes without it");
      }
    }
  }
  if (!options.exec && std::find(named.begin(), named.end(), "--exec-timeout") != named.end()) {
    usageError("--exec-timeout goes with --exec or --service");
  }
  if (options.command.empty()) {
    const std::string directory = ownDirectory(argv[0]);
    options.command = {(directory.empty() ? std::string(".") : directory) + "/quorelwatch"};
  }
  return options;
}

}  // namespace quorelwatch::events

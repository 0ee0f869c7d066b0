/*
 * Turns the monitor's held state into retained MQTT messages and keeps a broker connection alive
 * through libmosquitto. Settings come from a broker URL or a KEY = VALUE file and pass
 * checkMqttSettings(), which also fills in defaults. The client starts no thread: its owner polls
 * descriptor(), hands the result to ready(), and calls serve() by nextDeadline() at the latest,
 * and the library's callbacks run inside those calls. tell() stores the newest state and publishes
 * what changed; after a reconnect everything is sent again from that stored state. To end, call
 * stop() and keep polling while finishing() is true. Built without QUORELWATCH_MQTT, the same
 * class does nothing.
 */
#include "events/mqtt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#ifdef QUORELWATCH_MQTT
#include <mosquitto.h>
#endif

#include "events/text.h"

namespace quorelwatch::events {

namespace {

// Leaves out '/', '+' and '#', which MQTT gives a meaning in topics, so a value that passes stays
// one level when base() joins it with slashes. Plain ASCII ranges keep the answer independent of
// the locale.
bool topicLevel(const std::string& text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

// Checks length and characters, not form: "a..b" passes here and fails later, when the name is
// looked up. An IPv6 address needs its brackets, since ':' is refused outside them.
bool hostName(const std::string& host) {
  if (host.empty() || host.size() > 253) {
    return false;
  }
  if (host.front() == '[') {  // [IPv6]
    return host.back() == ']' && host.size() > 2 &&
           std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == ':' || c == '.';
           });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

}  // namespace

bool parseBrokerUrl(const std::string& url, MqttSettings& settings, std::string& why) {
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    settings.tls = false;
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    settings.tls = true;
    rest = url.substr(8);
  } else {
    why = "a broker is mqtt://[USER@]HOST[:PORT] or mqtts://..., not " + shownArgument(url);
    return false;
  }
  if (!rest.empty() && rest.back() == '/') {
    rest.pop_back();
  }
  // Splits at the last '@', so a user name may itself hold one: "a@b@host" gives the user "a@b".
  if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
    settings.user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // This message leaves the URL out, unlike the others here, because the text after the colon
    // may be a password.
    if (settings.user.find(':') != std::string::npos) {
      why = "a broker URL holds no password: it goes in --mqtt-password-file or "
            "QUORELWATCH_MQTT_PASSWORD";
      return false;
    }
    if (settings.user.empty() || settings.user.size() > 256 ||
        std::any_of(settings.user.begin(), settings.user.end(), [](char c) {
          // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would
          // compare as negative and be taken for control bytes.
          return static_cast<unsigned char>(c) < 0x21 || c == 0x7f || c == '/';
        })) {
      why = "the broker URL's user name is empty or holds a blank, a control byte or '/'";
      return false;
    }
  }
  std::string port;
  const std::size_t close = rest.rfind(']');
  const std::size_t colon = rest.rfind(':');
  // A colon inside the brackets belongs to the address. In "[::1]" the last colon is at 2 and the
  // bracket at 4, so there is no port; in "[::1]:1883" the colon at 5 starts one.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    port = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  if (!hostName(rest)) {
    why = "the broker URL's host is none that a name or an address can be: " + shownArgument(rest);
    return false;
  }
  settings.host = rest.front() == '[' ? rest.substr(1, rest.size() - 2) : rest;
  settings.port = settings.tls ? 8883 : 1883;
  // "host:" with nothing after the colon keeps the scheme's default port.
  if (!port.empty()) {
    // The length and digit tests must come before std::stoi, which throws on text without digits
    // and on overflow; five digits reach 99999 at most.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        }) || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      why = "the broker URL's port is a number from 1 to 65535, not " + shownArgument(port);
      return false;
    }
    settings.port = std::stoi(port);
  }
  return true;
}

// Works byte by byte, so a two-byte UTF-8 letter becomes two dashes. Whatever is not empty
// afterwards passes topicLevel(); empty text stays empty, and the caller must deal with that.
std::string topicSafe(const std::string& text) {
  std::string safe;
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    safe += keep ? c : '-';
  }
  return safe.substr(0, 64);
}

// The result is usable as a topic level in every case: "mac" stands in when the name cannot be
// read or is empty before its first dot.
std::string localNodeName() {
  // Zeroed and one byte longer than gethostname() is told, so the name ends in a NUL even if it
  // was cut short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return "mac";
  }
  std::string host = name;
  host = host.substr(0, host.find('.'));  // "Mac-mini.local": its local host name
  const std::string safe = topicSafe(host);
  return safe.empty() ? "mac" : safe;
}

// Takes the first line as the password, spaces included, and assigns it only on success; on
// failure password is untouched and why says what was wrong.
bool readPasswordFile(const std::string& file, std::string& password, std::string& why) {
  namespace fs = std::filesystem;
  std::error_code failed;
  // symlink_status() looks at the link itself, so a symbolic link is refused below as not being a
  // regular file.
  const fs::file_status found = fs::symlink_status(file, failed);
  if (failed || !fs::exists(found)) {
    why = "cannot open the password file " + file + ": " +
          (failed ? failed.message() : std::string(std::strerror(ENOENT)));
    return false;
  }
  if (!fs::is_regular_file(found)) {
    why = "the password file " + file + " is not a regular file";
    return false;
  }
  // One bit for group or others is enough to refuse: 0640 leaves 0040 after the mask, 0600 leaves
  // nothing.
  if ((found.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
    why = "the password file " + file +
          " must be this user's and readable by nobody else (chmod 600)";
    return false;
  }
  // O_NOFOLLOW makes the open fail on a link as the last part of the path, and O_NONBLOCK returns
  // at once where a FIFO would wait for a writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    why = "cannot open the password file " + file + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[1024];
  // Reading goes on until at least 65536 bytes are held, one more than the limit below, so an
  // overlong first line is refused instead of being silently cut to a shorter password.
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') {
    text.pop_back();
  }
  if (text.empty() || text.size() > 65535) {
    why = "the password file " + file + " holds no password on its first line";
    return false;
  }
  password = text;
  return true;
}

namespace {

// A file's name as the configuration gives it, "~/" standing for the home folder.
std::string home(const std::string& name) {
  const char* folder = std::getenv("HOME");
  // Only "~/" is expanded, and only with an absolute HOME: "~/pw" and HOME=/Users/me give
  // "/Users/me/pw", the slash coming from name. "~other/pw" stays as written.
  if (name.rfind("~/", 0) == 0 && folder != nullptr && folder[0] == '/') {
    return std::string(folder) + name.substr(1);
  }
  return name;
}

}  // namespace

// Three outcomes: settings; nullopt with why empty, meaning there is no such file; or nullopt with
// why set, meaning the file is there but cannot be used. Callers must look at why to tell the last
// two apart.
std::optional<MqttSettings> readMqttConfig(const std::string& path, std::string& why) {
  std::ifstream in(path);
  why.clear();
  if (!in) {
    // errno is still the one left by the stream's failed open, so put no call that could change it
    // between the two.
    if (errno != ENOENT) {
      why = "cannot read " + path + ": " + std::strerror(errno);
    }
    return std::nullopt;
  }
  MqttSettings settings;
  bool url = false;
  std::string passwordFile;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::string where = path + " line " + std::to_string(number) + ": ";
    const std::size_t first = line.find_first_not_of(" \t\r");
    // '#' starts a comment only as a line's first visible character; after a value it is part of
    // the value.
    if (first == std::string::npos || line[first] == '#') {
      continue;
    }
    // The first '=' divides the line, so a value may contain more of them. A key given twice takes
    // its later value.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      why = where + "not KEY = VALUE";
      return std::nullopt;
    }
    const auto trim = [](std::string text) {
      const std::size_t a = text.find_first_not_of(" \t\r");
      const std::size_t b = text.find_last_not_of(" \t\r");
      // Blank text has no first character to keep, and substr() would throw with npos as its
      // start. For " url " a is 1 and b is 3, giving three characters from 1.
      return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
    };
    const std::string key = trim(line.substr(0, equals));
    const std::string value = trim(line.substr(equals + 1));
    if (key == "url") {
      if (!parseBrokerUrl(value, settings, why)) {
        why = where + why;
        return std::nullopt;
      }
      url = true;
    } else if (key == "password-file") {
      passwordFile = home(value);
    } else if (key == "ca-file") {
      settings.caFile = home(value);
    } else if (key == "prefix") {
      settings.prefix = value;
    } else if (key == "node") {
      settings.node = value;
    } else if (key == "discovery") {
      // An empty discovery prefix is how the rest of the code knows that discovery is off.
      settings.discovery = value == "off" ? "" : value;
    } else {
      why = where + "no such key as " + shownArgument(key) +
            " (url, password-file, ca-file, prefix, node, discovery)";
      return std::nullopt;
    }
  }
  if (!url) {
    why = path + ": no url = mqtt://HOST";
    return std::nullopt;
  }
  // Read after the loop, so the order of the keys does not matter and a repeated password-file
  // reads just the last one named.
  if (!passwordFile.empty() && !readPasswordFile(passwordFile, settings.password, why)) {
    why = path + ": " + why;
    return std::nullopt;
  }
  if (!checkMqttSettings(settings, why)) {
    why = path + ": " + why;
    return std::nullopt;
  }
  return settings;
}

// Completes the settings as well as checking them, so it has to run before they are used: the node
// gets its default first, since an empty one would fail the test below.
bool checkMqttSettings(MqttSettings& settings, std::string& why) {
  if (settings.node.empty()) {
    settings.node = localNodeName();
  }
  for (const auto& [name, value] : {std::pair{"prefix", settings.prefix},
                                    std::pair{"node", settings.node}}) {
    if (!topicLevel(value)) {
      why = std::string("the MQTT ") + name +
            " is 1 to 64 letters, digits, '_' and '-', not " + shownArgument(value);
      return false;
    }
  }
  if (!settings.discovery.empty() && !topicLevel(settings.discovery)) {
    why = "the discovery prefix is 1 to 64 letters, digits, '_' and '-' (or off), not " +
          shownArgument(settings.discovery);
    return false;
  }
  // The environment is the fallback: a password already set wins, and without a user name the
  // variable is ignored. Finding none is no error; the client then sends the user name alone.
  if (!settings.user.empty() && settings.password.empty()) {
    if (const char* password = std::getenv("QUORELWATCH_MQTT_PASSWORD");
        password != nullptr && password[0] != '\0') {
      settings.password = password;
    }
  }
  return true;
}

namespace {

std::string base(const MqttSettings& settings) {
  return settings.prefix + "/" + settings.node + "/";
}

}  // namespace

// Maps each topic to its payload. The "state" topic is present in every result, which stop()
// relies on.
std::map<std::string, std::string> mqttStateMessages(const MqttSettings& settings,
                                                     const Held& state) {
  std::map<std::string, std::string> messages;
  const std::string at = base(settings);
  messages[at + "health"] = state.health;
  // While the microphone is unknown these three topics are left out, so the broker goes on holding
  // their last retained values; availability() is what marks them stale.
  if (state.microphone != "unknown") {
    messages[at + "microphone"] = state.microphone;
    messages[at + "speaker"] = state.speaker;
    // Anything but "running" is told as "not running", so the payload is one of the two that the
    // discovery config names.
    messages[at + "meeting-app"] = state.meetingApp == "running" ? "running" : "not running";
  }
  nlohmann::ordered_json object;
  object["event"] = "state";
  object["state"] = state.health;
  object["time"] = state.since.empty() ? utcTime() : state.since;
  putHeld(object, state);
  object["lastComplete"] = state.lastComplete;
  // By default dump() throws on invalid UTF-8; with replace, bad bytes become U+FFFD and the
  // message still goes out.
  messages[at + "state"] = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return messages;
}

// Needs a prefix in settings.discovery, or the topics would begin with '/'; connected() sees to
// that. With "homeassistant" and node "desk" one topic is
// "homeassistant/binary_sensor/quorelwatch_desk/meeting_app/config".
std::map<std::string, std::string> mqttDiscoveryMessages(const MqttSettings& settings) {
  std::map<std::string, std::string> messages;
  const std::string at = base(settings);
  const std::string id = "quorelwatch_" + settings.node;
  struct Sensor {
    const char* object;
    const char* name;
    // topic, on and off must match what mqttStateMessages() publishes, letter for letter, or the
    // sensor will not follow its state. Note "meeting_app" as an id but "meeting-app" as a topic.
    const char* topic;
    const char* on;
    const char* off;
    const char* deviceClass;  // empty: none
    const char* icon;
  };
  static const Sensor kSensors[] = {
      {"microphone", "Microphone", "microphone", "on", "off", "", "mdi:microphone"},
      {"speaker", "Speaker", "speaker", "on", "off", "sound", "mdi:volume-high"},
      {"meeting_app", "Meeting app", "meeting-app", "running", "not running", "running",
       "mdi:account-group"},
  };
  for (const Sensor& sensor : kSensors) {
    nlohmann::ordered_json config;
    config["name"] = sensor.name;
    config["unique_id"] = id + "_" + sensor.object;
    config["object_id"] = id + "_" + sensor.object;
    config["state_topic"] = at + sensor.topic;
    config["payload_on"] = sensor.on;
    config["payload_off"] = sensor.off;
    // The topic that also carries the client's will, so all three sensors become unavailable when
    // the broker loses this client.
    config["availability_topic"] = at + "availability";
    config["payload_available"] = "online";
    config["payload_not_available"] = "offline";
    config["qos"] = 1;
    if (sensor.deviceClass[0] != '\0') {
      config["device_class"] = sensor.deviceClass;
    }
    config["icon"] = sensor.icon;
    // The same identifier in each config lets Home Assistant show the sensors as one device.
    config["device"] = {{"identifiers", {id}},
                        {"name", settings.node},
                        {"model", "quorelwatch"},
                        {"manufacturer", "quorelwatch"},
                        {"sw_version", QUORELWATCH_VERSION}};
    messages[settings.discovery + "/binary_sensor/" + id + "/" + sensor.object + "/config"] =
        config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return messages;
}

#ifdef QUORELWATCH_MQTT

bool mqttBuiltIn() { return true; }

namespace {

constexpr int kKeepAlive = 30;       // seconds between pings the broker may expect
constexpr double kLongestWait = 60;  // between connects that keep failing
constexpr double kStopBound = 3;     // seconds the stop's messages may take to be acknowledged

// self is the Mqtt object handed to mosquitto_new(). These callbacks run inside library calls, so
// what they reach must not destroy the client; lost() therefore just sets renew_.
void onConnect(struct mosquitto* /*client*/, void* self, int rc) {
  static_cast<Mqtt*>(self)->connected(rc);
}
void onDisconnect(struct mosquitto* /*client*/, void* self, int rc) {
  static_cast<Mqtt*>(self)->disconnected(rc);
}
void onPublish(struct mosquitto* /*client*/, void* self, int mid) {
  static_cast<Mqtt*>(self)->published(mid);
}

// For MOSQ_ERR_ERRNO the reason is in errno, so call this before anything else can overwrite it.
std::string libraryError(int rc) {
  return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
}

}  // namespace

Mqtt::Mqtt(MqttSettings settings, long long unknownLimit,
           std::function<void(const std::string&)> say)
    : settings_(std::move(settings)), unknownLimit_(unknownLimit), say_(std::move(say)) {
  // Must come before any client is made; the destructor holds the matching cleanup. The
  // constructor only begins to connect, and trouble is told through say_, not thrown.
  mosquitto_lib_init();
  if (makeClient()) {
    connect();
  }
}

// A client with our settings, callbacks and will. Each try after a failure gets a new one: a
// client whose TLS handshake failed can refuse the next connect as invalid.
bool Mqtt::makeClient() {
  if (client_ != nullptr) {
    mosquitto_destroy(client_);
  }
  // The client id comes from the node name, and a broker drops an older connection when the same
  // id connects again, so two running instances need different nodes. If this fails client_ is
  // null, and serve(), ready() and descriptor() do nothing from then on.
  client_ = mosquitto_new(("quorelwatch-" + settings_.node).c_str(), true, this);
  if (client_ == nullptr) {
    say_("MQTT: cannot make a client: " + std::string(std::strerror(errno)));
    return false;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(client_, onConnect);
  mosquitto_disconnect_callback_set(client_, onDisconnect);
  mosquitto_publish_callback_set(client_, onPublish);
  if (!settings_.user.empty()) {
    mosquitto_username_pw_set(client_, settings_.user.c_str(),
                              settings_.password.empty() ? nullptr : settings_.password.c_str());
  }
  if (settings_.tls) {
    int rc = MOSQ_ERR_SUCCESS;
    if (settings_.caFile.empty()) {
      rc = mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    } else {
      rc = mosquitto_tls_set(client_, settings_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      say_("MQTT: cannot use the CA file " + settings_.caFile + ": " + libraryError(rc));
    }
  }
  const std::string will = base(settings_) + "availability";
  // Has to be set before connecting, as it travels in the CONNECT packet. 7 is the length of
  // "offline"; it is sent with QoS 1 and retained, so later subscribers see it too.
  mosquitto_will_set(client_, will.c_str(), 7, "offline", 1, true);
  return true;
}

Mqtt::~Mqtt() {
  // The client must go before the library's cleanup.
  if (client_ != nullptr) {
    mosquitto_destroy(client_);
  }
  mosquitto_lib_cleanup();
}

void Mqtt::connect() {
  if (done_) {
    return;
  }
  if (renew_) {  // never from within the library's own callbacks: only the loop calls this
    renew_ = false;
    if (!makeClient()) {
      return;
    }
  }
  if (client_ == nullptr) {
    return;
  }
  // Success here means only that the attempt has begun; the broker's answer arrives later in
  // connected(), or the failure in ready().
  const int rc =
      mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port, kKeepAlive);
  if (rc != MOSQ_ERR_SUCCESS) {
    lost(failure(rc));
  }
  // Makes the next serve() run the library's housekeeping at once.
  nextMisc_ = Clock::now();
}

// A failed connect or a lost connection in words: the TLS handshake's alike wherever it failed
// (at once, or when the socket was ready).
std::string Mqtt::failure(int rc) const {
  if (rc == MOSQ_ERR_TLS) {
    return "TLS: the broker's certificate was refused, or the handshake failed (a CA file for "
           "it: --mqtt-ca)";
  }
  return "cannot reach the broker at " + settings_.host + ":" + std::to_string(settings_.port) +
         ": " + libraryError(rc);
}

// The connection is gone, or was never made: told once while the reason stays the same, then
// tried again after a wait that doubles.
void Mqtt::lost(const std::string& why) {
  connected_ = false;
  renew_ = true;
  // Acknowledgements for the old connection will not come; connected() publishes everything anew.
  unacknowledged_.clear();
  // During a stop there is no retry: a lost connection ends it.
  if (stopping_) {
    done_ = true;
    return;
  }
  if (why != lastTold_) {
    say_(localDateTime() + " MQTT: " + why + "; trying again in " +
         std::to_string(static_cast<int>(wait_)) + " s, and after a wait that doubles, up to " +
         std::to_string(static_cast<int>(kLongestWait)) + " s");
    lastTold_ = why;
    toldConnected_ = false;
  }
  // The wait told above is the one used here, before doubling. Starting from 1 s the waits run 1,
  // 2, 4, 8, 16, 32, 60 and stay at 60.
  retryAt_ = after(wait_);
  wait_ = std::min(wait_ * 2, kLongestWait);
}

// The broker's answer to CONNECT. Zero starts a fresh round: the wait and the last told reason are
// reset, so the next loss is told even if its reason is the same.
void Mqtt::connected(int rc) {
  if (rc != 0) {
    const std::string why =
        rc == 4 || rc == 5 ? std::string("the broker refused the user name or password (") +
                                 mosquitto_connack_string(rc) + ")"
                           : std::string("the broker refused the connection: ") +
                                 mosquitto_connack_string(rc);
    // Set before the disconnect, whose callback would otherwise reach lost() a second time and
    // double the wait again.
    refused_ = true;  // the disconnect that follows is this refusal's, told here
    mosquitto_disconnect(client_);
    lost(why);
    return;
  }
  connected_ = true;
  wait_ = 1;
  lastTold_.clear();
  if (!toldConnected_) {
    say_(localDateTime() + " MQTT: connected to " + settings_.host + ":" +
         std::to_string(settings_.port));
    toldConnected_ = true;
  }
  sent_.clear();  // the broker may have lost what it held: everything once more
  // With discovery off, the configs that an earlier run left are removed (empty, retained).
  MqttSettings discovery = settings_;
  if (discovery.discovery.empty()) {
    discovery.discovery = "homeassistant";
  }
  for (const auto& [topic, payload] : mqttDiscoveryMessages(discovery)) {
    // An empty retained payload makes the broker delete what it held for that topic. It gets past
    // publish()'s check for repeats because sent_ was just cleared.
    publish(topic, settings_.discovery.empty() ? "" : payload);
  }
  publishAll();
}

void Mqtt::disconnected(int rc) {
  if (refused_) {
    refused_ = false;
    return;
  }
  // The normal end of a stop: serve() asked for the disconnect, and this callback completes it.
  if (stopping_) {
    done_ = true;
    connected_ = false;
    return;
  }
  lost(rc == 0 ? "the broker closed the connection" : "lost the broker: " + libraryError(rc));
}

// With QoS 1 this means the broker has acknowledged the message; a stop waits until the list is
// empty.
void Mqtt::published(int mid) {
  unacknowledged_.erase(std::remove(unacknowledged_.begin(), unacknowledged_.end(), mid),
                        unacknowledged_.end());
}

// Offline until a first complete reading exists. After that a run of "unknown" counts only once it
// reaches the limit: with no limit set, 29 is still online and 30 is offline.
std::string Mqtt::availability() const {
  if (state_.lastComplete.empty() || state_.health == "unsupported") {
    return "offline";
  }
  const long long limit = unknownLimit_ > 0 ? unknownLimit_ : 30;
  return state_.health == "unknown" && state_.unknownFor >= limit ? "offline" : "online";
}

void Mqtt::publish(const std::string& topic, const std::string& payload) {
  if (!connected_) {
    return;  // everything goes once the connection is back: only the latest state waits
  }
  // A payload equal to the last one sent on its topic is skipped, which lets serve() and tell()
  // call this freely.
  if (const auto it = sent_.find(topic); it != sent_.end() && it->second == payload) {
    return;
  }
  int mid = 0;
  const int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    // lost() clears connected_, so the remaining publish() calls of a caller's loop return at
    // once.
    lost("cannot publish: " + libraryError(rc));
    return;
  }
  sent_[topic] = payload;
  unacknowledged_.push_back(mid);
}

void Mqtt::publishAll() {
  if (stopping_) {
    // stop() must have filled stopObject_ by now. Availability goes last, after the message that
    // tells the stop.
    publish(base(settings_) + "state", stopObject_);
    publish(base(settings_) + "availability", "offline");
    return;
  }
  for (const auto& [topic, payload] : mqttStateMessages(settings_, state_)) {
    publish(topic, payload);
  }
  publish(base(settings_) + "availability", availability());
}

// The events are not needed, as the topics carry state. While disconnected the state is just kept,
// and connected() sends it.
void Mqtt::tell(const std::vector<Event>& /*events*/, const Held& state) {
  state_ = state;
  publishAll();
}

// Reuses the state message and overwrites the fields that differ, so the stop object carries the
// same other fields. It only starts the ending: messages go out and are acknowledged through later
// ready() and serve() calls.
void Mqtt::stop(const std::string& signal, const Held& state) {
  state_ = state;
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(
      mqttStateMessages(settings_, state).at(base(settings_) + "state"));
  object["event"] = "stop";
  object["state"] = signal;
  object["time"] = utcTime();
  object["microphone"] = "off";  // as every output tells a stop; the topics keep their values
  object["speaker"] = "off";
  stopObject_ = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Set before publishAll(), which chooses its stop branch by it.
  stopping_ = true;
  stopBy_ = after(kStopBound);
  if (!connected_) {
    done_ = true;
    return;
  }
  publishAll();
}

// The timed half of the client: availability, the end of a stop, retries and the library's
// housekeeping. It may be called more often than nextDeadline() asks.
void Mqtt::serve(const Held& state) {
  if (client_ == nullptr || done_) {
    return;
  }
  if (!stopping_) {
    state_ = state;
    // Availability follows the replies (a run of "unknown"), which tell() does not see.
    if (connected_) {
      publish(base(settings_) + "availability", availability());
    }
  }
  const Clock::time_point now = Clock::now();
  if (stopping_) {
    // The bound keeps a silent broker from holding up the exit.
    if (now >= stopBy_ || !connected_) {
      done_ = true;
    } else if (unacknowledged_.empty()) {
      mosquitto_disconnect(client_);  // after the acknowledgements: a clean end, no will
    }
  }
  if (!connected_ && !stopping_ && retryAt_ != Clock::time_point{} && now >= retryAt_) {
    // Cleared before connect(), since a connect that fails at once sets a new retry time through
    // lost(). An empty time means that no retry is planned.
    retryAt_ = {};
    connect();
  }
  if (now >= nextMisc_) {
    // Sends keep-alive pings and notices a broker that stopped answering, so it must run about
    // every second even when the socket is quiet.
    const int rc = mosquitto_loop_misc(client_);
    nextMisc_ = after(1);
    // The connected_ test keeps a loss already told, or a wait for the next try, from counting as
    // another loss.
    if (rc == MOSQ_ERR_NO_CONN && connected_) {
      lost("lost the broker");
    }
  }
}

// The latest moment for the next serve(), for use as a poll timeout; max() means there is nothing
// to wait for.
Clock::time_point Mqtt::nextDeadline() const {
  if (done_ || client_ == nullptr) {
    return Clock::time_point::max();
  }
  Clock::time_point next = nextMisc_;
  if (retryAt_ != Clock::time_point{}) {
    next = std::min(next, retryAt_);
  }
  if (stopping_) {
    next = std::min(next, stopBy_);
  }
  return next;
}

// Ask again before each poll: the socket changes with every new connection, and POLLOUT is wanted
// only while data is queued. On -1 from the first test events is left as it was.
int Mqtt::descriptor(short& events) const {
  if (client_ == nullptr || done_) {
    return -1;
  }
  const int fd = mosquitto_socket(client_);
  events = static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0));
  return fd;
}

void Mqtt::ready(short revents) {
  if (client_ == nullptr || done_) {
    return;
  }
  int rc = MOSQ_ERR_SUCCESS;
  // A hang-up or error is passed on as a read, so that the library meets the failure itself and
  // closes the socket.
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    rc = mosquitto_loop_read(client_, 1);
  }
  if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT) != 0) {
    rc = mosquitto_loop_write(client_, 1);
  }
  // Counts as a loss only once the library has closed its socket. If a callback already called
  // lost(), connected_ is false and retryAt_ is set, so it is not told twice; a connect that
  // failed before any answer has neither and is told by failure().
  if (rc != MOSQ_ERR_SUCCESS && client_ != nullptr && mosquitto_socket(client_) < 0) {
    if (stopping_) {
      done_ = true;
    } else if (connected_ || retryAt_ == Clock::time_point{}) {
      lost(connected_ ? "lost the broker: " + libraryError(rc) : failure(rc));
    }
  }
}

bool Mqtt::finishing() const { return stopping_ && !done_; }

#else

bool mqttBuiltIn() { return false; }

Mqtt::Mqtt(MqttSettings settings, long long unknownLimit,
           std::function<void(const std::string&)> say)
    : settings_(std::move(settings)), unknownLimit_(unknownLimit), say_(std::move(say)) {}
Mqtt::~Mqtt() = default;
void Mqtt::tell(const std::vector<Event>&, const Held&) {}
void Mqtt::stop(const std::string&, const Held&) {}
void Mqtt::serve(const Held&) {}
Clock::time_point Mqtt::nextDeadline() const { return Clock::time_point::max(); }
int Mqtt::descriptor(short&) const { return -1; }
void Mqtt::ready(short) {}
bool Mqtt::finishing() const { return false; }
void Mqtt::connected(int) {}
void Mqtt::disconnected(int) {}
void Mqtt::published(int) {}

#endif

}  // namespace quorelwatch::events

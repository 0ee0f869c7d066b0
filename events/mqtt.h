#pragma once

// quorelwatch-events' MQTT output: the held state published to a broker, retained, QoS 1, on
// change and whole after each connect, with an availability topic (its will "offline") and Home
// Assistant's discovery. Eclipse Mosquitto's client library does the protocol; it is driven from
// the program's own poll loop (its socket among the loop's descriptors), with no thread of its
// own. The settings come from the command line or, for the service, a configuration file.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "events/outputs.h"

struct mosquitto;  // the library's client

namespace quorelwatch::events {

struct MqttSettings {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string user;      // empty: none
  std::string password;  // from a file or the environment, never the command line
  std::string caFile;    // TLS: empty for the system's trust store
  std::string prefix = "quorelwatch";
  std::string node;                      // this Mac's name, topic-safe
  std::string discovery = "homeassistant";  // Home Assistant's prefix; empty: off
};

// Reads a broker URL, mqtt://[USER@]HOST[:PORT] or mqtts://..., into `settings`; false with
// `why` for anything else (a password in it among them).
bool parseBrokerUrl(const std::string& url, MqttSettings& settings, std::string& why);

// `text` as one level of a topic: letters, digits, '_' and '-', each other byte '-'.
std::string topicSafe(const std::string& text);

// This machine's local host name, topic-safe ("mac" when it has none).
std::string localNodeName();

// Reads the password from `file`, which must be a regular file that only its owner, this user,
// can read or write (as ssh holds its keys); false with `why`.
bool readPasswordFile(const std::string& file, std::string& password, std::string& why);

// The service's MQTT settings from the configuration file at `path`, lines of "KEY = VALUE"
// (url, password-file, ca-file, prefix, node, discovery) and # comments. None, with `why` empty,
// when there is no file; none with `why` for a file that is not right, naming its line.
std::optional<MqttSettings> readMqttConfig(const std::string& path, std::string& why);

// Checks the settings that the options gave: a prefix and a node that are topic levels, a
// discovery prefix likewise. False with `why`.
bool checkMqttSettings(MqttSettings& settings, std::string& why);

// The topics and retained payloads for a state, as published (the availability and discovery
// apart): for the tests and the benchmark as much as for the output.
std::map<std::string, std::string> mqttStateMessages(const MqttSettings& settings,
                                                     const Held& state);
// Home Assistant's discovery messages: each config topic with its payload.
std::map<std::string, std::string> mqttDiscoveryMessages(const MqttSettings& settings);

// Whether this build has MQTT (it is built without where libmosquitto was not found).
bool mqttBuiltIn();

class Mqtt : public Output {
 public:
  // `unknownLimit`: "unknown" replies in a row after which availability says offline.
  Mqtt(MqttSettings settings, long long unknownLimit, std::function<void(const std::string&)> say);
  ~Mqtt() override;
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  void tell(const std::vector<Event>& events, const Held& state) override;
  void stop(const std::string& signal, const Held& state) override;
  void serve(const Held& state) override;
  Clock::time_point nextDeadline() const override;
  int descriptor(short& events) const override;
  void ready(short revents) override;
  bool finishing() const override;

  // Called by the library's callbacks.
  void connected(int rc);
  void disconnected(int rc);
  void published(int mid);

 private:
  bool makeClient();
  void connect();
  std::string failure(int rc) const;
  void lost(const std::string& why);
  void publishAll();
  void publish(const std::string& topic, const std::string& payload);
  std::string availability() const;

  MqttSettings settings_;
  long long unknownLimit_;
  std::function<void(const std::string&)> say_;
  ::mosquitto* client_ = nullptr;
  bool connected_ = false;
  bool refused_ = false;  // the broker refused the last connect
  bool renew_ = false;    // the next try makes a new client
  Clock::time_point retryAt_{};
  double wait_ = 1;
  std::string lastTold_;       // the fault told, once while it stays the same
  bool toldConnected_ = true;  // "connected" is said after a fault was told
  std::map<std::string, std::string> sent_;  // what the broker holds of ours, as we sent it
  std::vector<int> unacknowledged_;
  Held state_;
  bool stopping_ = false;
  bool done_ = false;
  Clock::time_point stopBy_{};
  Clock::time_point nextMisc_{};
  std::string stopObject_;
};

}  // namespace quorelwatch::events

// What the page and the command line receive: the records of the app's operations, with their JSON
// keys in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/json.h"
#include "core/ipc/ipc.h"
#include "core/lanestate/lanestate.h"

namespace tw::app {

struct Team {
  std::string id;
  std::string name;
  std::string role;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Team::id), json::Field("name", &Team::name), json::Field("role", &Team::role)};
  }
  friend bool operator==(const Team&, const Team&) = default;
};

// One phone of the team as the service describes it.
struct Lane {
  std::int64_t lane = 0;
  std::string phone_ip;
  std::optional<std::string> phone_mac;
  std::optional<std::string> label;
  std::optional<std::int64_t> proxy_id;
  std::optional<std::string> country;
  std::optional<std::string> exit_ip;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("lane", &Lane::lane),         json::Field("phone_ip", &Lane::phone_ip),
                      json::Field("phone_mac", &Lane::phone_mac), json::Field("label", &Lane::label),
                      json::Field("proxy_id", &Lane::proxy_id),   json::Field("country", &Lane::country),
                      json::Field("exit_ip", &Lane::exit_ip)};
  }
};

struct Account {
  bool loaded = false;
  bool signed_in = false;
  std::string email;
  std::string machine;
  std::optional<std::vector<Team>> teams;
  std::optional<Team> team;
  std::optional<std::vector<Lane>> lanes;
  std::string problem;
  std::string detail;
  std::string site;
  std::int64_t checked = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("loaded", &Account::loaded),   json::Field("signedIn", &Account::signed_in),
                      json::Field("email", &Account::email),     json::Field("machine", &Account::machine),
                      json::Field("teams", &Account::teams),     json::Field("team", &Account::team),
                      json::Field("lanes", &Account::lanes),     json::Field("problem", &Account::problem),
                      json::Field("detail", &Account::detail),   json::Field("site", &Account::site),
                      json::Field("checked", &Account::checked)};
  }
};

struct SignIn {
  std::string state;
  std::string code;
  std::string url;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("state", &SignIn::state), json::Field("code", &SignIn::code),
                      json::Field("url", &SignIn::url), json::Field("error", &SignIn::error)};
  }
  friend bool operator==(const SignIn&, const SignIn&) = default;
};

struct AddPhoneResult {
  bool ok = false;
  std::optional<Lane> lane;
  bool created = false;
  std::string status;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("ok", &AddPhoneResult::ok), json::Field("lane", &AddPhoneResult::lane),
                      json::Field("created", &AddPhoneResult::created), json::Field("status", &AddPhoneResult::status),
                      json::Field("error", &AddPhoneResult::error)};
  }
};

// The helper as the page sees it: its status record as it sent it, with what the app adds.
struct HelperState {
  bool connected = false;    // the control request got an answer, even a refusal
  ipc::StatusReply status;   // empty when the answer carried none
  bool outdated = false;     // a status came and its version is not this app's
  std::string error;         // the transport's error, or the helper's refusal, kept for support
  std::string code;          // what `error` is, for the words the user reads (ErrorWords)
};

// The outcome of sending diagnostics: the support reference, or a sentence for the user.
struct DiagResult {
  std::string id;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &DiagResult::id), json::Field("error", &DiagResult::error)};
  }
  friend bool operator==(const DiagResult&, const DiagResult&) = default;
};

// The values a phone's manual network settings need, and what the page shows beside them.
struct NetworkInfo {
  std::string gateway;
  std::string dns;
  std::string mask;
  int prefix = 0;
  std::string phone_ip;
  std::string buddy;
  std::string host;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("gateway", &NetworkInfo::gateway), json::Field("dns", &NetworkInfo::dns),
                      json::Field("mask", &NetworkInfo::mask),       json::Field("prefix", &NetworkInfo::prefix),
                      json::Field("phoneIp", &NetworkInfo::phone_ip), json::Field("buddy", &NetworkInfo::buddy),
                      json::Field("host", &NetworkInfo::host)};
  }
  friend bool operator==(const NetworkInfo&, const NetworkInfo&) = default;
};

// What the local network knows about the device behind one phone address.
struct Device {
  std::string ip;
  std::string mac;
  bool private_mac = false;
  std::string hostname;
  std::string platform;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("ip", &Device::ip), json::Field("mac", &Device::mac),
                      json::Field("privateMac", &Device::private_mac), json::Field("hostname", &Device::hostname),
                      json::Field("platform", &Device::platform)};
  }
  friend bool operator==(const Device&, const Device&) = default;
};

// Whether the helper is installed as a service, for the page.
// `os` ("macos" or "linux") lets the page speak of this computer the way its system does;
// `by_hand`: a helper answers that the service manager does not have (started by hand), so there
// is nothing to uninstall.
struct InstallState {
  bool supported = true;
  std::string status;
  bool installed = false;
  std::string os;
  bool by_hand = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("supported", &InstallState::supported), json::Field("status", &InstallState::status),
                      json::Field("installed", &InstallState::installed), json::Field("os", &InstallState::os),
                      json::Field("byHand", &InstallState::by_hand)};
  }
  friend bool operator==(const InstallState&, const InstallState&) = default;
};

}  // namespace tw::app

namespace tw::json {

// The page's keys for the helper (routing.cpp): the status record's fields in camel case, "phones"
// null when empty and "unknown" null when the helper did not answer, "error" left out when empty.
template <>
struct Codec<app::HelperState> {
  static Value Encode(const app::HelperState& h);
  static bool empty(const app::HelperState&) { return false; }
};

}  // namespace tw::json

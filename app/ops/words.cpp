/*
 * Turns a failure code into a sentence for the user. ErrorWords asks Sentence for fixed words,
 * falls back to the raw text, and appends the code either way.
 */
#include "app/ops/words.h"

#include <map>
#include <string_view>

#include "app/os/platform.h"

namespace tw::app {

namespace {

std::string Sentence(const std::string& code) {
  const std::string here(ThisComputer());
  // Built on the first call and only read after that. Sentences that need the platform's wording
  // or `here` are chosen below instead.
  static const std::map<std::string, std::string, std::less<>> kWords = {
      {"helper_no_answer", "The helper didn't answer in time. Try again in a moment."},
      {"helper_busy", "The helper is busy with other requests. Try again in a moment."},
      {"helper_not_root", "The program answering on the helper's socket isn't the real helper (it doesn't run as root)."},
      {"offline", "Tarnwick can't be reached. Check the internet connection and try again."},
      {"conflict",
       "Another VPN or proxy app (like Surge or ClashX in enhanced mode) uses the addresses Tarnwick needs. Turn its "
       "enhanced mode off, then start routing again."},
      {"start_failed", "Routing couldn't start."},
      {"signed_out", "This computer is signed out. Sign in again."},
      {"no_session", "The service gave no session for this team. Try again."},
      {"choose_team", "Choose a team first."},
      {"not_a_member", "This account isn't on that team."},
      {"internal_error", "Something went wrong at Tarnwick. Try again; if it keeps happening, send diagnostics."},
      {"refused", "The helper refused the request."},
      {"invalid", "That address can't be used for a phone."},
      {"no_such_lane", "That phone isn't on this team."},
  };
  if (code == "helper_unreachable") return std::string(HelperMissingAdvice());
  if (code == "unauthorized") return std::string(NotAdmittedAdvice());
  if (code == "dns_port_in_use") {
    return "Another app on " + here + " already runs a DNS server (port 53). Quit it and start routing again.";
  }
  if (auto it = kWords.find(code); it != kWords.end()) return it->second;
  // Empty tells ErrorWords that the code has no words of its own.
  return {};
}

}  // namespace

std::string ErrorWords(const std::string& code, const std::string& text) {
  if (code.empty()) return {};
  std::string sentence = Sentence(code);
  // For an unlisted code x1, the text "disk full" gives "disk full (code: x1)". With no text, or
  // with "x1" again, it gives "Something went wrong. (code: x1)", so the code is not shown twice.
  if (sentence.empty()) sentence = text.empty() || text == code ? "Something went wrong." : text;
  return sentence + " (code: " + code + ")";
}

}  // namespace tw::app

/*
 * Runs the app's operations for a terminal. RunCli picks the command from the first argument,
 * calls the App and usually prints the resulting record as indented JSON on standard output, while
 * Explain puts a failure in words on standard error. Exit status 2 stands for a command that is
 * missing, unknown or short of an argument, and 1 for one that failed. RunReset and
 * RunInstallHelper need no App and work through the callbacks or the service they are handed.
 */
#include "app/shell/cli.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <thread>

#include "app/ops/words.h"
#include "app/os/platform.h"
#include "core/base/format.h"

namespace tw::app {

namespace {

template <typename T>
void Print(std::ostream& out, const T& record) {
  out << json::Dump(json::ToValue(record), 2) << "\n";
}

// Decimal, as strconv.Atoi reads it; anything else is 0.
std::int64_t ParseLane(const std::string& s) {
  std::size_t i = 0;
  bool neg = false;
  // Steps past the sign while reading it; an empty string or a lone sign then ends at the check
  // below and gives 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return 0;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // Tests for overflow before it can happen. With v = 922337203685477580 a digit 7 gives a limit
    // of 922337203685477580 and passes, while a digit 8 gives 922337203685477579 and returns 0.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return 0;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// The failure in words on standard error; the record on standard output keeps the raw text.
void Explain(std::ostream& err, const std::string& code, const std::string& text = {}) {
  // Callers pass the code after a success too; nothing is printed when there are no words for it.
  if (std::string words = ErrorWords(code, text); !words.empty()) err << words << "\n";
}

// "* ID  NAME  (ROLE)" per team, the chosen one marked.
int Teams(App& app, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Account a = args.size() < 2 ? app.RefreshAccount() : app.ChooseTeam(args[1]);
  if (!a.signed_in) {
    Explain(err, "signed_out");
    return 1;
  }
  if (args.size() >= 2) {
    Print(out, a);
    // Success is judged by the team the returned account really has, not by the absence of a
    // problem.
    if (a.team && a.team->id == args[1]) return 0;
    bool listed = a.teams && std::ranges::any_of(*a.teams, [&](const Team& t) { return t.id == args[1]; });
    // "not_a_member" needs a list that lacks the id. Without a list membership is unknown, so the
    // account's own problem is named, or "refused" when it has none.
    Explain(err, !listed && a.teams ? "not_a_member" : a.problem.empty() ? "refused" : a.problem, a.detail);
    return 1;
  }
  if (!a.teams) {
    Explain(err, a.problem, a.detail);
    return 1;
  }
  for (const Team& t : *a.teams) {
    bool chosen = a.team && a.team->id == t.id;
    out << (chosen ? "* " : "  ") << t.id << "  " << t.name;
    if (!t.role.empty()) out << "  (" << t.role << ")";
    out << "\n";
  }
  return 0;
}

}  // namespace

int RunCli(App& app, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           std::chrono::milliseconds poll_every) {
  if (args.empty()) {
    out << kCliUsage << "\n";
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "signin") {
    SignIn s = app.BeginSignIn();
    if (s.state != "waiting") {
      Print(out, s);
      return 1;
    }
    // Flushed before the wait, because the user needs this code to complete the sign-in the loop
    // waits for.
    out << "CODE " << s.code << "\nOpen " << s.url << "\n" << std::flush;
    while (s.state == "waiting") {
      std::this_thread::sleep_for(poll_every);
      s = app.SignInProgress();
    }
    Print(out, s);
    if (s.state != "done") return 1;
    Print(out, app.GetAccount());
    return 0;
  }
  if (cmd == "signout") {
    Print(out, app.SignOut());
    return 0;
  }
  if (cmd == "status") {
    Account a = app.RefreshAccount();
    HelperState h = app.Status();
    // Both records go into one object, so standard output stays a single JSON document.
    json::Value both = json::Value::object();
    both["account"] = json::ToValue(a);
    both["helper"] = json::ToValue(h);
    out << json::Dump(both, 2) << "\n";
    Explain(err, h.code, h.error);
    return 0;
  }
  if (cmd == "start") {
    (void)app.RefreshAccount();
    HelperState h = app.StartRouting();
    Print(out, h);
    Explain(err, h.code, h.error);
    return h.error.empty() ? 0 : 1;
  }
  if (cmd == "stop" || cmd == "reload") {
    HelperState h = cmd == "stop" ? app.StopRouting() : app.Send(ipc::Command::kReload);
    Print(out, h);
    Explain(err, h.code, h.error);
    return 0;
  }
  if (cmd == "restart-helper") {
    // A restart the helper accepts can still end with 1: the service manager's status decides
    // below.
    HelperState h = app.Send(ipc::Command::kRestart);
    Print(out, h);
    Explain(err, h.code, h.error);
    // The helper exits on "restart"; only a service manager starts it again.
    if (h.connected && h.error.empty() && app.DaemonStatus() != "enabled") {
      err << "The helper has stopped and nothing will start it again: no service manager runs it on "
          << ThisComputer() << ". Start it again the way it was started, or install it with Tarnwick --install-helper.\n";
      return 1;
    }
    return 0;
  }
  if (cmd == "team") return Teams(app, args, out, err);
  if (cmd == "add-phone") {
    if (args.size() < 2) return 2;
    (void)app.RefreshAccount();
    // The label is one argument, so a label with spaces has to be quoted; further arguments are
    // ignored.
    AddPhoneResult r = app.AddPhone(args[1], "", args.size() > 2 ? args[2] : "");
    Print(out, r);
    if (!r.ok) Explain(err, r.error);
    return r.ok ? 0 : 1;
  }
  if (cmd == "remove-phone") {
    if (args.size() < 2) return 2;
    // An empty message means the phone was removed; otherwise the message is also the code that
    // Explain looks up.
    std::string msg = app.RemovePhone(ParseLane(args[1]));
    out << (msg.empty() ? "removed" : msg) << "\n";
    Explain(err, msg);
    return msg.empty() ? 0 : 1;
  }
  err << "unknown command: " << cmd << "\n";
  return 2;
}

// A failed unregister is reported but does not end the reset: the folders are still removed, and
// the exit status depends only on the home directory and the removals.
int RunReset(const ResetOptions& opts, std::ostream& out, std::ostream& err) {
  // This callback may be left empty; the others are called without a check and must be set.
  if (opts.stop_routing) opts.stop_routing();
  if (auto st = opts.unregister(); !st) {
    err << "helper: " << st.error().message() << " (status now " << opts.daemon_status() << ")\n";
  } else {
    out << "helper: unregistered\n";
  }
  auto home = opts.home();
  if (!home) {
    err << "home: " << home.error().message() << "\n";
    return 1;
  }
  bool failed = false;
  for (const auto& path : WebViewFolders(*home)) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as present and is
    // removed; remove_all deletes a link and not its target.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
    std::filesystem::remove_all(path, ec);
    if (ec) {
      err << "remove " << path << ": " << ec.message() << "\n";
      // Remembered instead of returned at once, so one stubborn folder does not keep the rest from
      // being removed.
      failed = true;
    } else {
      out << "removed " << path << "\n";
    }
  }
  return failed ? 1 : 0;
}

int RunInstallHelper(HelperService& service, std::ostream& err) {
  if (std::string msg = InstallHelperWith(service); !msg.empty()) err << "install helper: " << msg << "\n";
  err << "helper: " << StatusName(service.DaemonStatus()) << "\n";
  return 0;
}

}  // namespace tw::app

// Both kill switches against a recording runner: rule texts, the exact tool runs with their
// standard input for enable, disable, preview and failures, and the log lines they leave.
#include "core/internal/firewall/firewall.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/base/target_os.h"
#include "core/logx/logx.h"

namespace tw::firewall {
namespace {

using Argv = std::vector<std::string>;

const lan::Info kLan{"en0", "192.168.1.23", "192.168.1.0/24"};

const std::string kPfRules =
    "# tarnwick: kill switch for forwarded phone traffic\n"
    "table <tw_local> const { 192.168.1.0/24, 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255/32 }\n"
    "block drop out quick on ! utun4 inet from any to 198.18.0.0/15\n"
    "block drop out quick on en0 inet proto icmp icmp-type redir\n"
    "block drop out quick on en0 inet6 proto icmp6 icmp6-type redir\n"
    "pass in quick on en0 inet from any to 198.18.0.0/15\n"
    "block drop in quick on en0 inet from any to ! <tw_local>\n"
    "pass in quick on en0 inet6 from any to ff00::/8\n"
    "block drop in quick on en0 inet6 from any to ! (en0)\n";

const std::string kNftTable =
    "# tarnwick: kill switch for forwarded phone traffic\n"
    "table inet tarnwick {\n"
    "\tset tw_local {\n"
    "\t\ttype ipv4_addr\n"
    "\t\tflags interval\n"
    "\t\telements = { 192.168.1.0/24, 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255/32 }\n"
    "\t}\n"
    "\tchain prerouting {\n"
    "\t\ttype filter hook prerouting priority filter; policy accept;\n"
    "\t\tiifname \"en0\" ip daddr 198.18.0.0/15 accept\n"
    "\t\tiifname \"en0\" ip daddr != @tw_local drop\n"
    "\t}\n"
    "\tchain forward {\n"
    "\t\ttype filter hook forward priority filter; policy accept;\n"
    "\t\tiifname \"en0\" meta nfproto ipv6 drop\n"
    "\t\tiifname \"en0\" ip daddr 198.18.0.0/15 oifname != \"utun4\" drop\n"
    "\t}\n"
    "\tchain output {\n"
    "\t\ttype filter hook output priority filter; policy accept;\n"
    "\t\toifname \"en0\" icmp type redirect drop\n"
    "\t\toifname \"en0\" icmpv6 type nd-redirect drop\n"
    "\t}\n"
    "}\n";
// Leftovers go in the same transaction: this version's table, the IPv4-only one and the guard.
const std::string kNftRemove =
    "table ip tarnwick {}\ndelete table ip tarnwick\ntable inet tarnwick {}\ndelete table inet tarnwick\n"
    "table inet tarnwick_guard {}\ndelete table inet tarnwick_guard\n";
// The removal has to come first: in the other order the script would delete the table it had just
// loaded. Without it, a second load would add the same rules to the existing table.
const std::string kNftScript = kNftRemove + kNftTable;

// The final "-" makes pfctl read the rules from standard input, so the ruleset shows up in the
// recorded inputs and not in the arguments. The name sits under com.apple because the stock macOS
// pf.conf evaluates the anchors there, which leaves the main ruleset untouched.
const Argv kPfLoad = {"pfctl", "-a", "com.apple/tarnwick", "-f", "-"};
// On macOS -E turns pf on and takes a counted reference to it, printing the token that -X later
// needs to give that reference back. Other holders keep pf on after the release.
const Argv kPfEnable = {"pfctl", "-E"};
const Argv kPfFlush = {"pfctl", "-a", "com.apple/tarnwick", "-F", "all"};
// The guard has an anchor of its own, so it can be loaded while the kill switch's anchor is still
// in force.
const Argv kPfGuardLoad = {"pfctl", "-a", "com.apple/tarnwick_guard", "-f", "-"};
const Argv kPfGuardFlush = {"pfctl", "-a", "com.apple/tarnwick_guard", "-F", "all"};
const Argv kNftLoad = {"nft", "-f", "-"};
// Unlike the declare-then-delete pairs in the removal script, a bare delete fails when the table
// is not there; one scenario below replies with just that error.
const Argv kNftDelete = {"nft", "delete", "table", "inet", "tarnwick"};

// This token is larger than 9223372036854775807, so it would not fit a signed 64-bit integer. It
// is compared as text throughout.
const std::string kPfctlEnabled =
    "No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\nToken : 10376140862577338297\n";

// Log lines without their time of day.
class Logs {
 public:
  // Takes over the process-wide log sink for as long as the object lives, so an instance must
  // exist before the calls whose lines it should catch.
  Logs() {
    logx::SetSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      // Cuts through the first space, so an entry starts at its level word. If there were no
      // space, npos + 1 wraps to 0 and the whole line is kept.
      lines_.emplace_back(l.substr(l.find(' ') + 1));
    });
  }
  // The sink's lambda holds this. The destructor body runs before the members go, so no later log
  // line can reach a destroyed mutex or vector.
  ~Logs() { logx::ResetSink(); }
  std::vector<std::string> Lines() {
    // The copy is made under the lock, so a caller can walk the result while further lines arrive.
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Only the first line of each entry.
  std::vector<std::string> Heads() {
    // Enable logs its header and the whole ruleset as one entry; cutting at the first newline
    // leaves the header to compare. An entry without a newline stays whole, as find gives npos.
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.substr(0, l.find('\n')));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

enum class Kind { kPf, kNft };

// The firewall goes on using r after this returns, so each test declares its runner first and lets
// it be destroyed last. The default source always finds kLan; tests of a missing or odd LAN pass
// their own.
std::unique_ptr<Firewall> Make(Kind kind, Runner& r, LanSource lan = [] { return Result<lan::Info>(kLan); }) {
  if (kind == Kind::kPf) return std::make_unique<PfFirewall>(r, std::move(lan));
  return std::make_unique<NftFirewall>(r, std::move(lan));
}

config::Config Cfg(bool enforce) {
  config::Config c;
  c.enforce_firewall = enforce;
  return c;
}

TEST(Firewall, RuleTexts) {
  EXPECT_EQ(PfRuleset(kLan, "utun4"), kPfRules);
  EXPECT_EQ(NftScript(kLan, "utun4"), kNftScript);
  // Without a subnet the fixed local networks stand alone.
  EXPECT_EQ(PfRuleset(lan::Info{"en1", "", ""}, "utun0"),
            "# tarnwick: kill switch for forwarded phone traffic\n"
            "table <tw_local> const { 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255/32 }\n"
            "block drop out quick on ! utun0 inet from any to 198.18.0.0/15\n"
            "block drop out quick on en1 inet proto icmp icmp-type redir\n"
            "block drop out quick on en1 inet6 proto icmp6 icmp6-type redir\n"
            "pass in quick on en1 inet from any to 198.18.0.0/15\n"
            "block drop in quick on en1 inet from any to ! <tw_local>\n"
            "pass in quick on en1 inet6 from any to ff00::/8\n"
            "block drop in quick on en1 inet6 from any to ! (en1)\n");
}

// The first token line wins (42, not 43), blanks, tabs and a carriage return around the number are
// trimmed, and the last line needs no newline. The label must match exactly: a lower-case "token"
// or a missing space before the colon gives nothing. No token is an empty string, not an error,
// and so is a token that follows a line of 70000 characters.
TEST(Firewall, PfToken) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kPfctlEnabled, "10376140862577338297"},
      {"pf enabled\nToken :\t 42 \t\r\nToken : 43\n", "42"},
      {"Token : 7", "7"},
      {"pf enabled\n", ""},
      {"Token :\n", ""},
      {"token : 5\nToken: 6\n", ""},
      {std::string(70000, 'x') + "\nToken : 9\n", ""},
      {"", ""},
  };
  // Cutting the output to 60 characters keeps the long case from flooding a failure message.
  for (const auto& [out, want] : cases) EXPECT_EQ(ParsePfToken(out), want) << out.substr(0, 60);
}

// The script lists only replies that matter; a command without one succeeds with no output.
// Commands and inputs run in parallel, one input per command and "" where nothing was written to
// standard input, so the two lists must have the same length.
struct Scenario {
  std::string what;
  Kind kind;
  bool enforce;
  std::vector<std::pair<Argv, RecordingRunner::Reply>> script;
  std::string enable_error;  // empty: Enable succeeds
  std::vector<Argv> commands;
  std::vector<std::string> inputs;
  std::vector<std::string> logs;  // first line of each, level word included
};

class Lifecycle : public ::testing::TestWithParam<Scenario> {};

// Enable, then Disable twice: the second Disable never does anything.
TEST_P(Lifecycle, RunsExactlyTheseTools) {
  const auto& s = GetParam();
  // Declared before the firewall, so the sink is in place for all of its lines and is still there
  // when it is destroyed.
  Logs logs;
  RecordingRunner runner;
  // A scripted command also answers longer ones that begin with it: the "pfctl -X" entry below
  // replies to "pfctl -X 77".
  for (const auto& [argv, reply] : s.script) runner.Expect(argv, reply);
  auto fw = Make(s.kind, runner);
  auto st = fw->Enable(Cfg(s.enforce), "utun4");
  if (s.enable_error.empty()) {
    EXPECT_TRUE(st.Ok()) << st.error().message();
  } else {
    ASSERT_FALSE(st.Ok());
    EXPECT_EQ(st.error().message(), s.enable_error);
  }
  // Runs after a failed Enable as well. The command lists of the failing scenarios end with what
  // Enable itself ran, which shows that a failed Enable leaves nothing for Disable to undo.
  fw->Disable();
  // Counting both commands and log lines matters in preview mode, where the first Disable runs no
  // tool but does log a line; the second must not log it again.
  const auto after_first = runner.Commands().size();
  const auto logged_first = logs.Lines().size();
  fw->Disable();
  EXPECT_EQ(runner.Commands().size(), after_first);
  EXPECT_EQ(logs.Lines().size(), logged_first);

  EXPECT_EQ(runner.Commands(), s.commands);
  EXPECT_EQ(runner.Inputs(), s.inputs);
  EXPECT_EQ(logs.Heads(), s.logs);
}

// Left open at the end so that a scenario can append "true" or "false". The two spaces after INFO
// bring it to the width of a five-letter level word.
const std::string kPfHead = "INFO  firewall(pf): lan=en0 tun=utun4 enforce=";
const std::string kNftHead = "INFO  firewall(nft): lan=en0 tun=utun4 enforce=";

// For pf, Enable loads the rules, turns pf on and only then flushes an old guard, so one of the
// two holds throughout; Disable flushes the anchor and then releases the token. If turning pf on
// fails, the loaded rules are flushed at once. Failures during Disable become warnings and do not
// stop the later steps. For nft one transaction does all the loading, so a failed load needs no
// cleanup. The expected "enable pf" error keeps the tool's final newline, while the load errors
// lose theirs. Each name must be unique and made of letters, digits and underscores, as GoogleTest
// requires.
INSTANTIATE_TEST_SUITE_P(
    Firewall, Lifecycle,
    ::testing::Values(
        Scenario{"pf_preview", Kind::kPf, false, {}, "", {}, {},
                 {kPfHead + "false", "INFO  firewall(pf): preview mode, nothing to flush"}},
        Scenario{"pf_enforced",
                 Kind::kPf,
                 true,
                 {{kPfEnable, {kPfctlEnabled, 0}}},
                 "",
                 {kPfLoad, kPfEnable, kPfGuardFlush, kPfFlush, {"pfctl", "-X", "10376140862577338297"}},
                 {kPfRules, "", "", "", ""},
                 {kPfHead + "true", "INFO  firewall(pf): enforced (token=10376140862577338297)",
                  "INFO  firewall(pf): rules removed"}},
        Scenario{"pf_load_fails_leaves_nothing",
                 Kind::kPf,
                 true,
                 {{kPfLoad, {"stdin:2: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n", 1}}},
                 "load pf anchor: exit status 1: stdin:2: syntax error\npfctl: Syntax error in config file: pf rules "
                 "not loaded",
                 {kPfLoad},
                 {kPfRules},
                 {kPfHead + "true"}},
        Scenario{"pf_enable_fails_flushes_the_anchor",
                 Kind::kPf,
                 true,
                 {{kPfEnable, {"pfctl: /dev/pf: Permission denied\n", 1}}},
                 "enable pf: exit status 1: pfctl: /dev/pf: Permission denied\n",
                 {kPfLoad, kPfEnable, kPfFlush},
                 {kPfRules, "", ""},
                 {kPfHead + "true"}},
        // Enforced without a token: nothing to release, but the loaded rules must still go.
        Scenario{"pf_no_token_still_flushes",
                 Kind::kPf,
                 true,
                 {{kPfEnable, {"pf already enabled\n", 0}}},
                 "",
                 {kPfLoad, kPfEnable, kPfGuardFlush, kPfFlush},
                 {kPfRules, "", "", ""},
                 {kPfHead + "true", "INFO  firewall(pf): enforced (token=)", "INFO  firewall(pf): rules removed"}},
        Scenario{"pf_disable_failures_are_logged",
                 Kind::kPf,
                 true,
                 {{kPfEnable, {"Token : 77\n", 0}},
                  {kPfFlush, {"pfctl: DIOCRCLRTABLES: Device busy\n", 1}},
                  {{"pfctl", "-X"}, {"pfctl: invalid token\n", 1}}},
                 "",
                 {kPfLoad, kPfEnable, kPfGuardFlush, kPfFlush, {"pfctl", "-X", "77"}},
                 {kPfRules, "", "", "", ""},
                 {kPfHead + "true", "INFO  firewall(pf): enforced (token=77)",
                  "WARN  firewall(pf): flush anchor: exit status 1: pfctl: DIOCRCLRTABLES: Device busy",
                  "WARN  firewall(pf): release token: exit status 1: pfctl: invalid token",
                  "INFO  firewall(pf): rules removed"}},
        Scenario{"nft_preview", Kind::kNft, false, {}, "", {}, {},
                 {kNftHead + "false", "INFO  firewall(nft): preview mode, nothing to remove"}},
        Scenario{"nft_enforced",
                 Kind::kNft,
                 true,
                 {},
                 "",
                 {kNftLoad, kNftDelete},
                 {kNftScript, ""},
                 {kNftHead + "true", "INFO  firewall(nft): enforced (table inet tarnwick)",
                  "INFO  firewall(nft): rules removed"}},
        Scenario{"nft_load_fails_leaves_nothing",
                 Kind::kNft,
                 true,
                 {{kNftLoad, {"/dev/stdin:11:3-30: Error: Could not process rule: No such file or directory\n", 1}}},
                 "load nft table: exit status 1: /dev/stdin:11:3-30: Error: Could not process rule: No such file or "
                 "directory",
                 {kNftLoad},
                 {kNftScript},
                 {kNftHead + "true"}},
        Scenario{"nft_delete_failure_is_logged",
                 Kind::kNft,
                 true,
                 {{kNftDelete, {"Error: No such file or directory\n", 1}}},
                 "",
                 {kNftLoad, kNftDelete},
                 {kNftScript, ""},
                 {kNftHead + "true", "INFO  firewall(nft): enforced (table inet tarnwick)",
                  "WARN  firewall(nft): delete table: exit status 1: Error: No such file or directory",
                  "INFO  firewall(nft): rules removed"}}),
    [](const auto& info) { return info.param.what; });

// What "stop" runs when a helper that died while routing may have left its rules loaded.
TEST(Firewall, RemoveLeftoversRunsExactlyThese) {
  // For nft a single command removes everything, so the whole removal shows in its input. For pf
  // there are two flushes, and a failure of the first ends the run and is returned.
  struct Case {
    std::string what;
    Kind kind;
    std::vector<std::pair<Argv, RecordingRunner::Reply>> script;
    std::string error;  // empty: no error
    std::vector<Argv> commands;
    std::vector<std::string> inputs;
  } cases[] = {
      {"pf", Kind::kPf, {}, "", {kPfFlush, kPfGuardFlush}, {"", ""}},
      // The guard is not flushed while the kill switch may still be there.
      {"pf_fails", Kind::kPf, {{kPfFlush, {"pfctl: /dev/pf: Permission denied\n", 1}}},
       "flush pf anchor: exit status 1: pfctl: /dev/pf: Permission denied", {kPfFlush}, {""}},
      {"nft", Kind::kNft, {}, "", {kNftLoad}, {kNftRemove}},
      {"nft_fails", Kind::kNft, {{kNftLoad, {"Error: Could not process rule: Operation not permitted\n", 1}}},
       "remove nft table: exit status 1: Error: Could not process rule: Operation not permitted", {kNftLoad},
       {kNftRemove}},
  };
  for (const auto& c : cases) {
    Logs logs;
    RecordingRunner runner;
    for (const auto& [argv, reply] : c.script) runner.Expect(argv, reply);
    // No LAN is needed: what is removed does not depend on it.
    auto fw = Make(c.kind, runner, [] { return Result<lan::Info>(Error("no Wi-Fi or Ethernet network found")); });
    // Called on a firewall that was never enabled: the removal works from fixed table and anchor
    // names, not from state left by Enable.
    auto st = fw->RemoveLeftovers();
    EXPECT_EQ(st.Ok() ? "" : st.error().message(), c.error) << c.what;
    EXPECT_EQ(runner.Commands(), c.commands) << c.what;
    EXPECT_EQ(runner.Inputs(), c.inputs) << c.what;
    // Even a failure is not logged here; it reaches the caller only through the returned status.
    EXPECT_TRUE(logs.Lines().empty()) << c.what;
    // A session's own Disable is not affected by it.
    fw->Disable();
    // This instance never enabled anything, so Disable returns at once and the command count stays
    // where RemoveLeftovers left it.
    EXPECT_EQ(runner.Commands().size(), c.commands.size()) << c.what;
  }
}

const std::string kNftGuard =
    "# tarnwick: lane phones stay on the LAN while forwarding stays on\n"
    "table inet tarnwick_guard {\n"
    "\tset tw_phones {\n"
    "\t\ttype ipv4_addr\n"
    "\t\telements = { 192.168.1.50, 192.168.1.51 }\n"
    "\t}\n"
    "\tset tw_local {\n"
    "\t\ttype ipv4_addr\n"
    "\t\tflags interval\n"
    "\t\telements = { 192.168.1.0/24, 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255/32 }\n"
    "\t}\n"
    "\tchain prerouting {\n"
    "\t\ttype filter hook prerouting priority filter; policy accept;\n"
    "\t\tip saddr @tw_phones ip daddr != @tw_local drop\n"
    "\t}\n"
    "\tchain forward {\n"
    "\t\ttype filter hook forward priority filter; policy accept;\n"
    "\t\tiifname \"en0\" meta nfproto ipv6 drop\n"
    "\t}\n"
    "\tchain output {\n"
    "\t\ttype filter hook output priority filter; policy accept;\n"
    "\t\toifname \"en0\" icmp type redirect drop\n"
    "\t\toifname \"en0\" icmpv6 type nd-redirect drop\n"
    "\t}\n"
    "}\n";
// The rule on tw_phones names no interface, unlike the redirect and IPv6 rules around it. As in
// the kill switch, the multicast pass must stand before the inet6 block, since the first quick
// match decides.
const std::string kPfGuard =
    "# tarnwick: lane phones stay on the LAN while forwarding stays on\n"
    "table <tw_phones> const { 192.168.1.50, 192.168.1.51 }\n"
    "table <tw_local> const { 192.168.1.0/24, 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255/32 }\n"
    "block drop out quick on en0 inet proto icmp icmp-type redir\n"
    "block drop out quick on en0 inet6 proto icmp6 icmp6-type redir\n"
    "block drop in quick inet from <tw_phones> to ! <tw_local>\n"
    "pass in quick on en0 inet6 from any to ff00::/8\n"
    "block drop in quick on en0 inet6 from any to ! (en0)\n";

// Without a LAN the guard still holds the lane phones; the rules that need the LAN's name are left out
// rather than written with an empty one.
TEST(Firewall, GuardWithoutALanNamesNoInterface) {
  // With an empty interface name NftGuardTable leaves out its forward and output chains
  // altogether, and the prerouting chain remains.
  const std::string nft = NftGuardTable(lan::Info{}, {"192.168.1.50"});
  EXPECT_NE(nft.find("ip saddr @tw_phones ip daddr != @tw_local drop"), std::string::npos);
  // An empty name written into a rule would show as a pair of quotes in nft, and in pf as two
  // spaces after "on" or as empty parentheses.
  EXPECT_EQ(nft.find("\"\""), std::string::npos) << nft;
  const std::string pf = PfGuardRuleset(lan::Info{}, {"192.168.1.50"});
  EXPECT_NE(pf.find("block drop in quick inet from <tw_phones> to ! <tw_local>"), std::string::npos);
  EXPECT_EQ(pf.find(" on  "), std::string::npos) << pf;
  EXPECT_EQ(pf.find("()"), std::string::npos) << pf;
}

// The guard that follows a stop where forwarding stays on: it takes the kill switch's place with no
// moment in which neither holds, and only addresses go into its rule text.
TEST(Firewall, GuardReplacesTheKillSwitch) {
  // Anything that is not an IPv4 address in its plain form stays out; each phone once.
  const std::vector<std::string> phones = {"192.168.1.50", "192.168.1.51", "192.168.1.50", "10.0.0.1 }", "",
                                           "fe80::1", "010.1.1.1"};
  // With pf the guard is loaded and pf enabled under a new token, 99, before the old anchor is
  // flushed and the session's token 11 is released. The reference count therefore never drops to
  // zero in between. If enabling fails, only the guard is flushed and the kill switch stays. With
  // no phones left, pf does the session's ordinary disable and then the leftover removal, which is
  // why its anchor is flushed twice.
  struct Case {
    std::string what;
    Kind kind;
    // When false, the rules come from a helper that is gone: there is no session token, so the pf
    // case ends without a "pfctl -X".
    bool session;  // Enable ran first (enforced), as at a session's stop
    std::vector<std::string> phones;
    std::vector<std::pair<Argv, RecordingRunner::Reply>> script;
    std::string error;
    std::vector<Argv> commands;  // after Enable's
    std::vector<std::string> inputs;
    std::string log;  // the last line, empty: none
  } cases[] = {
      {"nft", Kind::kNft, true, phones, {}, "", {kNftLoad}, {kNftRemove + kNftGuard},
       "INFO  firewall(nft): guard for 2 lane phones (table inet tarnwick_guard)"},
      {"nft_leftover", Kind::kNft, false, phones, {}, "", {kNftLoad}, {kNftRemove + kNftGuard},
       "INFO  firewall(nft): guard for 2 lane phones (table inet tarnwick_guard)"},
      {"nft_no_phones", Kind::kNft, true, {"x"}, {}, "", {kNftLoad}, {kNftRemove}, ""},
      // The transaction fails whole: the kill switch stays.
      {"nft_fails", Kind::kNft, true, phones, {{kNftLoad, {"Error: out of memory\n", 1}}},
       "load nft guard: exit status 1: Error: out of memory", {kNftLoad}, {kNftRemove + kNftGuard}, ""},
      {"pf", Kind::kPf, true, phones, {{kPfEnable, {"Token : 99\n", 0}}}, "",
       {kPfGuardLoad, kPfEnable, kPfFlush, {"pfctl", "-X", "11"}}, {kPfGuard, "", "", ""},
       "INFO  firewall(pf): guard for 2 lane phones (token=99)"},
      {"pf_leftover", Kind::kPf, false, phones, {{kPfEnable, {"Token : 99\n", 0}}}, "",
       {kPfGuardLoad, kPfEnable, kPfFlush}, {kPfGuard, "", ""},
       "INFO  firewall(pf): guard for 2 lane phones (token=99)"},
      {"pf_no_phones", Kind::kPf, true, {}, {}, "", {kPfFlush, {"pfctl", "-X", "11"}, kPfFlush, kPfGuardFlush},
       {"", "", "", ""}, "INFO  firewall(pf): rules removed"},
      {"pf_load_fails", Kind::kPf, true, phones, {{kPfGuardLoad, {"pfctl: syntax error\n", 1}}},
       "load pf guard: exit status 1: pfctl: syntax error", {kPfGuardLoad}, {kPfGuard}, ""},
      {"pf_enable_fails", Kind::kPf, true, phones, {{kPfEnable, {"pfctl: busy\n", 1}}},
       "enable pf: exit status 1: pfctl: busy\n", {kPfGuardLoad, kPfEnable, kPfGuardFlush}, {kPfGuard, "", ""}, ""},
  };
  for (const auto& c : cases) {
    RecordingRunner runner;
    auto fw = Make(c.kind, runner);
    std::size_t before = 0;
    if (c.session) {
      // Gives the session token 11, so its release can be told apart from the guard's own token
      // 99.
      runner.Expect(kPfEnable, {"Token : 11\n", 0});
      ASSERT_TRUE(fw->Enable(Cfg(true), "utun4").Ok()) << c.what;
      // Enable's share of the commands: one for nft, the load, and three for pf, which are load,
      // enable and the flush of an old guard.
      before = runner.Commands().size();
    }
    // Must come after Enable. The nft_fails case scripts a failure for the same "nft -f -" that
    // Enable runs, and the pf cases change the reply to "pfctl -E" from token 11 to another.
    for (const auto& [argv, reply] : c.script) runner.Expect(argv, reply);
    // Created only now, so Enable's own lines are not captured and an empty list means that Guard
    // logged nothing.
    Logs logs;
    auto st = fw->Guard(c.phones);
    EXPECT_EQ(st.Ok() ? "" : st.error().message(), c.error) << c.what;
    auto cmds = runner.Commands();
    auto inputs = runner.Inputs();
    EXPECT_EQ(std::vector<Argv>(cmds.begin() + static_cast<std::ptrdiff_t>(before), cmds.end()), c.commands) << c.what;
    EXPECT_EQ(std::vector<std::string>(inputs.begin() + static_cast<std::ptrdiff_t>(before), inputs.end()), c.inputs)
        << c.what;
    auto heads = logs.Heads();
    EXPECT_EQ(heads.empty() ? "" : heads.back(), c.log) << c.what;
    // Once the guard holds, the session's Disable touches nothing: the guard outlives it.
    if (st.Ok()) {
      const auto n = runner.Commands().size();
      fw->Disable();
      EXPECT_EQ(runner.Commands().size(), n) << c.what;
    }
  }
}

TEST(Firewall, EnableLogsTheWholeRuleset) {
  // The nft case expects the table without the removal lines that are sent ahead of it. Enable
  // passes the text on without its final newline, yet the entry ends in one: the logger supplies
  // it.
  const std::vector<std::pair<Kind, std::string>> cases = {
      {Kind::kPf, kPfHead + "false\n" + kPfRules},
      {Kind::kNft, kNftHead + "false\n" + kNftTable},
  };
  for (const auto& [kind, want] : cases) {
    Logs logs;
    RecordingRunner runner;
    // Preview mode is enough here, as the ruleset is logged before the enforce setting is looked
    // at.
    ASSERT_TRUE(Make(kind, runner)->Enable(Cfg(false), "utun4").Ok());
    // Must stop the test, since front() on an empty vector is undefined.
    ASSERT_FALSE(logs.Lines().empty());
    EXPECT_EQ(logs.Lines().front(), want);
  }
}

// The LAN lookup is the first step of Enable, ahead of the log line and of any tool, so its error
// comes back unchanged in preview and enforced mode alike.
TEST(Firewall, NoLanTouchesNothing) {
  for (Kind kind : {Kind::kPf, Kind::kNft}) {
    for (bool enforce : {false, true}) {
      Logs logs;
      RecordingRunner runner;
      auto fw = Make(kind, runner, [] { return Result<lan::Info>(Error("no Wi-Fi or Ethernet network found")); });
      auto st = fw->Enable(Cfg(enforce), "utun4");
      ASSERT_FALSE(st.Ok());
      EXPECT_EQ(st.error().message(), "no Wi-Fi or Ethernet network found");
      fw->Disable();
      EXPECT_TRUE(runner.Commands().empty());
      EXPECT_TRUE(logs.Lines().empty());
    }
  }
}

// The interface name is written into rule text: a crafted one must not get there.
TEST(Firewall, TunnelNameMustBeAnInterfaceName) {
  // The quote in this name would close the string in the nft rule, giving oifname != "utun4"
  // accept and so turning a drop into an accept. The LAN here is valid, so the refusal can only
  // come from the tunnel name.
  for (Kind kind : {Kind::kPf, Kind::kNft}) {
    RecordingRunner runner;
    auto st = Make(kind, runner)->Enable(Cfg(true), "utun4\" accept");
    ASSERT_FALSE(st.Ok());
    EXPECT_TRUE(st.error().Is(Errc::kInvalidArgument));
    EXPECT_TRUE(runner.Commands().empty());
  }
}

// Letters, digits, dots, dashes and underscores are accepted. The refused names show what each
// character could do: a newline would start a rule of its own, such as "pass all", a brace or
// semicolon could end a block or statement, and a space would add a keyword. An empty name and
// non-ASCII bytes are refused as well. Preview mode refuses the same names, before anything is
// logged.
TEST(Firewall, InterfaceNamesThatCouldChangeTheRules) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"en0", true},         {"br-lan.10", true},  {"wlp2s0_x", true},   {"", false},
      {"en0 }", false},      {"en0\npass all", false}, {"eth0;x", false}, {"a\"b", false},
      {"en0/1", false},      {"\xc3\xabth0", false}, {"en0 inet", false},
  };
  for (Kind kind : {Kind::kPf, Kind::kNft}) {
    for (const auto& [name, valid] : names) {
      for (bool enforce : {false, true}) {
        Logs logs;
        RecordingRunner runner;
        // The init-capture copies the name: before C++20 a lambda cannot capture a structured
        // binding directly.
        auto fw = Make(kind, runner, [n = name] { return Result<lan::Info>(lan::Info{n, "192.168.1.2", "192.168.1.0/24"}); });
        auto st = fw->Enable(Cfg(enforce), "utun4");
        EXPECT_EQ(st.Ok(), valid) << name;
        if (valid) continue;
        EXPECT_TRUE(st.error().Is(Errc::kInvalidArgument));
        // A result of 0 from rfind with position 0 means that the message starts with this text;
        // how the bad name itself is printed is left open.
        EXPECT_EQ(st.error().message().rfind("invalid LAN interface name \"", 0), 0u) << st.error().message();
        EXPECT_TRUE(runner.Commands().empty()) << name;
        EXPECT_TRUE(logs.Lines().empty()) << name;
      }
    }
  }
}

// Every platform other than Darwin is expected to get the nft version. The dynamic_cast on a
// pointer gives null for the wrong type, so the concrete class is checked without running a
// command.
TEST(Firewall, NewPicksThePlatformsKillSwitch) {
  RecordingRunner runner;
  auto fw = New(runner, [] { return Result<lan::Info>(kLan); });
  if (ThisPlatform() == Platform::kDarwin) {
    EXPECT_NE(dynamic_cast<PfFirewall*>(fw.get()), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<NftFirewall*>(fw.get()), nullptr);
  }
}

}  // namespace
}  // namespace tw::firewall

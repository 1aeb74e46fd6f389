#include "tools/devcloud/devcloud_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "testing/spawn.h"

namespace tw::devcloud {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kListening = "devcloud: listening on ";
constexpr std::string_view kControls = "devcloud: controls on ";

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Result<HttpReply> CurlCall(const std::string& address, std::string_view method, std::string_view path,
                            std::string_view body, const std::vector<std::string>& headers,
                            std::chrono::milliseconds timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return Error("curl: cannot make a handle");
  std::string url = "http://" + address + std::string(path);
  std::string m(method), payload(body), out;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hs = nullptr;
  bool typed = false;
  for (const auto& h : headers) {
    hs = curl_slist_append(hs, h.c_str());
    if (h.size() >= 13 && strncasecmp(h.c_str(), "content-type:", 13) == 0) typed = true;
  }
  if (!typed && !body.empty()) hs = curl_slist_append(hs, "Content-Type: application/json");
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (m != "GET" || !payload.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    return Error(fmt::format("{} {}: {}", m, url, errbuf[0] ? errbuf : curl_easy_strerror(rc)),
                 rc == CURLE_OPERATION_TIMEDOUT ? make_error_code(Errc::kDeadlineExceeded) : std::error_code());
  }
  return HttpReply{static_cast<int>(status), std::move(out)};
}

}  // namespace

json::Value HttpReply::Json() const {
  auto v = json::Parse(body);
  return v ? std::move(*v) : json::Value(nullptr);
}

Result<HttpReply> HttpCall(const std::string& netns, const std::string& address, std::string_view method,
                           std::string_view path, std::string_view body, const std::vector<std::string>& headers,
                           std::chrono::milliseconds timeout) {
  if (netns.empty()) return CurlCall(address, method, path, body, headers, timeout);
  // The namespace is a property of the thread; a fresh one joins it and leaves with it.
  std::optional<Result<HttpReply>> out;
  std::thread t([&] {
    std::string p = "/var/run/netns/" + netns;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out.emplace(Error::FromErrno(errno, "open", p));
      return;
    }
    if (::setns(fd, CLONE_NEWNET) != 0) {
      out.emplace(Error::FromErrno(errno, "setns", p));
      ::close(fd);
      return;
    }
    ::close(fd);
    out.emplace(CurlCall(address, method, path, body, headers, timeout));
  });
  t.join();
  return std::move(*out);
}

Result<std::unique_ptr<DevcloudProcess>> DevcloudProcess::Start(LaunchOptions opts) {
  if (opts.binary.empty()) {
#ifdef TW_DEVCLOUD_BIN
    opts.binary = TW_DEVCLOUD_BIN;
#else
    return Error("devcloud: no binary given");
#endif
  }
  std::vector<std::string> argv;
  if (!opts.netns.empty()) argv = {"ip", "netns", "exec", opts.netns};
  argv.push_back(opts.binary);
  argv.push_back("--listen=" + opts.listen);
  if (!opts.control.empty()) argv.push_back("--control=" + opts.control);
  if (!opts.seed.empty()) argv.push_back("--seed=" + opts.seed);
  if (!opts.state.empty()) argv.push_back("--state=" + opts.state);
  if (opts.verbose) argv.push_back("--verbose");
  argv.insert(argv.end(), opts.extra_args.begin(), opts.extra_args.end());

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error::FromErrno(errno, "devcloud: pipe");
  std::unique_ptr<DevcloudProcess> p(new DevcloudProcess());
  p->opts_ = opts;
  auto pid = testbed::SpawnGroup(argv, {.out_fd = pipefd[1], .err_with_out = false, .err_path = opts.log_path});
  ::close(pipefd[1]);
  if (!pid) {
    ::close(pipefd[0]);
    return Wrap(std::move(pid).error(), "devcloud");
  }
  p->pid_ = *pid;

  // Read the first lines: where the API listens and, with a control listener, where that is.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + opts.start_timeout;
  bool need_control = !opts.control.empty();
  for (;;) {
    auto line_of = [&](std::string_view prefix) -> std::string {
      auto at = got.find(prefix);
      if (at == std::string::npos) return {};
      auto end = got.find('\n', at);
      if (end == std::string::npos) return {};
      return got.substr(at + prefix.size(), end - at - prefix.size());
    };
    p->address_ = line_of(kListening);
    p->control_address_ = need_control ? line_of(kControls) : p->address_;
    if (!p->address_.empty() && !p->control_address_.empty()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(pipefd[0]);
      p->Stop();
      return Error(fmt::format("devcloud: no \"listening on\" line within {} ms", opts.start_timeout.count()));
    }
    pollfd pfd{pipefd[0], POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) {
      ::close(pipefd[0]);
      int status = 0;
      ::waitpid(p->pid_, &status, 0);
      p->pid_ = -1;
      return Error(fmt::format("devcloud: exited before listening (status {})",
                               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  // devcloud writes nothing else to standard output.
  ::close(pipefd[0]);
  return p;
}

DevcloudProcess::~DevcloudProcess() { Stop(); }

bool DevcloudProcess::Running() const {
  if (pid_ <= 0) return false;
  int st;
  return ::waitpid(pid_, &st, WNOHANG) == 0;
}

bool DevcloudProcess::Stop() {
  if (pid_ <= 0) return false;
  ::kill(-pid_, SIGTERM);
  bool clean = false;
  for (int i = 0; i < 300; ++i) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      clean = WIFEXITED(st) && WEXITSTATUS(st) == 0;
      pid_ = -1;
      return clean;
    }
    if (r < 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

Result<HttpReply> DevcloudProcess::Request(std::string_view method, std::string_view path, std::string_view body,
                                           const std::vector<std::string>& headers,
                                           std::chrono::milliseconds timeout) {
  return HttpCall(opts_.netns, address_, method, path, body, headers, timeout);
}

Result<json::Value> DevcloudProcess::Control(std::string_view name, const json::Value& body) {
  auto r = HttpCall(opts_.netns, control_address_, "POST", "/_dev/" + std::string(name), json::Dump(body), {},
                    std::chrono::seconds(10));
  if (!r) return Wrapf(std::move(r).error(), "devcloud: control {}", name);
  if (r->status < 200 || r->status > 299) {
    return Error(fmt::format("devcloud: control {}: status {}: {}", name, r->status, r->body));
  }
  auto v = json::Parse(r->body);
  if (!v) return Wrapf(std::move(v).error(), "devcloud: control {}", name);
  return std::move(*v);
}

std::int64_t DevcloudProcess::EventCount(std::string_view code) {
  auto r = Control("events");
  if (!r) return -1;
  std::int64_t n = 0;
  for (const auto& b : (*r)["batches"]) {
    for (const auto& e : b["events"]) {
      if (e["code"] == code) n += e["count"].get<std::int64_t>();
    }
  }
  return n;
}

}  // namespace tw::devcloud

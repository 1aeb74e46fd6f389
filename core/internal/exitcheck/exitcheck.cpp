/*
 * Learns which IPv4 address an upstream's exit shows to the world, by fetching echo URLs through
 * that upstream's dialer and taking the first answer that has an IPv4 form. CheckAll starts a
 * thread per usable upstream; each runs Measure, which tries the URLs in order with a new Fetch
 * and keeps the address or the last error. Inside a Fetch, curl speaks HTTP and TLS, and its
 * open-socket callback blocks on a dial in a private io_context, then hands curl the connected
 * descriptor. Loop and callbacks share one thread, so the fields need no lock. The cancel signal's
 * descriptor wakes both waits.
 */
#include "core/internal/exitcheck/exitcheck.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base/asio.h"
#include "core/base/format.h"
#include "core/internal/proxy/dialer.h"
#include "core/internal/proxy/url.h"
#include "core/base/signal_stack.h"

namespace tw::exitcheck {

namespace {

// Bytes of body kept, counted before trimming; HasIPv4Form refuses longer text as well.
constexpr std::size_t kBodyLimit = 64;

// Called ahead of any curl handle; call_once makes concurrent callers wait until the first one has
// finished the setup.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

awaitable<void> DialInto(std::shared_ptr<proxy::ContextDialer> dialer, std::string address, Deadline deadline,
                          std::optional<tw::Result<proxy::Conn>>* out) {
  // A cancelled dial then comes back as the dialer's own error result instead of an exception
  // thrown at the next co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  out->emplace(co_await dialer->DialContext("tcp", std::move(address), deadline));
}

// One GET through the upstream's dialer: libcurl speaks HTTP and TLS over sockets we connect.
class Fetch {
 public:
  Fetch(std::shared_ptr<proxy::ContextDialer> dialer, const Settings& settings, const CancelSignal& cancel)
      : dialer_(std::move(dialer)), settings_(settings), cancel_(cancel) {}

  // The trimmed answer of a 200 with an IPv4 form, or the error text of this attempt.
  tw::Result<std::string> Get(const std::string& url) {
    auto err = [&](std::string_view msg) { return Error(fmt::format("Get {}: {}", Quote(url), msg)); };
    if (cancel_.Canceled()) return err("context canceled");
    // One deadline for the whole Get: a dial made for a redirect gets what is left of it, not a
    // fresh allowance.
    deadline_ = Clock::now() + settings_.request_timeout;

    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (multi != nullptr) curl_multi_cleanup(multi);
      return err("cannot create an HTTP client");
    }
    easy_ = easy;
    // Any host and port "resolves" to a literal, so curl never looks a name up itself: the dialer
    // gets the name and the proxy resolves it.
    curl_slist* connect_to = curl_slist_append(nullptr, "::127.0.0.1:");
    // curl writes here while the handle lives, and the text is still read after cleanup, so the
    // buffer belongs to this frame.
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // No signals for curl's timeouts: CheckAll runs several of these on different threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no proxy of curl's own, whatever the environment says
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, proxy::UserAgent().c_str());
    // With these two options a redirect opens a new connection too, so OpenSocket runs again and
    // dials the new host.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.request_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Fetch::OpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Fetch::Sockopt);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Fetch::Prereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Fetch::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Fetch::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi, easy);

    enum class Stopped { kNo, kCanceled, kTlsTimeout } stopped = Stopped::kNo;
    CURLcode rc = CURLE_OK;
    for (;;) {
      int running = 0;
      // A dial happens inside this call, through OpenSocket, and holds the loop until it succeeds,
      // fails or is cancelled.
      curl_multi_perform(multi, &running);
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      if (cancel_.Canceled()) {
        stopped = Stopped::kCanceled;
        break;
      }
      int wait_ms = 1000;
      if (handshake_by_) {
        // Rounded up, so that 0.4 ms left waits 1 ms and is not taken for a timeout; with 300 ms
        // left the poll is cut from 1000 to 300.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*handshake_by_ - Clock::now()).count();
        if (left <= 0) {
          stopped = Stopped::kTlsTimeout;
          break;
        }
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
      }
      // A cancel makes this descriptor readable and ends the poll early; the check at the top of
      // the next round then sees it.
      curl_waitfd wake{cancel_.Fd(), CURL_WAIT_POLLIN, 0};
      curl_multi_poll(multi, &wake, 1, wait_ms, nullptr);
    }

    // The code has to be read before the handle is cleaned up; likewise the connect_to list is
    // freed after the handle, which refers to it without a copy.
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_multi_remove_handle(multi, easy);  // closes the connection: nothing is kept alive
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(connect_to);
    easy_ = nullptr;

    // Both stops come before the look at `rc`: curl never finished, so `rc` is still CURLE_OK and
    // would pass for an answer.
    if (stopped == Stopped::kCanceled) return err("context canceled");
    if (stopped == Stopped::kTlsTimeout) return err("TLS handshake timeout");
    // A body cut short after a complete header block still counts as the answer, as far as it came.
    bool answered = rc == CURLE_OK || cut_ ||
                    (headers_done_ && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                                       rc == CURLE_OPERATION_TIMEDOUT));
    if (!answered) {
      // curl knows just that it got no socket; the dialer's own error says why.
      if (dial_error_ && rc == CURLE_COULDNT_CONNECT) return err(dial_error_->message());
      return err(errbuf[0] != '\0' ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(rc)));
    }
    auto text = std::string(TrimSpace(body_));
    if (code == 200 && HasIPv4Form(text)) return text;
    return Error(fmt::format("{}: unexpected answer", url));
  }

 private:
  static curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr*) {
    // The address curl passes is the placeholder literal from connect_to, so it is ignored; Dial
    // works out the real target from the URL.
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    return static_cast<Fetch*>(self)->Dial();
  }

  // The descriptor arrives connected through the proxy, so curl must skip its own connect().
  static int Sockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

  // Called once the connection is ready for the request, TLS handshake done.
  static int Prereq(void* self, char*, char*, int, int) {
    // From here on the overall request timeout alone limits the transfer.
    static_cast<Fetch*>(self)->handshake_by_.reset();
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* f = static_cast<Fetch*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect): only the last one's body counts.
      f->headers_done_ = false;
      f->body_.clear();
      f->cut_ = false;
    } else if (line == "\r\n" || line == "\n") {
      f->headers_done_ = true;
    }
    return size * n;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* f = static_cast<Fetch*>(self);
    std::size_t len = size * n;
    // Cannot wrap around, as the body never grows past the limit. With 60 bytes held and 10
    // arriving, room is 4: four are kept and the rest dropped. A body of exactly 64 is not cut.
    std::size_t room = kBodyLimit - f->body_.size();
    if (len <= room) {
      f->body_.append(data, len);
      return len;
    }
    // Enough read: the rest of the answer is not waited for.
    f->body_.append(data, room);
    f->cut_ = true;
    // Taking fewer bytes than offered makes curl stop with a write error; `cut_` is how Get knows
    // to count that as an answer.
    return 0;
  }

  // The host and port curl is about to connect to, from the URL it is fetching now.
  std::optional<std::string> Target() const {
    char* effective = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr) {
      return std::nullopt;
    }
    CURLU* u = curl_url();
    std::optional<std::string> out;
    // These two strings are allocated by curl_url_get and freed below, while `effective` belongs
    // to the handle and must not be freed.
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, effective, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string_view h(host);
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      out = proxy::JoinHostPort(h, port);
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return out;
  }

  // Runs the dial to its end on the calling thread and returns a connected descriptor, or
  // CURL_SOCKET_BAD with the reason in `dial_error_`.
  curl_socket_t Dial() {
    dial_error_.reset();
    auto address = Target();
    if (!address) {
      dial_error_ = Error("no target address");
      return CURL_SOCKET_BAD;
    }
    // A private loop in this thread; the caller's cancel signal cancels the dial through its slot.
    io_.restart();
    std::optional<tw::Result<proxy::Conn>> out;
    asio::cancellation_signal sig;
    asio::co_spawn(io_, DialInto(dialer_, *address, deadline_, &out),
                   asio::bind_cancellation_slot(sig.slot(), [&out](std::exception_ptr e) {
                     // An exception would leave `out` empty and the loop below waiting on the
                     // watcher; filling it in ends the wait.
                     if (e && !out) out.emplace(Error("dial failed"));
                   }));
    asio::posix::stream_descriptor watch(io_);
    // A duplicate, because `watch` closes its descriptor and the signal's own must stay open for
    // the next user.
    int fd = ::dup(cancel_.Fd());
    if (fd >= 0) {
      watch.assign(fd);
      watch.async_wait(asio::posix::stream_descriptor::wait_read, [&sig](const boost::system::error_code& ec) {
        // Closing `watch` after a finished dial also calls this, with an error set, and must not
        // emit.
        if (!ec) sig.emit(asio::cancellation_type::terminal);
      });
    }
    while (!out && io_.run_one() > 0) {
    }
    boost::system::error_code ignored;
    watch.close(ignored);
    // Works only after the close above: a wait still pending would keep run() from returning.
    io_.run();  // lets the watcher's handler go before the signal it refers to
    if (!out) out.emplace(Error("dial did not finish"));

    if (!*out) {
      dial_error_ = std::move(*out).error();
      return CURL_SOCKET_BAD;
    }
    auto& conn = out->value();
    if (!conn.pending.empty()) {
      // curl cannot be handed bytes the proxy already sent; the protocols here speak first.
      dial_error_ = Error("proxy sent data before the request");
      return CURL_SOCKET_BAD;
    }
    boost::system::error_code ec;
    // From here curl owns the descriptor and closes it; on the earlier failures it closes along
    // with `out`.
    curl_socket_t s = conn.socket.release(ec);
    if (ec) {
      dial_error_ = Error::FromCode(std::error_code(ec), "release socket");
      return CURL_SOCKET_BAD;
    }
    // The TLS clock starts after the dial, so a slow proxy does not use up the handshake's time.
    handshake_by_ = Clock::now() + settings_.tls_timeout;
    return s;
  }

  std::shared_ptr<proxy::ContextDialer> dialer_;
  // Held by reference, like the cancel signal below: both must outlive the Fetch.
  const Settings& settings_;
  const CancelSignal& cancel_;
  // Kept across the dials of one Get; a finished run leaves it stopped, hence the restart in Dial.
  asio::io_context io_;
  CURL* easy_ = nullptr;
  Deadline deadline_ = kNoDeadline;
  std::optional<Deadline> handshake_by_;  // set from the socket's hand-over until the request can go
  std::optional<Error> dial_error_;
  std::string body_;
  bool cut_ = false;
  bool headers_done_ = false;
};

}  // namespace

// Accepts dotted IPv4 and IPv6 text that carries an IPv4 address in mapped form; other IPv6 is
// refused.
bool HasIPv4Form(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  if (::inet_pton(AF_INET6, s.c_str(), buf) != 1) return false;
  // The mapped prefix is ten zero bytes and two 0xff; the last four bytes are the IPv4 address and
  // may be anything.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(buf, kMapped, sizeof kMapped) == 0;
}

std::string Shorten(std::string_view text) {
  if (text.empty()) return "no answer";
  auto pos = text.rfind(": ");
  // Keeps the innermost cause: "a: b: c" has its last separator at 4, 7 - 4 is under 80, and "c"
  // is returned. The separator counts, so a tail of over 77 characters leaves the text whole.
  if (pos != std::string_view::npos && text.size() - pos < 80) return std::string(text.substr(pos + 2));
  return std::string(text);
}

Result Measure(const router::Upstream& upstream, const Settings& settings, const CancelSignal& cancel) {
  GlobalInit();
  Result r;
  r.at = Time::Now();
  r.url = upstream.url;
  auto start = Clock::now();
  std::optional<Error> last;
  if (upstream.dialer == nullptr) {
    last = Error("no dialer for a blocked phone");
  } else {
    for (const auto& url : settings.echo_urls) {
      Fetch fetch(upstream.dialer, settings, cancel);
      auto got = fetch.Get(url);
      if (got) {
        r.ip = std::move(*got);
        r.ok = true;
        last.reset();
        break;
      }
      last = std::move(got).error();
    }
  }
  // Covers failed attempts too: a first URL that fails after 900 ms and a second that answers in
  // 200 give 1100.
  r.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!r.ok) r.err = Shorten(last ? std::string_view(last->message()) : std::string_view());
  return r;
}

std::vector<std::pair<std::string, Result>> CheckAll(const std::vector<std::shared_ptr<const router::Upstream>>& upstreams,
                                                     const Settings& settings, const CancelSignal& cancel) {
  GlobalInit();
  std::vector<std::shared_ptr<const router::Upstream>> checked;
  for (const auto& up : upstreams) {
    // Skipped upstreams get no entry, so positions in the result can differ from those in
    // `upstreams`; the phone's address identifies an entry.
    if (up && !up->blocked && up->dialer) checked.push_back(up);
  }
  // Sized before the threads start: each writes its own slot, and the vector never moves under
  // them.
  std::vector<std::pair<std::string, Result>> out(checked.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(checked.size());
    for (std::size_t i = 0; i < checked.size(); ++i) {
      // `i` is copied because the loop moves on; the references hold because the threads are
      // joined before these locals go.
      tasks.emplace_back([&, i] {
        ThreadSignalStack crash_stack;  // a fault handler runs even on overflow
        out[i] = {checked[i]->phone_ip, Measure(*checked[i], settings, cancel)};
      });
    }
  }  // every task joined
  return out;
}

}  // namespace tw::exitcheck

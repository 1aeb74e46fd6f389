// Sign-in with a device code: the user approves in the browser while the app polls the service.
#include "app/ops/app.h"
#include "app/os/computer.h"

namespace tw::app {

namespace {
constexpr const char* kStartFailed = "Couldn't reach Tarnwick. Check your internet connection and try again.";
}

SignIn App::SignInProgress() { return signin_.Get(); }

void App::CancelSignIn() { signin_.Cancel(); }

SignIn App::BeginSignIn() {
  CancelSignIn();
  json::Value body{{"device_id", DeviceId()}, {"name", ComputerName()}, {"os", OsWord()}};
  auto res = api_.Call("POST", "/v1/device/start", Secret(), body, true);
  if (!res.Ok()) {
    tel_->Report("signin_failed", "start: " + res.Text());
    SignIn s{"error", "", "", kStartFailed};
    signin_.Set(s);
    return s;
  }
  std::string code, secret, url;
  std::int64_t interval = 0, expires_in = 0;
  const auto& a = *res.answer;
  if (a.is_object()) {
    (void)json::DecodeValueInto(a.value("code", json::Value("")), code);
    (void)json::DecodeValueInto(a.value("poll_secret", json::Value("")), secret);
    (void)json::DecodeValueInto(a.value("verification_uri_complete", json::Value("")), url);
    (void)json::DecodeValueInto(a.value("interval", json::Value(0)), interval);
    (void)json::DecodeValueInto(a.value("expires_in", json::Value(0)), expires_in);
  }
  SignIn s{"waiting", code, url, ""};
  auto poll = signin_.Begin(s);
  std::shared_ptr<Shell> shell = CurrentShell();
  if (shell) shell->OpenUrl(url);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::int64_t>(expires_in, 0));
  Spawn([this, poll, code, secret, interval, deadline] { PollSignIn(poll, code, secret, interval, deadline); });
  return s;
}

void App::PollSignIn(std::shared_ptr<SignInPoll> poll, std::string code, std::string secret, std::int64_t interval,
                     std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::seconds(interval < 2 ? 3 : interval);
  auto next = Clock::now() + period;
  for (;;) {
    if (poll->WaitUntil(std::min(deadline, next)) || Clock::now() >= deadline) {
      signin_.Expire(code);
      return;
    }
    next += period;
    if (next < Clock::now()) next = Clock::now() + period;  // a slow poll skips ticks, as a ticker does

    json::Value body{{"code", code}, {"poll_secret", secret}};
    auto res = api_.Call("POST", "/v1/device/poll", Secret(), body, true,
                         httpc::Context{deadline, &poll->RequestCancel()});
    if (poll->Canceled()) return;
    if (res.refusal) {
      const std::string& c = res.refusal->code;
      std::string state = c == "denied"                                                   ? "denied"
                          : (c == "expired" || c == "already_used" || c == "unknown_code") ? "expired"
                                                                                           : "error";
      tel_->Report("signin_failed", "poll: " + c);
      signin_.SetFor(poll, SignIn{state, code, "", c});
      return;
    }
    if (!res.Ok()) continue;
    std::string status, key, email;
    if (res.answer->is_object()) {
      (void)json::DecodeValueInto(res.answer->value("status", json::Value("")), status);
      (void)json::DecodeValueInto(res.answer->value("device_key", json::Value("")), key);
      (void)json::DecodeValueInto(res.answer->value("email", json::Value("")), email);
    }
    if (status != "approved" || key.empty()) continue;

    if (auto st = keys_->Save(key); !st) {
      signin_.SetFor(poll, SignIn{"error", code, "", st.error().message()});
      return;
    }
    UpdatePrefs([&](Prefs& prefs) {
      if (email != prefs.email) prefs = Prefs{"", email, prefs.telemetry_off};  // another account chooses its own team
    });
    (void)RefreshAccount();
    if (!signin_.SetFor(poll, SignIn{"done", code, "", ""})) return;
    std::shared_ptr<Shell> shell = CurrentShell();
    if (shell) shell->ShowWindow();
    return;
  }
}

}  // namespace tw::app

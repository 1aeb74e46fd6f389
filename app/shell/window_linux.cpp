// The window on Linux: GTK 3 with WebKitGTK. The page comes from memory through the "tarnwick:"
// scheme; its calls arrive as script messages, run on worker threads through the dispatch table and
// are answered by resolving the page's promise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/ops/dispatch.h"
#include "app/os/browser.h"
#include "app/os/platform.h"
#include "app/shell/assets.h"
#include "app/shell/window.h"
#include "core/base/task_group.h"
#include "core/logx/logx.h"

namespace tw::app {

namespace {

constexpr const char* kOrigin = "tarnwick://app/";
constexpr int kWidth = 920, kHeight = 640, kMinWidth = 820, kMinHeight = 560;
// The page's background (#01010d), painted by the window and the web view before the page's first frame.
constexpr double kBackgroundRgb[3] = {1, 1, 13};
constexpr const char* kWindowCss = "window { background-color: rgb(1, 1, 13); }";

struct Window;

// One call's answer on its way back to the main thread.
struct Reply {
  Window* w;
  // The page's own number for the call, handed back so it can find the promise; -1 marks the
  // self-check's call.
  double id;
  bool ok;
  std::string value;  // JSON, or the error text
};

// Lives on RunWindow's stack while signal handlers, timers, worker calls and GtkShell hold plain
// pointers to it, so the main loop must have ended and the calls been closed before it goes.
struct Window {
  App* app = nullptr;
  WindowOptions opts;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string state_dir;
  bool loaded = false;
  // Keeps a second finished load from sending the test call and starting the timer again.
  bool self_test_sent = false;
  // Set to 1 by a failed step of the self-check; RunWindow turns it into an error once the main
  // loop has ended.
  int exit_status = 0;

  TaskGroup calls;  // the page's calls in flight
};

// ---- the page's files ------------------------------------------------------------------------

void OnSchemeRequest(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  const Asset* a = FindAsset(path != nullptr ? path : "");
  if (a == nullptr) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The bytes are static; the stream does not copy them.
  GInputStream* stream = g_memory_input_stream_new_from_data(a->data.data(), static_cast<gssize>(a->data.size()), nullptr);
  // WebKit gets the bare type: "text/html; charset=utf-8" becomes "text/html". Without a semicolon
  // find gives npos and substr keeps the whole text.
  std::string mime(a->mime.substr(0, a->mime.find(';')));
  webkit_uri_scheme_request_finish(req, stream, static_cast<gint64>(a->data.size()), mime.c_str());
  g_object_unref(stream);
}

// ---- calls from the page ---------------------------------------------------------------------

gboolean DeliverReply(gpointer data) {
  // Runs on the main thread, where the web view must be used, and takes over the Reply that
  // OnScriptMessage allocated, freeing it on return.
  std::unique_ptr<Reply> r(static_cast<Reply*>(data));
  Window* w = r->w;
  // A result is JSON already and goes into the script as it is. Error text has to be quoted and
  // escaped first, or a quote or line break in it would break the script.
  std::string value = r->ok ? r->value : json::Dump(json::Value(r->value));
  // The leading test makes the script do nothing on a page that has not defined the resolver. A
  // result of true for call 7 arrives there as the arguments 7, true, true.
  std::string script = "window.__tarnwickResolve && window.__tarnwickResolve(" + json::Dump(json::Value(r->id)) + "," +
                       (r->ok ? "true" : "false") + "," + value + ");";
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  if (r->id == -1 && !w->opts.snapshot_path.empty()) {
    std::printf("window: Version through the page's channel: %s\n", r->value.c_str());
    std::fflush(stdout);
  }
  // Ends the idle source after one run; a second run would use the Reply that was just freed.
  return G_SOURCE_REMOVE;
}

bool FromOurPage(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && std::string_view(uri).starts_with(kOrigin);
}

// Runs on the main thread, so it only checks and unpacks the message; Dispatch runs in a spawned
// task and its answer returns through DeliverReply.
void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!FromOurPage(w->view)) {
    logx::Warn("window: a call from a page that is not ours was refused");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_json(value, 0);
  auto msg = json::Parse(text != nullptr ? text : "");
  g_free(text);
  // The order matters: each test makes the next one valid, with contains before the lookup by key.
  // A message without a numeric id could not be answered, as there is no promise to name.
  if (!msg || !msg->is_object() || !msg->contains("id") || !(*msg)["id"].is_number() || !msg->contains("op") ||
      !(*msg)["op"].is_string()) {
    logx::Warn("window: a malformed call from the page was dropped");
    return;
  }
  double id = (*msg)["id"].get<double>();
  std::string op = (*msg)["op"].get<std::string>();
  json::Value args = msg->value("args", json::Value::array());
  // The id, op and args are captured by value because the parsed message ends with this function,
  // while the task may still be running.
  auto st = w->calls.Spawn([w, id, op, args] {
    auto r = Dispatch(*w->app, op, args);
    auto* reply = new Reply{w, id, r.Ok(), r.Ok() ? json::Dump(*r) : r.error().message()};
    // GLib allows g_idle_add from any thread, which is how the answer crosses from the worker to
    // the main loop. The Reply belongs to DeliverReply from here.
    g_idle_add(DeliverReply, reply);
  });
  // A call that cannot run is answered with why, or the page would wait for it forever; a closing
  // window answers nothing.
  if (!st && !st.error().Is(Errc::kCanceled)) {
    logx::Warn("window: {} not started: {}", op, st.error());
    g_idle_add(DeliverReply, new Reply{w, id, false, st.error().message()});
  }
}

// ---- navigation: only our page inside, everything else in the user's browser ------------------

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves other decisions, such as those about responses, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri != nullptr ? uri : "";
  // A request for a new window is refused even for our own address, so the page stays in this one
  // view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(kOrigin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Just what IsWebUrl accepts goes to the browser; a target of another kind is dropped without a
  // message.
  if (IsWebUrl(target)) {
    (void)OpenInBrowser(target);
  }
  return TRUE;
}

// ---- the self-check --------------------------------------------------------------------------

void OnSnapshot(GObject* source, GAsyncResult* res, gpointer data) {
  // The last step of the self-check: success and failure both reach the destroy call at the end,
  // so the run does not hang on a failed screenshot.
  auto* w = static_cast<Window*>(data);
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (surface == nullptr) {
    std::fprintf(stderr, "window: snapshot failed: %s\n", err != nullptr ? err->message : "?");
    if (err != nullptr) g_error_free(err);
    w->exit_status = 1;
  } else {
    cairo_status_t st = cairo_surface_write_to_png(surface, w->opts.snapshot_path.c_str());
    cairo_surface_destroy(surface);
    if (st != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "window: cannot write %s\n", w->opts.snapshot_path.c_str());
      w->exit_status = 1;
    } else {
      std::printf("window: screenshot %s\n", w->opts.snapshot_path.c_str());
    }
  }
  std::fflush(stdout);
  // Destroying the window directly sends no delete-event, so OnDelete does not save a size; the
  // destroy signal then quits the main loop.
  gtk_widget_destroy(w->window);
}

void OnRendered(GObject* source, GAsyncResult* res, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (v == nullptr) {
    std::fprintf(stderr, "window: page check failed: %s\n", err != nullptr ? err->message : "?");
    if (err != nullptr) g_error_free(err);
    // The failure is noted but the screenshot is still taken, since OnSnapshot is what closes the
    // window.
    w->exit_status = 1;
  } else {
    char* s = jsc_value_to_string(v);
    std::printf("window: page rendered: %s\n", s);
    g_free(s);
    g_object_unref(v);
  }
  std::fflush(stdout);
  webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               OnSnapshot, w);
}

gboolean SelfCheck(gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Yields one line, as runs of white space become single spaces. A page without the root element
  // reports 0 elements and an empty text.
  const char* script =
      "(function(){var r=document.getElementById('root');"
      "return document.title+' / '+(r?r.querySelectorAll('*').length:0)+' elements / text: '+"
      "(r?r.innerText.replace(/\\s+/g,' '):'');})()";
  webkit_web_view_evaluate_javascript(w->view, script, -1, nullptr, nullptr, nullptr, OnRendered, w);
  return G_SOURCE_REMOVE;
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event != WEBKIT_LOAD_FINISHED || w->opts.snapshot_path.empty() || w->self_test_sent) return;
  w->self_test_sent = true;
  // One call the way the page makes them, answered like any other.
  const char* call = "window.webkit.messageHandlers.tarnwick.postMessage({id:-1,op:'Version',args:[]});";
  webkit_web_view_evaluate_javascript(view, call, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  // The delay counts from the end of the load and gives the page time to draw; nothing here waits
  // for the test call's answer.
  g_timeout_add(static_cast<guint>(w->opts.snapshot_delay_ms), SelfCheck, w);
}

// The window's last size, kept with the web view's state.
void LoadSize(Window& w, int& width, int& height) {
  std::ifstream in(w.state_dir + "/window-size");
  int a = 0, b = 0;
  // Both numbers must pass or the caller's defaults stay: "1000 700" is taken, while "800 700" is
  // dropped whole because 800 is under the minimum width of 820. A missing file fails at the first
  // read.
  if (in >> a >> b && a >= kMinWidth && b >= kMinHeight && a < 10000 && b < 10000) {
    width = a;
    height = b;
  }
}

gboolean OnDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  std::error_code ec;
  std::filesystem::create_directories(w->state_dir, ec);
  // Width then height, the order LoadSize reads. If the folder could not be made, the stream does
  // not open and the size is simply not kept.
  std::ofstream(w->state_dir + "/window-size") << width << " " << height << "\n";
  // FALSE lets GTK go on to destroy the window; TRUE would keep it open.
  return FALSE;
}

class GtkShell : public Shell {
 public:
  explicit GtkShell(Window* w) : w_(w) {}
  void OpenUrl(const std::string& url) override { (void)OpenInBrowser(url); }
  void ShowWindow() override {
    // Queued for the main loop rather than called here, so the App may ask from another thread.
    // The lambda captures nothing, as a C callback requires, and gets the Window as its data.
    g_idle_add(
        [](gpointer data) -> gboolean {
          gtk_window_present(GTK_WINDOW(static_cast<Window*>(data)->window));
          return G_SOURCE_REMOVE;
        },
        w_);
  }

 private:
  Window* w_;
};

}  // namespace

Status RunWindow(App& app, const WindowOptions& opts) {
  // Unlike gtk_init, this returns on failure instead of ending the program, so the caller gets an
  // error.
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  Window w;
  w.app = &app;
  w.opts = opts;

  // The web view's folders are the ones the reset removes.
  auto home = HomeDir();
  auto folders = WebViewFolders(home ? *home : std::string());
  // The positions follow the Linux WebViewFolders: 0 is data, 1 is cache, 2 is state. Changing the
  // order there would move the folders here.
  w.state_dir = folders.at(2);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", folders.at(0).c_str(),
                                                                   "base-cache-directory", folders.at(1).c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(context, "tarnwick", OnSchemeRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tarnwick");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name after the colons must match the handler registered next and the page's
  // messageHandlers.tarnwick. Connecting first means no message can arrive without a listener.
  g_signal_connect(content, "script-message-received::tarnwick", G_CALLBACK(OnScriptMessage), &w);
  webkit_user_content_manager_register_script_message_handler(content, "tarnwick");

  // The context and content manager can be given only at construction. The new view's reference is
  // floating and is taken over by the window in gtk_container_add, so it is not released at the
  // end.
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // GdkRGBA takes channels from 0 to 1, so the blue 13 becomes about 0.051.
  GdkRGBA bg{kBackgroundRgb[0] / 255, kBackgroundRgb[1] / 255, kBackgroundRgb[2] / 255, 1.0};
  webkit_web_view_set_background_color(w.view, &bg);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(OnDecidePolicy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(OnLoadChanged), &w);

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), "Tarnwick");
  // Without this the theme's grey shows until the web view draws.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  int width = kWidth, height = kHeight;
  LoadSize(w, width, height);
  gtk_window_set_default_size(GTK_WINDOW(w.window), width, height);
  gtk_widget_set_size_request(w.window, kMinWidth, kMinHeight);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "delete-event", G_CALLBACK(OnDelete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // Comes after the window is made, because the shell's ShowWindow presents w.window.
  app.Startup(std::make_shared<GtkShell>(&w));
  webkit_web_view_load_uri(w.view, (std::string(kOrigin) + "index.html").c_str());
  gtk_widget_show_all(w.window);
  gtk_main();

  // The App and the page's calls are closed while w still exists, since a running call uses both.
  app.Close();
  w.calls.Close();
  g_object_unref(content);
  g_object_unref(context);
  g_object_unref(data);
  if (w.exit_status != 0) return Error("the window's self-check failed");
  return Ok();
}

}  // namespace tw::app

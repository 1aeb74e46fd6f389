// The window on macOS: one NSWindow around a WKWebView. The page comes from memory through the
// "tarnwick:" scheme; its calls arrive as script messages, run off the main thread through the
// dispatch table and are answered with evaluateJavaScript.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/ops/dispatch.h"
#include "app/os/browser.h"
#include "app/shell/assets.h"
#include "app/shell/window.h"

namespace {
tw::app::App* g_app = nullptr;
constexpr const char* kOrigin = "tarnwick://app/";
}  // namespace

@interface TWSchemeHandler : NSObject <WKURLSchemeHandler>
@end

@implementation TWSchemeHandler
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  std::string path = task.request.URL.path.UTF8String ? task.request.URL.path.UTF8String : "";
  const tw::app::Asset* a = tw::app::FindAsset(path);
  if (a == nullptr) {
    [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain code:NSURLErrorFileDoesNotExist userInfo:nil]];
    return;
  }
  std::string mime(a->mime.substr(0, a->mime.find(';')));
  NSURLResponse* res = [[NSURLResponse alloc] initWithURL:task.request.URL
                                                 MIMEType:[NSString stringWithUTF8String:mime.c_str()]
                                    expectedContentLength:(NSInteger)a->data.size()
                                         textEncodingName:nil];
  [task didReceiveResponse:res];
  [task didReceiveData:[NSData dataWithBytesNoCopy:(void*)a->data.data() length:a->data.size() freeWhenDone:NO]];
  [task didFinish];
}
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
}
@end

@interface TWBridge : NSObject <WKScriptMessageHandler, WKNavigationDelegate, WKUIDelegate, NSWindowDelegate>
@property(nonatomic, weak) WKWebView* view;
@end

@implementation TWBridge
- (void)userContentController:(WKUserContentController*)controller didReceiveScriptMessage:(WKScriptMessage*)message {
  // Only our own page may call.
  if (![message.frameInfo.request.URL.absoluteString hasPrefix:[NSString stringWithUTF8String:kOrigin]]) return;
  if (![message.body isKindOfClass:[NSDictionary class]]) return;
  NSError* err = nil;
  NSData* data = [NSJSONSerialization dataWithJSONObject:message.body options:0 error:&err];
  if (data == nil) return;
  auto msg = tw::json::Parse(std::string((const char*)data.bytes, data.length));
  if (!msg || !msg->contains("id") || !(*msg)["id"].is_number() || !msg->contains("op") || !(*msg)["op"].is_string()) {
    return;
  }
  double id = (*msg)["id"].get<double>();
  std::string op = (*msg)["op"].get<std::string>();
  tw::json::Value args = msg->value("args", tw::json::Value::array());
  WKWebView* view = self.view;
  std::thread([view, id, op, args] {
    auto r = tw::app::Dispatch(*g_app, op, args);
    std::string value = r.Ok() ? tw::json::Dump(*r) : tw::json::Dump(tw::json::Value(r.error().message()));
    std::string script = "window.__tarnwickResolve && window.__tarnwickResolve(" + tw::json::Dump(tw::json::Value(id)) +
                         "," + (r.Ok() ? "true" : "false") + "," + value + ");";
    NSString* js = [NSString stringWithUTF8String:script.c_str()];
    dispatch_async(dispatch_get_main_queue(), ^{
      [view evaluateJavaScript:js completionHandler:nil];
    });
  }).detach();
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  NSString* url = action.request.URL.absoluteString;
  if ([url hasPrefix:[NSString stringWithUTF8String:kOrigin]]) {
    decisionHandler(WKNavigationActionPolicyAllow);
    return;
  }
  decisionHandler(WKNavigationActionPolicyCancel);
  std::string target = url.UTF8String ? url.UTF8String : "";
  if (tw::app::IsWebUrl(target)) [[NSWorkspace sharedWorkspace] openURL:action.request.URL];
}

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
  std::string target = action.request.URL.absoluteString.UTF8String ?: "";
  if (tw::app::IsWebUrl(target)) [[NSWorkspace sharedWorkspace] openURL:action.request.URL];
  return nil;
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)app {
  return YES;
}
@end

namespace tw::app {

namespace {

class CocoaShell : public Shell {
 public:
  explicit CocoaShell(NSWindow* w) : window_(w) {}
  void OpenUrl(const std::string& url) override {
    if (!IsWebUrl(url)) return;
    NSURL* u = [NSURL URLWithString:[NSString stringWithUTF8String:url.c_str()]];
    if (u != nil) [[NSWorkspace sharedWorkspace] openURL:u];
  }
  void ShowWindow() override {
    NSWindow* w = window_;
    dispatch_async(dispatch_get_main_queue(), ^{
      [NSApp activateIgnoringOtherApps:YES];
      [w makeKeyAndOrderFront:nil];
    });
  }

 private:
  NSWindow* window_;
};

}  // namespace

Status RunWindow(App& app, const WindowOptions&) {
  g_app = &app;
  @autoreleasepool {
    [NSApplication sharedApplication];
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
    NSWindow* window = [[NSWindow alloc]
        initWithContentRect:NSMakeRect(0, 0, 920, 640)
                  styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                            NSWindowStyleMaskResizable | NSWindowStyleMaskFullSizeContentView
                    backing:NSBackingStoreBuffered
                      defer:NO];
    window.title = @"Tarnwick";
    window.minSize = NSMakeSize(820, 560);
    window.titlebarAppearsTransparent = YES;
    window.titleVisibility = NSWindowTitleHidden;
    NSToolbar* toolbar = [[NSToolbar alloc] initWithIdentifier:@"main"];
    toolbar.showsBaselineSeparator = NO;
    window.toolbar = toolbar;
    window.appearance = [NSAppearance appearanceNamed:NSAppearanceNameDarkAqua];
    window.backgroundColor = [NSColor colorWithSRGBRed:1 / 255.0 green:1 / 255.0 blue:13 / 255.0 alpha:1];

    TWBridge* bridge = [TWBridge new];
    WKWebViewConfiguration* config = [WKWebViewConfiguration new];
    [config setURLSchemeHandler:[TWSchemeHandler new] forURLScheme:@"tarnwick"];
    [config.userContentController addScriptMessageHandler:bridge name:@"tarnwick"];
    WKWebView* view = [[WKWebView alloc] initWithFrame:window.contentView.bounds configuration:config];
    view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    [view setValue:@NO forKey:@"drawsBackground"];
    view.navigationDelegate = bridge;
    view.UIDelegate = bridge;
    bridge.view = view;
    window.contentView = view;
    [window center];

    app.Startup(std::make_shared<CocoaShell>(window));
    [view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:@"tarnwick://app/index.html"]]];
    [window makeKeyAndOrderFront:nil];
    NSApp.delegate = (id<NSApplicationDelegate>)bridge;
    [NSApp activateIgnoringOtherApps:YES];
    [NSApp run];
  }
  return Ok();
}

}  // namespace tw::app

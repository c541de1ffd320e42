#include "desktop/shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "desktop/shell/assets.h"
#include "desktop/shell/bridge_protocol.h"
#include "platform/task.h"
#include "platform/text.h"

namespace zv::shell {

struct ShellEventSink::Target {
  WebKitWebView* view = nullptr;  // the window's view while it exists
};

struct ShellNotifier::Target {
  GApplication* app = nullptr;  // while the application runs
};

namespace {

constexpr char kAppId[] = "com.zorventis.nodeagent";
constexpr char kWindowTitle[] = "Zorventis Node Agent";
constexpr char kWindowLabel[] = "main";
constexpr int kWidth = 1400;
constexpr int kHeight = 900;
constexpr int kMinWidth = 1000;
constexpr int kMinHeight = 700;

// The bridge lives in its own script world: page scripts and foreign frames never see the
// message handler, only the DOM events the relay exchanges with the page.
constexpr char kWorld[] = "zv-bridge";
constexpr char kHandler[] = "zvBridge";
constexpr char kRelayUri[] = "app://localhost/zv-relay.js";

// Injected at document start into the top frame of app pages only. It marks the page as
// native (as soon as the root element exists) and relays JSON text both ways; it never
// evaluates what it receives.
constexpr char kRelayScript[] = R"JS((() => {
  if (location.protocol !== 'app:' || location.host !== 'localhost') return;
  const mark = () => {
    const root = document.documentElement;
    if (!root) return false;
    root.dataset.native = '1';
    return true;
  };
  if (!mark()) {
    const watch = new MutationObserver(() => { if (mark()) watch.disconnect(); });
    watch.observe(document, { childList: true });
  }
  const port = window.webkit.messageHandlers.zvBridge;
  const answer = (text) => document.dispatchEvent(new CustomEvent('native:reply', { detail: text }));
  document.addEventListener('native:invoke', (ev) => {
    if (typeof ev.detail !== 'string') return;
    const call = ev.detail;
    // A message the native side refused (or answered with nothing) still gets a reply for its
    // id, so that the page's call ends with an error instead of waiting.
    const fail = (why) => {
      let id;
      try { id = JSON.parse(call).id; } catch { return; }
      if (typeof id !== 'number') return;
      answer(JSON.stringify({ id, ok: false, error: 'the window refused the call: ' + why }));
    };
    port.postMessage(call).then((reply) => {
      if (typeof reply === 'string') answer(reply);
      else fail('no reply');
    }, (err) => fail(String((err && err.message) || err)));
  });
})();)JS";

// Runs in the bridge world with `text` bound as an argument: the JSON is never part of code.
constexpr char kDispatchEvent[] =
    "document.dispatchEvent(new CustomEvent('native:event', { detail: text }));";

struct Shell {
  ShellOptions options;
  ShellParts parts;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool ready = false;
  bool handed_to_automation = false;
};

// ---- assets ----------------------------------------------------------------------------------

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer /*data*/) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || !is_app_uri(uri)) {
    finish_not_found(request);
    return;
  }
  const Asset* asset = find_asset(assets(), path == nullptr ? "/" : path);
  if (asset == nullptr) {
    finish_not_found(request);
    return;
  }
  auto size = static_cast<gint64>(asset->data.size());
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), size, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  std::string mime(asset->mime_type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- bridge ----------------------------------------------------------------------------------

// A reply owed to the page. Created and finished on the GTK thread; in between it is owned by
// the command's task, which hands it back with g_idle_add.
struct PendingReply {
  JSCContext* context;
  WebKitScriptMessageReply* reply;
  std::string text;
};

void send_reply(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean deliver_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  send_reply(pending->context, pending->reply, pending->text);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
  return G_SOURCE_REMOVE;
}

Awaitable<void> run_call(const desktop::CommandTable* table, std::string text,
                         PendingReply* pending) {
  pending->text = co_await answer_call(*table, std::move(text));
  g_idle_add(deliver_reply, pending);
}

gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // The relay only exists in app pages, but the page shown may have changed since the message
  // was sent: only the app's own origin may call commands.
  const char* uri = shell->view == nullptr ? nullptr : webkit_web_view_get_uri(shell->view);
  if (uri == nullptr || !is_app_uri(uri)) {
    std::fprintf(stderr, "[shell] call refused from %s\n", printable(uri ? uri : "").c_str());
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  JSCContext* context = jsc_value_get_context(value);
  if (!jsc_value_is_string(value)) {
    send_reply(context, reply, reply_error(nullptr, "invalid call"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string text(raw);
  g_free(raw);
  auto* pending = new PendingReply{
      JSC_CONTEXT(g_object_ref(context)), webkit_script_message_reply_ref(reply), {}};
  spawn(shell->parts.runtime->executor(),
        run_call(shell->parts.commands, std::move(text), pending), "command");
  return TRUE;
}

// ---- events ----------------------------------------------------------------------------------

struct PendingEvent {
  std::shared_ptr<ShellEventSink::Target> target;
  std::string text;
};

gboolean deliver_event(gpointer data) {
  std::unique_ptr<PendingEvent> event(static_cast<PendingEvent*>(data));
  WebKitWebView* view = event->target->view;
  if (view == nullptr) return G_SOURCE_REMOVE;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !is_app_uri(uri)) return G_SOURCE_REMOVE;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "text", "s", event->text.c_str());
  webkit_web_view_call_async_javascript_function(view, kDispatchEvent, -1,
                                                 g_variant_dict_end(&dict), kWorld, kRelayUri,
                                                 nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// ---- notifications ---------------------------------------------------------------------------

struct PendingNotice {
  std::shared_ptr<ShellNotifier::Target> target;
  desktop::Notice notice;
};

gboolean deliver_notice(gpointer data) {
  std::unique_ptr<PendingNotice> pending(static_cast<PendingNotice*>(data));
  GApplication* app = pending->target->app;
  if (app == nullptr) return G_SOURCE_REMOVE;
  GNotification* notification = g_notification_new(pending->notice.title.c_str());
  g_notification_set_body(notification, pending->notice.body.c_str());
  // Without a default action, a click on the notification activates the application, which
  // brings its window forward.
  g_application_send_notification(app, pending->notice.id.c_str(), notification);
  g_object_unref(notification);
  return G_SOURCE_REMOVE;
}

// ---- navigation ------------------------------------------------------------------------------

void on_external_opened(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  auto* uri = static_cast<char*>(data);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    std::fprintf(stderr, "[shell] could not open %s: %s\n", printable(uri).c_str(),
                 printable(error->message).c_str());
    g_error_free(error);
  }
  g_free(uri);
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*data*/) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default handling
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw == nullptr ? "" : raw;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (navigation_allowed(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      std::fprintf(stderr, "[shell] navigation refused: %s\n", printable(uri).c_str());
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // A new window: never opened inside the program. A clicked `_blank` link to the web, mail or
  // a phone number goes to the system's handler.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      opens_externally(uri)) {
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_external_opened,
                                            g_strdup(uri.c_str()));
  } else {
    std::fprintf(stderr, "[shell] new window refused: %s\n", printable(uri).c_str());
  }
  return TRUE;
}

// Start-up milestones on standard error, for the benchmark (ZV_DESKTOP_TRACE set).
void trace(const char* what) {
  static const bool kOn = g_getenv("ZV_DESKTOP_TRACE") != nullptr;
  static const gint64 kStart = g_get_monotonic_time();
  if (!kOn) return;
  std::fprintf(stderr, "[shell] %s (+%lld ms)\n", what,
               static_cast<long long>((g_get_monotonic_time() - kStart) / 1000));
}

void mark_ready(Shell* shell) {
  if (shell->ready) return;
  shell->ready = true;
  trace("first page loaded");
  if (shell->parts.on_ready) shell->parts.on_ready();
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) trace("first page committed");
  // The page subscribes to events while it loads; greeting it earlier would go unheard.
  if (event == WEBKIT_LOAD_FINISHED) mark_ready(static_cast<Shell*>(data));
}

// ---- window ----------------------------------------------------------------------------------

void on_window_destroy(GtkWidget* /*widget*/, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->parts.events->target()->view = nullptr;
  shell->view = nullptr;
  shell->window = nullptr;
}

// The page or a driver's session asked to close the view (window.close(), or the end of an
// automation session): the window goes, and with the last window the program ends through its
// orderly shutdown, instead of staying open until someone kills it.
void on_view_close(WebKitWebView* /*view*/, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window != nullptr) gtk_widget_destroy(shell->window);
}

void ensure_window(Shell* shell) {
  if (shell->window != nullptr) return;
  trace("window");
  WebKitWebContext* context = webkit_web_context_get_default();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
  g_signal_connect(content, "script-message-with-reply-received::zvBridge",
                   G_CALLBACK(on_script_message), shell);
  const char* allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);

  // Painting on the CPU: the page is a light dashboard, and GL compositing without a GPU
  // (software GL) shows each change late and costs memory in every process.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "hardware-acceleration-policy",
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);

  shell->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", shell->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
  g_signal_connect(shell->view, "load-changed", G_CALLBACK(on_load_changed), shell);
  g_signal_connect(shell->view, "close", G_CALLBACK(on_view_close), shell);

  shell->window = gtk_application_window_new(shell->app);
  GtkWindow* window = GTK_WINDOW(shell->window);
  gtk_window_set_title(window, kWindowTitle);
  gtk_widget_set_name(shell->window, kWindowLabel);
  gtk_window_set_role(window, kWindowLabel);
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry limits{};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
  g_signal_connect(shell->window, "destroy", G_CALLBACK(on_window_destroy), shell);

  shell->parts.events->target()->view = shell->view;
  webkit_web_view_load_uri(shell->view, std::string(kStartPage).c_str());
  gtk_widget_show_all(shell->window);
}

// The window labelled "main", when it exists.
GtkWindow* main_window(Shell* shell) {
  for (GList* w = gtk_application_get_windows(shell->app); w != nullptr; w = w->next) {
    if (std::strcmp(gtk_widget_get_name(GTK_WIDGET(w->data)), kWindowLabel) == 0) {
      return GTK_WINDOW(w->data);
    }
  }
  return nullptr;
}

void on_activate(GApplication* /*app*/, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (GtkWindow* window = main_window(shell)) {
    // Another launch of the program: bring the running window forward.
    gtk_window_present(window);
    return;
  }
  ensure_window(shell);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession* /*session*/, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // The driver gets the one window of the program; there is no second one to give.
  if (shell->handed_to_automation) return nullptr;
  ensure_window(shell);
  shell->handed_to_automation = true;
  return shell->view;
}

void on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session,
                           gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "zorventis-agent-desktop");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void on_startup(GApplication* /*app*/, gpointer data) {
  trace("startup");
  auto* shell = static_cast<Shell*>(data);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), on_app_request,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  if (shell->options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), shell);
  }
}

}  // namespace

ShellOptions take_shell_flags(int& argc, char** argv) {
  ShellOptions options;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      options.automation = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return options;
}

ShellEventSink::ShellEventSink() : target_(std::make_shared<Target>()) {}
ShellEventSink::~ShellEventSink() = default;

void ShellEventSink::emit(std::string_view name, const json& payload) {
  // Fire-and-forget: the GTK thread delivers it (or drops it when no app page is shown).
  g_idle_add(deliver_event, new PendingEvent{target_, event_text(name, payload)});
}

ShellNotifier::ShellNotifier() : target_(std::make_shared<Target>()) {}
ShellNotifier::~ShellNotifier() = default;

void ShellNotifier::notify(const desktop::Notice& notice) {
  // Sent on the GTK thread, in the order given (the main loop runs idle sources of one
  // priority in the order they were added).
  g_idle_add(deliver_notice, new PendingNotice{target_, notice});
}

int run_shell(int argc, char** argv, const ShellOptions& options, ShellParts parts) {
  trace("shell start");
  Shell shell;
  shell.options = options;
  shell.parts = std::move(parts);
  shell.app = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(shell.app, "startup", G_CALLBACK(on_startup), &shell);
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
  if (shell.parts.notifier) shell.parts.notifier->target()->app = G_APPLICATION(shell.app);
  int status = g_application_run(G_APPLICATION(shell.app), argc, argv);
  if (shell.parts.notifier) shell.parts.notifier->target()->app = nullptr;
  g_object_unref(shell.app);
  return status;
}

}  // namespace zv::shell

// The platform's own share of the desktop figures: a GTK application with one window and a web
// view set up like the desktop program's (CPU painting, minimal cache), showing a one-line page.
// desktop_bench.mjs launches it the same way as the program and reports both, so a change in the
// program's figures can be told apart from the cost of the web engine on this machine.

#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

gint64 started;

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer /*data*/) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fprintf(stderr, "[shell] first page loaded (+%lld ms)\n",
               static_cast<long long>((g_get_monotonic_time() - started) / 1000));
}

void on_activate(GtkApplication* app, gpointer /*data*/) {
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><h1>Dashboard</h1>", nullptr);
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  started = g_get_monotonic_time();
  GtkApplication* app =
      gtk_application_new("com.zorventis.nodeagent.floor", G_APPLICATION_DEFAULT_FLAGS);
  webkit_web_context_set_cache_model(webkit_web_context_get_default(),
                                     WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}

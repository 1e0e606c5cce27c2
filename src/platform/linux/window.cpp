// A GTK window hosting one WebKit web view.
#include <fmt/format.h>

#include "platform/linux/descriptors.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "shell/asset_request.hpp"
#include "support/log.hpp"

namespace solvane::platform {

namespace {

class GtkCloseRequest final : public shell::CloseRequest {
 public:
  void prevent_close() override { prevented = true; }
  bool prevented = false;
};

shell::Expected<GdkPixbuf*> pixbuf_of(const shell::Image& image) {
  const std::size_t expected = std::size_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.rgba.size() != expected) {
    return shell::fail(
        fmt::format("window icon has {} bytes for {}x{} pixels", image.rgba.size(), image.width, image.height));
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  if (!pixbuf) return shell::fail("window icon could not be made");
  return pixbuf;
}

}  // namespace

shell::Expected<std::shared_ptr<WebWindow>> WebWindow::create(const std::shared_ptr<GtkApp>& app,
                                                              shell::WindowConfig config) {
  GdkPixbuf* icon = nullptr;
  if (config.icon) {
    auto made = pixbuf_of(*config.icon);
    if (!made) return shell::fail(made.error());
    icon = *made;
  }

  auto self = std::shared_ptr<WebWindow>(new WebWindow(app, config.label, config.web_process_pacing));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_bridge(content, app, self, config.initialization_script);
  self->view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context(), "user-content-manager", content, nullptr));
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->window_ = window;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(config.inner_width), static_cast<int>(config.inner_height));
  if (config.min_inner_width || config.min_inner_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_inner_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_inner_height.value_or(0));
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (icon) {
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  if (config.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(self->view_));

  // The signals get a plain pointer: the window's entry in the app keeps
  // the object alive until "destroy", where the connections end.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), self.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), self.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), self.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), self.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), self.get());
  g_signal_connect(self->view_, "load-changed", G_CALLBACK(on_load_changed), self.get());
  g_signal_connect(self->view_, "resource-load-started", G_CALLBACK(on_resource_load_started), self.get());
  g_signal_connect(self->view_, "notify::uri", G_CALLBACK(on_uri_changed), self.get());
  g_signal_connect(self->view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self.get());
  // A window that waits to load its page again looks alive: the user who
  // presses a key or a button in it gets the page at once. The view handles
  // button presses itself, so they are taken there, before its own handler;
  // key presses reach the toplevel first.
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_user_input), self.get());
  g_signal_connect(self->view_, "button-press-event", G_CALLBACK(on_user_input), self.get());

  self->start_url_ = config.start.kind == shell::StartPage::Kind::AppPath ? shell::local_asset_url(config.start.value)
                                                                          : config.start.value;
  self->load(self->start_url_);
  gtk_widget_show_all(window);
  gtk_window_present(w);
  return self;
}

WebWindow::~WebWindow() = default;

void WebWindow::destroy() {
  if (window_) gtk_widget_destroy(window_);
}

template <class T>
shell::Expected<T> WebWindow::on_main(std::function<shell::Expected<T>()> fn) {
  auto app = app_.lock();
  if (!app) return shell::fail("the application has ended");
  shell::Expected<T> result = shell::fail("the event loop has ended");
  app->run_on_main_wait([&] {
    if (!window_) {
      result = shell::fail(fmt::format("window {} is gone", label_));
      return;
    }
    result = fn();
  });
  return result;
}

shell::Status WebWindow::navigate(std::string_view url) {
  std::string target(url);
  return on_main<void>([&]() -> shell::Status {
    // A load starts a web process at once: a pending reload has nothing
    // left to do.
    if (end_reload_wait())
      restart_web_process(target);
    else
      load(target);
    return {};
  });
}

shell::Expected<bool> WebWindow::restore_page() {
  return on_main<bool>([&]() -> shell::Expected<bool> { return restore_now(); });
}

shell::Expected<std::string> WebWindow::url() {
  return on_main<std::string>([&]() -> shell::Expected<std::string> {
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !*uri) return shell::fail("the webview has not loaded a page");
    return std::string(uri);
  });
}

shell::Expected<bool> WebWindow::is_visible() {
  // An iconified window stays visible to GTK; only a hidden one is not.
  return on_main<bool>([&]() -> shell::Expected<bool> { return gtk_widget_get_visible(window_) != FALSE; });
}

shell::Status WebWindow::show() {
  return on_main<void>([&]() -> shell::Status {
    gtk_widget_show(window_);
    return {};
  });
}

shell::Status WebWindow::hide() {
  return on_main<void>([&]() -> shell::Status {
    gtk_widget_hide(window_);
    return {};
  });
}

shell::Status WebWindow::unminimize() {
  return on_main<void>([&]() -> shell::Status {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  });
}

shell::Status WebWindow::set_focus() {
  return on_main<void>([&]() -> shell::Status {
    // present() asks the window manager to raise and focus the window; the
    // current event time lets it through focus-stealing prevention.
    gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  });
}

void WebWindow::on_window_event(shell::WindowEventHandler handler) {
  auto app = app_.lock();
  if (!app) return;
  auto self = shared_from_this();
  app->run_on_main_wait([self, h = std::move(handler)]() mutable { self->handlers_.push_back(std::move(h)); });
}

void WebWindow::emit(const shell::WindowEvent& event) {
  // A handler may attach another one; iterate over a copy.
  auto handlers = handlers_;
  for (auto& handler : handlers) {
    try {
      handler(event);
    } catch (const std::exception& e) {
      logf("solvane-window", "window event handler failed: {}", e.what());
    } catch (...) {
      log_line("solvane-window", "window event handler failed");
    }
  }
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  GtkCloseRequest request;
  shell::WindowEvent event;
  event.kind = shell::WindowEvent::Kind::CloseRequested;
  event.close_request = &request;
  self->emit(event);
  return request.prevented ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  g_signal_handlers_disconnect_by_data(widget, data);
  // Whatever ends the web process from here on is the teardown, not a crash.
  if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, data);
  self->end_reload_wait();
  self->window_ = nullptr;
  self->view_ = nullptr;
  shell::WindowEvent event;
  event.kind = shell::WindowEvent::Kind::Destroyed;
  // Keep the object alive while its handlers run: forgetting it may drop the
  // last reference.
  auto keep = self->shared_from_this();
  self->emit(event);
  if (auto app = self->app_.lock()) app->forget_window(self->label_, self);
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  shell::WindowEvent event;
  event.kind = shell::WindowEvent::Kind::Focused;
  static_cast<WebWindow*>(data)->emit(event);
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  shell::WindowEvent event;
  event.kind = shell::WindowEvent::Kind::Unfocused;
  static_cast<WebWindow*>(data)->emit(event);
  return FALSE;
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  shell::WindowEvent event;
  if (e->width != self->last_w_ || e->height != self->last_h_) {
    self->last_w_ = e->width;
    self->last_h_ = e->height;
    event.kind = shell::WindowEvent::Kind::Resized;
    self->emit(event);
  }
  if (e->x != self->last_x_ || e->y != self->last_y_) {
    self->last_x_ = e->x;
    self->last_y_ = e->y;
    event.kind = shell::WindowEvent::Kind::Moved;
    self->emit(event);
  }
  return FALSE;
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  switch (event) {
    case WEBKIT_LOAD_REDIRECTED:  // the load under way goes on elsewhere
      if (main) self->keep_page(webkit_web_resource_get_uri(main));
      break;
    case WEBKIT_LOAD_COMMITTED:
      // WebKit shows a failed load's error page under the failed page's URI,
      // as a document of its own (its main resource is about:blank): not a
      // page to come back to.
      if (main && std::string_view(webkit_web_resource_get_uri(main)) == "about:blank") break;
      self->keep_page(webkit_web_view_get_uri(view));
      break;
    default:
      break;
  }
}

void WebWindow::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*,
                                         gpointer data) {
  // Where a load under way goes, the page's own loads among them (a link, a
  // script): the view names the page of a load its page started only once
  // the answer has come, so the load's main resource tells.
  if (resource == webkit_web_view_get_main_resource(view))
    static_cast<WebWindow*>(data)->keep_page(webkit_web_resource_get_uri(resource));
}

void WebWindow::on_uri_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // Outside a load the URI changes when the page moves within its document
  // (history.pushState, a fragment), when a dead web process takes the
  // view's URI with it (to none), and when a load fails: the view goes back
  // to the page it still shows before it reports the failure, so a page that
  // could not be loaded is not one to come back to, while a restore that
  // failed with no page shown keeps the page to ask for again. A load's URIs
  // are provisional until it commits.
  if (!webkit_web_view_is_loading(self->view_)) self->keep_page(webkit_web_view_get_uri(self->view_));
}

void WebWindow::keep_page(const char* uri) {
  // An empty page is never one to come back to.
  if (uri && *uri && std::string_view(uri) != "about:blank") page_ = uri;
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  shell::WebProcessEnd why = shell::WebProcessEnd::crashed;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      why = shell::WebProcessEnd::crashed;
      break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      why = shell::WebProcessEnd::exceeded_memory_limit;
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      why = shell::WebProcessEnd::ended_by_program;
      break;
  }
  auto verdict = self->web_process_.ended(why);
  if (!verdict.line.empty()) log_line("solvane-window", verdict.line);
  if (!verdict.reload) return;
  if (verdict.wait <= shell::WebProcessWatch::Duration::zero()) {
    self->load();
    return;
  }
  self->end_reload_wait();
  // Waits of seconds to minutes need no finer timer; GLib's timers of
  // seconds fire together and wake the program less.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(verdict.wait).count();
  self->reload_due_ = g_timeout_add_seconds(static_cast<guint>(seconds), on_reload_due, self);
}

gboolean WebWindow::on_reload_due(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->reload_due_ = 0;
  logf("solvane-window", "web process of window {} is gone; reloading after the wait", self->label_);
  self->restart_web_process();
  return G_SOURCE_REMOVE;
}

gboolean WebWindow::on_user_input(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebWindow*>(data)->restore_now();
  return FALSE;  // the press goes on to the page
}

void WebWindow::load(const std::string& uri) {
  if (!view_) return;
  mark_descriptors_close_on_exec();
  if (!uri.empty()) {
    page_ = uri;
    webkit_web_view_load_uri(view_, uri.c_str());
    return;
  }
  // A load starts a new web process for a view whose process died. Where the
  // view's history stands on the page, reloading that entry brings it back
  // without a second entry for it; a page that never committed is loaded.
  // A window that never had a page of its own goes to its start page.
  WebKitBackForwardListItem* current =
      webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_));
  if (!page_.empty() && current && page_ == webkit_back_forward_list_item_get_uri(current))
    webkit_web_view_reload(view_);
  else
    webkit_web_view_load_uri(view_, (page_.empty() ? start_url_ : page_).c_str());
}

void WebWindow::restart_web_process(const std::string& uri) {
  web_process_.started();
  load(uri);
}

bool WebWindow::restore_now() {
  if (!end_reload_wait()) return false;
  logf("solvane-window", "web process of window {} is gone; reloading now", label_);
  restart_web_process();
  return true;
}

bool WebWindow::end_reload_wait() {
  if (reload_due_ == 0) return false;
  g_source_remove(reload_due_);
  reload_due_ = 0;
  return true;
}

}  // namespace solvane::platform

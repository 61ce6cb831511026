// The module "qxwebview.so": web views in WebKitGTK (see gtk_web_view.h for
// the contract).
#include "platform/ui/gtk/gtk_web_view.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/ui/web_view.h"

namespace qx::ui::gtk {

namespace {

// `text` as a JavaScript string literal (JSON's escapes; the two line
// separators JavaScript once refused in literals escaped too).
std::string ScriptString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The page script that makes window.external from the host's properties.
std::string ExternalObjectScript(const std::vector<ExternalProperty_t>& properties) {
  std::string table = "[";
  for (const ExternalProperty_t& p : properties) {
    if (table.size() > 1) table += ",";
    table += "[" + ScriptString(p.namePrefix) + "," + ScriptString(p.value) + "]";
  }
  table += "]";
  return "(function () {\n"
         "  var properties = " + table + ";\n"
         "  function find(name) {\n"
         "    if (typeof name !== 'string') return undefined;\n"
         "    for (var i = 0; i < properties.length; ++i) {\n"
         "      if (name.startsWith(properties[i][0])) return properties[i][1];\n"
         "    }\n"
         "    return undefined;\n"
         "  }\n"
         "  var external = new Proxy(Object.create(null), {\n"
         "    get: function (target, name) { return find(name); },\n"
         "    has: function (target, name) { return find(name) !== undefined; },\n"
         "    set: function () { return true; },\n"
         "    defineProperty: function () { return true; },\n"
         "    deleteProperty: function () { return true; }\n"
         "  });\n"
         "  Object.defineProperty(window, 'external', { value: external, writable: false, configurable: false });\n"
         "})();\n";
}

std::string ActionAddress(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

class CWebKitView final : public CGtkWebView {
 public:
  CWebKitView(WebKitWebContext* context, const WebViewHostInfo_t& host, Events_t events)
      : m_events(std::move(events)), m_pCancel(g_cancellable_new()) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!host.external.empty()) {
      WebKitUserScript* script = webkit_user_script_new(
          ExternalObjectScript(host.external).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    m_pView = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_ref_sink(m_pView);
    g_object_unref(content);

    if (!host.contextMenu) g_signal_connect(m_pView, "context-menu", G_CALLBACK(&CWebKitView::OnContextMenu), this);
    if (!host.ctrlShortcuts) {
      g_signal_connect(m_pView, "key-press-event", G_CALLBACK(&CWebKitView::OnKey), this);
      g_signal_connect(m_pView, "key-release-event", G_CALLBACK(&CWebKitView::OnKey), this);
    }
    g_signal_connect(m_pView, "decide-policy", G_CALLBACK(&CWebKitView::OnDecidePolicy), this);
    g_signal_connect(m_pView, "create", G_CALLBACK(&CWebKitView::OnCreate), this);
    g_signal_connect(m_pView, "load-changed", G_CALLBACK(&CWebKitView::OnLoadChanged), this);
    g_signal_connect(m_pView, "load-failed", G_CALLBACK(&CWebKitView::OnLoadFailed), this);
  }

  ~CWebKitView() override {
    g_cancellable_cancel(m_pCancel);
    g_object_unref(m_pCancel);
    g_signal_handlers_disconnect_by_data(m_pView, this);
    webkit_web_view_stop_loading(m_pView);
    g_object_unref(m_pView);
  }

  GtkWidget* Widget() const override { return GTK_WIDGET(m_pView); }

  void Navigate(const std::string& address, DWORD flags) override {
    if (!(flags & navNoHistory) || !webkit_web_view_get_uri(m_pView)) {
      webkit_web_view_load_uri(m_pView, address.c_str());
      return;
    }
    // The page shown gives its place in the history to the new one.
    struct Pending_t {
      WebKitWebView* view;
      std::string address;
    };
    auto* pending = new Pending_t{WEBKIT_WEB_VIEW(g_object_ref(m_pView)), address};
    webkit_web_view_evaluate_javascript(
        m_pView, ("location.replace(" + ScriptString(address) + ")").c_str(), -1, nullptr, nullptr, m_pCancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending_t*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) {
            g_object_unref(value);
          } else {
            // A page that runs no scripts: an ordinary load.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
              webkit_web_view_load_uri(p->view, p->address.c_str());
            }
            g_error_free(error);
          }
          g_object_unref(p->view);
          delete p;
        },
        pending);
  }

  std::string Address() const override {
    const char* uri = webkit_web_view_get_uri(m_pView);
    return uri ? uri : "";
  }

  bool CanGoBack() const override { return webkit_web_view_can_go_back(m_pView); }

  void RunScript(const std::string& script, std::function<void(std::optional<std::string>)> done) override {
    using Done_t = std::function<void(std::optional<std::string>)>;
    webkit_web_view_evaluate_javascript(
        m_pView, script.c_str(), -1, nullptr, nullptr, m_pCancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done_t> finish(static_cast<Done_t*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            g_error_free(error);
            (*finish)(std::nullopt);
            return;
          }
          gchar* text = jsc_value_to_string(value);
          std::string out = text ? text : "";
          g_free(text);
          g_object_unref(value);
          (*finish)(out);
        },
        new Done_t(std::move(done)));
  }

 private:
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // handled: no menu
  }

  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer) {
    return (event->state & GDK_CONTROL_MASK) || event->keyval == GDK_KEY_Control_L ||
           event->keyval == GDK_KEY_Control_R;
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<CWebKitView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      self->ReportNewWindow(
          ActionAddress(webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision))));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
        !webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      // What cannot be shown is not saved either: a news view downloads nothing.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    static_cast<CWebKitView*>(data)->ReportNewWindow(ActionAddress(action));
    return nullptr;
  }

  void ReportNewWindow(const std::string& address) {
    if (!address.empty() && m_events.onNewWindow) m_events.onNewWindow(address);
  }

  // A failed load is followed by WebKit's error page, loaded for the same
  // address; neither finishes as a page of the program's.
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<CWebKitView*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string address = uri ? uri : "";
    if (event == WEBKIT_LOAD_STARTED) {
      if (!self->m_sErrorPageFor.empty() && address == self->m_sErrorPageFor) {
        self->m_bErrorPage = true;
      } else {
        self->m_bErrorPage = false;
        self->m_bFailed = false;
      }
      self->m_sErrorPageFor.clear();
    } else if (event == WEBKIT_LOAD_FINISHED && !self->m_bFailed && !self->m_bErrorPage &&
               self->m_events.onNavigateComplete) {
      self->m_events.onNavigateComplete(address);
    }
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<CWebKitView*>(data);
    self->m_bFailed = true;
    const bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                           g_error_matches(error, WEBKIT_POLICY_ERROR,
                                           WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    if (!cancelled && uri) self->m_sErrorPageFor = uri;
    return FALSE;  // WebKit shows its error page
  }

  Events_t m_events;
  GCancellable* m_pCancel = nullptr;
  WebKitWebView* m_pView = nullptr;
  bool m_bFailed = false;     // the current load failed or was cancelled
  bool m_bErrorPage = false;  // the current load is WebKit's error page
  std::string m_sErrorPageFor;  // the address whose error page comes next
};

class CWebKitFactory final : public CGtkWebViewFactory {
 public:
  CWebKitFactory() : m_pContext(webkit_web_context_new_ephemeral()) {}
  ~CWebKitFactory() override { g_object_unref(m_pContext); }

  std::unique_ptr<CGtkWebView> MakeView(const WebViewHostInfo_t& host, CGtkWebView::Events_t events) override {
    return std::make_unique<CWebKitView>(m_pContext, host, std::move(events));
  }

 private:
  WebKitWebContext* m_pContext;
};

}  // namespace

}  // namespace qx::ui::gtk

// WebKit makes the thread that first uses it its main thread for the rest of
// the process and aborts the process when another thread uses it later. A
// later renderer in the same process runs GTK on a thread of its own: it is
// refused here, and shows no web pages, instead.
extern "C" __attribute__((visibility("default"))) bool QxCreateGtkWebViews(
    std::unique_ptr<qx::ui::gtk::CGtkWebViewFactory>* factory, std::string* error) {
  static std::mutex lock;
  static std::optional<std::thread::id> webKitThread;
  {
    std::lock_guard guard(lock);
    // The first caller's thread is recorded once and kept for the life of the process, under the
    // lock so that two renderers starting together cannot both claim it. If a first renderer's GTK
    // thread T1 calls, it gets a factory, and later calls from T1 get new factories too; a later
    // renderer calling from T2 gets false and no factory.
    if (!webKitThread) webKitThread = std::this_thread::get_id();
    if (*webKitThread != std::this_thread::get_id()) {
      *error = "WebKit was started on another thread of this process (an earlier renderer's)";
      return false;
    }
  }
  *factory = std::make_unique<qx::ui::gtk::CWebKitFactory>();
  return true;
}

/*
 * Shows one question on the screen and turns the user's reply into exactly one answer: either a
 * message box whose buttons come from the box type, or a folder chooser. Each object holds its
 * dialog, its buttons in order and its callback, and it connects its dialog's signals to itself. A
 * response goes through Finish and then destroys the dialog. The destroy handler answers nothing
 * if no answer came, calls onGone and deletes the object, so callers must not touch a question
 * after its dialog is gone.
 */
#include "platform/ui/gtk/gtk_questions.h"

#include <algorithm>

#include "platform/ui/gtk/gtk_widgets.h"
#include "platform/text.h"
#include "platform/ui/message_box.h"

namespace qx::ui::gtk {

namespace {

// Only the icon bits count; a type with no icon bits, or an unknown one, gets GTK_MESSAGE_OTHER.
GtkMessageType MessageType(UINT type) {
  switch (type & MB_ICONMASK) {
    case MB_ICONHAND: return GTK_MESSAGE_ERROR;
    case MB_ICONQUESTION: return GTK_MESSAGE_QUESTION;
    case MB_ICONEXCLAMATION: return GTK_MESSAGE_WARNING;
    case MB_ICONASTERISK: return GTK_MESSAGE_INFO;
    default: return GTK_MESSAGE_OTHER;
  }
}

// The caption in a title bar of the dialog's own, as the program's windows have.
void GiveTitleBar(GtkWidget* dialog, const std::string& caption, bool closable) {
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), caption.c_str());
  // ":close" puts a single close button at the right; ":" shows no buttons at all, so a box that
  // cannot be closed offers no close button.
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header), closable ? ":close" : ":");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), closable);
  gtk_widget_show(header);
  gtk_window_set_titlebar(GTK_WINDOW(dialog), header);
}

}  // namespace

// The returned object owns itself from here on and is deleted in OnDestroy, never by the caller.
CGtkQuestion* CGtkQuestion::AskBox(const MessageBoxRequest_t& request, GtkWindow* owner, BoxAnswer_t answered) {
  auto* q = new CGtkQuestion;
  q->m_fnBox = std::move(answered);
  const std::string text = Utf8(request.text);
  // Passing the text through "%s" keeps any % in it from being read as a format directive.
  q->m_pDialog = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, MessageType(request.type),
                                        GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(q->m_pDialog), Utf8(request.caption).c_str());
  const std::vector<int> buttons = BoxButtons(request.type);
  for (int id : buttons) {
    // The leading underscore makes the label's first letter its mnemonic.
    const std::string label = "_" + ButtonName(id);
    q->m_buttons.emplace_back(id, gtk_dialog_add_button(GTK_DIALOG(q->m_pDialog), label.c_str(), id));
  }
  // The first button is the default one unless the box names another.
  const size_t preferred = (request.type & MB_DEFBUTTON3) ? 2 : (request.type & MB_DEFBUTTON2) ? 1 : 0;
  if (!buttons.empty()) {
    // The index is clamped to the buttons there are. For example, MB_DEFBUTTON3 on an OK-only box
    // gives min(2, 0) = 0, which is OK.
    gtk_dialog_set_default_response(GTK_DIALOG(q->m_pDialog), buttons[std::min(preferred, buttons.size() - 1)]);
  }
  // Closing the box (close box, Escape) answers Cancel, or OK for an OK box;
  // a box with neither cannot be closed.
  if (std::find(buttons.begin(), buttons.end(), IDCANCEL) != buttons.end()) {
    q->m_nCloseAnswer = IDCANCEL;
  } else if (buttons.size() == 1 && buttons[0] == IDOK) {
    // A box such as Yes/No keeps 0 here, and then nothing closes it but a button.
    q->m_nCloseAnswer = IDOK;
  }
  // The window manager's close and the header's close button both come from the same flag, so they
  // always agree.
  gtk_window_set_deletable(GTK_WINDOW(q->m_pDialog), q->m_nCloseAnswer != 0);
  GiveTitleBar(q->m_pDialog, Utf8(request.caption), q->m_nCloseAnswer != 0);
  gtk_window_set_modal(GTK_WINDOW(q->m_pDialog), owner != nullptr);
  g_signal_connect(q->m_pDialog, "response", G_CALLBACK(&CGtkQuestion::OnResponse), q);
  g_signal_connect(q->m_pDialog, "delete-event", G_CALLBACK(&CGtkQuestion::OnDelete), q);
  // Every way the dialog goes, whether answered, withdrawn or its parent destroyed, ends in
  // OnDestroy.
  g_signal_connect(q->m_pDialog, "destroy", G_CALLBACK(&CGtkQuestion::OnDestroy), q);
  gtk_window_set_position(GTK_WINDOW(q->m_pDialog), owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_widget_show_all(q->m_pDialog);
  gtk_window_present(GTK_WINDOW(q->m_pDialog));
  return q;
}

CGtkQuestion* CGtkQuestion::AskFolder(const FolderRequest_t& request, GtkWindow* owner, FolderAnswerCallback_t answered) {
  auto* q = new CGtkQuestion;
  q->m_bFolder = true;
  q->m_fnFolder = std::move(answered);
  // Closing the chooser always answers cancelled, so it needs no delete-event handler.
  q->m_nCloseAnswer = GTK_RESPONSE_CANCEL;
  // The buttons in the title bar, as GTK's own choosers have them.
  const std::string title = Utf8(request.title);
  q->m_pDialog = GTK_WIDGET(g_object_new(GTK_TYPE_FILE_CHOOSER_DIALOG, "title", title.c_str(), "transient-for", owner,
                                         "action", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "use-header-bar", TRUE,
                                         nullptr));
  q->m_buttons.emplace_back(GTK_RESPONSE_CANCEL,
                            gtk_dialog_add_button(GTK_DIALOG(q->m_pDialog), "_Cancel", GTK_RESPONSE_CANCEL));
  q->m_buttons.emplace_back(GTK_RESPONSE_ACCEPT, gtk_dialog_add_button(GTK_DIALOG(q->m_pDialog), "_OK", GTK_RESPONSE_ACCEPT));
  gtk_dialog_set_default_response(GTK_DIALOG(q->m_pDialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(q->m_pDialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(q->m_pDialog), owner != nullptr);
  g_signal_connect(q->m_pDialog, "response", G_CALLBACK(&CGtkQuestion::OnResponse), q);
  g_signal_connect(q->m_pDialog, "destroy", G_CALLBACK(&CGtkQuestion::OnDestroy), q);
  gtk_window_set_position(GTK_WINDOW(q->m_pDialog), owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_widget_show_all(q->m_pDialog);
  // The chooser's own first size may exceed a small screen; a moderate one
  // that fits (it may be resized).
  GdkRectangle screen{0, 0, 1024, 768};
  // When there is no primary monitor, the 1024x768 guess stands.
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(q->m_pDialog))) {
    gdk_monitor_get_workarea(monitor, &screen);
  }
  // On a 1280x720 work area this gives 760x520; on 800x500 it gives 720x450. Since each side is at
  // most nine tenths of the screen, the clamp bounds below stay ordered.
  const int width = std::min(760, screen.width * 9 / 10), height = std::min(520, screen.height * 9 / 10);
  gtk_window_resize(GTK_WINDOW(q->m_pDialog), width, height);
  // Centred again for that size, over its owner where it has one.
  GdkRectangle over = screen;
  if (owner) {
    gtk_window_get_position(owner, &over.x, &over.y);
    gtk_window_get_size(owner, &over.width, &over.height);
  }
  // Centred over the owner, then kept on the screen. For example, an owner at x=100 that is 400
  // wide gives 100 + (400 - 760) / 2 = -80, which is clamped to screen.x.
  gtk_window_move(GTK_WINDOW(q->m_pDialog),
                  std::clamp(over.x + (over.width - width) / 2, screen.x, screen.x + screen.width - width),
                  std::clamp(over.y + (over.height - height) / 2, screen.y, screen.y + screen.height - height));
  gtk_window_present(GTK_WINDOW(q->m_pDialog));
  return q;
}

// The first button whose shown text matches wins; the result is nullptr when none matches.
GtkWidget* CGtkQuestion::Button(const std::string& label) const {
  for (const auto& [id, button] : m_buttons) {
    if (EqualNoCase(ShownText(button), label)) return button;
  }
  return nullptr;
}

// Reads the widgets as they are now rather than the request. Only a message dialog has a "text"
// property.
GtkQuestionView_t CGtkQuestion::Inspect() const {
  GtkQuestionView_t view;
  view.folderChooser = m_bFolder;
  const char* title = gtk_window_get_title(GTK_WINDOW(m_pDialog));
  view.title = title ? title : "";
  if (!m_bFolder) {
    gchar* text = nullptr;
    g_object_get(m_pDialog, "text", &text, nullptr);
    view.text = text ? text : "";
    // g_object_get hands back a string that the caller frees.
    g_free(text);
  }
  for (const auto& [id, button] : m_buttons) view.buttons.push_back(ShownText(button));
  view.modal = gtk_window_get_modal(GTK_WINDOW(m_pDialog));
  if (GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(m_pDialog))) {
    const char* ownerTitle = gtk_window_get_title(owner);
    view.ownerTitle = ownerTitle ? ownerTitle : "";
  }
  view.closable = gtk_window_get_deletable(GTK_WINDOW(m_pDialog));
  return view;
}

// The destroy runs OnDestroy, which answers nothing if no answer was given and deletes this
// object.
void CGtkQuestion::Withdraw() {
  if (m_pDialog) gtk_widget_destroy(m_pDialog);
}

void CGtkQuestion::Finish(int response) {
  // m_bAnswered makes the first answer the only one, whether it comes from here or from OnDestroy.
  if (m_bAnswered) return;
  m_bAnswered = true;
  if (m_bFolder) {
    FolderAnswer_t answer;
    if (response == GTK_RESPONSE_ACCEPT) {
      gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(m_pDialog));
      // The folder is answered only on accept with a filename; any other response leaves the
      // default FolderAnswer_t.
      if (folder) answer = {false, folder};
      g_free(folder);
    }
    m_fnFolder(answer);
  } else {
    m_fnBox(response);
  }
}

void CGtkQuestion::OnResponse(GtkDialog*, gint response, gpointer data) {
  auto* self = static_cast<CGtkQuestion*>(data);
  // Closing becomes the close answer. When there is none, the box stays open, because OnDelete has
  // already kept it.
  if (response == GTK_RESPONSE_DELETE_EVENT) {
    if (!self->m_nCloseAnswer) return;
    response = self->m_nCloseAnswer;
  }
  if (response == GTK_RESPONSE_NONE) return;
  self->Finish(response);
  // Finish has set m_bAnswered first, so the destroy that follows gives no second answer.
  gtk_widget_destroy(self->m_pDialog);
}

gboolean CGtkQuestion::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // TRUE keeps a box open that has no answer for being closed.
  return static_cast<CGtkQuestion*>(data)->m_nCloseAnswer == 0 ? TRUE : FALSE;
}

void CGtkQuestion::OnDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<CGtkQuestion*>(data);
  if (!self->m_bAnswered) {
    self->m_bAnswered = true;
    if (self->m_bFolder) {
      self->m_fnFolder(std::nullopt);
    } else {
      self->m_fnBox(std::nullopt);
    }
  }
  // onGone runs before the delete, so its owner can drop this pointer while it is still valid.
  if (self->onGone) self->onGone(self);
  self->m_pDialog = nullptr;
  delete self;
}

}  // namespace qx::ui::gtk

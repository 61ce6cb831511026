// CGtkQuestion: one message box or folder chooser on the screen, and the
// answer it will give.
//
// Made on the GTK thread from a request; it shows its GTK dialog at once,
// modal to `owner` (may be null). The answer arrives through `answered`
// exactly once: the button's id (IDOK, IDYES, ...) for a box, the folder or
// "cancelled" for the chooser, or nothing when the question went away
// unanswered (the renderer stopping). The object deletes itself when its
// dialog is destroyed, after answering. GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/gtk/gtk_renderer.h"

namespace qx::ui::gtk {

class CGtkQuestion {
 public:
  using BoxAnswer_t = std::function<void(std::optional<int>)>;
  using FolderAnswerCallback_t = std::function<void(std::optional<FolderAnswer_t>)>;

  static CGtkQuestion* AskBox(const MessageBoxRequest_t& request, GtkWindow* owner, BoxAnswer_t answered);
  static CGtkQuestion* AskFolder(const FolderRequest_t& request, GtkWindow* owner, FolderAnswerCallback_t answered);

  GtkWidget* Dialog() const { return m_pDialog; }
  // The button whose label (without mnemonic mark, any letter case) is `label`.
  GtkWidget* Button(const std::string& label) const;
  bool IsFolderChooser() const { return m_bFolder; }
  GtkQuestionView_t Inspect() const;
  // Closes the dialog without an answer.
  void Withdraw();

  // Called with every question as it goes away.
  std::function<void(CGtkQuestion*)> onGone;

 private:
  CGtkQuestion() = default;
  void Finish(int response);
  static void OnResponse(GtkDialog* dialog, gint response, gpointer data);
  static gboolean OnDelete(GtkWidget* dialog, GdkEvent* event, gpointer data);
  static void OnDestroy(GtkWidget* dialog, gpointer data);

  GtkWidget* m_pDialog = nullptr;
  bool m_bFolder = false;
  int m_nCloseAnswer = 0;  // what closing the box answers; 0: it cannot be closed
  std::vector<std::pair<int, GtkWidget*>> m_buttons;
  BoxAnswer_t m_fnBox;
  FolderAnswerCallback_t m_fnFolder;
  bool m_bAnswered = false;
};

}  // namespace qx::ui::gtk

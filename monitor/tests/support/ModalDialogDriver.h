// Answers the modal dialogs a window under test opens in this process: the
// toolkit's own dialogs and the desktop's native message boxes alike. Each
// dialog is noted (its title and, for a message box, its text) and handed
// to `answer`, which may fill it and returns the id to end it with; the
// dialog is ended a few timer ticks after it opened, from inside its own
// modal loop.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>

namespace monitortest {

class ModalDialogDriver : public wxModalDialogHook, public wxTimer {
 public:
  struct Seen {
    std::string title;
    std::string message;  // message boxes only
  };

  // answer: what to end the dialog with (wxID_OK, wxID_YES, wxID_NO, ...),
  // or wxID_NONE to leave it open.
  explicit ModalDialogDriver(std::function<int(wxDialog&)> answer) : answer_(std::move(answer)) {
    Register();
    Start(50);
  }
  ~ModalDialogDriver() override {
    Stop();
    Unregister();
  }

  std::vector<Seen> seen;
  // Called on every tick while a dialog is open, before it is answered.
  std::function<void()> whileOpen;

 private:
  int Enter(wxDialog* dialog) override {
    Seen note{std::string(dialog->GetTitle().utf8_str()), ""};
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) note.message = box->GetMessage().utf8_string();
    seen.push_back(note);
    open_.push_back(dialog);
    ticks_ = 0;
    return wxID_NONE;
  }
  void Exit(wxDialog* dialog) override {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == dialog) {
        open_.erase(it);
        break;
      }
    }
  }
  void Notify() override {
    if (open_.empty()) return;
    if (whileOpen) whileOpen();
    // A few ticks so that the dialog is on the screen.
    if (++ticks_ < 3) return;
    wxDialog* dialog = open_.back();
    const int id = answer_(*dialog);
    // wxID_NONE: this one stays open (a window under test run modally).
    if (id == wxID_NONE) return;
    if (dynamic_cast<wxMessageDialogBase*>(dialog) != nullptr && dialog->GetHandle() != nullptr) {
      gtk_dialog_response(GTK_DIALOG(dialog->GetHandle()), ResponseOf(id));
    } else {
      dialog->EndModal(id);
    }
    ticks_ = 0;
  }
  static int ResponseOf(int id) {
    switch (id) {
      case wxID_YES:
        return GTK_RESPONSE_YES;
      case wxID_NO:
        return GTK_RESPONSE_NO;
      case wxID_CANCEL:
        return GTK_RESPONSE_CANCEL;
      default:
        return GTK_RESPONSE_OK;
    }
  }

  std::function<int(wxDialog&)> answer_;
  std::vector<wxDialog*> open_;
  int ticks_ = 0;
};

}  // namespace monitortest

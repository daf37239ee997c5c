/*
 * Keeps the wizard's pages in a table indexed by page id and the road taken in a history stack. A
 * press of Back or Next validates the page and takes over its data, sends the page-changing event,
 * and only then asks for the id to go to. SwitchTo puts that page on screen or, given no page,
 * ends the modal loop. RunWizard then calls Finish, which can send the user back to a page. Back
 * is answered from the top of the history, so the history must match the page shown.
 */
#include "monitor/wizards/OVMWizard.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/display.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "foundation/errors/TamberDebug.h"
#include "monitor/dialogs/ErrorDialogs.h"

namespace {

constexpr const char* kNextLabel = "&Next >";
constexpr const char* kFinishLabel = "&Finish";

}  // namespace

// Entries of a derived table are tried before those of wxWizard, and OnBackOrNext does not skip
// the event, so the toolkit's own handling of these two buttons never runs.
wxBEGIN_EVENT_TABLE(OVMWizard, wxWizard)
  EVT_BUTTON(wxID_BACKWARD, OVMWizard::OnBackOrNext)
  EVT_BUTTON(wxID_FORWARD, OVMWizard::OnBackOrNext)
wxEND_EVENT_TABLE()

OVMWizard::OVMWizard(wxWindow* parent) : wxWizard(parent, wxID_ANY, wxEmptyString) { pages_.reserve(50); }

// The top of the history is only right for the page on screen, so asking about another page is an
// error, not a 0. OVMWizardPage::GetPrev comes through here and throws in the same case.
int OVMWizard::GetPrevPage(int currentPage) {
  auto* current = dynamic_cast<OVMWizardPage*>(m_page);
  if (current == nullptr || currentPage != current->GetPageId()) {
    throw OVException(xAssertFailed, __FILE__, __LINE__, "OVMWizard::GetPrevPage", "xAssertFailed", nullptr,
                      "currentPage == ((OVMWizardPage*)m_page)->GetPageId()");
  }
  return history_.empty() ? 0 : history_.back()->GetPageId();
}

wxSize OVMWizard::GetPageSize() const {
  const bool small = wxSystemSettings::GetScreenType() <= wxSYS_SCREEN_PDA;
  wxSize size = small ? wxSize(wxGetDisplaySize().x / 2, wxGetDisplaySize().y / 2) : FromDIP(wxSize(270, 270));
  size.IncTo(m_sizePage);
  if (m_statbmp != nullptr) size.IncTo(wxSize(0, m_statbmp->GetSize().y));
  if (m_usingSizer) {
    for (OVMWizardPage* page : pages_) {
      if (page != nullptr && page->GetSizer() != nullptr) size.IncTo(page->GetSizer()->CalcMin());
    }
  }
  return size;
}

bool OVMWizard::RunWizard() {
  int id = GetNextPage(0);
  // Values up to kFinishFailed are results of Finish, so a page that starts or reopens the wizard
  // needs an id of 3 or more.
  while (id > kFinishFailed) {
    OVMWizardPage* start = GetPageById(id);
    if (start == nullptr) {
      throw OVException(xAssertFailed, __FILE__, __LINE__, "OVMWizard::RunWizard", "xAssertFailed", nullptr,
                        "startPage != NULL");
    }
    ShowPage(start, true);
    // wxWizard destroys a wizard that was not run modally once its finished event arrives. This
    // flag prevents that; the object is still needed for Finish and perhaps another round.
    m_wasModal = true;
    if (ShowModal() != wxID_OK) return false;
    const int result = Finish();
    if (result == kFinishDone) return true;
    if (result == kFinishFailed) return false;
    // SwitchTo changes the label only on a difference, and ShowPage assumes Next when no page is
    // open, so the button must really say Next before a page is reopened.
    ResetNextButtonLabel();
    // Takes back the reopened page and whatever followed it. With pages 3, 5, 8 and 21 in the
    // history and result 8, 21 and 8 go, and Back on page 8 leads to 5.
    while (!history_.empty()) {
      OVMWizardPage* removed = history_.back();
      history_.pop_back();
      if (removed->GetPageId() == result) break;
    }
    id = result;
  }
  return true;
}

OVMWizardPage* OVMWizard::GetPageById(int id) const {
  if (id == 0 || id < 0 || static_cast<size_t>(id) >= pages_.size()) return nullptr;
  return pages_[id];
}

// The table grows to fit the id, with null in the gaps: id 21 as the first page gives 22 entries.
// Adding to the page area sizer also turns on the toolkit's m_usingSizer.
void OVMWizard::AddPage(int id, OVMWizardPage* page) {
  if (id < 0) return;
  if (static_cast<size_t>(id) >= pages_.size()) pages_.resize(id + 1, nullptr);
  pages_[id] = page;
  GetPageAreaSizer()->Add(page, 0, 0, 0);
}

bool OVMWizard::SendPageChanging(bool forward) {
  wxWizardEvent event(wxEVT_WIZARD_PAGE_CHANGING, GetId(), forward, m_page);
  try {
    if (m_page->GetEventHandler()->ProcessEvent(event) && !event.IsAllowed()) return false;
  } catch (OVException& e) {
    // Going on would move past a check that never finished (a lost
    // connection would take unchecked keys or no disk along).
    ReportPageException(e, "OVMWizard::SendPageChanging");
    return false;
  }
  return true;
}

void OVMWizard::ReportPageException(OVException& error, const char* where) {
  error.AddContext(__FILE__, __LINE__, where);
  OV_REPORT_ERROR(3, 2, &error, "Error while leaving the wizard page");
  ShowExceptionMessage(2, error, "Error while leaving the wizard page");
}

// Jumps to a given page without asking GetNextPage. The page left is pushed whatever goingForward
// says; with no page open, as at the start of RunWizard, there is nothing to veto or push.
bool OVMWizard::ShowPage(wxWizardPage* page, bool goingForward) {
  bool nextWasNext = true;
  if (m_page != nullptr) {
    if (!SendPageChanging(goingForward)) return false;
    m_page->Hide();
    nextWasNext = HasNextPage(m_page);
    if (!m_usingSizer) m_sizerBmpAndPage->Detach(m_page);
    if (auto* left = dynamic_cast<OVMWizardPage*>(m_page)) history_.push_back(left);
  }
  SwitchTo(page, goingForward, nextWasNext);
  return true;
}

void OVMWizard::OnBackOrNext(wxCommandEvent& event) {
  if (m_page == nullptr || !m_page->Validate() || !m_page->TransferDataFromWindow()) return;
  const bool forward = event.GetEventObject() == m_btnNext;
  if (!SendPageChanging(forward)) return;
  m_page->Hide();
  const bool nextWasNext = HasNextPage(m_page);
  if (!m_usingSizer) m_sizerBmpAndPage->Detach(m_page);
  // Decided only now: the handlers above may have changed what it reads.
  auto* current = dynamic_cast<OVMWizardPage*>(m_page);
  auto stay = [this] {
    m_page->Show();
    if (!m_usingSizer) m_sizerBmpAndPage->Add(m_page, wxSizerFlags(1).Border(wxALL, m_border).Expand());
  };
  wxWizardPage* next = nullptr;
  try {
    if (forward) {
      next = GetPageById(GetNextPage(current->GetPageId()));
      // Pushed on the last page too, where next is null, so that RunWizard finds it in the history
      // if Finish reopens it.
      history_.push_back(current);
    } else {
      next = GetPageById(GetPrevPage(current->GetPageId()));
      // Back with no page behind (a page passing itself by towards a page
      // that may not be returned to) keeps the page: without a new page the
      // switch below would end the wizard as if Finish had been pressed.
      if (next == nullptr) {
        stay();
        return;
      }
      // Drops entries down to and including the target, which becomes the current page. An
      // override of GetPrevPage may name a page further back; the ones between then go as well.
      while (!history_.empty()) {
        OVMWizardPage* removed = history_.back();
        history_.pop_back();
        if (removed == next) break;
      }
    }
  } catch (OVException& e) {
    // A broken page flow keeps the user where he is.
    if (forward && !history_.empty() && history_.back() == current) history_.pop_back();
    stay();
    ReportPageException(e, "OVMWizard::OnBackOrNext");
    return;
  }
  SwitchTo(next, forward, nextWasNext);
}

void OVMWizard::SwitchTo(wxWizardPage* page, bool forward, bool nextWasNext) {
  const wxSizerFlags flags = wxSizerFlags(1).Border(wxALL, m_border).Expand();
  if (!m_started && m_usingSizer) {
    m_sizerBmpAndPage->Add(GetPageAreaSizer(), flags);
    // The page sizer shows every page it is given; only the current one
    // may be seen.
    for (OVMWizardPage* registered : pages_) {
      if (registered != nullptr) registered->Hide();
    }
  }
  // Has to be set before HasPrevPage below, since GetPrevPage throws for a page other than m_page.
  m_page = page;
  if (m_page == nullptr) {
    if (IsModal()) {
      EndModal(wxID_OK);
    } else {
      SetReturnCode(wxID_OK);
      Hide();
    }
    wxWizardEvent finished(wxEVT_WIZARD_FINISHED, GetId(), false, nullptr);
    GetEventHandler()->ProcessEvent(finished);
    return;
  }
  m_page->TransferDataToWindow();
  if (m_usingSizer) {
    GetPageAreaSizer()->Layout();
  } else {
    m_sizerBmpAndPage->Add(m_page, flags);
    m_sizerBmpAndPage->SetItemMinSize(m_page, GetPageSize());
  }
  if (m_statbmp != nullptr) {
    const wxBitmap bitmap = m_page->GetBitmap().IsOk() ? m_page->GetBitmap() : GetBitmap();
    m_statbmp->SetBitmap(bitmap);
  }
  m_btnPrev->Enable(HasPrevPage(m_page));
  const bool hasNext = HasNextPage(m_page);
  if (hasNext != nextWasNext) m_btnNext->SetLabel(hasNext ? kNextLabel : kFinishLabel);
  m_btnNext->SetDefault();
  wxWizardEvent changed(wxEVT_WIZARD_PAGE_CHANGED, GetId(), forward, m_page);
  m_page->GetEventHandler()->ProcessEvent(changed);
  // A page-changed handler may have moved on already (a page that passes
  // itself by).
  if (m_page == nullptr || m_page != page) return;
  m_page->Show();
  m_page->SetFocus();
  if (!m_usingSizer) m_sizerBmpAndPage->Layout();
  if (!m_started) {
    m_started = true;
    DoWizardLayout();
  }
  GetSizer()->Layout();
}

// Takes the same road as a real press, so the page is validated, its data stored, and the change
// can be vetoed. OnBackOrNext tells the direction from the event object alone.
void OVMWizard::AdvancePage(bool forward) {
  wxCommandEvent click(wxEVT_BUTTON, forward ? wxID_FORWARD : wxID_BACKWARD);
  click.SetEventObject(forward ? m_btnNext : m_btnPrev);
  OnBackOrNext(click);
}

void OVMWizard::ResetNextButtonLabel() { m_btnNext->SetLabel(kNextLabel); }

OVMWizardPage::OVMWizardPage(OVMWizard* wizard) : wxWizardPage(wizard), ownerWizard_(wizard) {}

wxWizardPage* OVMWizardPage::GetPrev() const {
  return ownerWizard_->GetPageById(ownerWizard_->GetPrevPage(GetPageId()));
}

wxWizardPage* OVMWizardPage::GetNext() const {
  return ownerWizard_->GetPageById(ownerWizard_->GetNextPage(GetPageId()));
}

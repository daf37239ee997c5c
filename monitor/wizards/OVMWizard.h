// The wizard whose pages are not chained: every page has a numeric id and
// the wizard decides the next page from the current page's id and from what
// the pages have collected so far. A history of the pages passed lets Back
// return along the road actually taken. After Finish the wizard runs a
// final step that may declare success, failure, or reopen a page.
//
// The toolkit's own Back/Next handling is replaced: the page-changing event
// goes out before the next page is decided (so that the page's handler and
// its TransferDataFromWindow can change the decision), TransferDataFromWindow
// runs once per press, and an exception leaving a page-changing handler
// vetoes the change after it has been reported.
//
// Thread rule: GUI thread only.
#pragma once

#include <vector>

#include <wx/wizard.h>

class OVException;
class OVMWizardPage;

class OVMWizard : public wxWizard {
 public:
  // Results of Finish; any other value is the id of a page to reopen.
  static constexpr int kFinishDone = 1;
  static constexpr int kFinishFailed = 2;

  explicit OVMWizard(wxWindow* parent);

  // The id of the page after currentPage (0 for the first page); 0: none.
  virtual int GetNextPage(int currentPage) = 0;
  // The id Back leads to from currentPage, which must be the current page;
  // 0: none.
  virtual int GetPrevPage(int currentPage);
  // After the modal loop ended with OK.
  virtual int Finish() = 0;
  wxSize GetPageSize() const override;

  // Shows the wizard modally from the first page; true when it ended done.
  bool RunWizard();
  OVMWizardPage* GetPageById(int id) const;
  void AddPage(int id, OVMWizardPage* page);
  bool ShowPage(wxWizardPage* page, bool goingForward = true) override;
  // As if the user had pressed Next (true) or Back (false).
  void AdvancePage(bool forward);
  void ResetNextButtonLabel();

  // The pages left by going forward, oldest first (for tests and pages).
  const std::vector<OVMWizardPage*>& GetHistory() const { return history_; }
  wxButton* GetBackButton() const { return m_btnPrev; }
  wxButton* GetNextButton() const { return m_btnNext; }

 protected:
  // Sends the page-changing event to the current page; false when vetoed,
  // also when a handler let an exception out (reported here).
  bool SendPageChanging(bool forward);
  // Reports an exception that left a page's handler.
  void ReportPageException(OVException& error, const char* where);

 private:
  void OnBackOrNext(wxCommandEvent& event);
  // Steps after the old page was left: the new page (null ends the wizard).
  void SwitchTo(wxWizardPage* page, bool forward, bool nextWasNext);

  std::vector<OVMWizardPage*> pages_;
  std::vector<OVMWizardPage*> history_;

  wxDECLARE_EVENT_TABLE();
};

class OVMWizardPage : public wxWizardPage {
 public:
  OVMWizardPage(OVMWizard* wizard);

  wxWizardPage* GetPrev() const override;
  wxWizardPage* GetNext() const override;
  virtual int GetPageId() const = 0;

 protected:
  OVMWizard* ownerWizard_;
};

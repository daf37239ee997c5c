// The wizard whose pages are not chained, in this process on a private
// display: the page flow decided after the page-changing event, Back along
// the road taken, the Next/Finish label, Finish reopening a page,
// TransferDataFromWindow once per press, and a page passing itself by
// where Back has nowhere to go.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include "foundation/errors/OVErrorCode.h"
#include "foundation/errors/OVException.h"
#include "monitor/tests/support/InProcessDesktop.h"
#include "monitor/tests/support/ModalDialogDriver.h"
#include "monitor/wizards/OVMWizard.h"

namespace {

using monitortest::PumpUntil;

class FlowWizard;

// A page whose behaviour is set from the test through public fields: it can refuse its data, veto,
// throw or run a hook when left, and move on by itself when shown.
class CountingPage : public OVMWizardPage {
 public:
  CountingPage(FlowWizard* wizard, int id);
  int GetPageId() const override { return id_; }
  bool TransferDataFromWindow() override {
    // Counted before the answer, so a refused attempt counts as well.
    ++transfersFrom;
    return !refuse;
  }
  int id_;
  int transfersFrom = 0;
  bool refuse = false;
  bool veto = false;
  bool throwOnChanging = false;
  // Passes itself by when shown, in the direction of travel.
  bool passBy = false;
  // Runs before the throw and the veto, so it can still alter the flow that the wizard is about to
  // ask for.
  std::function<void()> onChanging;

 private:
  void OnChanged(wxWizardEvent& event) {
    // This calls the wizard from inside its own page-changed event, so one press can lead to a
    // second page change before the first call has returned.
    if (passBy) ownerWizard_->AdvancePage(event.GetDirection());
  }
  void OnChanging(wxWizardEvent& event) {
    // Going back is let through untouched: the hook, the throw and the veto concern only forward
    // moves and Finish.
    if (!event.GetDirection()) return;
    if (onChanging) onChanging();
    if (throwOnChanging) OV_THROW(xServiceTransport, "the service went away");
    if (veto) event.Veto();
  }
};

// A wizard whose flow is plain data. Tests fill the maps before running it, and may change them
// from a step or a hook while it runs.
class FlowWizard : public OVMWizard {
 public:
  FlowWizard() : OVMWizard(nullptr) {
    // 7 is left out, which gives the tests an id that has no registered page.
    for (int id : {3, 4, 5, 6, 8}) {
      pages[id] = new CountingPage(this, id);
      AddPage(id, pages[id]);
    }
    SetPageSize(FromDIP(wxSize(400, 300)));
  }
  // Key 0 stands for the start, so next[0] names the first page. A page without an entry answers
  // 0, meaning no page follows. Each question is counted, including those asked only to choose the
  // button label.
  int GetNextPage(int current) override {
    ++nextAsked[current];
    auto found = next.find(current);
    return found == next.end() ? 0 : found->second;
  }
  // Results are used up from the front, one per call, and an empty list means done. With {4,
  // kFinishDone} the first Finish names page 4 and the second ends the wizard.
  int Finish() override {
    ++finishes;
    if (finishResults.empty()) return kFinishDone;
    const int result = finishResults.front();
    finishResults.erase(finishResults.begin());
    return result;
  }
  std::map<int, int> next;
  std::map<int, int> nextAsked;
  std::map<int, CountingPage*> pages;
  std::vector<int> finishResults;
  int finishes = 0;
};

// Defined after FlowWizard because turning its pointer into the base wizard's pointer needs the
// complete class.
CountingPage::CountingPage(FlowWizard* wizard, int id) : OVMWizardPage(wizard), id_(id) {
  SetSizer(new wxBoxSizer(wxVERTICAL));
  Bind(wxEVT_WIZARD_PAGE_CHANGING, &CountingPage::OnChanging, this);
  Bind(wxEVT_WIZARD_PAGE_CHANGED, &CountingPage::OnChanged, this);
}

// Answers 0 when there is no current page or it is of another type; no page registered here has
// that id.
int CurrentPageId(OVMWizard& wizard) {
  auto* page = dynamic_cast<OVMWizardPage*>(wizard.GetCurrentPage());
  return page == nullptr ? 0 : page->GetPageId();
}

// Oldest page first: going from 3 over 5 to 8 gives {3, 5}.
std::vector<int> HistoryIds(OVMWizard& wizard) {
  std::vector<int> ids;
  for (OVMWizardPage* page : wizard.GetHistory()) ids.push_back(page->GetPageId());
  return ids;
}

// Runs the wizard modally and plays steps inside its loop, one per timer
// tick; the result of RunWizard.
class WizardPlayer : public wxTimer {
 public:
  // The wizard is held by reference and must outlive the player, while the steps are kept by
  // value. Their lambdas capture test locals by reference, so those must live until Run returns.
  WizardPlayer(FlowWizard& wizard, std::vector<std::function<void()>> steps)
      : wizard_(wizard), steps_(std::move(steps)) {}
  // The timer has to start first, since RunWizard blocks until the wizard closes. The steps
  // themselves must finish or close the wizard: once they are used up the ticks do nothing more.
  // Stopping the timer afterwards keeps late ticks away from a wizard about to be destroyed.
  bool Run() {
    Start(60);
    const bool done = wizard_.RunWizard();
    Stop();
    return done;
  }
  // Moved on before a step is called, so the step that is running is already counted.
  size_t played = 0;

 private:
  void Notify() override {
    // A step that opened a dialog of its own is still running.
    if (!wizard_.IsModal() || busy_) return;
    if (played < steps_.size()) {
      // A step may open a modal dialog with its own event loop, in which the timer goes on
      // ticking. The flag makes those ticks return, so steps never nest or overtake each other.
      busy_ = true;
      steps_[played++]();
      busy_ = false;
    }
  }
  FlowWizard& wizard_;
  std::vector<std::function<void()>> steps_;
  bool busy_ = false;
};

class WizardFrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tool = monitortest::MissingInProcessDesktopTool()) GTEST_SKIP() << tool << " is not installed";
    desktop_.Start();
  }
  monitortest::InProcessDesktop desktop_;
};

// Ids 0, 1 and 2 end the run as done without showing the wizard or calling Finish, while 7, which
// is not registered, raises an assertion. No player is needed, because RunWizard comes back at
// once in both cases.
TEST_F(WizardFrameworkTest, StartIdsThatAreNoPageEndAtOnceAsDone) {
  for (int start : {0, 1, 2}) {
    SCOPED_TRACE(start);
    auto* wizard = new FlowWizard();
    wizard->next = {{0, start}};
    EXPECT_TRUE(wizard->RunWizard());
    EXPECT_FALSE(wizard->IsShown());
    EXPECT_EQ(0, wizard->finishes);
    // Top-level windows are closed down through Destroy, which lets wxWidgets defer the deletion
    // until pending events are dealt with.
    wizard->Destroy();
  }
  // An id with no registered page is a broken flow.
  auto* wizard = new FlowWizard();
  wizard->next = {{0, 7}};
  try {
    // Reaching the next line means nothing was thrown and fails the test. An exception of another
    // type is not caught below and fails it too.
    wizard->RunWizard();
    ADD_FAILURE() << "no exception";
  } catch (const OVException& e) {
    EXPECT_EQ(xAssertFailed, e.GetCode());
    // The whole text of the failed condition is compared, so rewording that assertion in the
    // wizard breaks this test.
    EXPECT_STREQ("startPage != NULL", e.GetErrorDetails());
  }
  wizard->Destroy();
}

// Walks 3, 5, 8, back to 5 and 3, then forward again through Finish, noting page, Back button and
// label at each stop of the first round.
TEST_F(WizardFrameworkTest, BackFollowsTheRoadTakenAndTransfersOncePerPress) {
  auto* wizard = new FlowWizard();
  // 3 -> 5 skips 4; 5 -> 8.
  wizard->next = {{0, 3}, {3, 5}, {5, 8}, {8, 0}};
  std::vector<std::string> seen;
  // Writes one stop as text: page id, a "b" if Back is enabled, then the label. "5b:&Next >" is
  // page 5 with Back available and a page still to follow.
  auto note = [&] { seen.push_back(std::to_string(CurrentPageId(*wizard)) + (wizard->GetBackButton()->IsEnabled() ? "b" : "") +
                                   ":" + std::string(wizard->GetNextButton()->GetLabel().utf8_str())); };
  WizardPlayer player(*wizard, {
                                   note,
                                   [&] { wizard->AdvancePage(true); },
                                   note,
                                   [&] { wizard->AdvancePage(true); },
                                   note,
                                   [&] { EXPECT_EQ((std::vector<int>{3, 5}), HistoryIds(*wizard)); },
                                   [&] { wizard->AdvancePage(false); },
                                   note,
                                   [&] { wizard->AdvancePage(false); },
                                   note,
                                   [&] { wizard->AdvancePage(true); },
                                   [&] { wizard->AdvancePage(true); },
                                   [&] { wizard->AdvancePage(true); },
                               });
  // The last three steps go from 3 to 5, from 5 to 8 and press Finish on 8, which closes the
  // wizard with true.
  EXPECT_TRUE(player.Run());
  EXPECT_EQ((std::vector<std::string>{"3:&Next >", "5b:&Next >", "8b:&Finish", "5b:&Next >", "3:&Next >"}), seen);
  // Page 4 was skipped going forward and never reached going back.
  EXPECT_EQ(0, wizard->pages[4]->transfersFrom);
  // Each press took the page's data once: 3 twice forward, 5 twice forward
  // and once back, 8 once back and once at Finish.
  EXPECT_EQ(2, wizard->pages[3]->transfersFrom);
  EXPECT_EQ(3, wizard->pages[5]->transfersFrom);
  EXPECT_EQ(2, wizard->pages[8]->transfersFrom);
  EXPECT_EQ(1, wizard->finishes);
  wizard->Destroy();
}

// Page 3 starts out leading to 4, and its own page-changing handler redirects it to 5. Landing on
// 4 would mean that the wizard had used an answer taken before the handler ran.
TEST_F(WizardFrameworkTest, TheNextPageIsDecidedAfterThePageChangingHandler) {
  auto* wizard = new FlowWizard();
  wizard->next = {{0, 3}, {3, 4}, {4, 0}, {5, 0}};
  // The handler changes the answer for its own page: Next goes where the
  // second answer says.
  wizard->pages[3]->onChanging = [&] { wizard->next[3] = 5; };
  int seenAfter = 0;
  int askedForThreeBefore = 0;
  // The first step saves how often page 3 had been asked before Next was pressed, so the questions
  // caused by the press can be told apart from those for the label.
  WizardPlayer player(*wizard, {
                                   [&] { askedForThreeBefore = wizard->nextAsked[3]; },
                                   [&] { wizard->AdvancePage(true); },
                                   [&] { seenAfter = CurrentPageId(*wizard); },
                                   [&] { wizard->EndModal(wxID_CANCEL); },
                               });
  // Ending the dialog with wxID_CANCEL makes RunWizard answer false.
  EXPECT_FALSE(player.Run());
  EXPECT_EQ(5, seenAfter);
  // Asked when the page was shown (for the label), and again on Next.
  EXPECT_GE(askedForThreeBefore, 1);
  // Lower bounds rather than exact counts, so the wizard is free to ask more often, for instance
  // to refresh the label.
  EXPECT_GE(wizard->nextAsked[3], askedForThreeBefore + 1);
  EXPECT_EQ(0, wizard->finishes);
  wizard->Destroy();
}

// Three ways for a press of Next to come to nothing: the page refuses its data, the handler
// vetoes, or the handler throws. In each the wizard stays on 3 with an empty history.
TEST_F(WizardFrameworkTest, RefusedVetoedOrFailedChangesKeepThePage) {
  struct Case {
    const char* what;
    bool refuse;
    bool veto;
    bool throws;
  };
  for (const Case& c : {Case{"data refused", true, false, false}, Case{"vetoed", false, true, false},
                        Case{"handler threw", false, false, true}}) {
    SCOPED_TRACE(c.what);
    auto* wizard = new FlowWizard();
    wizard->next = {{0, 3}, {3, 4}, {4, 0}};
    wizard->pages[3]->refuse = c.refuse;
    wizard->pages[3]->veto = c.veto;
    wizard->pages[3]->throwOnChanging = c.throws;
    int stayed = 0;
    // The wizard itself is run by the player.
    monitortest::ModalDialogDriver errors(
        [&](wxDialog& dialog) { return &dialog == wizard ? wxID_NONE : wxID_OK; });
    // The empty steps let several ticks pass after the press, so that an error box can come and go
    // before the page is read.
    WizardPlayer player(*wizard, {
                                     [&] { wizard->AdvancePage(true); },
                                     [] {},
                                     [] {},
                                     [] {},
                                     [&] { stayed = CurrentPageId(*wizard); },
                                     [&] { wizard->EndModal(wxID_CANCEL); },
                                 });
    EXPECT_FALSE(player.Run());
    EXPECT_EQ(3, stayed);
    EXPECT_TRUE(HistoryIds(*wizard).empty());
    // One transfer in the vetoed and throwing cases too: the page's data is taken even if the
    // change then fails.
    EXPECT_EQ(1, wizard->pages[3]->transfersFrom);
    // Only the escaped exception is reported to the user.
    EXPECT_EQ(c.throws ? 2u : 1u, errors.seen.size());
    wizard->Destroy();
  }
}

// Finish is pressed on page 5 and first names 4. The wizard goes back there, cuts the history from
// {3, 4} to {3}, and shows Next again because 5 follows. Back then leads to 3 as before.
TEST_F(WizardFrameworkTest, FinishNamingAPageReopensItWithNextAndTheOldBack) {
  auto* wizard = new FlowWizard();
  wizard->next = {{0, 3}, {3, 4}, {4, 5}, {5, 0}};
  wizard->finishResults = {4, OVMWizard::kFinishDone};
  std::string reopened;
  std::vector<int> historyThen;
  // Three presses reach 5 and trigger the first Finish. After the look at the reopened page and
  // one step back to 3, three more presses pass 4 and 5 and trigger the second, which ends the
  // wizard.
  WizardPlayer player(*wizard, {
                                   [&] { wizard->AdvancePage(true); },
                                   [&] { wizard->AdvancePage(true); },
                                   [&] { wizard->AdvancePage(true); },
                                   [&] {
                                     reopened = std::to_string(CurrentPageId(*wizard)) + ":" +
                                                std::string(wizard->GetNextButton()->GetLabel().utf8_str());
                                     historyThen = HistoryIds(*wizard);
                                   },
                                   [&] { wizard->AdvancePage(false); },
                                   [&] { EXPECT_EQ(3, CurrentPageId(*wizard)); },
                                   [&] { wizard->AdvancePage(true); },
                                   [&] { wizard->AdvancePage(true); },
                                   [&] { wizard->AdvancePage(true); },
                               });
  EXPECT_TRUE(player.Run());
  EXPECT_EQ("4:&Next >", reopened);
  EXPECT_EQ((std::vector<int>{3}), historyThen);
  EXPECT_EQ(2, wizard->finishes);
  wizard->Destroy();

  // Finish failing ends the wizard as not done.
  auto* failing = new FlowWizard();
  failing->next = {{0, 3}, {3, 0}};
  failing->finishResults = {OVMWizard::kFinishFailed};
  // A single step is enough: page 3 has no successor, so the first press is already Finish, and
  // its failure closes the wizard.
  WizardPlayer once(*failing, {[&] { failing->AdvancePage(true); }});
  EXPECT_FALSE(once.Run());
  failing->Destroy();
}

// From 5 the history is {3, 4}, but the overridden answer is 6, which is not in it. The wizard
// still goes to 6 and drops the history, since no recorded road leads there.
TEST_F(WizardFrameworkTest, BackToAPageNoLongerInTheHistoryEmptiesIt) {
  class OddBack : public FlowWizard {
   public:
    // The base class is asked as usual, but its answer is thrown away in favour of a page that was
    // never visited.
    int GetPrevPage(int current) override {
      OVMWizard::GetPrevPage(current);
      return 6;
    }
  };
  auto* wizard = new OddBack();
  wizard->next = {{0, 3}, {3, 4}, {4, 5}, {5, 0}, {6, 0}};
  std::vector<int> history;
  int landed = 0;
  WizardPlayer player(*wizard, {
                                   [&] { wizard->AdvancePage(true); },
                                   [&] { wizard->AdvancePage(true); },
                                   [&] { wizard->AdvancePage(false); },
                                   [&] {
                                     landed = CurrentPageId(*wizard);
                                     history = HistoryIds(*wizard);
                                   },
                                   [&] { wizard->EndModal(wxID_CANCEL); },
                               });
  EXPECT_FALSE(player.Run());
  EXPECT_EQ(6, landed);
  EXPECT_TRUE(history.empty());
  wizard->Destroy();
}

// Page 4 moves on by itself whenever it is shown. Going forward this carries one press from 3 to
// 5; going back there is no page to move to, so the wizard must settle on 4 without closing or
// looping.
TEST_F(WizardFrameworkTest, APagePassingItselfByStopsWhereBackHasNoPage) {
  // Page 3 may not be returned to, as a page that made something when it
  // was left.
  class NoReturn : public FlowWizard {
   public:
    // Turns the answer 3 into 0, meaning that there is no page to go back to; other answers pass
    // through.
    int GetPrevPage(int current) override {
      const int previous = OVMWizard::GetPrevPage(current);
      return previous == 3 ? 0 : previous;
    }
  };
  auto* wizard = new NoReturn();
  wizard->next = {{0, 3}, {3, 4}, {4, 5}, {5, 0}};
  wizard->pages[4]->passBy = true;
  std::vector<std::string> seen;
  // Writes page, state and history as text. The ids are run together, so "[34]" means 3 then 4,
  // which is clear only while ids have one digit.
  auto note = [&] {
    std::string ids;
    for (int id : HistoryIds(*wizard)) ids += std::to_string(id);
    seen.push_back(std::to_string(CurrentPageId(*wizard)) + (wizard->IsModal() ? " open" : " ended") + " [" + ids + "]");
  };
  // The first press puts 3 and then 4 into the history on its way to 5. Back to 4 takes 4 out
  // again and leaves {3}, and neither the page's own attempt nor the second Back changes that.
  WizardPlayer player(*wizard, {
                                   [&] { wizard->AdvancePage(true); },
                                   note,
                                   [&] { wizard->AdvancePage(false); },
                                   note,
                                   [&] { wizard->AdvancePage(false); },
                                   note,
                                   [&] { wizard->EndModal(wxID_CANCEL); },
                               });
  EXPECT_FALSE(player.Run());
  // Forward past 4 to 5; back from 5 reaches 4, which cannot pass itself by
  // towards 3 and stays; Back there does nothing either.
  EXPECT_EQ((std::vector<std::string>{"5 open [34]", "4 open [3]", "4 open [3]"}), seen);
  // Checked after the run: IsShown tells the page's own state, whether or not the wizard around it
  // is still on screen.
  EXPECT_TRUE(wizard->pages[4]->IsShown());
  EXPECT_EQ(0, wizard->finishes);
  wizard->Destroy();
}

// Page 5 is asked for its predecessor while 3 is the current page. The history describes only the
// road to the current page, so the wizard raises an assertion instead of answering.
TEST_F(WizardFrameworkTest, ThePreviousPageIsOnlyDefinedForTheCurrentPage) {
  auto* wizard = new FlowWizard();
  wizard->next = {{0, 3}, {3, 4}, {4, 0}};
  bool threw = false;
  WizardPlayer player(*wizard, {
                                   [&] {
                                     // Caught inside the step, so the exception does not travel up
                                     // through the timer and the event loop.
                                     try {
                                       wizard->pages[5]->GetPrev();
                                     } catch (const OVException& e) {
                                       // Both the code and the text must match, so another failed
                                       // assertion would not count as the expected one.
                                       threw = e.GetCode() == xAssertFailed &&
                                               std::string(e.GetErrorDetails()) ==
                                                   "currentPage == ((OVMWizardPage*)m_page)->GetPageId()";
                                     }
                                   },
                                   [&] { wizard->EndModal(wxID_CANCEL); },
                               });
  EXPECT_FALSE(player.Run());
  EXPECT_TRUE(threw);
  wizard->Destroy();
}

}  // namespace

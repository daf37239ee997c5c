// The monitor's side of one update check, apart from any window: starts the
// update thread with the skipped version from the settings store, hands its
// answers to the GUI thread, and keeps the offered version for the update
// dialog.
//
// The program comes as a Debian package that the system's package manager
// updates, so a check never downloads anything: a newer version is only
// announced.
//
// A check the user asked for (interactive) passes every message of the
// update thread on ("Orvane is up to date!", a feed error...); an automatic
// one passes on only an update found. An update found is posted as the empty
// text; a failure of the check is posted marked as an error.
//
// Thread rule: everything but the two sink operations belongs to the GUI
// thread; post is called on the update thread and must only queue.
// Never throws.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "net/TamberUpdater.h"

class GenericConfiguration;

class UpdateCheck : private IUpdaterResponse {
 public:
  using PostFn = std::function<void(const std::string& text, bool isError)>;

  // settings must outlive the object; nothing is started.
  UpdateCheck(GenericConfiguration& settings, PostFn post);
  // Stops a running check and waits for it.
  ~UpdateCheck();
  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;

  // Starts a check with the proxy (null or "": none) and the version stored
  // under "updater.skip"; ignored while a check runs.
  void CheckForUpdates(bool interactive, const char* proxyURL);
  // The check the user asks for from the Help menu: a skipped version is
  // offered again ("updater.skip" set to 0), and every outcome is told.
  void CheckNow(const char* proxyURL);
  // "Skip this Version": the offered version goes under "updater.skip", so
  // automatic checks keep quiet about it.
  void SkipOfferedVersion();

  bool IsRunning() const { return updateThread_.IsRunning(); }
  // Stops the update thread and waits for it.
  void Shutdown() { updateThread_.StopAndWait(); }

  // The update of the last answer (GUI thread, after its post).
  int updateVersion() const;
  std::string updateTitle() const;

 private:
  void OnUpdaterMessage(bool isError, const char* text) override;
  void OnUpdateReady(int buildNumber, const char* title, const char* downloadURL, const char* localFile) override;

  GenericConfiguration& settings_;
  PostFn post_;
  std::atomic<bool> interactive_{false};
  mutable std::mutex lock_;
  int updateVersion_ = 0;
  std::string updateTitle_;
  // Last, so that the thread is stopped before the members it reaches go.
  TamberUpdater updateThread_;
};

/*
 * Starts update checks on the updater's thread and passes the answers to post_, while the offered
 * version and title wait under lock_ for the GUI thread to read.
 */
#include "monitor/app/UpdateCheck.h"

#include "config/GenericConfiguration.h"

UpdateCheck::UpdateCheck(GenericConfiguration& settings, PostFn post) : settings_(settings), post_(std::move(post)) {}

UpdateCheck::~UpdateCheck() { Shutdown(); }

void UpdateCheck::CheckForUpdates(bool interactive, const char* proxyURL) {
  if (updateThread_.IsRunning()) return;
  interactive_.store(interactive);
  const int skip = settings_.GetInt("updater.skip", 0);
  updateThread_.CheckForUpdates(proxyURL, this, false, skip);
}

void UpdateCheck::CheckNow(const char* proxyURL) {
  // Must come before the check, which reads this key as it starts.
  settings_.SetInt("updater.skip", 0);
  CheckForUpdates(true, proxyURL);
}

void UpdateCheck::SkipOfferedVersion() { settings_.SetInt("updater.skip", updateVersion()); }

int UpdateCheck::updateVersion() const {
  std::lock_guard<std::mutex> hold(lock_);
  return updateVersion_;
}

std::string UpdateCheck::updateTitle() const {
  std::lock_guard<std::mutex> hold(lock_);
  return updateTitle_;
}

void UpdateCheck::OnUpdaterMessage(bool isError, const char* text) {
  if (interactive_.load() && post_) post_(text != nullptr ? text : "", isError);
}

void UpdateCheck::OnUpdateReady(int buildNumber, const char* title, const char*, const char*) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    updateVersion_ = buildNumber;
    updateTitle_ = title != nullptr ? title : "";
  }
  // Posted after the fields are set and the lock is released, so whoever handles the post finds
  // the new version; interactive_ plays no part here.
  if (post_) post_(std::string(), false);
}

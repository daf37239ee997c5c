#include "shellext/module/SyncBadgeWorker.h"

#include <chrono>

#include "foundation/errors/TamberDebug.h"

namespace {

// The idle tick of the open database.
constexpr std::chrono::milliseconds kIdleTick(5100);

}  // namespace

int SyncBadgeWorker::DeliverOne(void* data) {
  Shared& shared = **static_cast<std::shared_ptr<Shared>*>(data);
  std::unique_lock<std::mutex> hold(shared.lock);
  if (shared.answers.empty() || !shared.alive) {
    shared.scheduled = false;
    return G_SOURCE_REMOVE;
  }
  std::pair<Answer, SyncOverlayStatus> next = std::move(shared.answers.front());
  shared.answers.pop_front();
  hold.unlock();
  try {
    next.first(next.second);
  } catch (...) {
    OV_DEBUG_PRINT(2, "SyncBadgeWorker: an answer failed");
  }
  hold.lock();
  if (shared.answers.empty()) {
    shared.scheduled = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void SyncBadgeWorker::ReleaseShared(void* data) { delete static_cast<std::shared_ptr<Shared>*>(data); }

SyncBadgeWorker::SyncBadgeWorker()
    : overlay(switches, mounts),
      // The file manager's main loop runs the global default context; the
      // thread-default context at creation may be a private one that the
      // file manager pushed for a moment and never iterates again.
      mainContext(g_main_context_ref(g_main_context_default())),
      shared(std::make_shared<Shared>()),
      thread([this] { Run(); }) {}

SyncBadgeWorker::~SyncBadgeWorker() {
  Stop();
  g_main_context_unref(mainContext);
}

void SyncBadgeWorker::Submit(std::string path, Answer answer) {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (stopping) return;
    jobs.push_back({std::move(path), std::move(answer)});
  }
  wake.notify_one();
}

void SyncBadgeWorker::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (stopping && !thread.joinable()) return;
    stopping = true;
    jobs.clear();
  }
  shared->alive = false;
  wake.notify_one();
  if (thread.joinable()) thread.join();
  std::lock_guard<std::mutex> holdAnswers(shared->lock);
  shared->answers.clear();
}

void SyncBadgeWorker::Run() {
  auto nextIdle = std::chrono::steady_clock::now() + kIdleTick;
  std::unique_lock<std::mutex> hold(lock);
  while (!stopping) {
    if (jobs.empty()) {
      wake.wait_until(hold, nextIdle, [&] { return stopping || !jobs.empty(); });
      if (stopping) break;
    }
    if (std::chrono::steady_clock::now() >= nextIdle) {
      hold.unlock();
      overlay.OnIdleTimer();
      hold.lock();
      nextIdle = std::chrono::steady_clock::now() + kIdleTick;
      continue;
    }
    if (jobs.empty()) continue;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    hold.unlock();
    // Nothing may end the file manager: GetStatus never throws, and what
    // can fail here is only memory, which loses this one answer.
    try {
      const SyncOverlayStatus status = overlay.GetStatus(job.path.c_str());
      std::lock_guard<std::mutex> holdAnswers(shared->lock);
      shared->answers.emplace_back(std::move(job.answer), status);
      if (!shared->scheduled) {
        shared->scheduled = true;
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, DeliverOne, new std::shared_ptr<Shared>(shared), ReleaseShared);
        g_source_attach(source, mainContext);
        g_source_unref(source);
      }
    } catch (...) {
    }
    hold.lock();
  }
}

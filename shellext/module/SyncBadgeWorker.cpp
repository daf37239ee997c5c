#include "shellext/module/SyncBadgeWorker.h"

#include <chrono>

#include "foundation/errors/TamberDebug.h"

namespace {

// The idle tick of the open database.
constexpr std::chrono::milliseconds kIdleTick(5100);

struct Delivery {
  std::shared_ptr<void> keepAlive;
  std::atomic<bool>* alive;
  SyncBadgeWorker::Answer answer;
  SyncOverlayStatus status;
};

gboolean Deliver(gpointer data) {
  Delivery* delivery = static_cast<Delivery*>(data);
  try {
    if (delivery->alive->load()) delivery->answer(delivery->status);
  } catch (...) {
    OV_DEBUG_PRINT(2, "SyncBadgeWorker: an answer failed");
  }
  return G_SOURCE_REMOVE;
}

void FreeDelivery(gpointer data) { delete static_cast<Delivery*>(data); }

}  // namespace

SyncBadgeWorker::SyncBadgeWorker()
    : overlay(switches, mounts),
      mainContext(g_main_context_ref_thread_default()),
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
    const SyncOverlayStatus status = overlay.GetStatus(job.path.c_str());
    Delivery* delivery = new Delivery{shared, &shared->alive, std::move(job.answer), status};
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, Deliver, delivery, FreeDelivery);
    g_source_attach(source, mainContext);
    g_source_unref(source);
    hold.lock();
  }
}

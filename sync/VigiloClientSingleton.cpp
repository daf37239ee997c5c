#include "sync/VigiloClientSingleton.h"

#include "foundation/errors/TamberDebug.h"

namespace {
// Built before main runs, in every process that links the client, so that no
// caller ever has to create it on demand.
VigiloClientSingleton& g_instanceAtStart = VigiloClientSingleton::Instance();
}  // namespace

VigiloClientSingleton::ObserverNotifier::ObserverNotifier() : TBackgroundWorker("VigiloObserverNotifier") {}

VigiloClientSingleton::ObserverNotifier::~ObserverNotifier() { StopAndWait(); }

void VigiloClientSingleton::ObserverNotifier::QueueNotification(IVigiloObserver* observer, const char* message,
                                                                const char* channel) {
  AddJob(new ObserverNotification(observer, message, channel));
}

void VigiloClientSingleton::ObserverNotifier::DoWork(ObserverNotification* job) {
  if (job->observer == nullptr) return;
  try {
    job->observer->OnChannelMessage(job->message, job->channel);
  } catch (OVException& e) {
    OV_ADD_CONTEXT(e);
    OV_REPORT_ERROR(2, 2, &e, "Error");
  }
}

VigiloClientSingleton& VigiloClientSingleton::Instance() {
  static VigiloClientSingleton instance;
  return instance;
}

VigiloClientSingleton::VigiloClientSingleton() { notifier.StartAsyncThread(); }

VigiloClientSingleton::~VigiloClientSingleton() { Shutdown(); }

void VigiloClientSingleton::Shutdown() {
  // Subscriptions and the polling thread arrive with the full change
  // client; until then there is nothing to drop.
}

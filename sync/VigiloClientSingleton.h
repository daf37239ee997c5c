// The process-wide client of the change-notification service. Received
// messages reach their observers on a worker thread of the client's own
// ("VigiloObserverNotifier"), in the order they were queued, so that a slow
// observer never holds up the polling of the channels.
#pragma once

#include "foundation/strings/CStr.h"
#include "foundation/errors/OVException.h"
#include "foundation/threads/TBackgroundWorker.h"
#include "foundation/containers/TamberList.h"

// A subscriber of a change-notification channel. The client does not own it.
class IVigiloObserver {
 public:
  virtual ~IVigiloObserver() = default;
  // One message received on channel. Called on the notifier thread.
  virtual void OnChannelMessage(const char* message, const char* channel) = 0;
  // A failure of the poll of a channel the observer is subscribed to.
  virtual void OnChannelError(OVException exception) { (void)exception; }
};

// One pending delivery; the notifier's queue owns it until it is delivered.
struct ObserverNotification : public TamberListLinks<ObserverNotification> {
  ObserverNotification(IVigiloObserver* observer, const char* message, const char* channel)
      : observer(observer), message(message), channel(channel) {}
  IVigiloObserver* observer;
  CStr message;
  CStr channel;
};

class VigiloClientSingleton {
 public:
  class ObserverNotifier : public TBackgroundWorker<ObserverNotification> {
   public:
    ObserverNotifier();
    ~ObserverNotifier() override;

    // Copies message and channel into a new notification and queues it
    // behind every notification queued before. Any thread but the notifier's
    // own; never fails.
    void QueueNotification(IVigiloObserver* observer, const char* message, const char* channel);

   protected:
    // Delivers one notification; an observer's OVException is logged as an
    // error and the worker goes on.
    void DoWork(ObserverNotification* job) override;
  };

  // The one client of the process: a static object built at static
  // initialisation and destroyed at process exit; never null.
  static VigiloClientSingleton& Instance();

  // Program teardown: drops every subscription. Queued notifications are
  // still delivered; the notifier stops only when the object is destroyed.
  void Shutdown();

  ObserverNotifier& Notifier() { return notifier; }

 private:
  VigiloClientSingleton();
  ~VigiloClientSingleton();
  VigiloClientSingleton(const VigiloClientSingleton&) = delete;
  VigiloClientSingleton& operator=(const VigiloClientSingleton&) = delete;

  ObserverNotifier notifier;
};

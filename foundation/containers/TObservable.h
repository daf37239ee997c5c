// The observer registry: an object that produces events of one type keeps
// a list of registered observers and hands each its own heap copy of every
// event.
//
// Observers run on the producer's thread, inside NotifyObservers, while the
// observer list is locked: AddObserver and RemoveObserver from another
// thread wait for a running notification to finish; from inside OnEvent on
// the notifying thread they succeed at once (the lock is recursive). An
// observer with lengthy work queues its copy for its own thread.
#pragma once

#include "foundation/containers/TamberList.h"
#include "foundation/threads/TamberLock.h"

template <class Event, class Context>
class IObserver {
public:
    // Receives the context given at registration and a heap copy of the
    // event, which the observer owns and deletes.
    virtual void OnEvent(Context context, Event* event) = 0;

protected:
    ~IObserver() = default;
};

template <class Event, class Context>
class IObservable {
public:
    // Registers observer (not owned) with context; an observer already
    // registered is moved to the end with the new context.
    virtual void AddObserver(IObserver<Event, Context>* observer, Context context) = 0;
    // Unregisters observer; nothing when it is not registered.
    virtual void RemoveObserver(IObserver<Event, Context>* observer) = 0;

protected:
    ~IObservable() = default;
};

// One registration.
template <class Event, class Context, int N = 0>
struct TObserverListItem : TamberListLinks<TObserverListItem<Event, Context, N>, N + 1> {
    TObserverListItem(IObserver<Event, Context>* o, Context c) : observer(o), context(c) {}
    IObserver<Event, Context>* observer;
    Context context;
};

template <class Event, class Context, int N = 0>
class TObservable : public IObservable<Event, Context> {
    using Item = TObserverListItem<Event, Context, N>;
    using Observer = IObserver<Event, Context>;

public:
    TObservable() = default;
    // Deletes the registrations, never the observers: an observer removes
    // itself before it is destroyed.
    virtual ~TObservable() { observers_.RemoveAll(true); }

    TObservable(const TObservable&) = delete;
    TObservable& operator=(const TObservable&) = delete;

    // Removal and the new registration are one step under the list lock, so
    // two threads registering the same observer cannot leave it twice.
    void AddObserver(Observer* observer, Context context) override {
        observers_.Lock();
        RemoveObserver(observer);
        observers_.AddTail(new Item(observer, context));
        observers_.Unlock();
    }

    void RemoveObserver(Observer* observer) override {
        observers_.Lock();
        Item* found = nullptr;
        for (Item* item = observers_.GetFirst(); item != nullptr; item = observers_.GetNext(item)) {
            if (item->observer == observer) {
                observers_.EndIteration();
                found = item;
                break;
            }
        }
        if (found != nullptr) {
            StepWalksPast(found);
            observers_.Remove(found);
            delete found;
        }
        observers_.Unlock();
    }

    // Calls OnEvent of every registration, in list order, each with its own
    // copy of event (Event's copy constructor). The list stays locked from
    // the first registration to the last. A registration appended during the
    // walk is reached by the same walk; one removed during it (also the one
    // being called) is skipped safely. An exception from OnEvent ends the
    // walk, releases the lock and propagates.
    void NotifyObservers(const Event& event) {
        Item* item = observers_.GetFirst();
        if (item == nullptr) return;
        Walk walk{nullptr, false, nullptr, walks_};
        walks_ = &walk;
        // Ends the walk and frees the list also when OnEvent throws.
        struct EndWalk {
            TObservable& owner;
            Walk& walk;
            ~EndWalk() {
                owner.walks_ = walk.outer;
                owner.observers_.EndIteration();
            }
        } end{*this, walk};
        while (item != nullptr) {
            walk.current = item;
            walk.currentGone = false;
            item->observer->OnEvent(item->context, new Event(event));
            if (!walk.currentGone)
                item = static_cast<Item*>(item->next[N]);
            else if (walk.anchor != nullptr)
                item = static_cast<Item*>(walk.anchor->next[N]);
            else
                item = observers_.GetHead();
        }
    }

private:
    // A notification in progress on the thread that holds the list lock.
    // When its current registration is removed, the walk resumes behind the
    // registration that preceded it (anchor; null: the head).
    struct Walk {
        Item* current;
        bool currentGone;
        Item* anchor;
        Walk* outer;  // an enclosing notification of the same thread
    };

    // Called under the list lock before item is unlinked and deleted.
    void StepWalksPast(Item* item) {
        for (Walk* w = walks_; w != nullptr; w = w->outer) {
            if (!w->currentGone && w->current == item) {
                w->currentGone = true;
                w->anchor = static_cast<Item*>(item->previous[N]);
            } else if (w->currentGone && w->anchor == item) {
                w->anchor = static_cast<Item*>(item->previous[N]);
            }
        }
    }

    TamberList<Item, TFastMutex, N> observers_;
    // Touched only by the thread holding the list lock.
    Walk* walks_ = nullptr;
};

/*
 * Exercises TObservable, which calls registered observers in order, hands each a heap copy of the
 * event with the context it was registered with, and leaves deleting that copy to the observer.
 * Change counts live objects and copies, Recorder collects what arrives, and the fixture checks
 * after each test that no event is left over. The action of a Recorder runs inside OnEvent, so
 * tests use it to alter the registry in the middle of a walk or to start a nested one. The last
 * group calls the registry from several threads.
 */
#include "foundation/containers/TObservable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/strings/TamberStringArray.h"

namespace {

// Both constructors raise alive and the destructor lowers it, so a leaked copy leaves the count
// above 0 and a double delete pushes it below. The counters are atomic because events are also
// created and deleted on other threads.
struct Change {
    explicit Change(int v) : value(v) { ++alive; }
    Change(const Change& other) : value(other.value) {
        ++alive;
        ++copies;
    }
    ~Change() { --alive; }
    int value;
    static inline std::atomic<int> alive{0};
    static inline std::atomic<int> copies{0};
};

using Producer = TObservable<Change, int>;

// Keeps every copy it receives and deletes them when it goes; an optional
// action runs inside OnEvent.
class Recorder : public IObserver<Change, int> {
public:
    ~Recorder() {
        for (Change* c : events) delete c;
    }
    // Stores the event before the action runs, so it is owned and counted even when the action
    // removes this observer or starts another notification.
    void OnEvent(int context, Change* event) override {
        contexts.push_back(context);
        events.push_back(event);
        // A copy: the action may replace itself while it runs.
        if (action) {
            std::function<void()> run = action;
            run();
        }
    }
    std::vector<int> contexts;
    std::vector<Change*> events;
    std::function<void()> action;
};

class ObservableTest : public ::testing::Test {
protected:
    void SetUp() override { Change::copies = 0; }
    // Runs after the locals of the test body are destroyed, so the events a Recorder still held
    // are already deleted by then.
    void TearDown() override { EXPECT_EQ(Change::alive.load(), 0) << "event copies leaked or deleted twice"; }
};

TEST_F(ObservableTest, NoObserversNoCopy) {
    Producer producer;
    producer.NotifyObservers(Change(1));
    EXPECT_EQ(Change::copies.load(), 0);
}

TEST_F(ObservableTest, RegisteringTwiceKeepsOneRegistrationAtTheEnd) {
    Recorder a, b;
    Producer producer;
    producer.AddObserver(&a, 1);
    producer.AddObserver(&b, 7);
    // The second registration replaces the first in context and in place: a moves from before b to
    // behind it, hence one call with context 2 and the order b, a.
    producer.AddObserver(&a, 2);
    std::vector<Recorder*> order;
    a.action = [&] { order.push_back(&a); };
    b.action = [&] { order.push_back(&b); };
    producer.NotifyObservers(Change(5));
    EXPECT_EQ(a.contexts, (std::vector<int>{2}));
    EXPECT_EQ(b.contexts, (std::vector<int>{7}));
    EXPECT_EQ(order, (std::vector<Recorder*>{&b, &a}));
}

TEST_F(ObservableTest, RemovingUnknownObserverDoesNothing) {
    Recorder a, stranger;
    Producer producer;
    producer.AddObserver(&a, 1);
    producer.RemoveObserver(&stranger);
    producer.NotifyObservers(Change(1));
    EXPECT_EQ(a.events.size(), 1u);
    producer.RemoveObserver(&a);
    producer.RemoveObserver(&a);
    producer.NotifyObservers(Change(2));
    EXPECT_EQ(a.events.size(), 1u);
}

TEST_F(ObservableTest, EachObserverGetsItsOwnCopy) {
    Recorder a, b;
    Producer producer;
    producer.AddObserver(&a, 10);
    producer.AddObserver(&b, 20);
    Change original(42);
    producer.NotifyObservers(original);
    ASSERT_EQ(a.events.size(), 1u);
    ASSERT_EQ(b.events.size(), 1u);
    EXPECT_NE(a.events[0], b.events[0]);
    EXPECT_NE(a.events[0], &original);
    a.events[0]->value = 1;
    delete a.events[0];
    // Cleared so that the destructor of the Recorder does not delete the same copy a second time.
    a.events.clear();
    EXPECT_EQ(b.events[0]->value, 42);
    EXPECT_EQ(original.value, 42);
    EXPECT_EQ(Change::copies.load(), 2);
}

TEST_F(ObservableTest, DestructionDeletesRegistrationsOnly) {
    Recorder a, b;
    {
        Producer producer;
        producer.AddObserver(&a, 1);
        producer.AddObserver(&b, 2);
    }
    // The observers are intact (the address sanitizer reports leaked
    // registrations).
    EXPECT_TRUE(a.events.empty());
    a.OnEvent(3, new Change(3));
    EXPECT_EQ(a.contexts, (std::vector<int>{3}));
}

TEST_F(ObservableTest, StringArrayEventsAreCopied) {
    class Collector : public IObserver<TamberStringArray, int> {
    public:
        ~Collector() { delete got; }
        void OnEvent(int, TamberStringArray* event) override {
            delete got;
            got = event;
        }
        TamberStringArray* got = nullptr;
    } collector;
    TObservable<TamberStringArray, int> producer;
    producer.AddObserver(&collector, 0);
    TamberStringArray paths(50, 25);
    paths.Add("/a");
    paths.Add("/b/c");
    producer.NotifyObservers(paths);
    ASSERT_NE(collector.got, nullptr);
    EXPECT_NE(collector.got, &paths);
    EXPECT_EQ(collector.got->GetCount(), 2);
    EXPECT_STREQ(static_cast<const char*>(collector.got->Join("|")), "/a|/b/c");
}

// ---- Changes to the registry from inside OnEvent ----------------------------

TEST_F(ObservableTest, ObserverRemovesItselfDuringNotification) {
    Recorder a, b, c;
    Producer producer;
    producer.AddObserver(&a, 1);
    producer.AddObserver(&b, 2);
    producer.AddObserver(&c, 3);
    b.action = [&] { producer.RemoveObserver(&b); };
    producer.NotifyObservers(Change(1));
    EXPECT_EQ(a.events.size(), 1u);
    EXPECT_EQ(b.events.size(), 1u);
    EXPECT_EQ(c.events.size(), 1u) << "the walk continues after the removed registration";
    producer.NotifyObservers(Change(2));
    EXPECT_EQ(a.events.size(), 2u);
    EXPECT_EQ(b.events.size(), 1u);
    EXPECT_EQ(c.events.size(), 2u);

    // The last one removing itself ends the walk cleanly.
    c.action = [&] { producer.RemoveObserver(&c); };
    // c still gets this event, as its removal takes place while it is being handled. The next
    // notification finds a alone, and the one after it finds an empty registry.
    producer.NotifyObservers(Change(3));
    EXPECT_EQ(c.events.size(), 3u);
    a.action = [&] { producer.RemoveObserver(&a); };
    producer.NotifyObservers(Change(4));
    EXPECT_EQ(a.events.size(), 4u);
    producer.NotifyObservers(Change(5));
    EXPECT_EQ(a.events.size(), 4u);
}

TEST_F(ObservableTest, ObserverRemovesTheNextOne) {
    Recorder a, b, c;
    Producer producer;
    producer.AddObserver(&a, 1);
    producer.AddObserver(&b, 2);
    producer.AddObserver(&c, 3);
    // b is gone before the walk gets there, so the next registration has to be looked up after
    // OnEvent returns; a choice made before the call would still lead to b.
    a.action = [&] { producer.RemoveObserver(&b); };
    producer.NotifyObservers(Change(1));
    EXPECT_EQ(b.events.size(), 0u);
    EXPECT_EQ(c.events.size(), 1u);
}

TEST_F(ObservableTest, RemovalOfCurrentAndItsPredecessor) {
    Recorder a, b, c;
    Producer producer;
    producer.AddObserver(&a, 1);
    producer.AddObserver(&b, 2);
    producer.AddObserver(&c, 3);
    // First the registration being served goes, then the one before it, so neither can serve as
    // the starting point for finding c.
    b.action = [&] {
        producer.RemoveObserver(&b);
        producer.RemoveObserver(&a);
    };
    producer.NotifyObservers(Change(1));
    EXPECT_EQ(c.events.size(), 1u);
    producer.NotifyObservers(Change(2));
    EXPECT_EQ(a.events.size(), 1u);
    EXPECT_EQ(b.events.size(), 1u);
    EXPECT_EQ(c.events.size(), 2u);
}

TEST_F(ObservableTest, RegistrationAddedDuringWalkIsReached) {
    Recorder a, late;
    Producer producer;
    producer.AddObserver(&a, 1);
    a.action = [&] {
        a.action = nullptr;
        producer.AddObserver(&late, 9);
    };
    producer.NotifyObservers(Change(1));
    EXPECT_EQ(late.contexts, (std::vector<int>{9}));

    // Re-registering itself moves the observer behind the others: the same
    // walk reaches it again there.
    Recorder x, y;
    Producer second;
    second.AddObserver(&x, 1);
    second.AddObserver(&y, 2);
    x.action = [&] {
        // Cleared before the new registration: the walk reaches x again at the end, and an action
        // still in place would move it there anew, without end.
        x.action = nullptr;
        second.AddObserver(&x, 3);
    };
    second.NotifyObservers(Change(1));
    EXPECT_EQ(x.contexts, (std::vector<int>{1, 3}));
    EXPECT_EQ(y.contexts, (std::vector<int>{2}));
}

TEST_F(ObservableTest, NestedNotificationOnTheSameThread) {
    Recorder a, b;
    Producer producer;
    producer.AddObserver(&a, 1);
    producer.AddObserver(&b, 2);
    a.action = [&] {
        // Swapped before the nested call, which reaches a again; the old action would start one
        // nested notification after another.
        a.action = [&] { producer.RemoveObserver(&a); };
        // Needs a lock that the thread already holding it can take again, as does the
        // RemoveObserver call inside the nested walk.
        producer.NotifyObservers(Change(2));
    };
    producer.NotifyObservers(Change(1));
    // Outer walk: a (nested walk: a removes itself, b), then b.
    EXPECT_EQ(a.events.size(), 2u);
    // b gets value 2 from the nested walk first and value 1 from the outer one afterwards,
    // although a was removed in between.
    EXPECT_EQ(b.events.size(), 2u);
}

// ---- Threads ---------------------------------------------------------------

TEST_F(ObservableTest, RegistrationFromOtherThreadWaitsForNotification) {
    Recorder a, b;
    Producer producer;
    producer.AddObserver(&a, 1);
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> added{false};
    a.action = [&] {
        inside = true;
        while (!release) std::this_thread::yield();
    };
    std::thread notifier([&] { producer.NotifyObservers(Change(1)); });
    while (!inside) std::this_thread::yield();
    std::thread adder([&] {
        producer.AddObserver(&b, 2);
        added = true;
    });
    // A short wait can only miss a fault, never report one that is not there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A fatal check would return here with both threads still joinable, and destroying a joinable
    // std::thread ends the process.
    EXPECT_FALSE(added.load()) << "AddObserver ran during a notification";
    // Must precede the joins: the notifier spins in the action until release is set, and the adder
    // waits for the notifier.
    release = true;
    notifier.join();
    adder.join();
    EXPECT_TRUE(added.load());
    EXPECT_TRUE(b.events.empty()) << "registered after the notification ended";
    a.action = nullptr;
    producer.NotifyObservers(Change(2));
    EXPECT_EQ(b.events.size(), 1u);
}

TEST_F(ObservableTest, ThrowingObserverReleasesTheLock) {
    class Thrower : public IObserver<Change, int> {
    public:
        void OnEvent(int, Change* event) override {
            // The event belongs to the observer from the moment of the call, so it has to be
            // deleted before the exception leaves.
            delete event;
            throw std::runtime_error("observer failed");
        }
    } thrower;
    Recorder after;
    Producer producer;
    producer.AddObserver(&thrower, 1);
    producer.AddObserver(&after, 2);
    EXPECT_THROW(producer.NotifyObservers(Change(1)), std::runtime_error);
    EXPECT_TRUE(after.events.empty());
    // Removal runs on another thread because a lock the notifying thread may re-enter would let
    // that thread in even if it were still held.
    std::thread other([&] { producer.RemoveObserver(&thrower); });
    other.join();
    producer.NotifyObservers(Change(2));
    EXPECT_EQ(after.events.size(), 1u);
}

TEST_F(ObservableTest, ConcurrentRegistrationAndNotification) {
    Producer producer;
    constexpr int kObservers = 8;
    std::vector<Recorder> recorders(kObservers);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Thread t starts at recorder 2 * t and steps by one, so the threads share the
                // same observers. Every third step removes, possibly an observer that another
                // thread has already removed.
                Recorder* r = &recorders[(t * 2 + i) % kObservers];
                if (i % 3 == 2)
                    producer.RemoveObserver(r);
                else
                    producer.AddObserver(r, i);
            }
        });
    }
    std::atomic<int> delivered{0};
    class Counter : public IObserver<Change, int> {
    public:
        explicit Counter(std::atomic<int>* n) : n_(n) {}
        void OnEvent(int, Change* event) override {
            delete event;
            ++*n_;
        }

    private:
        std::atomic<int>* n_;
    } counter(&delivered);
    // Registered before the notifying thread starts and removed by no one, so each of the 100
    // notifications must reach it, whatever the other threads do.
    producer.AddObserver(&counter, 0);
    threads.emplace_back([&] {
        // A single thread notifies, so the vectors inside the Recorders are filled from one thread
        // and need no lock of their own.
        for (int i = 0; i < 100; ++i) producer.NotifyObservers(Change(i));
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(delivered.load(), 100);
    for (auto& r : recorders) producer.RemoveObserver(&r);
}

}  // namespace

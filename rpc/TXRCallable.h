// TXRCallable: an object the peer can address over XML-RPC (the manager, a
// logger, a backup-selection controller, an enumeration oracle). The
// service's dispatcher owns registered callables and deletes them.
#pragma once

#include <memory>

class TXRDispatcher;  // the service host's handle table of callables
class TXRMethodCall;
class TXRMethodResponse;

class TXRCallable {
public:
    virtual ~TXRCallable() = default;

    // Reads the parameters from call and writes the results into response
    // (whose BeginParams has been called). The dispatcher is passed so that
    // a callable can register new callables or unregister itself. Failures
    // throw OVException, which reaches the peer as a fault; an unknown
    // method name throws 113 xMethodNotFound naming the method. Called on
    // the dispatcher's worker thread.
    virtual void HandleMethodCall(TXRDispatcher* dispatcher, TXRMethodCall* call,
                                  TXRMethodResponse* response) = 0;
};

// The service host's dispatcher owns the handle table of callables; it
// installs these at start-up so that the objects below it can reach it.
// A new callable goes into the table by the register hook, which answers
// its handle and owns it from then on.
using TXRRegisterCallableHook = int (*)(TXRDispatcher* dispatcher, TXRCallable* callable);
// What an entry method ("backupsel.Create", ...) does with the object it
// made: hands it to registerCallable and answers the handle as
// "objectHandle". When the hook throws, the object is deleted and the
// failure passes on; a null hook throws 89. Returns the handle.
int RegisterAndAnswerHandle(TXRDispatcher* dispatcher, std::unique_ptr<TXRCallable> callable,
                             TXRRegisterCallableHook registerCallable, TXRMethodResponse* response);

// A callable's "Delete" method ends its own life through the deferred-delete
// hook: the dispatcher takes it out of the table without deleting it and
// deletes it once the current call has been answered. Set before any
// request is served; null uninstalls.
using TXRDeferredDeleteHook = void (*)(TXRDispatcher* dispatcher, TXRCallable* callable);
void SetTXRDeferredDeleteHook(TXRDeferredDeleteHook hook);
// Hands callable to the installed hook. Without one the callable stays
// registered and false is returned. Any thread.
bool RequestTXRDeferredDelete(TXRDispatcher* dispatcher, TXRCallable* callable);

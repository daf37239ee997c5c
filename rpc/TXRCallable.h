// TXRCallable: an object the peer can address over XML-RPC (the manager, a
// logger, a backup-selection controller, an enumeration oracle). The
// service's dispatcher owns registered callables and deletes them.
#pragma once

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

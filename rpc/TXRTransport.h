// TXRTransport: how a call reaches the service (the HTTP transport to the
// loopback port, the relay-gateway transport; both belong to the service
// host). Shared process-wide behind the service host's transport lock.
#pragma once

class TXRMethodCall;
class TXRMethodResponse;

class TXRTransport {
public:
    // Sends the call's text (EndParams already called), waits for the answer
    // with timeoutSeconds as the transport's stall limit, hands the answer to
    // response->Deserialize and, when it is a fault, throws the exception
    // rebuilt from the fault string (TXRException::FromXML). A call that
    // cannot be delivered or answered throws 109 xServiceTransport
    // "Transport error during %s" (the method name) with the cause inside.
    virtual void Perform(TXRMethodCall* call, TXRMethodResponse* response, int timeoutSeconds) = 0;
    virtual ~TXRTransport() = default;
};

// Admission checks for servers that must answer only programs of this
// machine, never a web page a browser happens to show.
//
// A page can make the browser send requests to 127.0.0.1: directly (its
// Origin then names the page's site, and the browser marks the request
// "Sec-Fetch-Site: cross-site"), or through a host name of its own that it
// points at 127.0.0.1 (DNS rebinding: the Host header then carries that
// name). A page on another port of this machine is "same-site" to the
// browser and sends no Origin with a plain GET (a script or image element),
// so only Sec-Fetch-Site tells it apart. Local clients name the server by
// its loopback address or "localhost" and the port, and send no foreign
// Origin.
//
// The service's guard combines these with the peer's account and its
// token; they are not a defence on their own. Thread rule: any thread.
// Nothing here throws except AdmitLoopbackRequest's send, which does not
// either (DAVClient::Send swallows failures).
#pragma once

#include <cstdint>

#include "foundation/TamberTypes.h"

class DAVClient;

// True when host is "127.0.0.1:<port>", "localhost:<port>" (any letter
// case) or "[::1]:<port>", with exactly this port. Null is false.
bool IsLoopbackHostHeader(const char* host, uint16_t port);

// True when origin is "http://" followed by a host that IsLoopbackHostHeader
// accepts for port. Null is false; so is "null" (a sandboxed page).
bool IsLoopbackOrigin(const char* origin, uint16_t port);

// Why client's request is refused, or null when it may go on: no Host or
// a foreign one, a foreign Origin, or a Sec-Fetch-Site other than
// "same-origin" and "none" (a page of another site, or of another port of
// this machine, which the browser calls "same-site"). port is
// the server's own port (0: the port the connection was accepted on).
const char* FindLoopbackAdmissionFault(const DAVClient& client, uint16_t port = 0);

// For a DAVClient::AdmitRequest override: true when the request may go on;
// otherwise answers 403 "Forbidden" with the reason as text and returns
// false.
bool AdmitLoopbackRequest(DAVClient& client, uint16_t port = 0);

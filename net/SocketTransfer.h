// Sending and receiving on an accepted connection of the local servers, with
// a time-out, over a plain socket or a TLS session (OpenSSL's libssl).
//
// The connection's socket is non-blocking: when the socket or the TLS session
// would block, the functions wait (poll) for at most the time-out for the
// direction the operation needs, then try again. A call that itself took
// longer than the time-out plus one second is written to the debug log at
// level 3 and above.
//
// Thread rule: a SocketInfo is used by the one worker thread that serves its
// connection. The process must ignore SIGPIPE (the service host does so at
// start): a TLS session writes with write(2), which raises SIGPIPE when the
// peer has gone.
#pragma once

typedef struct ssl_st SSL;

// The connection's socket and its TLS session (null for plain HTTP). Owned
// by the connection object.
struct SocketInfo {
  int s = -1;
  SSL* ssl = nullptr;
};

// Receives what is available, up to maxLength bytes: the count, or 0 when
// the peer closed the connection. When nothing arrives within timeoutSeconds
// it returns -1, or with throwOnTimeout throws 55 "xSocketTimeout"
// "Connection timeout while waiting for data (%d)". A receive error throws
// 43 "xRecvDisconnected" "Disconnected while waiting for data (%d)" with the
// system's error number.
int recvwithtimeout(SocketInfo& si, char* buffer, int maxLength, int timeoutSeconds, bool throwOnTimeout);

// Sends all length bytes (0 returns at once). Throws 55 "xSocketTimeout"
// "Connection timeout while sending data" when no progress is possible
// within timeoutSeconds, 6 "xSendDisconnected" "Disconnected while sending
// (%d)" when the send fails, and 6 "Send Select Error: %d" when waiting
// fails.
void sendwithtimeout(SocketInfo& si, const char* data, int length, int timeoutSeconds);

// Growl notifications over GNTP 1.0 (TCP, port 23053 by default): the
// registration of an application's notification names and one
// notification. Plain C functions, as other programs call them.
//
// server is a host name, optionally followed by ':' and a decimal port.
// Every connect, send and read gives up after 2 seconds, so a listener that
// never answers costs its caller at most a few seconds (the monitor calls
// them from its notification thread only).
// Thread rule: any thread. Failure: -1 (unreachable, refused, "-ERROR"
// answer or a time-out); never throws.
#pragma once

#include <string>

extern "C" {
// Registers the one name, then posts the notification.
int growl(const char* server, const char* appname, const char* notify, const char* title, const char* message,
          const char* icon, const char* password, const char* url);
int growl_tcp_register(const char* server, const char* appname, const char** notifications, int count,
                       const char* password, const char* icon);
int growl_tcp_notify(const char* server, const char* appname, const char* notify, const char* title,
                     const char* message, const char* password, const char* url, const char* icon);
}

// The key-hash part of the first line for password and an 8-byte salt:
// " MD5:" + upper-case hex of MD5(MD5(password + salt)) + "." + hex of the
// salt; empty without a password.
std::string GntpKeyHashPart(const char* password, const unsigned char salt[8]);

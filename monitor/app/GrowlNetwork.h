// Growl notifications over GNTP 1.0 (TCP, port 23053 by default) and the
// older Growl UDP packets (port 9887): the registration of an application's
// notification names and one notification. Plain C functions, exported from
// the program by these names so that other programs can call them.
//
// server is a host name, optionally followed by ':' and a decimal port.
// A GNTP exchange (connect, request, answer) ends within kGntpExchangeMs in
// all, however its listener answers, so a listener that dribbles lines costs
// its caller at most a few seconds (the monitor calls them from its
// notification thread only). It goes only to a listener of this process's
// own account when the server is on this machine (the kernel's socket
// table names its owner): what a notice says is no other account's to
// read. Line breaks in a header value become blanks: a text cannot add
// header lines of its own.
// Thread rule: any thread. Failure: -1 (unreachable, refused, "-ERROR"
// answer or a time-out); never throws.
#pragma once

#include <cstddef>
#include <string>

// The longest answer line read from a GNTP listener.
inline constexpr size_t kMaxGntpLine = 4096;
// The whole time one GNTP exchange may take.
inline constexpr int kGntpExchangeMs = 2000;

// Reads a GNTP answer from the connected socket fd up to its empty line or
// the end of the connection, for at most timeoutMs in all: 0 for an answer,
// -1 for "GNTP/1.0 -ERROR" (failure, when not null, goes to standard
// error), a failed read, the time running out, or a line longer than
// kMaxGntpLine. Any thread; never throws.
int GntpReadAnswer(int fd, const char* failure, int timeoutMs = kGntpExchangeMs);

extern "C" {
// Registers the one name, then posts the notification.
int growl(const char* server, const char* appname, const char* notify, const char* title, const char* message,
          const char* icon, const char* password, const char* url);
int growl_tcp_register(const char* server, const char* appname, const char** notifications, int count,
                       const char* password, const char* icon);
int growl_tcp_notify(const char* server, const char* appname, const char* notify, const char* title,
                     const char* message, const char* password, const char* url, const char* icon);
// UDP: -1 when the host cannot be resolved or no socket made, 0 sent, 1
// sending failed. growl_udp ignores icon and url.
int growl_udp(const char* server, const char* appname, const char* notify, const char* title, const char* message,
              const char* icon, const char* password, const char* url);
int growl_udp_register(const char* server, const char* appname, const char** notifications, int count,
                       const char* password);
int growl_udp_notify(const char* server, const char* appname, const char* notify, const char* title,
                     const char* message, const char* password);
// The entry another program runs with a command line of seven words split
// at single blanks: server, application, notification, title, text, icon,
// callback target (missing words are empty). The handles are unused.
void GrowlNotify(void* window, void* instance, const char* commandLine, int show);
}

// The key-hash part of the first line for password and an 8-byte salt:
// " MD5:" + upper-case hex of MD5(MD5(password + salt)) + "." + hex of the
// salt; empty without a password.
std::string GntpKeyHashPart(const char* password, const unsigned char salt[8]);

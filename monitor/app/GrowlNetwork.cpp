/*
 * Builds Growl registrations and notifications and sends them to a listener, as text header lines
 * over TCP or as binary packets over UDP. The TCP functions collect lines and pass them to
 * Exchange, which connects, checks who owns the listener, sends and reads the answer, all under
 * one deadline. The UDP functions build a packet and pass it to SendUdpPacket, which appends a
 * digest and sends it once without reading an answer. growl and growl_udp register the single name
 * first and post the notification only when that returned 0. Failures come back as return codes.
 */
#include "monitor/app/GrowlNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <openssl/evp.h>

#include "foundation/port/SocketOwner.h"

namespace {

constexpr int kGntpPort = 23053;
constexpr int kUdpPort = 9887;

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, 0 when it has passed.
int Remaining(Clock::time_point deadline) {
  // The cast drops fractions, so 0.9 ms left counts as 0. The result must not be negative, because
  // poll takes a negative time-out as a wait without end.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events or deadline passes; false on time-out
// or failure.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each pass, so signals that interrupt poll cannot stretch
    // the wait.
    const int rc = poll(&p, 1, Remaining(deadline));
    // poll also returns a positive count for an error or a hang-up. True therefore means that the
    // next call on fd has something to report, not that it will succeed.
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// out must have room for the 16 bytes of an MD5 digest; length is there only to receive the size.
void Md5(const void* data, size_t n, unsigned char out[16]) {
  unsigned int length = 0;
  EVP_Digest(data, n, out, &length, EVP_md5(), nullptr);
}

// Makes a fresh salt for each message. The generator is shared by all callers and is not
// thread-safe in itself, hence the lock around its use; the hashing runs outside it.
std::string KeyHashPart(const char* password) {
  if (password == nullptr) return {};
  static std::mutex lock;
  static std::mt19937 generator(std::random_device{}());
  unsigned char salt[8];
  {
    std::lock_guard<std::mutex> hold(lock);
    // Salt bytes are 1 to 255, never 0.
    for (unsigned char& b : salt) b = static_cast<unsigned char>(generator() % 255 + 1);
  }
  return GntpKeyHashPart(password, salt);
}

// The IPv4 address of "host[:port]" (first address), or false with the
// failure on standard error.
bool ResolveHostPort(const char* server, int defaultPort, sockaddr_in& address) {
  std::string host = server != nullptr ? server : "";
  int port = defaultPort;
  // "localhost:9000" gives host "localhost" and port 9000; without a colon the default port stays.
  if (const size_t colon = host.find(':'); colon != std::string::npos) {
    port = std::atoi(host.c_str() + colon + 1);
    host.resize(colon);
  }
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast of ai_addr to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    std::fprintf(stderr, "gethostbyname: %s\n", gai_strerror(rc));
    return false;
  }
  // Copied out before freeaddrinfo releases the list it lies in.
  address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  address.sin_port = htons(static_cast<uint16_t>(port));
  freeaddrinfo(found);
  return true;
}

// Whether the listener of the connected socket fd may hear what the
// monitor's notices say: a program of this account. A server on another
// machine (a caller of the exported functions may name one) is not in this
// machine's socket table; one on this machine must be ours.
bool IsOwnListener(int fd, const sockaddr_in& address) {
  port::ServerSocketOwners owners;
  int error = 0;
  // When the owners are found, they alone decide, by the effective user of this process. Otherwise
  // the listener passes only if the error is ENOENT and the address is not a loopback one; any
  // other error refuses it.
  if (port::GetServerSocketOwners(fd, &owners, &error)) return port::IsServedBy(owners, geteuid(), false);
  sockaddr_storage peer{};
  std::memcpy(&peer, &address, sizeof address);
  return error == ENOENT && !port::IsLoopbackAddress(peer);
}

// A connected non-blocking socket to a listener of this account, connected
// before deadline, or -1.
int Connect(const char* server, Clock::time_point deadline) {
  sockaddr_in address{};
  if (!ResolveHostPort(server, kGntpPort, address)) return -1;
  // Non-blocking, so that connect returns at once and the deadline rules the wait. SOCK_CLOEXEC
  // keeps the descriptor out of programs started by exec.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::fprintf(stderr, "create socket: %s\n", std::strerror(errno));
    return -1;
  }
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno == EINPROGRESS) {
    int error = 0;
    socklen_t length = sizeof error;
    // A writable socket only shows that the connect has ended; SO_ERROR tells whether it
    // succeeded.
    rc = WaitFor(fd, POLLOUT, deadline) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0
             ? 0
             : -1;
    // If the wait ran out, error is still 0, and ETIMEDOUT gives the message below a reason to
    // print.
    if (rc != 0) errno = error != 0 ? error : ETIMEDOUT;
  }
  if (rc != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    close(fd);
    return -1;
  }
  // Needs the connected socket, so it comes after connect, but before the caller can send any byte
  // of the notice.
  if (!IsOwnListener(fd, address)) {
    std::fprintf(stderr, "connect: port %d is held by a program of another account\n", ntohs(address.sin_port));
    close(fd);
    return -1;
  }
  return fd;
}

// High byte first: 300 is 0x012C and is written as 0x01, 0x2C.
void Put16(std::string& out, size_t value) {
  out += static_cast<char>((value >> 8) & 0xff);
  out += static_cast<char>(value & 0xff);
}

// Appends MD5(packet + password) and sends the datagram: -1 without an
// address or socket, 0 sent, 1 not sent.
int SendUdpPacket(const char* server, std::string packet, const char* password) {
  // The password goes into the digest only, never into the packet. Without one, the digest covers
  // the packet alone.
  std::string summed = packet;
  if (password != nullptr) summed += password;
  unsigned char sum[16];
  Md5(summed.data(), summed.size(), sum);
  packet.append(reinterpret_cast<const char*>(sum), 16);
  sockaddr_in address{};
  if (!ResolveHostPort(server, kUdpPort, address)) return -1;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "create socket: %s\n", std::strerror(errno));
    return -1;
  }
  const ssize_t sent = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                              sizeof address);
  close(fd);
  // sendto returns -1 on failure; casting the size to ssize_t keeps the comparison signed.
  return sent == static_cast<ssize_t>(packet.size()) ? 0 : 1;
}

bool SendAll(int fd, const std::string& bytes, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, so each pass goes on from sent. MSG_NOSIGNAL turns a
    // connection closed by the listener into an error return; without it SIGPIPE could end the
    // process.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

int Exchange(const char* server, const std::vector<std::string>& lines, const char* failure) {
  // One limit for the whole exchange: a listener that answers a line now
  // and then must not hold the caller past it.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kGntpExchangeMs);
  const int fd = Connect(server, deadline);
  if (fd < 0) return -1;
  std::string request;
  for (const std::string& line : lines) request += line + "\r\n";
  int result = SendAll(fd, request, deadline) ? 0 : -1;
  // Reading gets only what connecting and sending left over: after 1500 ms of the 2000, the answer
  // has 500 ms.
  if (result == 0) result = GntpReadAnswer(fd, failure, Remaining(deadline));
  close(fd);
  return result;
}

std::string S(const char* text) { return text != nullptr ? text : ""; }

// A header value: a line break would end the header and let the text add
// lines of its own, so each run of CR and LF becomes one blank.
std::string V(const char* text) {
  std::string value;
  bool inBreak = false;
  for (const char* p = text != nullptr ? text : ""; *p != 0; ++p) {
    const bool lineBreak = *p == '\r' || *p == '\n';
    if (!lineBreak) {
      value += *p;
    } else if (!inBreak) {
      value += ' ';
    }
    // Remembers whether the last character was a break, so "a\r\n\r\nb" becomes "a b" with a
    // single blank.
    inBreak = lineBreak;
  }
  return value;
}

}  // namespace

int GntpReadAnswer(int fd, const char* failure, int timeoutMs) {
  // A zero or negative time-out still lets data that has already arrived be read, since poll then
  // checks once without waiting.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  std::string line;
  char buffer[512];
  for (;;) {
    if (!WaitFor(fd, POLLIN, deadline)) return -1;
    // fd may be a blocking socket of the caller. MSG_DONTWAIT keeps recv from hanging past the
    // deadline if poll reported data that is no longer there.
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
    // The loop runs to i == n for the sake of a closed connection: n is 0 then, and the single
    // pass acts as a line end, so a last line without a newline is still checked for the error
    // prefix. With data, that extra pass just breaks out.
    for (ssize_t i = 0; i <= n; ++i) {
      const bool closed = n == 0;
      if (i == n && !closed) break;
      const char c = closed ? '\n' : buffer[i];
      if (c == '\n') {
        // The prefix is 15 characters long; whatever follows it on the line does not matter. line
        // is kept between recv calls, so a prefix split over two reads is found too.
        if (line.compare(0, 15, "GNTP/1.0 -ERROR") == 0) {
          if (failure != nullptr) std::fputs(failure, stderr);
          return -1;
        }
        // An empty line counts as the end of the answer even when it is the first one.
        if (line.empty() || closed) return 0;
        line.clear();
        continue;
      }
      // Dropped wherever it stands, so lines ending in CR LF and in LF alone read the same.
      if (c == '\r') continue;
      // A listener that streams a line without end is no GNTP server.
      if (line.size() >= kMaxGntpLine) return -1;
      line += c;
    }
  }
}

std::string GntpKeyHashPart(const char* password, const unsigned char salt[8]) {
  if (password == nullptr) return {};
  std::string keyed(password);
  keyed.append(reinterpret_cast<const char*>(salt), 8);
  unsigned char key[16];
  unsigned char hash[16];
  Md5(keyed.data(), keyed.size(), key);
  // Hashes the 16 raw bytes of the first digest, not their hex text. The result is always 54
  // characters: 5 for " MD5:", 32 for the hash, 1 for the dot and 16 for the salt.
  Md5(key, sizeof key, hash);
  return " MD5:" + Hex(hash, 16) + "." + Hex(salt, 8);
}

// notifications must hold at least count pointers. Each name serves as both the internal and the
// display name.
extern "C" int growl_tcp_register(const char* server, const char* appname, const char** notifications, int count,
                                  const char* password, const char* icon) {
  std::vector<std::string> lines;
  lines.push_back("GNTP/1.0 REGISTER NONE " + KeyHashPart(password));
  lines.push_back("Application-Name: " + V(appname) + " ");
  if (icon != nullptr) lines.push_back("Application-Icon: " + V(icon) + " ");
  lines.push_back("Notifications-Count: " + std::to_string(count));
  // An empty line closes the header block, and one more closes the block of each name below;
  // Exchange adds the line ends.
  lines.emplace_back();
  for (int i = 0; i < count; ++i) {
    lines.push_back("Notification-Name: " + V(notifications[i]));
    lines.push_back("Notification-Display-Name: " + V(notifications[i]));
    lines.push_back("Notification-Enabled: True");
    if (icon != nullptr) lines.push_back("Notification-Icon: " + V(icon));
    lines.emplace_back();
  }
  return Exchange(server, lines, "failed to register notification\n");
}

extern "C" int growl_tcp_notify(const char* server, const char* appname, const char* notify, const char* title,
                                const char* message, const char* password, const char* url, const char* icon) {
  std::vector<std::string> lines;
  lines.push_back("GNTP/1.0 NOTIFY NONE " + KeyHashPart(password));
  lines.push_back("Application-Name: " + V(appname));
  lines.push_back("Notification-Name: " + V(notify));
  lines.push_back("Notification-Title: " + V(title));
  lines.push_back("Notification-Text: " + V(message));
  if (icon != nullptr) lines.push_back("Notification-Icon: " + V(icon));
  if (url != nullptr) lines.push_back("Notification-Callback-Target: " + V(url));
  lines.emplace_back();
  return Exchange(server, lines, "failed to post notification\n");
}

// icon comes before password here but after it in growl_tcp_register. All are const char*, so the
// compiler would not notice a swap.
extern "C" int growl(const char* server, const char* appname, const char* notify, const char* title,
                     const char* message, const char* icon, const char* password, const char* url) {
  const char* names[] = {notify};
  const int registered = growl_tcp_register(server, appname, names, 1, password, icon);
  if (registered != 0) return registered;
  return growl_tcp_notify(server, appname, notify, title, message, password, url, icon);
}

// Layout: two fixed bytes, the length of the application name, the count twice, the name itself,
// each notification name behind its own length, then one index byte per name. For "ab" with the
// single name "x" that is 2 + 2 + 2 + 2 + 3 + 1 = 12 bytes, and 28 with the digest.
extern "C" int growl_udp_register(const char* server, const char* appname, const char** notifications, int count,
                                  const char* password) {
  const std::string app = S(appname);
  std::string packet;
  packet += static_cast<char>(1);
  packet += static_cast<char>(0);
  Put16(packet, app.size());
  packet += static_cast<char>(count);
  packet += static_cast<char>(count);
  packet += app;
  for (int i = 0; i < count; ++i) {
    const std::string name = S(notifications[i]);
    Put16(packet, name.size());
    packet += name;
  }
  // Lists the index of every name, from 0 to count - 1.
  for (int i = 0; i < count; ++i) packet += static_cast<char>(i);
  return SendUdpPacket(server, packet, password);
}

extern "C" int growl_udp_notify(const char* server, const char* appname, const char* notify, const char* title,
                                const char* message, const char* password) {
  // This order rules both loops below: first the four lengths, then the four texts without
  // separators. A reader can split the texts only if both follow the same order.
  const std::string parts[] = {S(notify), S(title), S(message), S(appname)};
  std::string packet;
  packet += static_cast<char>(1);
  packet += static_cast<char>(1);
  Put16(packet, 0);
  for (const std::string& part : parts) Put16(packet, part.size());
  for (const std::string& part : parts) packet += part;
  return SendUdpPacket(server, packet, password);
}

// Takes its arguments in the same order as growl, so the two can be called alike.
extern "C" int growl_udp(const char* server, const char* appname, const char* notify, const char* title,
                         const char* message, const char*, const char* password, const char*) {
  const char* names[] = {notify};
  const int registered = growl_udp_register(server, appname, names, 1, password);
  if (registered != 0) return registered;
  return growl_udp_notify(server, appname, notify, title, message, password);
}

extern "C" void GrowlNotify(void*, void*, const char* commandLine, int) {
  // Seven words split at single blanks; a missing word is an empty text.
  std::string words[7];
  const std::string line = S(commandLine);
  size_t at = 0;
  for (std::string& word : words) {
    if (at > line.size()) break;
    const size_t blank = line.find(' ', at);
    word = line.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
    // size + 1 marks the line as used up and ends the loop. A blank at the very end leaves at ==
    // size, which still yields one empty word. Two blanks in a row also give an empty word between
    // them, and text after the seventh word is ignored.
    at = blank == std::string::npos ? line.size() + 1 : blank + 1;
  }
  // The null is the password, so messages sent this way carry no key hash.
  growl(words[0].c_str(), words[1].c_str(), words[2].c_str(), words[3].c_str(), words[4].c_str(), words[5].c_str(),
        nullptr, words[6].c_str());
}

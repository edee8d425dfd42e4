// The call gate: finding the resident software on its Unix socket and
// carrying one call across it as a request frame and a reply frame.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net/net.h"
#include "net/net_internal.h"

namespace {

enum class GateState { Unknown, Known, Absent };

struct GateModule {
  bool has_path = false;
  std::string path;
  GateState state = GateState::Unknown;
  int fd = -1;      // the connection, kept for the run once the gate is known
  bool dead = false; // a call failed on the wire: no more calls for the run
  int timeout_ms = NET_TIMEOUT_MS;
};

GateModule g_gate;

using Clock = std::chrono::steady_clock;

void gate_close_socket() {
  if (g_gate.fd >= 0) {
    close(g_gate.fd);
    g_gate.fd = -1;
  }
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for the socket to be ready for events until the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;  // ready, or an error/hang-up the next call reports
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool send_all(int fd, const uint8_t *data, size_t len, Clock::time_point deadline) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool recv_all(int fd, uint8_t *data, size_t len, Clock::time_point deadline) {
  while (len > 0) {
    ssize_t n = recv(fd, data, len, 0);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;  // the software hung up
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLIN, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void put_u16(std::vector<uint8_t> &out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The multiplex query: connect, send the signature, expect FFh.
bool gate_find() {
  if (!g_gate.has_path) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (g_gate.path.empty() || g_gate.path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, g_gate.path.data(), g_gate.path.size());

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(g_gate.timeout_ms);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EINPROGRESS) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (wait_for(fd, POLLOUT, deadline) &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      rc = 0;
  }
  static const uint8_t signature[4] = {'R', 'F', 'P', 0};
  uint8_t answer = 0;
  if (rc != 0 || !send_all(fd, signature, sizeof(signature), deadline) ||
      !recv_all(fd, &answer, 1, deadline) || answer != 0xFF) {
    close(fd);
    return false;
  }
  g_gate.fd = fd;
  return true;
}

}  // namespace

int16_t net_call(uint16_t function, std::initializer_list<NetArg> args) {
  if (g_gate.state != GateState::Known || g_gate.dead || g_gate.fd < 0) return -1;

  std::vector<uint8_t> frame;
  put_u16(frame, 0);  // length of the rest, filled in below
  put_u16(frame, function);
  if (args.size() > 255) return -1;
  frame.push_back(static_cast<uint8_t>(args.size()));
  size_t reply_len = 2;  // the result
  for (const NetArg &a : args) {
    frame.push_back(static_cast<uint8_t>(a.kind));
    switch (a.kind) {
      case 'W':
        put_u16(frame, a.word);
        break;
      case 'S': {
        size_t n = a.text ? std::strlen(a.text) : 0;
        if (n > 0xFFFF) return -1;
        put_u16(frame, static_cast<uint32_t>(n));
        frame.insert(frame.end(), a.text, a.text + n);
        break;
      }
      case 'B':
        if (a.length > 0 && a.buffer == nullptr) return -1;
        put_u16(frame, a.length);
        reply_len += a.length;
        break;
      default:
        return -1;
    }
  }
  if (frame.size() - 2 > 0xFFFF || reply_len > 0xFFFF) return -1;
  frame[0] = static_cast<uint8_t>((frame.size() - 2) & 0xFF);
  frame[1] = static_cast<uint8_t>(((frame.size() - 2) >> 8) & 0xFF);

  auto deadline = Clock::now() + std::chrono::milliseconds(g_gate.timeout_ms);
  uint8_t head[2];
  std::vector<uint8_t> reply(reply_len);
  if (!send_all(g_gate.fd, frame.data(), frame.size(), deadline) ||
      !recv_all(g_gate.fd, head, 2, deadline) || get_u16(head) != reply_len ||
      !recv_all(g_gate.fd, reply.data(), reply_len, deadline)) {
    // Late, cut short or not the shape the request asked for: nothing of it
    // is used, and the gate is not trusted again this run.
    gate_close_socket();
    g_gate.dead = true;
    return -1;
  }
  size_t at = 2;
  for (const NetArg &a : args) {
    if (a.kind != 'B' || a.length == 0) continue;
    std::memcpy(a.buffer, reply.data() + at, a.length);
    at += a.length;
  }
  return static_cast<int16_t>(get_u16(reply.data()));
}

int net_gate_init() {
  if (g_gate.state == GateState::Known) return 0;
  if (g_gate.state == GateState::Absent) return -1;
  if (!gate_find()) {
    g_gate.state = GateState::Absent;
    return -1;
  }
  g_gate.state = GateState::Known;
  return net_call(NET_FN_START);
}

void net_set_gate_path(const char *path) {
  g_gate.has_path = path != nullptr;
  g_gate.path = path ? path : "";
  if (g_gate.state == GateState::Absent) g_gate.state = GateState::Unknown;
}

void net_set_timeout_ms(int ms) { g_gate.timeout_ms = ms > 0 ? ms : NET_TIMEOUT_MS; }

void net_reset() {
  gate_close_socket();
  g_gate = GateModule{};
  net_reset_connections();
}

// Delays every packet of one netfilter queue by a fixed time, for the interop
// tests (the test kernels have no netem). Usage:
//   nfq_delay <queue number> <delay ms> [max held packets]
// An iptables rule sends packets to the queue, e.g.
//   iptables -A OUTPUT -p udp -j NFQUEUE --queue-num 3 --queue-bypass
// Each packet is held for the delay and then accepted. With one fixed delay the
// release order is the arrival order, so the held packets form a time-ordered
// ring; when it is full a packet is accepted at once (counted), so memory stays
// bounded. Prints "ready" once bound to the queue and a summary on SIGTERM or
// SIGINT (held packets are released first).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

struct held {
  uint32_t id;
  int64_t due_ns;
};

static struct held* ring;
static size_t ring_cap, ring_head, ring_len;
static int64_t delay_ns;
static unsigned long long n_delayed, n_overflow, n_failed;
static volatile sig_atomic_t stopping;

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void accept_packet(struct nfq_q_handle* qh, uint32_t id) {
  if (nfq_set_verdict(qh, id, NF_ACCEPT, 0, NULL) < 0) ++n_failed;
}

static int on_packet(struct nfq_q_handle* qh, struct nfgenmsg* msg, struct nfq_data* nfa, void* data) {
  (void)msg;
  (void)data;
  struct nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return 0;
  uint32_t id = ntohl(ph->packet_id);
  if (ring_len == ring_cap) {
    ++n_overflow;
    accept_packet(qh, id);
    return 0;
  }
  ring[(ring_head + ring_len) % ring_cap] = (struct held){id, now_ns() + delay_ns};
  ++ring_len;
  ++n_delayed;
  return 0;
}

// Accepts every held packet that is due (all of them when `all`).
static void release(struct nfq_q_handle* qh, int all) {
  int64_t now = now_ns();
  while (ring_len > 0 && (all || ring[ring_head].due_ns <= now)) {
    accept_packet(qh, ring[ring_head].id);
    ring_head = (ring_head + 1) % ring_cap;
    --ring_len;
  }
}

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: nfq_delay <queue number> <delay ms> [max held packets]\n");
    return 2;
  }
  long queue = strtol(argv[1], NULL, 10);
  long delay_ms = strtol(argv[2], NULL, 10);
  long cap = argc > 3 ? strtol(argv[3], NULL, 10) : 8192;
  if (queue < 0 || queue > 65535 || delay_ms < 0 || delay_ms > 10000 || cap < 1 || cap > 1000000) {
    fprintf(stderr, "nfq_delay: bad arguments\n");
    return 2;
  }
  delay_ns = delay_ms * 1000000LL;
  ring_cap = (size_t)cap;
  ring = calloc(ring_cap, sizeof *ring);
  if (!ring) return 1;

  struct nfq_handle* h = nfq_open();
  if (!h) {
    perror("nfq_open");
    return 1;
  }
  (void)nfq_unbind_pf(h, AF_INET);  // older kernels want this before binding
  if (nfq_bind_pf(h, AF_INET) < 0) {
    perror("nfq_bind_pf");
    return 1;
  }
  struct nfq_q_handle* qh = nfq_create_queue(h, (uint16_t)queue, on_packet, NULL);
  if (!qh) {
    perror("nfq_create_queue");
    return 1;
  }
  // Only the metadata is needed for a verdict, not the packet.
  if (nfq_set_mode(qh, NFQNL_COPY_META, 0) < 0) {
    perror("nfq_set_mode");
    return 1;
  }
  (void)nfq_set_queue_maxlen(qh, (uint32_t)ring_cap);
  int fd = nfq_fd(h);
  int one = 1;
  (void)setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  printf("ready\n");
  fflush(stdout);

  char buf[65536] __attribute__((aligned));
  while (!stopping) {
    struct timespec timeout = {0, 0};
    if (ring_len > 0) {
      int64_t wait = ring[ring_head].due_ns - now_ns();
      if (wait > 0) timeout = (struct timespec){(time_t)(wait / 1000000000LL), (long)(wait % 1000000000LL)};
    }
    struct pollfd p = {fd, POLLIN, 0};
    int n = ppoll(&p, 1, ring_len > 0 ? &timeout : NULL, NULL);
    if (n < 0 && errno != EINTR) {
      perror("poll");
      break;
    }
    if (n > 0) {
      for (;;) {
        ssize_t len = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (len < 0) {
          if (errno == ENOBUFS) continue;  // the kernel dropped queue messages; go on
          break;
        }
        nfq_handle_packet(h, buf, (int)len);
      }
    }
    release(qh, 0);
  }
  release(qh, 1);
  printf("delayed %llu overflow %llu failed %llu\n", n_delayed, n_overflow, n_failed);
  fflush(stdout);
  nfq_destroy_queue(qh);
  nfq_close(h);
  free(ring);
  return 0;
}

// Physical limits for run_process.sh: the time of one write() of a given
// number of bytes into a new file (the buffer filled beforehand), and the
// time to touch as many bytes of fresh memory for the first time (the page
// faults and zeroing every logging buffer pays). Prints seconds. And a
// process that keeps one processor busy until it is killed, for the
// busy-machine table.
//
// Usage: trelvane_limits write <bytes> <path>
//        trelvane_limits touch <bytes>
//        trelvane_limits busy
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "busy") == 0) {
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;  // never returns: the caller kills it
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: trelvane_limits write <bytes> <path> | touch <bytes> | busy\n");
    return 1;
  }
  const size_t bytes = static_cast<size_t>(std::strtoull(argv[2], nullptr, 10));
  if (std::strcmp(argv[1], "touch") == 0) {
    const double start = now();
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block == nullptr) return 1;
    // One byte per page is enough to fault it in; the kernel zeroes the page.
    for (size_t i = 0; i < bytes; i += 4096) block[i] = 1;
    const double seconds = now() - start;
    volatile char sink = block[bytes / 2];
    (void)sink;
    std::free(block);
    std::printf("%.6f\n", seconds);
    return 0;
  }
  if (std::strcmp(argv[1], "write") == 0 && argc == 4) {
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block == nullptr) return 1;
    std::memset(block, 0x5a, bytes);
    unlink(argv[3]);
    const double start = now();
    const int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    const ssize_t written = write(fd, block, bytes);
    if (close(fd) != 0 || written != static_cast<ssize_t>(bytes)) return 1;
    const double seconds = now() - start;
    unlink(argv[3]);
    std::free(block);
    std::printf("%.6f\n", seconds);
    return 0;
  }
  std::fprintf(stderr, "usage: trelvane_limits write <bytes> <path> | touch <bytes> | busy\n");
  return 1;
}

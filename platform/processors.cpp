// Platform layer: how many processors this process may use.
//
// Three bounds, the smallest wins: the processors online; the affinity mask
// (a process started under taskset, or by a batch system that gave it some
// cores, runs on those alone); and a CPU quota of its control groups (a
// container or a systemd slice given two processors' worth of time on a
// machine of sixty-four). A quota is read the way the kernel applies it:
// from the process's own group in each hierarchy that has the cpu
// controller (cgroup v2's cpu.max, v1's cpu.cfs_quota_us over
// cpu.cfs_period_us) and from every ancestor up to the hierarchy's mount,
// the tightest one counting, rounded up to whole processors. Where a bound
// cannot be read it does not count.
//
// Linux has all three; other POSIX systems have the processors online
// only, and a build without POSIX counts one.
//
// How many of them are free for this process is told by two looks some
// time apart: the idle time of the processors of the affinity mask
// (/proc/stat, in clock ticks) and the CPU time of the process itself
// between them, over the wall time between them. Processors that other
// processes keep busy are not free; those this process keeps busy are.
// Before there are two looks, the threads that are runnable right now
// (/proc/stat's procs_running, over the whole machine) give a first guess.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#define TRELVANE_HAVE_POSIX 1
#endif
#if defined(__linux__)
#include <sched.h>
#include <time.h>
#endif

namespace {

const int kPathBytes = 4096;
const int kLineBytes = 8192;
// A quota smaller than this many processors still counts as one.
const double kMinimumShare = 1e-6;

// Reads the first line of the file at `path` into line[kLineBytes]; false
// when the file cannot be read or is empty.
bool readFirstLine(const char* path, char* line) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  const bool read = std::fgets(line, kLineBytes, file) != nullptr;
  std::fclose(file);
  return read;
}

// A whole decimal number at *text (skipping blanks), or -1 when there is none.
long long readCount(const char** text) {
  const char* c = *text;
  while (*c == ' ' || *c == '\t') ++c;
  if (*c < '0' || *c > '9') return -1;
  long long value = 0;
  while (*c >= '0' && *c <= '9' && value < 1000000000000000LL) value = value * 10 + (*c++ - '0');
  *text = c;
  return value;
}

// The quota of one group folder as processors: cgroup v2's "cpu.max"
// ("max 100000", or "250000 100000" for 2.5 processors), or v1's quota
// and period files. 0 when the folder sets none.
double folderQuota(const char* folder, bool version2) {
  char path[kPathBytes];
  char line[kLineBytes];
  if (version2) {
    std::snprintf(path, sizeof path, "%s/cpu.max", folder);
    if (!readFirstLine(path, line)) return 0.0;
    const char* c = line;
    const long long quota = readCount(&c);  // "max" reads as none
    const long long period = readCount(&c);
    if (quota <= 0 || period <= 0) return 0.0;
    return static_cast<double>(quota) / static_cast<double>(period);
  }
  std::snprintf(path, sizeof path, "%s/cpu.cfs_quota_us", folder);
  if (!readFirstLine(path, line)) return 0.0;
  const char* c = line;
  const long long quota = readCount(&c);  // -1: no quota
  std::snprintf(path, sizeof path, "%s/cpu.cfs_period_us", folder);
  if (quota <= 0 || !readFirstLine(path, line)) return 0.0;
  c = line;
  const long long period = readCount(&c);
  if (period <= 0) return 0.0;
  return static_cast<double>(quota) / static_cast<double>(period);
}

// The tightest quota from `folder` up to `mount` (both under the same
// root), as processors; 0 when none is set on the way.
double tightestQuota(char* folder, size_t mountLength, bool version2) {
  double tightest = 0.0;
  for (;;) {
    const double quota = folderQuota(folder, version2);
    if (quota > 0.0 && (tightest == 0.0 || quota < tightest)) tightest = quota;
    const size_t length = std::strlen(folder);
    if (length <= mountLength) break;
    char* slash = std::strrchr(folder, '/');
    if (slash == nullptr || static_cast<size_t>(slash - folder) < mountLength) break;
    *slash = '\0';  // the parent group
  }
  return tightest;
}

// Splits `line` at blanks into at most `most` fields, in place; returns
// how many. A mount table's fields escape blanks as \040, so none is lost.
int splitFields(char* line, char** fields, int most) {
  int count = 0;
  char* c = line;
  while (count < most) {
    while (*c == ' ' || *c == '\t' || *c == '\n') ++c;
    if (*c == '\0') break;
    fields[count++] = c;
    while (*c != '\0' && *c != ' ' && *c != '\t' && *c != '\n') ++c;
    if (*c == '\0') break;
    *c++ = '\0';
  }
  return count;
}

// Undoes the mount table's octal escapes (\040 for a blank), in place.
void unescapeOctal(char* text) {
  char* out = text;
  for (const char* c = text; *c != '\0'; ++c) {
    if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' && c[2] <= '7' && c[3] >= '0' &&
        c[3] <= '7') {
      *out++ = static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
      c += 3;
    } else {
      *out++ = *c;
    }
  }
  *out = '\0';
}

// True when the comma-separated `list` has the element `name`.
bool listHas(const char* list, const char* name) {
  const size_t length = std::strlen(name);
  for (const char* c = list; *c != '\0';) {
    const char* end = std::strchr(c, ',');
    const size_t element = end != nullptr ? static_cast<size_t>(end - c) : std::strlen(c);
    if (element == length && std::strncmp(c, name, length) == 0) return true;
    if (end == nullptr) break;
    c = end + 1;
  }
  return false;
}

// The file `path` under `root`, open for reading; NULL when it cannot be.
FILE* openUnder(const char* root, const char* path) {
  char full[kPathBytes];
  const int length = std::snprintf(full, sizeof full, "%s%s", root, path);
  if (length < 0 || length >= kPathBytes) return nullptr;
  return std::fopen(full, "r");
}

// The quota of the group `groupPath` of one hierarchy (v2, or a v1 one with
// the cpu controller), found through the mount table under `root`.
double hierarchyQuota(const char* root, const char* groupPath, bool version2) {
  FILE* mounts = openUnder(root, "/proc/self/mountinfo");
  if (mounts == nullptr) return 0.0;
  double quota = 0.0;
  char line[kLineBytes];
  while (quota == 0.0 && std::fgets(line, sizeof line, mounts) != nullptr) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    char* fields[64];
    const int count = splitFields(line, fields, 64);
    int dash = 6;
    while (dash < count && std::strcmp(fields[dash], "-") != 0) ++dash;
    if (dash + 3 > count) continue;
    const char* type = fields[dash + 1];
    const char* superOptions = dash + 3 < count ? fields[dash + 3] : "";
    if (version2 ? std::strcmp(type, "cgroup2") != 0
                 : std::strcmp(type, "cgroup") != 0 || !listHas(superOptions, "cpu")) {
      continue;
    }
    char* mountRoot = fields[3];
    char* mountPoint = fields[4];
    unescapeOctal(mountRoot);
    unescapeOctal(mountPoint);
    // The group's path is seen from the hierarchy's root; the mount shows
    // the hierarchy from `mountRoot` on (a container sees its own group as /).
    const size_t rootLength = std::strcmp(mountRoot, "/") == 0 ? 0 : std::strlen(mountRoot);
    const char* below = groupPath;
    if (rootLength > 0) {
      if (std::strncmp(groupPath, mountRoot, rootLength) == 0 &&
          (groupPath[rootLength] == '/' || groupPath[rootLength] == '\0')) {
        below = groupPath + rootLength;
      } else {
        below = "";  // outside what is mounted: the mount's own group
      }
    }
    char folder[kPathBytes];
    const int mountLength = std::snprintf(folder, sizeof folder, "%s%s", root, mountPoint);
    if (mountLength < 0 || mountLength >= kPathBytes) continue;
    // No trailing slash: the walk up stops at the mount point itself.
    while (folder[0] != '\0' && std::strlen(folder) > 1 && folder[std::strlen(folder) - 1] == '/') {
      folder[std::strlen(folder) - 1] = '\0';
    }
    const size_t mountPart = std::strlen(folder);
    const int written = std::snprintf(folder + mountPart, sizeof folder - mountPart, "%s",
                                      std::strcmp(below, "/") == 0 ? "" : below);
    if (written < 0 || static_cast<size_t>(written) >= sizeof folder - mountPart) continue;
    quota = tightestQuota(folder, mountPart, version2);
  }
  std::fclose(mounts);
  return quota;
}

#if defined(__linux__)
// The affinity mask, in a set the caller frees (CPU_FREE), with its size in
// *processors and *bytes; NULL when it cannot be read.
cpu_set_t* affinityMask(int* processors, size_t* bytes) {
  for (int size = 1024; size <= 1 << 20; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return nullptr;
    *bytes = CPU_ALLOC_SIZE(size);
    if (sched_getaffinity(0, *bytes, set) == 0) {
      *processors = size;
      return set;
    }
    CPU_FREE(set);  // a mask wider than `size` processors: try a larger one
  }
  return nullptr;
}

// The processors of the affinity mask; 0 when it cannot be read.
int affinityProcessors() {
  int size = 0;
  size_t bytes = 0;
  cpu_set_t* set = affinityMask(&size, &bytes);
  if (set == nullptr) return 0;
  const int count = CPU_COUNT_S(bytes, set);
  CPU_FREE(set);
  return count;
}

double clockSeconds(clockid_t clock) {
  timespec now;
  if (clock_gettime(clock, &now) != 0) return -1.0;
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The idle time, in clock ticks, of the processors of the affinity mask
// (the idle and the waiting-for-I/O columns of their lines in `path`);
// -1 when it cannot be read.
long long idleTicksOfMask(const char* path) {
  int size = 0;
  size_t bytes = 0;
  cpu_set_t* set = affinityMask(&size, &bytes);
  if (set == nullptr) return -1;
  FILE* stat = std::fopen(path, "r");
  if (stat == nullptr) {
    CPU_FREE(set);
    return -1;
  }
  long long idle = 0;
  bool found = false;
  char line[kLineBytes];
  while (std::fgets(line, sizeof line, stat) != nullptr) {
    // "cpuN user nice system idle iowait ..."; the sum line "cpu " has no N.
    if (std::strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9') continue;
    const char* c = line + 3;
    const long long processor = readCount(&c);
    if (processor < 0 || processor >= size || !CPU_ISSET_S(processor, bytes, set)) continue;
    long long column[5];
    bool read = true;
    for (long long& value : column) {
      value = readCount(&c);
      if (value < 0) read = false;
    }
    if (!read) continue;
    idle += column[3] + column[4];
    found = true;
  }
  std::fclose(stat);
  CPU_FREE(set);
  return found ? idle : -1;
}
#endif

}  // namespace

int rt_CpuQuotaProcessors(const char* root) {
  FILE* groups = openUnder(root, "/proc/self/cgroup");
  if (groups == nullptr) return 0;
  double tightest = 0.0;
  char line[kLineBytes];
  while (std::fgets(line, sizeof line, groups) != nullptr) {
    // hierarchy-id:controllers:path ("0::/path" for v2)
    char* firstColon = std::strchr(line, ':');
    char* secondColon = firstColon != nullptr ? std::strchr(firstColon + 1, ':') : nullptr;
    if (secondColon == nullptr) continue;
    *firstColon = '\0';
    *secondColon = '\0';
    char* groupPath = secondColon + 1;
    groupPath[std::strcspn(groupPath, "\n")] = '\0';
    const char* controllers = firstColon + 1;
    const bool version2 = std::strcmp(line, "0") == 0 && controllers[0] == '\0';
    if (!version2 && !listHas(controllers, "cpu")) continue;
    const double quota = hierarchyQuota(root, groupPath, version2);
    if (quota > 0.0 && (tightest == 0.0 || quota < tightest)) tightest = quota;
  }
  std::fclose(groups);
  if (tightest <= 0.0) return 0;
  if (tightest < kMinimumShare) return 1;
  const double whole = std::ceil(tightest);
  return whole > 1e6 ? 1000000 : static_cast<int>(whole);
}

int rt_UsableProcessors() {
#ifdef TRELVANE_HAVE_POSIX
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  int usable = online < 1 ? 1 : (online > 1000000 ? 1000000 : static_cast<int>(online));
#if defined(__linux__)
  const int affinity = affinityProcessors();
  if (affinity > 0 && affinity < usable) usable = affinity;
  const int quota = rt_CpuQuotaProcessors("");
  if (quota > 0 && quota < usable) usable = quota;
#endif
  return usable;
#else
  return 1;
#endif
}

int rt_LookAtProcessors(RtProcessorLook* look) {
  look->valid = 0;
#if defined(__linux__)
  static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return 1;
  const long long idleTicks = idleTicksOfMask("/proc/stat");
  look->wallSeconds = clockSeconds(CLOCK_MONOTONIC);
  look->ownSeconds = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
  if (idleTicks < 0 || look->wallSeconds < 0.0 || look->ownSeconds < 0.0) return 1;
  look->idleSeconds = static_cast<double>(idleTicks) / static_cast<double>(ticksPerSecond);
  look->valid = 1;
  return 0;
#else
  return 1;
#endif
}

double rt_ProcessorsFreeBetween(const RtProcessorLook* earlier, const RtProcessorLook* later) {
  if (!earlier->valid || !later->valid) return -1.0;
  const double wall = later->wallSeconds - earlier->wallSeconds;
  if (!(wall > 0.0)) return -1.0;
  const double free =
      (later->idleSeconds - earlier->idleSeconds + later->ownSeconds - earlier->ownSeconds) / wall;
  return free > 0.0 ? free : 0.0;
}

int rt_ProcessorsFreeNow(int ownRunnable) {
#if defined(__linux__)
  FILE* stat = std::fopen("/proc/stat", "r");
  if (stat == nullptr) return -1;
  long long runnable = -1;
  char line[kLineBytes];
  while (std::fgets(line, sizeof line, stat) != nullptr) {
    if (std::strncmp(line, "procs_running", 13) != 0) continue;
    const char* c = line + 13;
    runnable = readCount(&c);
    break;
  }
  std::fclose(stat);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (runnable < 0 || online < 1) return -1;
  // The others' threads, spread evenly over the machine: the share of them
  // on the processors this process may use.
  const int usable = rt_UsableProcessors();
  const double others = static_cast<double>(runnable > ownRunnable ? runnable - ownRunnable : 0);
  const double free = usable - others * usable / static_cast<double>(online);
  return free <= 0.0 ? 0 : static_cast<int>(free);
#else
  (void)ownRunnable;
  return -1;
#endif
}

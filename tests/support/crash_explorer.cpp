// The crash explorer (see crash_explorer.h).
//
// The disk is modelled as folders of entries and files of bytes, replayed
// call by call. The rules of what a crash keeps, those of a journalling
// file system in ordered mode where only what the calls guarantee is taken
// for granted:
//
//  1. Entry changes (a create, a rename, a remove) of a folder survive a
//     crash as a prefix of the order in which they were made, each whole:
//     the journal commits them in order, and a rename over a name leaves the
//     name holding the file that was there or the renamed one, never
//     neither, never both, never a part.
//  2. A sync of a folder makes every entry change made in it before the sync
//     survive. Before that sync a rename may or may not survive.
//  3. A sync of a file makes its bytes and its size, as they are at the sync,
//     survive. It does not make the file's name survive (rule 2 does).
//  4. A write not yet synced may survive wholly, partly or not at all: it is
//     cut at the file's 4 KB block boundaries and each piece survives or not,
//     in any combination with the pieces of every other write. Nothing
//     orders unsynced data before entry changes: a rename may survive while
//     the data of the file it names does not (with delayed allocation the
//     data of a file never synced has no blocks yet when the rename is
//     committed). Where kept pieces overlap, the later write is seen.
//  5. The size of a file not synced since it changed is one of the sizes it
//     had since its last sync (sizes are journalled, in order); a truncate
//     takes effect when that size is at or after it. Bytes past the size are
//     gone; bytes within it that nothing kept covers read as zeros.
//  6. A close changes nothing on the disk; a failed call changes nothing;
//     a short write wrote the bytes it reports.
//  7. Whatever stood on the disk before the first call was synced.
//
// A state is told apart by what the check reads: which file the name holds
// (decided by the prefix of rule 1) and that file's bytes (rules 3 to 5).
// The other files' bytes (a temporary file the crash leaves beside the
// name) are not part of it.
#include "support/crash_explorer.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

namespace crash {
namespace {

const int64_t kBlock = 4096;  // the unit in which unsynced data survives or not

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A change of a file's bytes or size.
struct Change {
  bool truncate = false;
  int64_t offset = 0;                          // write: where; truncate: the size
  const std::vector<uint8_t>* data = nullptr;  // write: the bytes
  int64_t sizeAfter = 0;
};

struct File {
  std::vector<uint8_t> initial;  // what it held before the first call (synced)
  std::vector<Change> changes;
  size_t synced = 0;  // changes[0, synced) survive any crash
  int64_t size = 0;   // after every change
  bool syncedSinceChange = true;

  int64_t sizeAfter(size_t kept) const {
    return kept == 0 ? static_cast<int64_t>(initial.size()) : changes[kept - 1].sizeAfter;
  }
};

enum class EntryChange { Create, Rename, Remove };

struct EntryStep {
  EntryChange kind;
  std::string name, name2;
  int file;
};

struct Folder {
  std::map<std::string, int> initial;  // entries before the first call
  std::map<std::string, int> live;     // entries as the process sees them now
  std::vector<EntryStep> changes;
  size_t synced = 0;  // changes[0, synced) survive any crash
};

struct Handle {
  bool folder = false;
  std::string folderKey;
  int file = -1;
};

// The disk as the calls leave it, replayed one call at a time.
struct Disk {
  std::vector<File> files;
  std::map<std::string, Folder> folders;
  std::map<int, Handle> handles;
  std::string error;  // a record that cannot be replayed

  int newFile() {
    files.emplace_back();
    return static_cast<int>(files.size()) - 1;
  }

  void addEntry(const std::string& path, int file) {
    Folder& folder = folders[folderOf(path)];
    folder.live[nameOf(path)] = file;
    folder.changes.push_back({EntryChange::Create, nameOf(path), "", file});
  }

  File* fileOf(int handle) {
    const auto it = handles.find(handle);
    if (it == handles.end() || it->second.folder) return nullptr;
    return &files[static_cast<size_t>(it->second.file)];
  }

  void change(int handle, const Change& step) {
    File* file = fileOf(handle);
    if (file == nullptr) {
      error = "a write or truncate on a descriptor that is not an open file";
      return;
    }
    file->changes.push_back(step);
    file->size = step.sizeAfter;
    file->syncedSinceChange = false;
  }

  void apply(const Op& op) {
    switch (op.call) {
      case Call::Create:
        if (op.result < 0) return;
        handles[static_cast<int>(op.result)] = {false, "", newFile()};
        addEntry(op.path, static_cast<int>(files.size()) - 1);
        return;
      case Call::OpenAppend: {
        if (op.result < 0) return;
        Folder& folder = folders[folderOf(op.path)];
        const auto it = folder.live.find(nameOf(op.path));
        if (it != folder.live.end()) {
          handles[static_cast<int>(op.result)] = {false, "", it->second};
        } else {
          handles[static_cast<int>(op.result)] = {false, "", newFile()};
          addEntry(op.path, static_cast<int>(files.size()) - 1);
        }
        return;
      }
      case Call::OpenFolder:
        if (op.result >= 0) handles[static_cast<int>(op.result)] = {true, op.path, -1};
        return;
      case Call::Write: {
        if (op.result <= 0) return;
        const File* file = fileOf(op.handle);
        const int64_t end = op.offset + op.result;
        Change step;
        step.offset = op.offset;
        step.data = &op.data;
        step.sizeAfter = file != nullptr ? std::max(file->size, end) : end;
        change(op.handle, step);
        return;
      }
      case Call::Truncate: {
        if (op.result != 0) return;
        Change step;
        step.truncate = true;
        step.offset = op.offset;
        step.sizeAfter = op.offset;
        change(op.handle, step);
        return;
      }
      case Call::Sync: {
        if (op.result != 0) return;
        const auto it = handles.find(op.handle);
        if (it == handles.end()) {
          error = "a sync of a descriptor that is not open";
        } else if (it->second.folder) {
          Folder& folder = folders[it->second.folderKey];
          folder.synced = folder.changes.size();
        } else {
          File& file = files[static_cast<size_t>(it->second.file)];
          file.synced = file.changes.size();
          file.syncedSinceChange = true;
        }
        return;
      }
      case Call::Close:
        handles.erase(op.handle);
        return;
      case Call::Rename: {
        if (op.result != 0) return;
        if (folderOf(op.path) != folderOf(op.path2)) {
          error = "a rename from one folder to another";
          return;
        }
        Folder& folder = folders[folderOf(op.path)];
        const auto it = folder.live.find(nameOf(op.path));
        if (it == folder.live.end()) {
          error = "a rename of a name the record never made";
          return;
        }
        const int file = it->second;
        folder.live.erase(it);
        folder.live[nameOf(op.path2)] = file;
        folder.changes.push_back({EntryChange::Rename, nameOf(op.path), nameOf(op.path2), file});
        return;
      }
      case Call::Remove:
        if (op.result != 0) return;
        Folder& folder = folders[folderOf(op.path)];
        folder.live.erase(nameOf(op.path));
        folder.changes.push_back({EntryChange::Remove, nameOf(op.path), "", -1});
        return;
    }
  }
};

// The file under `name` once the first `kept` entry changes of `folder`
// survived; -1 for none.
int fileUnder(const Folder& folder, size_t kept, const std::string& name) {
  std::map<std::string, int> entries = folder.initial;
  for (size_t i = 0; i < kept; i++) {
    const EntryStep& step = folder.changes[i];
    if (step.kind == EntryChange::Create) {
      entries[step.name] = step.file;
    } else if (step.kind == EntryChange::Rename) {
      const auto it = entries.find(step.name);
      if (it == entries.end()) continue;
      const int file = it->second;
      entries.erase(it);
      entries[step.name2] = file;
    } else {
      entries.erase(step.name);
    }
  }
  const auto it = entries.find(name);
  return it == entries.end() ? -1 : it->second;
}

// One piece of an unsynced write: the bytes [from, to) of change `change`
// that lie in one 4 KB block of the file.
struct Piece {
  size_t change;
  int64_t from, to;
};

// The unsynced writes of `file` cut at its 4 KB block boundaries, in order.
std::vector<Piece> unsyncedPieces(const File& file) {
  std::vector<Piece> pieces;
  for (size_t i = file.synced; i < file.changes.size(); i++) {
    const Change& step = file.changes[i];
    if (step.truncate) continue;
    const int64_t end = step.offset + static_cast<int64_t>(step.data->size());
    for (int64_t from = step.offset; from < end;) {
      const int64_t to = std::min(end, (from / kBlock + 1) * kBlock);
      pieces.push_back({i, from, to});
      from = to;
    }
  }
  return pieces;
}

void writeInto(std::vector<uint8_t>* image, int64_t at, const uint8_t* bytes, int64_t count) {
  const size_t end = static_cast<size_t>(at + count);
  if (image->size() < end) image->resize(end, 0);
  std::memcpy(image->data() + at, bytes, static_cast<size_t>(count));
}

// A file's possible contents after a crash: the synced bytes, then a choice
// of a size and of the unsynced pieces kept.
struct Survivors {
  const File* file;
  std::vector<uint8_t> synced;  // the bytes every crash keeps
  std::vector<Piece> pieces;

  explicit Survivors(const File* f) : file(f), synced(f->initial), pieces(unsyncedPieces(*f)) {
    for (size_t i = 0; i < f->synced; i++) applyWhole(&synced, f->changes[i]);
  }

  static void applyWhole(std::vector<uint8_t>* image, const Change& step) {
    if (step.truncate) {
      image->resize(static_cast<size_t>(step.offset), 0);
    } else {
      writeInto(image, step.offset, step.data->data(), static_cast<int64_t>(step.data->size()));
    }
  }

  size_t sizeChoices() const { return file->changes.size() - file->synced + 1; }

  // The bytes with the first `sizeKept` changes' size and the pieces `keep`
  // says (one flag per piece).
  std::vector<uint8_t> build(size_t sizeKept, const std::vector<bool>& keep) const {
    std::vector<uint8_t> image = synced;
    size_t next = 0;
    for (size_t i = file->synced; i < file->changes.size(); i++) {
      const Change& step = file->changes[i];
      if (step.truncate) {
        if (i < sizeKept) image.resize(static_cast<size_t>(step.offset), 0);
        continue;
      }
      for (; next < pieces.size() && pieces[next].change == i; next++) {
        if (!keep[next]) continue;
        const Piece& p = pieces[next];
        writeInto(&image, p.from, step.data->data() + (p.from - step.offset), p.to - p.from);
      }
    }
    image.resize(static_cast<size_t>(file->sizeAfter(sizeKept)), 0);
    return image;
  }
};

std::string describeCall(const Op& op) {
  char text[160];
  switch (op.call) {
    case Call::Create:
      return "create " + op.path;
    case Call::OpenAppend:
      return "open " + op.path;
    case Call::OpenFolder:
      return "open folder " + op.path;
    case Call::Write:
      snprintf(text, sizeof text, "write of %" PRId64 " bytes at %" PRId64, op.result, op.offset);
      return text;
    case Call::Truncate:
      snprintf(text, sizeof text, "truncate to %" PRId64, op.offset);
      return text;
    case Call::Sync:
      return "sync of descriptor " + std::to_string(op.handle);
    case Call::Close:
      return "close of descriptor " + std::to_string(op.handle);
    case Call::Rename:
      return "rename " + op.path + " over " + op.path2;
    case Call::Remove:
      return "remove " + op.path;
  }
  return "?";
}

struct Explorer {
  const std::vector<Op>& ops;
  const Expectation& expected;
  const Limits& limits;
  Findings findings;
  std::mt19937_64 random;

  Explorer(const std::vector<Op>& o, const Expectation& e, const Limits& l)
      : ops(o), expected(e), limits(l), random(l.seed) {}

  void fail(size_t point, const std::string& what) {
    findings.failures++;
    if (findings.examples.size() < 5) {
      const std::string where = point == 0 ? "before the first call"
                                           : "after call " + std::to_string(point) + " (" +
                                                 describeCall(ops[point - 1]) + ")";
      findings.examples.push_back(where + ": " + what);
    }
  }

  // Whether `bytes` may stand under the name; at the end only the new file.
  bool acceptable(const std::vector<uint8_t>& bytes, bool mustBeNew) const {
    if (expected.committed && bytes == expected.complete) return true;
    return !mustBeNew && expected.previousPresent && bytes == expected.previous;
  }

  // Checks every content the file may hold at this point; returns the number
  // of states built, and reports the first one that fails.
  size_t checkFile(const File& file, size_t point, bool mustBeNew, const std::string& entries) {
    const Survivors survivors(&file);
    const size_t n = survivors.pieces.size();
    const size_t sizes = survivors.sizeChoices();
    const bool small = n < 20 && sizes * (size_t{1} << n) <= limits.maxStatesPerFile;
    const size_t all = file.changes.size();
    std::vector<std::pair<size_t, std::vector<bool>>> states;
    if (small) {
      for (size_t s = file.synced; s <= all; s++) {
        for (size_t mask = 0; mask < (size_t{1} << n); mask++) {
          std::vector<bool> keep(n);
          for (size_t i = 0; i < n; i++) keep[i] = ((mask >> i) & 1) != 0;
          states.emplace_back(s, keep);
        }
      }
    } else {
      findings.statesSampled = true;
      states.emplace_back(all, std::vector<bool>(n, true));
      states.emplace_back(file.synced, std::vector<bool>(n, false));
      while (states.size() < limits.sampledStates) {
        const size_t s = file.synced + static_cast<size_t>(random() % sizes);
        std::vector<bool> keep(n);
        for (size_t i = 0; i < n; i++) keep[i] = (random() & 1) != 0;
        states.emplace_back(s, keep);
      }
    }
    bool described = false;  // one failing state of a file at a point is described
    for (const auto& state : states) {
      const std::vector<uint8_t> bytes = survivors.build(state.first, state.second);
      if (acceptable(bytes, mustBeNew)) continue;
      if (described) {
        findings.failures++;
        continue;
      }
      described = true;
      const size_t kept =
          static_cast<size_t>(std::count(state.second.begin(), state.second.end(), true));
      const bool wasPrevious = expected.previousPresent && bytes == expected.previous;
      fail(point, entries + ": the name holds " +
                      (wasPrevious ? std::string("the previous file, though the new one was "
                                                 "reported there")
                                   : std::to_string(bytes.size()) +
                                         " bytes that are neither the previous file nor the new "
                                         "one") +
                      " (" + std::to_string(kept) + " of " + std::to_string(n) +
                      " unsynced pieces kept, its size as after " +
                      std::to_string(state.first - file.synced) + " of " +
                      std::to_string(all - file.synced) + " unsynced changes)");
    }
    return states.size();
  }

  void checkPoint(const Disk& disk, size_t point) {
    const bool mustBeNew = expected.committed && point == ops.size();
    const std::string key = folderOf(expected.path);
    const std::string name = nameOf(expected.path);
    const auto it = disk.folders.find(key);
    const Folder* folder = it != disk.folders.end() ? &it->second : nullptr;
    const size_t made = folder != nullptr ? folder->changes.size() : 0;
    const size_t synced = folder != nullptr ? folder->synced : 0;
    // Entry states that put the same file (or none) under the name are one
    // state as the check sees it: each is checked once.
    std::set<int> checked;
    for (size_t kept = synced; kept <= made; kept++) {
      const int file = folder != nullptr ? fileUnder(*folder, kept, name) : -1;
      if (!checked.insert(file).second) continue;
      const std::string entries =
          std::to_string(kept) + " of " + std::to_string(made) + " entry changes kept";
      if (file < 0) {
        findings.states++;
        if (mustBeNew || expected.previousPresent) {
          fail(point, entries + ": nothing stands under the name");
        }
        continue;
      }
      findings.states +=
          checkFile(disk.files[static_cast<size_t>(file)], point, mustBeNew, entries);
    }
    size_t beside = 0;
    for (size_t f = 0; f < disk.files.size(); f++) {
      if (checked.count(static_cast<int>(f)) == 0) beside += unsyncedPieces(disk.files[f]).size();
    }
    findings.piecesBeside = std::max(findings.piecesBeside, beside);
  }

  // The points to explore: all of them, or the first and last ones and a
  // sample between.
  std::set<size_t> points() {
    const size_t count = ops.size() + 1;
    std::set<size_t> chosen;
    if (count <= limits.maxCrashPoints) {
      for (size_t k = 0; k < count; k++) chosen.insert(k);
      return chosen;
    }
    findings.pointsSampled = true;
    const size_t ends = std::min<size_t>(limits.maxCrashPoints / 4, 64);
    for (size_t k = 0; k < ends; k++) {
      chosen.insert(k);
      chosen.insert(count - 1 - k);
    }
    while (chosen.size() < limits.maxCrashPoints) chosen.insert(random() % count);
    return chosen;
  }

  void run() {
    findings.calls = ops.size();
    findings.crashPoints = ops.size() + 1;
    Disk disk;
    if (expected.previousPresent) {
      const int file = disk.newFile();
      disk.files[0].initial = expected.previous;
      disk.files[0].size = static_cast<int64_t>(expected.previous.size());
      Folder& folder = disk.folders[folderOf(expected.path)];
      folder.initial[nameOf(expected.path)] = file;
      folder.live = folder.initial;
    }
    const std::set<size_t> chosen = points();
    findings.pointsExplored = chosen.size();
    for (size_t point = 0; point <= ops.size(); point++) {
      if (chosen.count(point) != 0) checkPoint(disk, point);
      if (point == ops.size()) break;
      disk.apply(ops[point]);
      if (!disk.error.empty()) {
        fail(point + 1, "the record cannot be replayed: " + disk.error);
        return;
      }
    }
  }
};

}  // namespace

std::string Findings::summary(const Limits& limits) const {
  char text[400];
  snprintf(text, sizeof text,
           "%zu calls; %zu of %zu crash points%s; %zu crash states%s; %zu failing", calls,
           pointsExplored, crashPoints, pointsSampled ? " (sampled)" : " (all)", states,
           statesSampled ? " (some files' contents sampled)" : " (all)", failures);
  std::string line = text;
  if (pointsSampled || statesSampled) line += "; seed " + std::to_string(limits.seed);
  if (piecesBeside > 0) {
    line += "; beside the name up to " + std::to_string(piecesBeside) +
            " unsynced pieces of other files, in any combination";
  }
  for (const std::string& example : examples) line += "\n  " + example;
  return line;
}

Findings explore(const std::vector<Op>& ops, const Expectation& expected, const Limits& limits) {
  Explorer explorer(ops, expected, limits);
  explorer.run();
  return explorer.findings;
}

std::string commitOrderFault(const std::vector<Op>& ops, const std::string& path) {
  Disk disk;
  bool renamed = false;
  bool folderSynced = false;
  int renamedFile = -1;
  std::string fault;
  for (const Op& op : ops) {
    if (op.call == Call::Rename && op.result == 0 && op.path2 == path) {
      const Folder& folder = disk.folders[folderOf(op.path)];
      const auto it = folder.live.find(nameOf(op.path));
      if (it != folder.live.end()) {
        renamedFile = it->second;
        if (!disk.files[static_cast<size_t>(renamedFile)].syncedSinceChange && fault.empty()) {
          fault = "the file renamed over " + path + " was not synced after its last write";
        }
      }
      renamed = true;
      folderSynced = false;
    }
    if (renamed && op.call == Call::Sync && op.result == 0) {
      const auto it = disk.handles.find(op.handle);
      if (it != disk.handles.end() && it->second.folder && it->second.folderKey == folderOf(path)) {
        folderSynced = true;
      }
    }
    if (renamed && (op.call == Call::Write || op.call == Call::Truncate) && op.result >= 0 &&
        fault.empty()) {
      const auto it = disk.handles.find(op.handle);
      if (it != disk.handles.end() && it->second.file == renamedFile) {
        fault = "the file was written after it was renamed over " + path;
      }
    }
    disk.apply(op);
    if (!disk.error.empty()) return "the record cannot be replayed: " + disk.error;
  }
  if (!renamed) return "nothing was renamed over " + path;
  if (!fault.empty()) return fault;
  if (!folderSynced) return "the folder of " + path + " was not synced after the rename";
  return "";
}

bool neverRenamedOver(const std::vector<Op>& ops, const std::string& path) {
  for (const Op& op : ops) {
    if (op.call == Call::Rename && op.result == 0 && op.path2 == path) return false;
  }
  return true;
}

bool readRecord(const std::string& path, std::vector<Op>* ops, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    *error = "cannot read " + path;
    return false;
  }
  static const std::pair<const char*, Call> names[] = {
      {"create", Call::Create}, {"open", Call::OpenAppend},   {"open-folder", Call::OpenFolder},
      {"write", Call::Write},   {"truncate", Call::Truncate}, {"sync", Call::Sync},
      {"close", Call::Close},   {"rename", Call::Rename},     {"remove", Call::Remove}};
  ops->clear();
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      *error = "a call's line without its end at byte " + std::to_string(at);
      return false;
    }
    const std::string line = text.substr(at, end - at);
    char word[32];
    int handle = 0;
    int64_t offset = 0, bytes = 0, result = 0;
    size_t pathLength = 0, path2Length = 0, dataLength = 0;
    if (sscanf(line.c_str(), "%31s %d %" SCNd64 " %" SCNd64 " %" SCNd64 " %zu %zu %zu", word,
               &handle, &offset, &bytes, &result, &pathLength, &path2Length, &dataLength) != 8) {
      *error = "a malformed line: " + line;
      return false;
    }
    Op op;
    bool known = false;
    for (const auto& name : names) {
      if (std::strcmp(word, name.first) == 0) {
        op.call = name.second;
        known = true;
      }
    }
    const bool sized =
        op.call != Call::Write
            ? dataLength == 0
            : (result > 0 ? dataLength == static_cast<size_t>(result) : dataLength == 0) &&
                  result <= bytes;
    at = end + 1;
    if (!known || !sized || text.size() - at < pathLength + path2Length + dataLength) {
      *error = "a call that does not fit its record: " + line;
      return false;
    }
    op.handle = handle;
    op.offset = offset;
    op.result = result;
    op.path = text.substr(at, pathLength);
    op.path2 = text.substr(at + pathLength, path2Length);
    const size_t dataAt = at + pathLength + path2Length;
    op.data.assign(text.begin() + static_cast<std::ptrdiff_t>(dataAt),
                   text.begin() + static_cast<std::ptrdiff_t>(dataAt + dataLength));
    at = dataAt + dataLength;
    ops->push_back(std::move(op));
  }
  return true;
}

const char* witnessLibrary(std::string* why) {
#ifdef TRELVANE_WITNESS_LIB
  why->clear();
  return TRELVANE_WITNESS_LIB;
#else
  *why = TRELVANE_WITNESS_MISSING;
  return nullptr;
#endif
}

void preloadWitness(RunOptions* options, const std::string& record) {
  std::string why;
  const char* library = witnessLibrary(&why);
  if (library == nullptr) return;
  std::string preload = library;
  if (const char* others = std::getenv("LD_PRELOAD")) {
    if (*others != '\0') preload += std::string(":") + others;
  }
  options->env.emplace_back("LD_PRELOAD", preload);
  options->env.emplace_back("TRELVANE_WITNESS_RECORD", record);
}

WitnessedRun runWitnessed(const std::vector<std::string>& args, RunOptions options) {
  WitnessedRun witnessed;
  const std::string recordDir = makeTempDir();
  const std::string record = recordDir + "/calls";
  preloadWitness(&options, record);
  witnessed.run = runProgram(args, options);
  if (access(record.c_str(), F_OK) != 0) {
    witnessed.error = "the witness left no record: it was not preloaded into " + options.exe;
  } else {
    readRecord(record, &witnessed.ops, &witnessed.error);
  }
  removeTree(recordDir);
  return witnessed;
}

std::string resolvedName(const std::string& folder, const std::string& name) {
  char real[PATH_MAX];
  const std::string base = realpath(folder.c_str(), real) != nullptr ? real : folder;
  return (base == "/" ? "" : base) + "/" + name;
}

}  // namespace crash

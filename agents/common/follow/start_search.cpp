#include "common/follow/start_search.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace agent {

bool isAmong(const std::vector<FileIdentity>& ids, const RelatedFile& file) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const FileIdentity& id) { return isKnownAs(id, file); });
}

namespace {

int64_t startOffset(int64_t saved, int64_t size) {
  return saved <= size ? saved : 0;
}

void leaveOut(StartPlan& plan, std::vector<RelatedFile>& files) {
  for (RelatedFile& f : files) {
    plan.leftOut.push_back(f.path);
    // An empty file, or one of NUL bytes only so far, shows nothing to know it by; once
    // written to it is a new one.
    if (f.error.empty() && !showsNothing(identityOf(f))) plan.known.push_back(identityOf(f));
  }
}

void moveNameLast(StartPlan& plan) {
  auto under = std::find_if(plan.read.begin(), plan.read.end(),
                            [](const StartFile& s) { return s.underName; });
  if (under != plan.read.end()) std::rotate(under, under + 1, plan.read.end());
}

// Files read from their start after the saved one, in the order of rotation, then the file
// under the name.
void appendInOrder(StartPlan& plan, std::vector<RelatedFile>& after,
                   const std::optional<RelatedFile>& current) {
  if (current) after.push_back(*current);
  bool byName = sortByRotation(after);
  for (RelatedFile& f : after) {
    bool underName = current && f.key() == current->key();
    if (f.size == 0 && !underName) continue;  // nothing to read yet, as above
    plan.read.push_back({std::move(f), 0, underName});
  }
  if (current && !byName) moveNameLast(plan);
}

// The saved position's file among the series: by identity, or by inode when it cannot be
// opened. A file saved while empty is known by its inode alone.
std::vector<RelatedFile>::iterator findSaved(std::vector<RelatedFile>& files,
                                             const FileIdentity& id) {
  return std::find_if(files.begin(), files.end(),
                      [&](const RelatedFile& f) { return isSameFile(id, f); });
}

// No position, or an offset without identity.
StartPlan planWithoutFile(const FilePosition& saved, const std::optional<RelatedFile>& current,
                          std::vector<RelatedFile> related) {
  StartPlan plan;
  if (current) {
    int64_t offset =
        saved.offset < 0 ? StartFile::kAtLastLine : startOffset(saved.offset, current->size);
    plan.read.push_back({*current, offset, true, saved.offset >= 0});
  } else if (saved.offset < 0 && !related.empty()) {
    // A link not made yet (OPNsense's latest.log after a boot): the newest of the series
    // stands for the file under the name.
    sortByRotation(related);
    plan.read.push_back({std::move(related.back()), StartFile::kAtLastLine, false});
    related.pop_back();
  }
  leaveOut(plan, related);
  return plan;
}

// An older state file, which remembered no files: those rotated after the saved one are
// guessed from names and times.
StartPlan planFromOlderState(const FilePosition& saved, const std::optional<RelatedFile>& current,
                             std::vector<RelatedFile> related, int64_t slackSeconds) {
  StartPlan plan;
  const FileIdentity& id = *saved.file;
  if (current && isSameFile(id, *current)) {
    plan.read.push_back({*current, startOffset(saved.offset, current->size), true, true});
    leaveOut(plan, related);
    return plan;
  }
  auto found = findSaved(related, id);
  std::optional<RelatedFile> savedFile;
  if (found != related.end()) {
    savedFile = std::move(*found);
    related.erase(found);
  }
  plan.savedGone = !savedFile;
  std::vector<RelatedFile> after;
  std::vector<RelatedFile> before;
  if (savedFile) {
    // Those ordered after the saved file, or modified since it.
    related.push_back(*savedFile);
    sortByRotation(related);
    bool passed = false;
    for (RelatedFile& f : related) {
      bool isSaved = f.key() == savedFile->key();
      bool since = std::tie(f.mtimeSec, f.mtimeNsec) >=
                   std::make_tuple(savedFile->mtimeSec - slackSeconds, savedFile->mtimeNsec);
      if (isSaved) {
        passed = true;
      } else {
        (passed || since ? after : before).push_back(std::move(f));
      }
    }
  } else {
    for (RelatedFile& f : related) {
      bool since = saved.modified <= 0 || f.mtimeSec >= saved.modified - slackSeconds;
      (since ? after : before).push_back(std::move(f));
    }
  }
  leaveOut(plan, before);
  if (savedFile) {
    int64_t offset = startOffset(saved.offset, savedFile->size);
    plan.read.push_back({std::move(*savedFile), offset, false, true});
  }
  appendInOrder(plan, after, current);
  return plan;
}

}  // namespace

StartPlan planStart(const FilePosition& saved, const std::optional<RelatedFile>& current,
                    std::vector<RelatedFile> related, int64_t slackSeconds) {
  if (saved.offset < 0 || !saved.file) return planWithoutFile(saved, current, std::move(related));
  if (!saved.known) return planFromOlderState(saved, current, std::move(related), slackSeconds);

  // The series in the order its names give, the file under the name in its place: the link
  // may lag behind the newest day or name one ahead of it.
  StartPlan plan;
  const FileIdentity& id = *saved.file;
  const std::vector<FileIdentity>& known = *saved.known;
  const bool endsKnown = saved.knownEnds.size() == known.size();
  std::vector<RelatedFile> series = std::move(related);
  if (current) series.push_back(*current);
  auto found = findSaved(series, id);
  plan.savedGone = found == series.end();
  std::optional<FileKey> savedKey;
  if (!plan.savedGone) savedKey = found->key();

  std::vector<RelatedFile> left;
  std::vector<RelatedFile> toRead;
  std::vector<int64_t> offsets;
  for (RelatedFile& f : series) {
    if (savedKey == f.key()) {
      offsets.push_back(startOffset(saved.offset, f.size));
      toRead.push_back(std::move(f));
      continue;
    }
    auto k = std::find_if(known.begin(), known.end(),
                          [&](const FileIdentity& kid) { return isKnownAs(kid, f); });
    if (k == known.end()) {
      // Not there, or not yet written to, when the position was saved: all of it is new.
      // One still empty beside the name has nothing to read: a later look takes it once it
      // is written to, and held now it would take a place among the files held open.
      if (f.size == 0 && !(current && f.key() == current->key())) continue;
      offsets.push_back(0);
      toRead.push_back(std::move(f));
      continue;
    }
    // Done with, or held with the saved file: what a writer added since is read on.
    int64_t end = endsKnown ? saved.knownEnds[static_cast<size_t>(k - known.begin())] : -1;
    if (end >= 0 && f.size > end) {
      offsets.push_back(end);
      toRead.push_back(std::move(f));
    } else {
      left.push_back(std::move(f));
    }
  }
  leaveOut(plan, left);

  std::vector<RelatedFile> sorted = toRead;
  bool byName = sortByRotation(sorted);
  for (RelatedFile& f : sorted) {
    size_t i = 0;
    while (toRead[i].key() != f.key()) ++i;
    bool underName = current && f.key() == current->key();
    bool isSaved = savedKey == f.key();
    plan.read.push_back({std::move(f), offsets[i], underName, isSaved});
  }
  // Ordered by time, the file under the name still comes last: its time says nothing. The
  // saved file comes first, as the oldest held: the position stays in it until it is done.
  if (current && !byName) moveNameLast(plan);
  auto savedRead =
      std::find_if(plan.read.begin(), plan.read.end(), [](const StartFile& s) { return s.saved; });
  if (savedRead != plan.read.end()) std::rotate(plan.read.begin(), savedRead, savedRead + 1);
  return plan;
}

}  // namespace agent

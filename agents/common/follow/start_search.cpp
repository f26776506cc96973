#include "common/follow/start_search.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace agent {

bool isAmong(const std::vector<FileIdentity>& ids, const RelatedFile& file) {
  return std::any_of(ids.begin(), ids.end(), [&](const FileIdentity& id) {
    if (id.fingerprintBytes == 0) return false;
    if (!file.error.empty()) return id.device == file.device && id.inode == file.inode;
    return isListedFile(id, file);
  });
}

namespace {

int64_t startOffset(int64_t saved, int64_t size) {
  return saved <= size ? saved : 0;
}

void leaveOut(StartPlan& plan, std::vector<RelatedFile>& files) {
  for (RelatedFile& f : files) {
    plan.leftOut.push_back(f.path);
    // An empty file shows nothing to know it by; once written to it is a new one.
    if (f.error.empty() && !f.head.empty()) plan.known.push_back(identityOf(f));
  }
}

// Splits the related files into those remembered with the position and the others.
void splitByKnown(std::vector<RelatedFile>& related, const std::vector<FileIdentity>& known,
                  std::vector<RelatedFile>& before, std::vector<RelatedFile>& after) {
  for (RelatedFile& f : related) (isAmong(known, f) ? before : after).push_back(std::move(f));
}

}  // namespace

StartPlan planStart(const FilePosition& saved, const std::optional<RelatedFile>& current,
                    std::vector<RelatedFile> related, int64_t slackSeconds) {
  StartPlan plan;
  // A file saved while empty is known by its inode alone, which a new file may have taken
  // since: the related files not remembered with the position are read first all the same.
  if (current && saved.offset >= 0 && saved.file && saved.file->fingerprintBytes == 0 &&
      saved.known && isListedFile(*saved.file, *current)) {
    std::vector<RelatedFile> after;
    std::vector<RelatedFile> before;
    splitByKnown(related, *saved.known, before, after);
    leaveOut(plan, before);
    sortByRotation(after);
    for (RelatedFile& f : after) plan.read.push_back({std::move(f), 0, false});
    plan.read.push_back({*current, startOffset(saved.offset, current->size), true});
    return plan;
  }
  if (saved.offset < 0 || !saved.file || (current && isListedFile(*saved.file, *current))) {
    if (current) {
      int64_t offset =
          saved.offset < 0 ? StartFile::kAtLastLine : startOffset(saved.offset, current->size);
      plan.read.push_back({*current, offset, true});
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
  const FileIdentity& id = *saved.file;
  auto found = std::find_if(related.begin(), related.end(), [&](const RelatedFile& f) {
    return isListedFile(id, f) ||
           (!f.error.empty() && f.device == id.device && f.inode == id.inode);
  });
  std::optional<RelatedFile> savedFile;
  if (found != related.end()) {
    savedFile = std::move(*found);
    related.erase(found);
  }
  plan.savedGone = !savedFile;

  std::vector<RelatedFile> after;
  std::vector<RelatedFile> before;
  if (saved.known) {
    splitByKnown(related, *saved.known, before, after);
  } else if (savedFile) {
    // An older state file: those ordered after the saved file, or modified since it.
    related.push_back(*savedFile);
    sortByRotation(related);
    bool passed = false;
    for (RelatedFile& f : related) {
      bool isSaved = f.device == savedFile->device && f.inode == savedFile->inode;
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
    plan.resumed = true;
    int64_t offset = startOffset(saved.offset, savedFile->size);
    plan.read.push_back({std::move(*savedFile), offset, false});
  }
  bool byName = true;
  if (current) {
    after.push_back(*current);
    byName = sortByRotation(after);
  } else {
    sortByRotation(after);
  }
  for (RelatedFile& f : after) {
    bool underName = current && f.device == current->device && f.inode == current->inode;
    plan.read.push_back({std::move(f), 0, underName});
  }
  // Ordered by time, the file under the name still comes last: its time says nothing.
  if (current && !byName) {
    auto under = std::find_if(plan.read.begin(), plan.read.end(),
                              [](const StartFile& s) { return s.underName; });
    std::rotate(under, under + 1, plan.read.end());
  }
  return plan;
}

}  // namespace agent

// The status lines an operator asks for with SIGUSR1 (SIGINFO on FreeBSD, Ctrl-T in a
// terminal): one per source and one for delivery. Nothing else logs them, so the quiet
// log stays quiet.
//
//   status filterlog: <path> (<identity>), read to <n>, saved <n>, <n> bytes behind,
//     <n> lines read, <n> events submitted, <n> accepted, <n> dropped, <n> files held
//   status filterlog: no file held yet, <path> is looked for each second
//   status filterlog: starting
//   status delivery: <n> batches held, <n> of <limit> transfers in flight, <n> retries,
//     last accepted <time|never>, last failure <time>: <error> | last failure none;
//     heartbeats: <n> failed, last accepted <time|never>, last failure <time>: <error> | none
//     [; ca_cert_path <path> changed and cannot be used (...); ...]
//
// Heartbeats have their own figures: a server may refuse them and take the batches, or the
// other way round. The last part is there only while the CA file on disk is not the one in
// use (Client::caCertProblem).
//
// The identity is "unknown" until the file's is taken. "saved <n>" is the offset in the
// state file as last written; while saving fails it reads "not saved: <error>" instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/delivery/delivery_tracker.h"
#include "common/follow/source_status.h"
#include "common/send/delivery_stats.h"

namespace agent {

// writtenOffset: the source's offset as last written; saveError: why the latest save
// failed, empty when it worked.
// Every figure but the saved one comes from the snapshot, taken at one moment.
std::string sourceStatusLine(std::string_view source, const SourceStatus::Snapshot& s,
                             int64_t writtenOffset, std::string_view saveError);

std::string deliveryStatusLine(size_t heldBatches, const DeliveryStats::Snapshot& s,
                               std::string_view caProblem = {});

}  // namespace agent

// Reads of many objects at once for the cloud backends, on the calling thread: every job's first
// request, then byte ranges of the large ones, kept in flight together through the client's
// transfers (one connection cache, at most ReadTuning::max_connections at once).
//
// The first request of an object asks for its first part (Range: bytes=0-(part-1)) and learns the
// length and version from the answer (206 with Content-Range; a store that ignores Range answers
// 200 and the object streams whole; an empty object may answer 416). Every later request of that
// object is pinned to the version first seen, so an object replaced mid-read fails (412) instead
// of mixing bytes. Bytes of the part being delivered go straight into the sink; parts that arrive
// ahead of it are held in memory, up to ReadTuning::max_held_bytes in all (transfers beyond that
// wait), and handed over in order. A sink that takes no bytes pauses its transfer until something
// else moved. Each range request gets the retry rule's attempts, each the very same request (so a
// store sees one request tried at most three times); when an attempt broke mid-body, the bytes
// that earlier attempts already brought are dropped from the next one's body, so nothing reaches
// a sink twice. That costs at most one part of re-sent bytes per broken attempt.
#pragma once

#include <chrono>
#include <span>
#include <vector>

#include "platform/storage/cloud_backend.h"
#include "platform/storage/object_sink.h"

namespace quenrith::storage {

// Held bytes of early ranges, in all, when ReadTuning::max_held_bytes is zero (or two parts, if
// that is more). With the default parts and connections this bound, not the network, is what
// paces the ranges ahead of delivery: it keeps the memory a pull adds small.
inline constexpr std::uint64_t kDefaultMaxHeldBytes = std::uint64_t{3} << 20;
// Longest wait for the network between two questions to the InterruptCheck.
inline constexpr std::chrono::milliseconds kInterruptPollInterval{100};

// Runs `jobs` against `backend` and returns their outcomes in job order.
std::vector<ReadOutcome> read_objects(CloudBackend& backend, std::span<const ReadJob> jobs,
                                      const InterruptCheck& interrupted);

}  // namespace quenrith::storage

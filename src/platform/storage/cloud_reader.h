// Reads of many objects at once for the cloud backends, on the calling thread: every job's first
// request, then byte ranges of the large ones, kept in flight together through the client's
// transfers (one connection cache, at most ReadTuning::max_connections at once, opened a few at a
// time so that a small server's accept queue does not turn them away).
//
// The first request of an object asks for its first part (Range: bytes=0-(part-1)) and learns the
// length and version from the answer (206 with Content-Range; a store that ignores Range answers
// 200 and the object streams whole; an empty object may answer 416). Every later request of that
// object is pinned to the version first seen, and every answer's version is compared with it, so
// an object replaced mid-read fails ("object changed while it was read") instead of mixing bytes.
// Each answer is judged before its first byte is taken (range_answer.h), and every request is
// held to the length it asked for.
//
// Bytes of the part being delivered go straight into the sink. Bytes that arrive ahead of it go
// to their place in the sink where it keeps one (ObjectSink::room_at), else are held in memory up
// to a bound (transfers beyond it wait) and handed over in order. Which range runs when is the
// scheduler's (range_scheduler.h): the range a pull waits on always gets a connection.
//
// Each range gets the retry rule's attempts. An attempt that broke mid-body is followed by one
// that asks for the rest from the byte reached, pinned to the version; a store that names no
// version gets the very same request again, and the bytes earlier attempts brought are dropped
// from its body, so nothing reaches a sink twice.
#pragma once

#include <chrono>
#include <span>
#include <vector>

#include "platform/storage/cloud_backend.h"
#include "platform/storage/object_sink.h"

namespace quenrith::storage {

// The bound on bytes held ahead of delivery, when ReadTuning::max_held_bytes is zero: a share of
// what the objects announce (1 / kHeldShareDivisor), at least kDefaultMaxHeldBytes (or two parts,
// if that is more) and at most kMaxHeldBytesCeiling. A larger pull may hold more ahead, in
// proportion to the result it builds; a small one keeps what it adds small. Bytes that land in
// the sink's own room are never held.
inline constexpr std::uint64_t kDefaultMaxHeldBytes = std::uint64_t{3} << 20;
inline constexpr std::uint64_t kMaxHeldBytesCeiling = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kHeldShareDivisor = 32;
// New connections being opened at once, beyond those the reader has seen answer: a server with
// a short accept queue (Python's default is 5) drops the connections beyond it, costing a second
// each in the kernel's retry of the SYN.
inline constexpr std::size_t kConnectionRamp = 5;
// Longest wait for the network between two questions to the InterruptCheck.
inline constexpr std::chrono::milliseconds kInterruptPollInterval{100};

// Runs `jobs` against `backend` and returns their outcomes in job order.
std::vector<ReadOutcome> read_objects(CloudBackend& backend, std::span<const ReadJob> jobs,
                                      const InterruptCheck& interrupted);

}  // namespace quenrith::storage

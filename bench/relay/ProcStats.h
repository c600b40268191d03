#pragma once

// What the kernel tells about a target process and its sockets, read from
// /proc so that any target (ours or a peer) is measured the same way.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// CPU time of every thread of `pid` so far, in ns (from the threads'
// schedstat, which counts in ns; /proc/<pid>/stat's ticks as a fallback).
std::optional<std::int64_t> processCpuNs(pid_t pid);

// Resident set size of `pid` in KiB.
std::optional<std::int64_t> residentKiB(pid_t pid);

// Threads of `pid`, from /proc/<pid>/task.
std::optional<std::int64_t> threadCount(pid_t pid);
// Each open descriptor of `pid` with what it refers to ("5 socket:[1234]"),
// sorted, from /proc/<pid>/fd: their count, and which ones are new or gone
// since an earlier listing. nullopt when the directory cannot be read.
std::optional<std::vector<std::string>> descriptorTargets(pid_t pid);

// Whether `pid` has ended (gone, or a zombie waiting for its parent).
bool processEnded(pid_t pid);

// Whether an IPv4 socket bound to local port `localPort` and connected to
// 127.0.0.1:`remotePort` exists in state ESTABLISHED. nullopt when
// /proc/net/tcp cannot be read.
std::optional<bool> tcpEstablished(std::uint16_t localPort, std::uint16_t remotePort);

// Connections waiting in the accept queue of the listener on `port`, from
// the kernel's socket diagnostics. nullopt when it cannot be asked.
std::optional<unsigned> acceptQueueLength(std::uint16_t port);

}  // namespace bench

#pragma once

// A cable that delays and loses packets, between two network namespaces:
// a vde switch on each host with a tap device in that host's network, and
// vde's wirefilter joining the two switches. The filter is told at run time
// what to do to the packets ("delay 100+50", "loss 5"), in both directions.
//
// Its three programs are children of this process (a test killed on its
// time-out takes them along) and are ended when the object goes, before the
// namespaces are; their sockets live in a folder that carries this
// process's id and is removed with them.

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/Process.h"

namespace lan_tests {

struct Host;

// One host's end of the cable: the tap device made in its network.
struct CableEnd {
  const Host* host;
  std::string device;  // e.g. "slow-to-chat"
};

class FilteredCable {
 public:
  // Throws NetworkUnavailable where vde2 is missing and cannot be installed,
  // runtime_error when a step fails. Returns once both tap devices exist
  // (their addresses are the caller's) and the filter takes commands; it
  // passes everything at once until it is told otherwise.
  FilteredCable(const CableEnd& relayEnd, const CableEnd& chatEnd);
  ~FilteredCable();
  FilteredCable(const FilteredCable&) = delete;
  FilteredCable& operator=(const FilteredCable&) = delete;

  // One of wirefilter's management commands; throws when it is refused.
  void filter(const std::string& command) const;

  // Removes the socket folders of runs that were killed before they could.
  static void removeLeftovers();

 private:
  void startSwitch(const CableEnd& end, std::unique_ptr<testing_support::Process>& process);
  void startFilter();
  // Ends the programs, the filter first, and removes the socket folder.
  void stop() noexcept;
  std::filesystem::path socketOf(const CableEnd& end) const { return folder_ / end.device; }
  std::filesystem::path managementSocket() const { return folder_ / "filter"; }

  std::filesystem::path folder_;
  CableEnd relayEnd_;
  CableEnd chatEnd_;
  std::unique_ptr<testing_support::Process> relaySwitch_;
  std::unique_ptr<testing_support::Process> chatSwitch_;
  std::unique_ptr<testing_support::Process> filter_;
};

}  // namespace lan_tests

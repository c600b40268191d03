/*
 * Finds or makes the JetStream stream that carries a chat, and answers what the rest of the
 * cluster code asks about it. At start, readyStream() repeats findOrCreate() until the stream is
 * there or the deadline is near; lookAt(), remakeStream() and holdsAt() make one attempt over the
 * link they are given and return the outcome as a value. A stream that already exists is never
 * changed here: its differences from the plan are only reported. What the client library allocates
 * goes to an owning wrapper before the status is looked at.
 */
#include "server/cluster/ChatStream.h"

#include <algorithm>
#include <vector>

#include "server/cluster/ClusterSettings.h"

namespace server::cluster {
namespace {

constexpr std::int64_t kReplicatedCopies = 3;
// A copy that has not been heard from for this long no longer counts
// towards the leader's majority (the leader hears from each about once a
// second while all is well).
constexpr std::int64_t kCopyHeardWithinNs = 4'000'000'000;

std::string minutes(std::int64_t nanoseconds) {
  return std::to_string(nanoseconds / 60'000'000'000) + " min";
}

// A negative limit means no limit in JetStream. The shift rounds down to whole MiB: 1'073'741'824
// bytes give "1024 MiB".
std::string mebibytes(std::int64_t bytes) { return bytes < 0 ? "none" : std::to_string(bytes >> 20) + " MiB"; }

// "replicas 1, not 3; max age 10 min, not 60 min": what differs from the plan.
std::string differences(const jsStreamConfig& have, const StreamPlan& plan) {
  std::vector<std::string> found;
  const auto differ = [&](bool different, const std::string& what, const std::string& theirs,
                          const std::string& ours) {
    if (different) found.push_back(what + " " + theirs + ", not " + ours);
  };
  // The engine counts both durations in nanoseconds, so the plan's are converted before comparing:
  // 10 min is 600'000'000'000.
  const std::int64_t maxAge = std::chrono::nanoseconds(plan.maxAge).count();
  const std::int64_t duplicates = std::chrono::nanoseconds(plan.duplicates).count();
  differ(have.Replicas != plan.replicas, "replicas", std::to_string(have.Replicas), std::to_string(plan.replicas));
  differ(have.MaxAge != maxAge, "max age", minutes(have.MaxAge), minutes(maxAge));
  differ(have.MaxBytes != plan.maxBytes, "byte limit", mebibytes(have.MaxBytes), mebibytes(plan.maxBytes));
  differ(have.Discard != js_DiscardOld, "discard", "new", "old");
  differ(have.Duplicates != duplicates, "duplicate window", std::to_string(have.Duplicates / 1'000'000'000) + " s",
         std::to_string(plan.duplicates.count()) + " s");
  differ(have.Storage != js_FileStorage, "storage", "memory", "file");
  std::string text;
  for (const std::string& difference : found) text += (text.empty() ? "" : "; ") + difference;
  return text;
}

// Compares the text exactly: a wildcard subject that would cover `subject` does not count.
bool takesSubject(const jsStreamConfig& config, const std::string& subject) {
  for (int i = 0; i < config.SubjectsLen; ++i)
    if (subject == config.Subjects[i]) return true;
  return false;
}

// Whether the leader that gave `info` hears from most of the stream's
// copies, itself included (a stream of one copy: always).
bool heardByMost(const jsStreamInfo& info) {
  if (!info.Cluster || info.Cluster->ReplicasLen == 0) return true;
  // Starts at 1 for the leader, since the engine lists only the other copies.
  int heard = 1;
  for (int i = 0; i < info.Cluster->ReplicasLen; ++i) {
    const jsPeerInfo* copy = info.Cluster->Replicas[i];
    if (copy && !copy->Offline && copy->Active < kCopyHeardWithinNs) ++heard;
  }
  // The total is ReplicasLen + 1, and exactly half is not enough. With three copies (ReplicasLen
  // 2), two heard give 4 > 3, true; the leader alone gives 2 > 3, false.
  return 2 * heard > info.Cluster->ReplicasLen + 1;
}

// The stream's info as the engine has it now; `code` says why it refused.
natsStatus streamInfo(const Engine::Link& link, const std::string& stream, nats::StreamInfo& info, jsErrCode& code) {
  jsStreamInfo* raw = nullptr;
  const natsStatus status = js_GetStreamInfo(&raw, link.jetStream(), stream.c_str(), nullptr, &code);
  info.reset(raw);
  return status;
}

natsStatus create(const Engine::Link& link, const StreamPlan& plan, nats::StreamInfo& info, jsErrCode& code) {
  jsStreamConfig config;
  nats::require(jsStreamConfig_Init(&config));
  // The configuration only borrows this array and the plan's strings, so they must live until
  // js_AddStream() returns.
  const char* subjects[] = {plan.subject.c_str()};
  config.Name = plan.name.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Retention = js_LimitsPolicy;
  config.Discard = js_DiscardOld;
  config.Storage = js_FileStorage;
  config.MaxAge = std::chrono::nanoseconds(plan.maxAge).count();
  config.MaxBytes = plan.maxBytes;
  config.Replicas = plan.replicas;
  config.Duplicates = std::chrono::nanoseconds(plan.duplicates).count();
  jsStreamInfo* raw = nullptr;
  const natsStatus status = js_AddStream(&raw, link.jetStream(), &config, nullptr, &code);
  info.reset(raw);
  return status;
}

// One try: the stream's info, made first when it is missing. Another
// relay that makes it at the same moment wins; its stream is then found.
natsStatus findOrCreate(const Engine::Link& link, const StreamPlan& plan, nats::StreamInfo& info, bool& created) {
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = streamInfo(link, plan.name, info, code);
  // Success and every failure but "not found" end here, so an engine that does not answer never
  // leads to a create.
  if (status != NATS_NOT_FOUND) return status;
  status = create(link, plan, info, code);
  created = status == NATS_OK;
  // The name was taken between the lookup and the create. `created` stays false, so the caller
  // treats the stream as someone else's and can compare its settings.
  if (code != JSStreamNameExistErr) return status;
  return streamInfo(link, plan.name, info, code);
}

}  // namespace

StreamPlan planFor(const std::string& chat, std::size_t nodes) {
  StreamPlan plan;
  plan.name = streamOf(chat);
  plan.subject = subjectOf(chat);
  // One or two nodes give one copy; three or more give three, never a number in between.
  plan.replicas = nodes >= static_cast<std::size_t>(kReplicatedCopies) ? kReplicatedCopies : 1;
  return plan;
}

StreamState readyStream(Engine& engine, const StreamPlan& plan, std::chrono::steady_clock::time_point deadline,
                        const std::function<void(const std::string&)>& report, const StopRequest& stop) {
  for (;;) {
    nats::StreamInfo info;
    bool created = false;
    // The link is asked for anew in each round, not kept across the pause.
    const natsStatus status = findOrCreate(*engine.link(), plan, info, created);
    if (status == NATS_OK) {
      // A stream without the chat's subject ends the start at once, with no retry: this code does
      // not change an existing stream, so another round would find the same.
      const jsStreamConfig& config = *info->Config;
      if (!takesSubject(config, plan.subject))
        throw EngineUnavailable("the chat's stream " + plan.name + " exists but does not take the subject " +
                                plan.subject);
      const std::string different = created ? std::string() : differences(config, plan);
      if (!different.empty())
        report("the chat's stream " + plan.name + " exists with other settings (" + different +
               "); this relay uses it as it is");
      // The duplicate window is the stream's own, not the plan's, since a stream found with other
      // settings is used as it is.
      return {info->State.LastSeq, std::chrono::nanoseconds(config.Duplicates)};
    }
    // Gives up before the pause when the next try would begin at or after the deadline, so the
    // wait does not run past it.
    if (std::chrono::steady_clock::now() + Engine::kStartRetry >= deadline)
      throw EngineUnavailable("the chat's engine at " + joinedUrls(engine.urls()) + " did not ready the stream " +
                              plan.name + " in time (" + nats::errorText(status) + ")");
    stop.pause(Engine::kStartRetry);
  }
}

StreamLook lookAt(const Engine::Link& link, const std::string& stream) {
  jsErrCode code = static_cast<jsErrCode>(0);
  nats::StreamInfo info;
  const natsStatus status = streamInfo(link, stream, info, code);
  if (status == NATS_OK)
    return {StreamLook::Answer::Holds, info->State.FirstSeq, info->State.LastSeq, heardByMost(*info)};
  // Missing needs both the status and the engine's code for an unknown stream; other failures,
  // such as a timeout, return a default StreamLook.
  if (status == NATS_NOT_FOUND && code == JSStreamNotFoundErr) return {StreamLook::Answer::Missing, 0, 0, true};
  return {};
}

Remade remakeStream(const Engine::Link& link, const StreamPlan& plan) {
  nats::StreamInfo info;
  bool created = false;
  if (findOrCreate(link, plan, info, created) != NATS_OK) return Remade::Failed;
  return created ? Remade::Made : Remade::Found;
}

// The sequence alone does not identify a message, since a stream made again counts from 1; the
// publisher's message id must match too. Other covers an empty place, a different id and a message
// with no id, while Unknown means that the lookup itself failed.
Holding holdsAt(const Engine::Link& link, const std::string& stream, std::uint64_t sequence, const std::string& id) {
  natsMsg* raw = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_GetMsg(&raw, link.jetStream(), stream.c_str(), sequence, nullptr, &code);
  // Owns the message until the return: `found` points into it, so it must outlive the comparison.
  const nats::Message message(raw);
  if (status != NATS_OK) return code == JSNoMessageFoundErr ? Holding::Other : Holding::Unknown;
  const char* found = nullptr;
  return natsMsgHeader_Get(raw, "Nats-Msg-Id", &found) == NATS_OK && found && id == found ? Holding::Same
                                                                                          : Holding::Other;
}

}  // namespace server::cluster

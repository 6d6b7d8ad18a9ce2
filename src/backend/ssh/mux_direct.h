// Commands through a master's control socket without an `ssh` client: we
// speak OpenSSH's multiplexing protocol ourselves (one control connection per
// command, our pipes and the null device passed as its standard streams).
// The master is shared by every command of the host, so nothing here may
// stall it or make it fail: the request and its three descriptors leave as
// one uninterrupted burst, and a reply we cannot read closes only our own
// connection.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/method_input.h"
#include "backend/ssh/pid_marker.h"
#include "command.h"

namespace quorvane {

struct DirectRun {
  enum class End {
    Finished,      // the session ran; see `exit_value`
    Refused,       // the master (or the server behind it) refused the session
    NoMaster,      // nothing answers on the socket, or not as a master would
    OtherVersion,  // a master that speaks another version of the protocol
    Broken,        // the master's replies made no sense; our connection was closed
    Cancelled,     // the caller gave up
  };
  End end = End::Finished;
  RawOutput output;
  // Finished: the remote exit status, or nothing when the master closed the
  // session without one (the remote program was killed by a signal).
  std::optional<uint32_t> exit_value;
  // What the stock client would have said about a failure of its own (a
  // refusal's reason, a socket that does not connect).
  std::string said;
  // The remote process group, once the command has reported it.
  std::optional<int> pgid;
  // The request went out: the remote program may have started.
  bool sent = false;
  // The master closed the session: nothing of it runs any more.
  bool ended = false;
};

// Runs `command` (text for the remote login shell) as one session of the
// master listening at `socket_path`. With a marker, the command line reports
// its process group through it in the form given (see PidMarker), and the
// report is cut out of the error output. When cancelled after the request
// went out, it waits a little longer for that report, so that the caller can
// stop the remote program. The session's standard input is the null device,
// or `method`'s socket, which then also sees the error output as it arrives.
asio::awaitable<DirectRun> run_direct(const std::string& socket_path, const std::string& command,
                                      PidMarker* marker,
                                      PidMarker::Form form = PidMarker::Form::Glued,
                                      MethodInput* method = nullptr);

// Shell text for any POSIX login shell that stops these process groups and
// everything in them: TERM, then KILL for whatever is left after about a
// second. It ends once every group is gone, or after about a quarter of a
// second, leaving the rest of the grace and the KILL to a background job on
// the remote host.
std::string stop_groups_command(std::span<const int> pgids);

// The LANG and LC_* variables of our environment, as NAME=value texts: what
// the stock client forwards under Debian's default SendEnv.
std::vector<std::string> locale_environment();

}  // namespace quorvane

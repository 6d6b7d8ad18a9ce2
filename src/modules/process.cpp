// Process and AsyncProcess: the process table, one `ps` run per call.
#include "modules/common.h"
#include "modules/process_parse.h"
#include "probe.h"

namespace quorvane {

ClassPair g_process_classes;

namespace {

struct ProcessProbe {
  HostPtr host;
};

Op<std::string> ps(const HostPtr& host, const char* columns) {
  return trimmed_stdout(host, "ps", {"-eo", columns, "--no-headers"});
}

Op<std::vector<ProcessRecord>> list_impl(ProcessProbe p) {
  QV_TRY(output, co_await ps(p.host, "pid,user,comm,args"));
  co_return parse_ps_records(output.value());
}

Op<bool> exists_impl(ProcessProbe p, std::string comm) {
  QV_TRY(output, co_await ps(p.host, "comm"));
  co_return count_of(output.value(), comm) > 0;
}

Op<std::vector<int32_t>> pids_impl(ProcessProbe p, std::string comm) {
  QV_TRY(output, co_await ps(p.host, "pid,comm"));
  co_return pids_of(output.value(), comm);
}

Op<int32_t> count_impl(ProcessProbe p, std::string comm) {
  QV_TRY(output, co_await ps(p.host, "comm"));
  co_return count_of(output.value(), comm);
}

Op<std::vector<ProcessRecord>> filter_impl(ProcessProbe p, std::optional<std::string> user,
                                           std::optional<std::string> comm) {
  QV_TRY(records, co_await list_impl(std::move(p)));
  std::vector<ProcessRecord> kept;
  for (auto& record : records.value()) {
    if ((!user || record["user"] == *user) && (!comm || record["comm"] == *comm)) {
      kept.push_back(std::move(record));
    }
  }
  co_return kept;
}

using ProcessMethods =
    MethodTable<Method<list_impl, "list">, Method<exists_impl, "exists", "comm">,
                Method<pids_impl, "pids", "comm">, Method<count_impl, "count", "comm">,
                Method<filter_impl, "filter", "user", "comm">>;

ProcessProbe make_process(Face, const HostPtr& host) { return {host}; }

using ProcessFactory = Factory<g_process_classes, make_process, "process">;

}  // namespace

bool create_process_classes() {
  return make_class_pair<ProcessProbe, ProcessMethods>(
      g_process_classes, "builtins.Process", "builtins.AsyncProcess", fixed_repr<"<Process>">,
      fixed_repr<"<AsyncProcess>">);
}

PyMethodDef process_factory(Face face) { return ProcessFactory::def(face); }

}  // namespace quorvane

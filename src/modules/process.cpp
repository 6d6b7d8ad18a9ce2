// Process and AsyncProcess: the process table, one `ps` run per call.
#include "modules/common.h"
#include "modules/process_parse.h"
#include "probe.h"

namespace quorvane {

ClassPair g_process_classes;

// A table of thousands of records: the four keys are made once, interned, so
// each dict insertion reuses their cached hashes.
PyObject* to_py(const ProcessTable& table) {
  const std::vector<ProcessRecord>& records = table.records;
  static PyObject* const keys[] = {
      PyUnicode_InternFromString("pid"), PyUnicode_InternFromString("user"),
      PyUnicode_InternFromString("comm"), PyUnicode_InternFromString("args")};
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    const ProcessRecord& r = records[i];
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    const std::string_view values[] = {r.pid, r.user, r.comm, r.args};
    for (size_t k = 0; k < 4; ++k) {
      Ref value = Ref::steal(to_py(values[k]));
      if (!value || PyDict_SetItem(dict.get(), keys[k], value.get()) < 0) return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list.release();
}

namespace {

struct ProcessProbe {
  HostPtr host;
};

Op<std::string> ps(const HostPtr& host, const char* columns) {
  return trimmed_stdout(host, "ps", {"-eo", columns, "--no-headers"});
}

Op<ProcessTable> list_impl(ProcessProbe p) {
  QV_TRY(output, co_await ps(p.host, "pid,user,comm,args"));
  co_return parse_ps_table(std::move(output.value()));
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

Op<ProcessTable> filter_impl(ProcessProbe p, std::optional<std::string> user,
                             std::optional<std::string> comm) {
  QV_TRY(table, co_await list_impl(std::move(p)));
  std::erase_if(table->records, [&](const ProcessRecord& r) {
    return (user && r.user != *user) || (comm && r.comm != *comm);
  });
  co_return std::move(table.value());
}

using ProcessMethods = MethodTable<
    Method<list_impl, "list",
           "Every process as a dict of str with the keys 'pid', 'user', 'comm' and 'args':\n"
           "`ps -eo pid,user,comm,args --no-headers`.">,
    Method<exists_impl, "exists",
           "Whether a process whose command name is `comm` runs:\n"
           "`ps -eo comm --no-headers`.",
           "comm">,
    Method<pids_impl, "pids",
           "The pids (list of int) of the processes whose command name is `comm`:\n"
           "`ps -eo pid,comm --no-headers`.",
           "comm">,
    Method<count_impl, "count",
           "How many processes have the command name `comm` (int):\n"
           "`ps -eo comm --no-headers`.",
           "comm">,
    Method<filter_impl, "filter",
           "The records of list() whose user and command name equal those given (None\n"
           "matches any): `ps -eo pid,user,comm,args --no-headers`.",
           "user", "comm">>;

using ProcessFactory = Factory<g_process_classes, probe_state<ProcessProbe>, "process",
                               "A probe of the process table; making it runs nothing.">;

}  // namespace

bool create_process_classes() {
  return make_class_pair<ProcessProbe, ProcessMethods>(
      g_process_classes, "_quorvane.Process", "_quorvane.AsyncProcess", name_repr,
      "The host's process table, read with one `ps -eo ... --no-headers` per call. Made\n"
      "by `host.process()`.");
}

PyMethodDef process_factory(Face face) { return ProcessFactory::def(face); }

}  // namespace quorvane

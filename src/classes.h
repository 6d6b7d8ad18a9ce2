// The module's classes, each made once per process by its source file; the
// module's exec step registers them in this order.
#pragma once

#include "pyref.h"

namespace quorvane {

extern PyTypeObject* g_command_result_type;
extern PyTypeObject* g_host_type;
extern PyTypeObject* g_async_host_type;

PyTypeObject* create_command_result_type();
PyTypeObject* create_host_type();
PyTypeObject* create_async_host_type();

}  // namespace quorvane

"""A stdout callback for `ansible` ad-hoc runs whose results are read by a
program: each host's result is one line, RESULT_MARK then a JSON object
{"host", "status", "result"}, the result as Ansible's own tree callback
would write it. Whatever else Ansible prints (warnings, -v output, other
callbacks) is left on other lines.

Ansible loads this file by itself (ANSIBLE_CALLBACK_PLUGINS names this
folder), so it imports nothing of quorvane."""

from __future__ import annotations

import json
from typing import Any

from ansible.plugins.callback import CallbackBase  # type: ignore[import-untyped,unused-ignore]

RESULT_MARK = "quorvane-ansible-result: "


class CallbackModule(CallbackBase):  # type: ignore[misc,unused-ignore]
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "stdout"
    CALLBACK_NAME = "quorvane_result"

    def _emit(self, status: str, result: Any) -> None:
        dumped = json.loads(self._dump_results(result._result))
        line = json.dumps({"host": result._host.get_name(), "status": status, "result": dumped})
        # ensure_ascii keeps it one line of ASCII whatever the output held.
        self._display.display(RESULT_MARK + line)

    def v2_runner_on_ok(self, result: Any) -> None:
        self._emit("ok", result)

    def v2_runner_on_failed(self, result: Any, ignore_errors: bool = False) -> None:
        self._emit("failed", result)

    def v2_runner_on_unreachable(self, result: Any) -> None:
        self._emit("unreachable", result)

    def v2_runner_on_skipped(self, result: Any) -> None:
        self._emit("skipped", result)

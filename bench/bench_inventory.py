"""Opening hosts through an Ansible inventory: the time Ansible takes to
answer (hosts, variables, ansible.cfg) against the opens themselves.

Starts its own sshd (tests/sshd.py); the inventory holds HOSTS aliases of it
(distinct names, so distinct masters), reached through the server's client
configuration. One run, in this order: resolving `all` (ansible-inventory,
ansible --list-hosts and ansible-config, side by side), then opening every
host through its `ansible://` string (plans from the cached answers, one
master each), then, for scale, opening as many plain `ssh://` aliases.

    .venv/bin/python bench/bench_inventory.py [--hosts 50]"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import quorvane  # noqa: E402
from bench_support import bench_server, measured  # noqa: E402
from quorvane import _ansible  # noqa: E402
from quorvane._ansible import strings  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--hosts", type=int, default=50)
    args = parser.parse_args()
    with bench_server(extra=(f"MaxStartups {4 * args.hosts}",)) as (root, server):
        inventory = root / "inventory.yml"
        names = [server.alias(f"inv-{i}") for i in range(args.hosts)]
        inventory.write_text("all:\n  hosts:\n" + "".join(f"    {name}:\n" for name in names))
        config = str(server.client_config)

        found: list[tuple[str, ...]] = []
        resolve = measured(lambda: found.append(_ansible.hosts(["all"], str(inventory))))
        assert list(found[0]) == names, found
        opened = measured(lambda: [quorvane.connect(strings.format(name, str(inventory)), config)
                                   for name in names])
        plain = measured(lambda: [quorvane.connect(f"ssh://{server.alias(f'plain-{i}')}", config)
                                  for i in range(args.hosts)])
        cpu_count = os.cpu_count()
        print(f"{args.hosts} inventory hosts ({cpu_count} cores, one run)")
        print(f"  resolving (Ansible's programs, once): {resolve[0]:7.2f} s wall, {resolve[1]:6.2f} s CPU")
        print(f"  opening them through ansible://:       {opened[0]:7.2f} s wall, {opened[1]:6.2f} s CPU")
        print(f"  opening as many ssh:// aliases:        {plain[0]:7.2f} s wall, {plain[1]:6.2f} s CPU")
        print(f"  resolution / opens:                    {resolve[0] / opened[0]:7.2f}")
        print(f"  ansible:// opens / ssh:// opens:       {opened[0] / plain[0]:7.2f}")
        print(f"  resolution + opens / ssh:// opens:     {(resolve[0] + opened[0]) / plain[0]:7.2f}")


if __name__ == "__main__":
    main()

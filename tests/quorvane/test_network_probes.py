"""host.port and host.interface: sockets this test opens and the loopback
interface, seen by the real ss and ip locally and over SSH (the test sshd
shares this network namespace) on both faces; canned output for the rest."""

import socket

import re

import pytest

from errors import raises_message
from quorvane.probes.interface import default_device, interface_names, parse_json_list, parse_speed
from quorvane.probes.port import covers, parse_listening
from quorvane.probes.sockets import SocketEntry, parse_ss, split_address
from probe_faces import faced, faced_front  # noqa: F401

# -- Port -------------------------------------------------------------------------

SS = (
    "LISTEN 0      128               0.0.0.0:22    0.0.0.0:*\n"
    "LISTEN 0      128                 [::1]:22       [::]:*\n"
    "LISTEN 0      128    [::ffff:127.0.0.1]:22          *:*\n"
    "LISTEN 0      128                     *:22          *:*\n"
    "LISTEN 0      128                  [::]:22       [::]:*\n"
    "LISTEN 0      4096        127.0.0.53%lo:22    0.0.0.0:*\n"
    "LISTEN 0      128     [fe80::1]%eth0:22          [::]:*\n"
    "LISTEN 0      128               0.0.0.0:2222  0.0.0.0:*\n"
    "LISTEN 0      128               0.0.0.0:22    0.0.0.0:*\n"
)


@pytest.mark.parametrize(
    "output, port, addresses",
    [
        (SS, 22, ["0.0.0.0", "::1", "::ffff:127.0.0.1", "*", "::", "127.0.0.53%lo", "fe80::1%eth0"]),
        (SS, 2222, ["0.0.0.0"]),
        (SS, 2, []),
        ("State Recv-Q Send-Q Local Address:Port Peer Address:Port Process\nUNCONN 0 0 127.0.0.1:53 0.0.0.0:*\n", 53,
         ["127.0.0.1"]),
        ("Netid State Recv-Q Send-Q Local Address:Port Peer Address:Port\n", 53, []),
        ("", 22, []),
    ],
)
def test_parse_listening(output, port, addresses):
    assert parse_listening(output, port) == addresses


@pytest.mark.parametrize(
    "listening, address, answer",
    [
        ("*", "10.0.0.1", True),
        ("*", "fe80::2", True),
        ("0.0.0.0", "10.0.0.1", True),
        ("0.0.0.0", "::ffff:10.0.0.1", True),
        ("0.0.0.0", "::1", False),
        ("::", "::1", True),
        ("::", "127.0.0.1", False),  # ss writes "::" only for IPv6-only sockets
        ("127.0.0.1", "127.0.0.1", True),
        ("127.0.0.1", "::ffff:127.0.0.1", True),
        ("::ffff:127.0.0.1", "127.0.0.1", True),
        ("127.0.0.1", "127.0.0.2", False),
        ("127.0.0.53%lo", "127.0.0.53", True),
        ("::1", "0:0::1", True),
    ],
)
def test_covers(listening, address, answer):
    assert covers(listening, address) is answer


BINDS = {
    "ipv4-any": (socket.AF_INET, "0.0.0.0", None, ["0.0.0.0"]),
    "ipv6-only-any": (socket.AF_INET6, "::", 1, ["::"]),
    "dual-stack-any": (socket.AF_INET6, "::", 0, ["*"]),
    "ipv4-mapped": (socket.AF_INET6, "::ffff:127.0.0.1", 0, ["::ffff:127.0.0.1"]),
    "ipv4-loopback": (socket.AF_INET, "127.0.0.1", None, ["127.0.0.1"]),
    "ipv6-loopback": (socket.AF_INET6, "::1", 1, ["::1"]),
}


@pytest.fixture(params=[(kind, protocol) for kind in BINDS for protocol in ("tcp", "udp")],
                ids=lambda param: "-".join(param))
def bound(request):
    """A socket of this process, listening (TCP) or bound (UDP) on a free
    port at one kind of address."""
    kind, protocol = request.param
    family, address, v6only, shown = BINDS[kind]
    sock = socket.socket(family, socket.SOCK_STREAM if protocol == "tcp" else socket.SOCK_DGRAM)
    if v6only is not None:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
    sock.bind((address, 0))
    if protocol == "tcp":
        sock.listen()
    with sock:
        yield sock.getsockname()[1], protocol, shown


def test_ports_of_real_sockets(faced, bound):
    number, protocol, shown = bound
    port = faced.port(number, protocol)
    assert port.addresses() == shown
    assert port.is_listening() is True
    v4 = shown[0] in ("0.0.0.0", "*", "127.0.0.1", "::ffff:127.0.0.1")
    assert port.is_listening("127.0.0.1") is v4
    assert port.is_listening("::ffff:127.0.0.1") is v4
    assert port.is_listening("::1") is (shown[0] in ("*", "::", "::1"))


def test_a_closed_port(faced):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        number = sock.getsockname()[1]  # bound, never listening
        port = faced.port(number)
        assert (port.is_listening(), port.addresses(), port.is_listening("127.0.0.1")) == (False, [], False)


@pytest.mark.parametrize(
    "args, error",
    [((0,), ValueError), ((65536,), ValueError), ((True,), TypeError), (("22",), TypeError),
     ((22.0,), TypeError), ((22, "sctp"), ValueError), ((22, "TCP"), ValueError)],
)
def test_port_arguments_are_checked(faced_front, args, error):
    with pytest.raises(error):
        faced_front.port(*args)


def test_is_listening_wants_an_ip_address(faced_front):
    with raises_message(ValueError, "^not an IP address: 'localhost'$"):
        faced_front.port(22).is_listening("localhost")


@pytest.mark.parametrize("protocol, option", [("tcp", "-t"), ("udp", "-u")])
def test_ss_failing_carries_notes(faced_front, stub_tools, protocol, option):
    stub_tools("ss", "", "Cannot open netlink socket: Permission denied\n", rc=1)
    with pytest.raises(OSError) as failed:
        faced_front.port(22, protocol).is_listening()
    assert str(failed.value) == f"ss failed listing {protocol} port 22"
    assert failed.value.__notes__ == ["host: local://", f"command: ss -l -n {option} sport = ':22'",
                                      "exit status: 1", "stderr: Cannot open netlink socket: Permission denied"]


# -- Sockets --------------------------------------------------------------------------

SS_ALL = (
    "tcp   LISTEN 0      128        0.0.0.0:22           0.0.0.0:*\n"
    "tcp   ESTAB  0      0         10.0.0.2:22          10.0.0.1:53100\n"
    "udp   UNCONN 0      0             [::]:5353            [::]:*\n"
    "u_str LISTEN 0      64   /run/app.sock 7377377            * 0\n"
    "u_str ESTAB  12     0                * 7418444            * 7418451\n"
    "raw   UNCONN 0      0                *:1                  *:*\n"
)


@pytest.mark.parametrize(
    "output, entries",
    [
        (SS_ALL, [SocketEntry("tcp", "LISTEN", "0.0.0.0:22", "0.0.0.0:*"),
                  SocketEntry("tcp", "ESTAB", "10.0.0.2:22", "10.0.0.1:53100"),
                  SocketEntry("udp", "UNCONN", "[::]:5353", "[::]:*"),
                  SocketEntry("unix", "LISTEN", "/run/app.sock", "*"),
                  SocketEntry("unix", "ESTAB", "*", "*")]),
        ("", []),
        ("tcp LISTEN 0 128 0.0.0.0:22\n", ValueError),
    ],
)
def test_parse_ss(output, entries):
    if entries is ValueError:
        with pytest.raises(ValueError):
            parse_ss(output)
    else:
        assert parse_ss(output) == entries


@pytest.mark.parametrize("text, parts", [("[::]:22", ("::", 22)), ("0.0.0.0:22", ("0.0.0.0", 22)),
                                         ("10.0.0.1:*", ("10.0.0.1", None)), ("[fe80::1%eth0]:80", ("fe80::1%eth0", 80))])
def test_split_address(text, parts):
    assert split_address(text) == parts


def test_a_real_connection_among_the_sockets(faced, listener):
    number = listener
    with socket.create_connection(("127.0.0.1", number)) as client:
        mine = f"127.0.0.1:{client.getsockname()[1]}"
        entries = faced.sockets().entries()
        assert SocketEntry("tcp", "ESTAB", mine, f"127.0.0.1:{number}") in entries
        listening = faced.sockets().entries(listening=True)
        assert SocketEntry("tcp", "LISTEN", f"127.0.0.1:{number}", "0.0.0.0:*") in listening
        assert all(entry.state != "ESTAB" for entry in listening)


def test_ss_failing_to_list_carries_notes(faced_front, stub_tools):
    stub_tools("ss", "", "Cannot open netlink socket: Permission denied\n", 1)
    with pytest.raises(OSError) as failed:
        faced_front.sockets().entries(listening=True)
    assert str(failed.value) == "ss could not list the sockets"
    assert failed.value.__notes__[1] == "command: ss -n -l -H -A tcp,udp,unix"


# -- Interface --------------------------------------------------------------------


def test_the_loopback_interface(faced):
    lo = faced.interface("lo")
    assert (lo.exists(), lo.is_up(), lo.mtu()) == (True, True, 65536)
    assert lo.addresses()[:1] == ["127.0.0.1"] and "::1" in lo.addresses()


@pytest.mark.parametrize("name", ["qv-nosuch0", "a b", "x" * 40, "ïf"])
def test_interfaces_that_do_not_exist(faced, name):
    missing = faced.interface(name)
    assert (missing.exists(), missing.is_up(), missing.mtu()) == (False, False, None)
    with pytest.raises(OSError, match=f"^ip addr show failed for {re.escape(repr(name))}"):
        missing.addresses()


DOWN = ('[{"ifindex":3,"ifname":"eth1","flags":["BROADCAST","MULTICAST"],"mtu":9000,"operstate":"DOWN",'
        '"addr_info":[{"family":"inet","local":"10.1.2.3","prefixlen":24},{"family":"inet6","local":"fe80::1",'
        '"prefixlen":64}]}]')


def test_a_down_interface_from_canned_output(faced_front, stub_tools):
    ip = stub_tools("ip", DOWN)
    eth1 = faced_front.interface("eth1")
    assert (eth1.exists(), eth1.is_up(), eth1.mtu(), eth1.addresses()) == (True, False, 9000, ["10.1.2.3", "fe80::1"])
    assert ip.calls == [["-j", "addr", "show", "dev", "eth1"]] * 4


@pytest.mark.parametrize(
    "stdout, stderr, rc, message",
    [("not json", "", 0, "ip printed no JSON for 'eth1'"),
     ("[]", "", 0, "ip printed no interface for 'eth1'"),
     ('[{"ifname":"eth1"}]', "", 0, "ip printed an interface without flags or MTU for 'eth1'"),
     ("", "Cannot open netlink socket: Permission denied", 2, "ip addr show failed for 'eth1'")],
)
def test_interface_failures_carry_notes(faced_front, stub_tools, stdout, stderr, rc, message):
    stub_tools("ip", stdout, stderr, rc)
    with pytest.raises(OSError) as failed:
        faced_front.interface("eth1").mtu()
    assert str(failed.value) == message
    assert failed.value.__notes__[:3] == ["host: local://", "command: ip -j addr show dev eth1", f"exit status: {rc}"]


@pytest.mark.parametrize(
    "parse, output, answer",
    [
        (parse_json_list, '[{"dst":"default","dev":"eth0"}]\n', [{"dst": "default", "dev": "eth0"}]),
        (parse_json_list, "[]\n", []),
        (parse_json_list, "", []),  # some ip releases print nothing for no routes
        (parse_json_list, "default via 10.0.0.1 dev eth0\n", ValueError),
        (parse_json_list, '{"dev":"eth0"}', ValueError),
        (parse_json_list, '["eth0"]', ValueError),
        (parse_speed, "1000\n", 1000),
        (parse_speed, "-1\n", -1),
        (parse_speed, "\n", ValueError),
    ],
)
def test_parse_ip_listings_and_speed(parse, output, answer):
    if answer is ValueError:
        with pytest.raises(ValueError):
            parse(output)
    else:
        assert parse(output) == answer


@pytest.mark.parametrize(
    "routes, device",
    [
        ([{"dst": "default", "gateway": "10.0.0.1", "dev": "eth0"}, {"dst": "default", "dev": "wlan0"}], "eth0"),
        ([{"dst": "default", "nexthops": [{"dev": "eth0"}]}, {"dst": "default", "dev": "eth1"}], "eth1"),
        ([], None),
    ],
)
def test_default_device(routes, device):
    assert default_device(routes) == device


def test_interface_names_skip_what_has_none():
    assert interface_names([{"ifname": "lo"}, {"ifindex": 9}, {"ifname": "eth0"}]) == ["lo", "eth0"]


def test_links_routes_and_names_of_this_machine(faced):
    lo = faced.interface("lo")
    [link] = lo.link()
    assert (link["ifname"], link["mtu"]) == ("lo", 65536)
    local = lo.routes()
    assert local == [] or all("dst" in route for route in local)
    assert lo.routes("host") == [route for route in local if route.get("scope") == "host"]
    interfaces = faced.interfaces()
    assert interfaces.names()[:1] == ["lo"]
    default = interfaces.default()
    assert default is None or default in interfaces.names()


def test_the_kernel_has_no_speed_for_loopback(faced):
    with pytest.raises(OSError) as failed:
        faced.interface("lo").speed()
    assert str(failed.value) == "no speed for 'lo'"
    assert failed.value.__notes__[1:3] == ["command: cat /sys/class/net/lo/speed", "exit status: 1"]


@pytest.mark.parametrize(
    "method, args, message",
    [("link", (), "ip link show failed for 'qv-nosuch0'"), ("routes", (), "ip route list failed for 'qv-nosuch0'"),
     ("routes", ("link", "inet6"), "ip route list failed for 'qv-nosuch0'")],
)
def test_links_and_routes_of_no_interface_fail(faced_front, method, args, message):
    with pytest.raises(OSError) as failed:
        getattr(faced_front.interface("qv-nosuch0"), method)(*args)
    assert str(failed.value) == message


def test_default_and_routes_follow_the_family(faced_front, stub_tools):
    ip = stub_tools("ip", '[{"dst":"default","gateway":"fd00::1","dev":"eth1","metric":1024}]')
    assert faced_front.interfaces().default("inet6") == "eth1"
    assert faced_front.interface("eth1").routes("global", "inet6")[0]["gateway"] == "fd00::1"
    assert ip.calls == [["-f", "inet6", "-j", "route", "show", "default"],
                        ["-f", "inet6", "-j", "route", "list", "dev", "eth1", "scope", "global"]]
    ip.set("[]")
    assert faced_front.interfaces().default() is None


@pytest.mark.parametrize("call", [lambda host: host.interfaces().default("ipv4"),
                                  lambda host: host.interface("eth0").routes(None, "inet4"),
                                  lambda host: host.interface("a/b").speed()])
def test_interface_arguments_are_checked(faced_front, call):
    with pytest.raises(ValueError):
        call(faced_front)


# -- Address ------------------------------------------------------------------------


@pytest.fixture
def listener():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        yield sock.getsockname()[1]


def test_names_resolve_and_ports_answer_as_the_host_sees_them(faced, listener):
    number = listener
    loopback = faced.address("127.0.0.1")
    assert (loopback.is_resolvable(), loopback.addresses(), loopback.addresses("inet")) == (True, ["127.0.0.1"], ["127.0.0.1"])
    assert loopback.port_is_reachable(number) is True
    nowhere = faced.address("qv-no-such-name.invalid")
    assert (nowhere.is_resolvable(), nowhere.addresses()) == (False, [])
    assert nowhere.port_is_reachable(number) is False
    assert faced.address("localhost", "qv-no-such-ns").namespace_exists() is False


def test_ping_answers_from_canned_output(faced_front, stub_tools):
    ping = stub_tools("ping", "", "", 1)
    assert faced_front.address("10.42.13.73").is_reachable() is False
    ping.set(rc=0)
    assert faced_front.address("10.42.13.73").is_reachable() is True
    assert ping.calls[-1] == ["-W", "1", "-c", "1", "10.42.13.73"]
    ping.set(stderr="ping: socket: Operation not permitted", rc=71)
    with pytest.raises(OSError, match=r"^ping failed for '10.42.13.73'"):
        faced_front.address("10.42.13.73").is_reachable()


@pytest.mark.parametrize("family", ["inet4", "ipv6", ""])
def test_an_unknown_family_is_refused(faced_front, family):
    with pytest.raises(ValueError, match="family must be 'inet', 'inet6' or None"):
        faced_front.address("localhost").addresses(family)

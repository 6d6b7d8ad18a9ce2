"""Socket: address strings, and listeners the test opens itself or `ss` output
it controls."""

import socket

import pytest


@pytest.mark.parametrize(
    "spec, protocol, address, port",
    [
        ("tcp://127.0.0.1:8080", "tcp", "127.0.0.1", 8080),
        ("udp://[::1]:53", "udp", "[::1]", 53),
        ("tcp://host:+22", "tcp", "host", 22),
        ("unix:///run/x.sock", "unix", "/run/x.sock", None),
    ],
)
def test_accessors_answer_at_once_on_both_classes(local_host, spec, protocol, address, port):
    for probe in (local_host.socket(spec), local_host.a.socket(spec)):
        assert (probe.protocol(), probe.address(), probe.port()) == (protocol, address, port)


@pytest.mark.parametrize(
    "spec, message",
    [
        ("tcp://localhost", "missing port in tcp spec: localhost"),
        ("tcp://:80", "empty address in tcp spec: :80"),
        ("tcp://:x", "invalid port in tcp spec: x"),
        ("udp://host:65536", "invalid port in udp spec: 65536"),
        ("tcp://host:-1", "invalid port in tcp spec: -1"),
        ("tcp://host:", "invalid port in tcp spec: "),
        ("unix://", "empty unix socket path"),
        ("TCP://host:1", "unknown socket scheme in: TCP://host:1"),
        ("tcp:", "unknown socket scheme in: tcp:"),
    ],
)
def test_malformed_specs_fail_on_every_method_call(faced_local, stub_tools, spec, message):
    ss = stub_tools("ss")
    probe = faced_local.socket(spec)  # creating it is fine
    assert repr(probe).endswith(f" {spec}>")
    for method in ("protocol", "address", "port", "is_listening"):
        with pytest.raises(OSError) as info:
            getattr(probe, method)()
        assert str(info.value) == message
    assert ss.calls == []


SS_TCP = (
    "LISTEN 0 128   0.0.0.0:2222  0.0.0.0:*\n"
    "LISTEN 0 128  10.0.0.0:22    0.0.0.0:*\n"
    "LISTEN 0 128         *:80          *:*\n"
    "LISTEN 0 4096    [::1]:631      [::]:*\n"
)


@pytest.mark.parametrize(
    "spec, listening",
    [
        ("tcp://0.0.0.0:22", False),  # neither 2222 nor 10.0.0.0 is this socket
        ("tcp://0.0.0.0:2222", True),
        ("tcp://10.0.0.0:22", True),
        ("tcp://0.0.0.0:80", False),  # wildcards are not expanded
        ("tcp://*:80", True),
        ("tcp://[::1]:631", True),
    ],
)
def test_listening_on_canned_ss_output(faced_local, stub_tools, spec, listening):
    ss = stub_tools("ss", SS_TCP)
    assert faced_local.socket(spec).is_listening() is listening
    assert ss.calls == [["-lnH", "-t"]]


@pytest.mark.parametrize("spec, switch", [("udp://[::1]:53", "-u"), ("unix:///run/x", "-x")])
def test_kind_switches(faced_local, stub_tools, spec, switch):
    ss = stub_tools("ss", "", rc=1)
    assert faced_local.socket(spec).is_listening() is False
    assert ss.calls == [["-lnH", switch]]


@pytest.fixture
def listeners(tmp_path):
    tcp = socket.create_server(("127.0.0.1", 0))
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    path = str(tmp_path / "probe.sock")
    unix = socket.socket(socket.AF_UNIX)
    unix.bind(path)
    unix.listen()
    yield {
        "tcp": f"tcp://127.0.0.1:{tcp.getsockname()[1]}",
        "udp": f"udp://127.0.0.1:{udp.getsockname()[1]}",
        "unix": f"unix://{path}",
        "unix-prefix": f"unix://{path[:-1]}",
        "tcp-other-port": f"tcp://127.0.0.1:{tcp.getsockname()[1] + 1 if tcp.getsockname()[1] < 65535 else 1}",
    }
    for s in (tcp, udp, unix):
        s.close()


def test_real_listeners(faced_local, listeners):
    answers = {name: faced_local.socket(spec).is_listening() for name, spec in listeners.items()}
    assert answers == {
        "tcp": True,
        "udp": True,
        "unix": True,
        "unix-prefix": False,
        "tcp-other-port": False,
    }


def test_argument_errors_and_repr(local_host):
    with pytest.raises(TypeError) as info:
        local_host.socket(b"tcp://x:1")
    assert str(info.value) == "'bytes' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'spec'"]
    assert repr(local_host.a.socket("garbage")) == "<AsyncSocket garbage>"

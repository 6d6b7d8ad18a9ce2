"""The wheels scripts/wheels.sh makes, as a user gets them: tagged for old
glibcs and holding everything the package needs, then installed into a
fresh venv on clean Debian systems (no compiler, no -dev package) where the
example and `quorvane facts` must run. And the source build: it names the
packages it misses, and it writes nothing into its tree.

scripts/test.sh builds the wheels first and names their directory in
QUORVANE_WHEELS; without it the wheels are built here."""

import os
import re
import shutil
import subprocess
import sys
import zipfile
from email.parser import Parser
from pathlib import Path

import pytest

from clean_debian import OLD_GLIBC, SYSTEMS, ensure_image, image_unbuildable, run_in
from containers import podman_unusable

REPO = Path(__file__).resolve().parents[2]
PYTHONS = ["3.11", "3.12", "3.13"]
OLDEST_GLIBC = (2, 28)
# What a manylinux module may need of the system (auditwheel's own list is
# longer; these are the ones a C++ module linked as ours should need).
SYSTEM_LIBRARIES = {"libc.so.6", "libpthread.so.0", "libdl.so.2", "libgcc_s.so.1",
                    "ld-linux-x86-64.so.2"}
BIN = Path(sys.executable).parent


@pytest.fixture(scope="session")
def wheels(tmp_path_factory) -> dict[str, Path]:
    """Python version -> its wheel."""
    if "QUORVANE_WHEELS" in os.environ:
        directory = Path(os.environ["QUORVANE_WHEELS"])
    else:
        directory = tmp_path_factory.mktemp("wheels")
        subprocess.run([REPO / "scripts" / "wheels.sh", directory], check=True)
    found = {}
    for wheel in directory.glob("quorvane-*.whl"):
        python_tag = wheel.name.split("-")[2]  # cp311
        found[f"{python_tag[2]}.{python_tag[3:]}"] = wheel
    return found


def unpack(wheel: Path, into: Path) -> Path:
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(into)
    return into


def test_one_manylinux_wheel_per_python(wheels):
    assert sorted(wheels) == PYTHONS
    for version, wheel in wheels.items():
        platforms = wheel.name.removesuffix(".whl").split("-")[4].split(".")
        assert platforms, wheel.name
        for platform in platforms:
            found = re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", platform)
            assert found and (int(found[1]), int(found[2])) <= OLDEST_GLIBC, wheel.name
        # auditwheel's own rating, read from the wheel as it is.
        shown = subprocess.run([BIN / "auditwheel", "show", wheel], capture_output=True,
                               text=True, check=True).stdout
        rating = re.search(r'consistent with the following platform tag:\s*"manylinux_(\d+)_(\d+)',
                           " ".join(shown.split()))
        assert rating and (int(rating[1]), int(rating[2])) <= OLDEST_GLIBC, shown


@pytest.mark.parametrize("version", PYTHONS)
def test_module_asks_only_old_glibc_and_exports_only_its_init(wheels, version, tmp_path):
    """The module's dynamic section and symbol table, as the dynamic loader
    of the user's machine will read them."""
    root = unpack(wheels[version], tmp_path)
    [module] = root.glob("_quorvane.cpython-*.so")
    needed = subprocess.run(["objdump", "-p", module], capture_output=True, text=True,
                            check=True).stdout
    libraries = set(re.findall(r"NEEDED\s+(\S+)", needed))
    assert libraries <= SYSTEM_LIBRARIES, libraries - SYSTEM_LIBRARIES
    symbols = subprocess.run(["objdump", "-T", module], capture_output=True, text=True,
                             check=True).stdout
    versions = {tuple(map(int, v.split("."))) for v in re.findall(r"GLIBC_(\d+\.\d+)", symbols)}
    assert max(versions) <= OLDEST_GLIBC, sorted(versions)
    assert not re.search(r"GLIBCXX|CXXABI", symbols)
    defined = [line.split()[-1] for line in symbols.splitlines()
               if re.search(r"\s(g|w)\s", line) and "*UND*" not in line]
    assert defined == ["PyInit__quorvane"]


def test_wheel_holds_both_typed_packages_licence_and_metadata(wheels, tmp_path):
    root = unpack(wheels["3.13"], tmp_path)
    assert (root / "quorvane" / "py.typed").is_file()
    assert (root / "_quorvane-stubs" / "__init__.pyi").is_file()
    [info] = root.glob("quorvane-*.dist-info")
    assert (info / "licenses" / "LICENSE").read_text() == (REPO / "LICENSE").read_text()
    metadata = Parser().parsestr((info / "METADATA").read_text())
    assert metadata["License-Expression"] == "Apache-2.0"
    assert metadata["Requires-Python"] == ">=3.11"
    for place in ("local", "SSH", "container"):
        assert place in metadata["Summary"]
    classifiers = set(metadata.get_all("Classifier"))
    assert {f"Programming Language :: Python :: {v}" for v in PYTHONS} <= classifiers
    assert {"Operating System :: POSIX :: Linux", "Topic :: Software Development :: Testing",
            "Topic :: System :: Systems Administration", "Typing :: Typed"} <= classifiers
    # No address that could belong to someone else before the project has one.
    for url in metadata.get_all("Project-URL"):
        assert url.split(", ", 1)[1].startswith("https://quorvane.invalid/"), url


@pytest.fixture(scope="session")
def clean_systems_available():
    reason = podman_unusable() or image_unbuildable()
    if reason:
        pytest.skip(reason)


# The example opens the local host, runs commands and probes in both faces;
# `quorvane facts` then reads the container as any machine.
TRY_WHEEL = """
! command -v cc c++ gcc g++ >/dev/null
! ls /usr/include/{python}*/Python.h 2>/dev/null
/usr/bin/{python} -m venv /tmp/venv
/tmp/venv/bin/pip install -q --no-index --disable-pip-version-check /wheels/{wheel}
cd /tmp
/tmp/venv/bin/python /examples/local_host.py
echo "---- facts"
/tmp/venv/bin/quorvane facts
"""


@pytest.mark.parametrize("system", SYSTEMS, ids=[s.name for s in SYSTEMS])
def test_wheel_installs_and_runs_on_a_clean_system(clean_systems_available, wheels, system):
    image = ensure_image(system)
    version = system.python.removeprefix("python")
    wheel = wheels[version]
    done = run_in(image, TRY_WHEEL.format(python=system.python, wheel=wheel.name),
                  (wheel.parent, "/wheels"), (REPO / "examples", "/examples"))
    assert done.returncode == 0, done.stdout + done.stderr
    example, facts = done.stdout.split("---- facts\n")
    assert "CommandResult" in example and "uid=0" in example
    assert "processes; PATH=" in example
    release = {"trixie": "13", "bookworm": "12"}[system.suite]
    assert re.search(rf"Debian GNU/Linux {release}\b", facts), facts
    assert "root" in facts


def test_module_loads_with_glibc_older_than_2_34(clean_systems_available, wheels, tmp_path):
    """Debian 11's loader resolves every symbol of the module but the
    interpreter's: the pthread functions under their old versions (from
    libpthread there) and nothing newer than that glibc has."""
    image = ensure_image(OLD_GLIBC)
    root = unpack(wheels["3.11"], tmp_path)
    [module] = root.glob("_quorvane.cpython-*.so")
    done = run_in(image, f"ldd -r /module/{module.name} 2>&1 || true", (root, "/module"))
    lines = done.stdout.splitlines()
    assert any(re.search(r"libpthread\.so\.0 => /\S+", line) for line in lines), done.stdout
    unresolved = [line for line in lines if "undefined symbol" in line or "not found" in line]
    # The interpreter's own symbols are the only ones left open (and so ldd
    # is seen to have checked symbols at all).
    assert unresolved and all(re.search(r"undefined symbol: _?Py", line) for line in unresolved), (
        [line for line in unresolved if not re.search(r"undefined symbol: _?Py", line)])


# -- Building from source ------------------------------------------------------


def pip_wheel(*options: str, output: Path) -> subprocess.CompletedProcess:
    """A plain `pip wheel` of the checkout with this venv's build tools."""
    return subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
         "--disable-pip-version-check", "-w", output, *options, REPO],
        capture_output=True, text=True, timeout=900)


@pytest.mark.parametrize("hidden, packages", [
    ("CMAKE_IGNORE_PATH=/usr/include", ["libasio-dev", "asio-devel"]),
    ("CMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON", ["nlohmann-json3-dev", "json-devel"]),
])
def test_missing_header_package_is_named(hidden, packages, tmp_path):
    """What pip shows when a header library is missing names the package to
    install on Debian and on Fedora."""
    done = pip_wheel(f"--config-settings=cmake.define.{hidden}", output=tmp_path)
    assert done.returncode != 0
    for package in packages:
        assert package in done.stdout + done.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="a read-only bind mount needs root")
def test_source_build_from_a_read_only_tree(tmp_path):
    """The checkout mounted read-only over itself (root ignores permission
    bits): a plain build must still succeed, its build tree elsewhere."""
    build = [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
             "--disable-pip-version-check", "-q", "-w", str(tmp_path), str(REPO)]
    # Objects the suite's other builds compiled already come from ccache.
    env = dict(os.environ)
    if shutil.which("ccache") and "CMAKE_CXX_COMPILER_LAUNCHER" not in env:
        env["CMAKE_CXX_COMPILER_LAUNCHER"] = "ccache"
    done = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         'mount --bind -o ro "$0" "$0" && exec "$@"', str(REPO), *build],
        capture_output=True, text=True, timeout=900, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    assert [wheel.name.split("-")[2] for wheel in tmp_path.glob("quorvane-*.whl")] == [
        f"cp{sys.version_info.major}{sys.version_info.minor}"]

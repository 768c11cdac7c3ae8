"""The examples end to end, and the package loaded as users load it."""

import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import ROOT, FakePanel, panel_sim_path

E2E = ROOT / "tests" / "e2e"
EXAMPLES = ROOT / "python" / "examples"


@pytest.mark.parametrize("options", [[], ["--baud", "9600", "--xonxoff"]])
def test_python_widget_demo_matches_the_golden_transcript(options):
    run = subprocess.run(
        [panel_sim_path(), "-q", "--strict", "-s", str(E2E / "ostrel_tour.script"),
         "--expect-console", str(E2E / "ostrel_tour.console"), "--",
         "/usr/bin/python3", str(EXAMPLES / "widget_demo.py"), *options],
        capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr


def test_python_widget_demo_waits_through_a_replug(tmp_path):
    link = tmp_path / "panel"
    run = subprocess.run(
        [panel_sim_path(), "-q", "--strict", "--link", str(link), "-s",
         str(E2E / "ostrel_reconnect.script"), "--expect-console",
         str(E2E / "ostrel_reconnect.console"), "--", "/usr/bin/python3",
         str(EXAMPLES / "widget_demo.py"), "--reconnect"],
        capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr


def test_asyncio_example_serves_two_panels_with_a_clock():
    one, two = FakePanel(), FakePanel()
    try:
        one.values[b"a1.value"] = b"1.gif"
        process = subprocess.Popen(
            ["/usr/bin/python3", str(EXAMPLES / "two_panels.py"), one.path, two.path, "2.5"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert one.line() == f'e1.text="Hello, {one.path}"'.encode()
        assert two.line() == f'e1.text="Hello, {two.path}"'.encode()
        time.sleep(0.3)
        one.send(b"E+b3.clicked=1\r\n")
        two.send(b"E+b1.clicked=1\r\n")
        out, err = process.communicate(timeout=30)
        assert process.returncode == 0, err
        assert out.splitlines() == [f"{one.path}: b3.clicked=1", f"{two.path}: b1.clicked=1"]
        sent_one = set()
        while True:
            try:
                sent_one.add(one.line(0.1))
            except AssertionError:
                break
        assert b"a1.value?" in sent_one and b"e1.text=1.gif" in sent_one
        assert sum(line.startswith(b't0.text="') for line in sent_one) >= 2
    finally:
        one.close()
        two.close()


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("OSTREL_LIBRARY", "PYTHONPATH")}
    env.update(extra)
    return env


def test_imported_from_the_build_tree():
    library = os.environ["OSTREL_LIBRARY"]
    run = subprocess.run(["/usr/bin/python3", "-c", "import ostrel; print(ostrel.library_path)"],
                         env=clean_env(OSTREL_LIBRARY=library, PYTHONPATH=str(ROOT / "python")),
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == library


def test_a_copy_beside_the_package_is_found(tmp_path):
    import shutil
    shutil.copytree(ROOT / "python" / "ostrel", tmp_path / "ostrel")
    library = Path(os.environ["OSTREL_LIBRARY"]).resolve()
    shutil.copy(library, tmp_path / "ostrel" / "libostrel.so")
    run = subprocess.run(["/usr/bin/python3", "-c", "import ostrel; print(ostrel.library_path)"],
                         env=clean_env(PYTHONPATH=str(tmp_path)), capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str(tmp_path / "ostrel" / "libostrel.so")


def test_import_error_names_every_place_tried(tmp_path):
    run = subprocess.run(["/usr/bin/python3", "-c", "import ostrel"],
                         env=clean_env(OSTREL_LIBRARY=str(tmp_path / "nowhere.so"),
                                       PYTHONPATH=str(ROOT / "python")),
                         capture_output=True, text=True, timeout=30)
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: cannot load the ostrel library; tried")
    for place in (f"OSTREL_LIBRARY: {tmp_path / 'nowhere.so'} (not there)",
                  "beside the package: " + str(ROOT / "python" / "ostrel" / "libostrel.so"),
                  "the installing prefix", "ctypes.util.find_library('ostrel')"):
        assert place in last

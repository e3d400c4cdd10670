"""The temporary folder of the programs a fixture script starts.

LibreOffice, qpdf and img2pdf write their temporary files into TMPDIR, and a
start that ends without converting leaves them there. Each script gives them
a folder of its own inside its output folder and removes it however the run
ends, so nothing of theirs reaches the shared temporary folder of the tests.
"""
import contextlib
import os
import shutil
import signal
import subprocess
import tempfile

_NAMES = ("TMPDIR", "TMP", "TEMP")


@contextlib.contextmanager
def tools_tmp(out):
    tmp = tempfile.mkdtemp(prefix="tools-tmp-", dir=out)
    before = {name: os.environ.get(name) for name in _NAMES}
    os.environ.update({name: tmp for name in _NAMES})
    # The script's own temporary files go there too.
    tempfile.tempdir = None
    try:
        yield tmp
    finally:
        for name, value in before.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        tempfile.tempdir = None
        shutil.rmtree(tmp, ignore_errors=True)


def start_tool(args, **kwargs):
    """Starts a program in a process group of its own, still in the tests'
    session, so that end_tool ends whatever it started too: LibreOffice's
    start-up program starts the office itself and waits for it, and the
    office outlives a start-up program that was ended alone."""
    return subprocess.Popen(args, process_group=0, **kwargs)


def end_tool(run):
    """Ends a run of start_tool still going, with all it started, and waits
    for it. Its group is its own while the run is not waited for."""
    if run.poll() is None:
        try:
            os.killpg(run.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    run.wait()

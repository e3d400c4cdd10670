"""What the local test servers share: each ends with the test program that
started it."""
import ctypes
import os
import signal


def end_with_parent():
    """Ends this server when the test program that started it ends, even by a
    crash: the kernel's parent-death signal, set before anything is served.
    The test program names itself in BV_TEST_PARENT_PID: a parent read here
    would already be whoever took the server in had the test program ended
    during the server's start-up."""
    named = os.environ.get("BV_TEST_PARENT_PID", "")
    parent = int(named) if named.isdigit() else os.getppid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(1, signal.SIGKILL, 0, 0, 0) != 0:  # PR_SET_PDEATHSIG
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if os.getppid() != parent:  # the parent ended before the signal was set
        os._exit(1)

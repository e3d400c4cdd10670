"""What the local test servers share: each ends with the test program that
started it."""
import ctypes
import os
import signal


def end_with_parent():
    """Ends this server when the test program that started it ends, even by a
    crash: the kernel's parent-death signal, set before anything is served."""
    parent = os.getppid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(1, signal.SIGKILL, 0, 0, 0) != 0:  # PR_SET_PDEATHSIG
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if os.getppid() != parent:  # the parent ended before the signal was set
        os._exit(1)

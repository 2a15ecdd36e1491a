"""File vaults inside sandboxes that refuse openat2: older container seccomp profiles and systemd's
SystemCallErrorNumber=EPERM answer a system call they do not know with EPERM, newer ones with
ENOSYS. A pull there still works, still keeps every path inside the vault root, and still tells a
file it may not read.

Each pull runs in a child that installs a seccomp filter answering openat2 with the errno of the
case (none: no filter, the control), checks that openat2 now fails so, and pulls.
"""
import errno
import json
import os
import platform
import shutil

import numpy as np
import pytest

from support import vault_contents, vault_files, write_secret_shared_dataset
from support.child import child_report

MATRIX = np.array([[1.5, -2.0], [0.25, 3.0]])
BLOB = "r/plaintext/d/p2"

CHILD = """
import ctypes, json, os, sys
config = json.loads(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)

def report(**fields):
    print(json.dumps(fields), flush=True)
    sys.exit(0)

class SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint)]

class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(SockFilter))]

SYS_OPENAT2 = 437  # the same number on x86_64 and aarch64
LD_W_ABS, JEQ_K, RET_K = 0x20, 0x15, 0x06
RET_ALLOW, RET_ERRNO = 0x7FFF0000, 0x00050000
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2

if config["errno"] is not None:
    program = [
        (LD_W_ABS, 0, 0, 4),                   # seccomp_data.arch
        (JEQ_K, 0, 3, config["audit_arch"]),   # another ABI: allowed
        (LD_W_ABS, 0, 0, 0),                   # seccomp_data.nr
        (JEQ_K, 0, 1, SYS_OPENAT2),
        (RET_K, 0, 0, RET_ERRNO | config["errno"]),
        (RET_K, 0, 0, RET_ALLOW),
    ]
    filters = (SockFilter * len(program))(*[SockFilter(*row) for row in program])
    fprog = SockFprog(len(program), filters)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        report(skip="PR_SET_NO_NEW_PRIVS refused: " + os.strerror(ctypes.get_errno()))
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        report(skip="seccomp filters refused: " + os.strerror(ctypes.get_errno()))
    # openat2 with no open_how: EFAULT where the call reaches the kernel.
    libc.syscall.restype = ctypes.c_long
    if libc.syscall(SYS_OPENAT2, -100, b".", None, ctypes.c_size_t(24)) != -1 or \\
            ctypes.get_errno() != config["errno"]:
        report(refused="the filter does not answer openat2: " + os.strerror(ctypes.get_errno()))

if config["unreadable"]:
    # Root reads any file whatever its mode; without these two capabilities it reads as the
    # owner the mode says, so a file of mode 000 is unreadable.
    class CapHeader(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
    class CapData(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                    ("inheritable", ctypes.c_uint32)]
    header, data = CapHeader(0x20080522, 0), (CapData * 2)()
    CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 1, 2
    if libc.capget(ctypes.byref(header), data) != 0:
        report(refused="capget: " + os.strerror(ctypes.get_errno()))
    for part in ("effective", "permitted"):
        setattr(data[0], part,
                getattr(data[0], part) & ~((1 << CAP_DAC_OVERRIDE) | (1 << CAP_DAC_READ_SEARCH)))
    if libc.capset(ctypes.byref(header), data) != 0:
        report(refused="capset: " + os.strerror(ctypes.get_errno()))
    try:
        open(config["unreadable"], "rb").close()
        report(refused="the blob is still readable")
    except PermissionError:
        pass

import quenrith
try:
    batch = quenrith.pull(config["uri"], "r", "d", config["key_file"])
except BaseException as error:
    report(error="%s: %s" % (type(error).__name__, error))
report(columns=[batch.column(i).to_pylist() for i in range(batch.num_columns)])
"""

AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}


def pull_in_filtered_child(fresh_python, vault, key_file, filter_errno, unreadable=None):
    """Pulls r/d from `vault` in a child whose openat2 fails with `filter_errno` (None: no
    filter), where `unreadable` (a path) cannot be read; returns the child's report."""
    if filter_errno is not None and platform.machine() not in AUDIT_ARCH:
        pytest.skip("no openat2 number known for " + platform.machine())
    config = {
        "errno": filter_errno,
        "audit_arch": AUDIT_ARCH.get(platform.machine()),
        "unreadable": unreadable,
        "uri": vault.as_uri(),
        "key_file": key_file,
    }
    return child_report(fresh_python(CHILD, [json.dumps(config)]))


FILTERS = [
    pytest.param(None, id="no-filter"),
    pytest.param(errno.EPERM, id="EPERM"),
    pytest.param(errno.ENOSYS, id="ENOSYS"),
]


@pytest.mark.parametrize("filter_errno", FILTERS)
def test_pull_reads_and_deletes_the_dataset(fresh_python, tmp_path, key_file, filter_errno):
    vault = tmp_path / "vault"
    write_secret_shared_dataset(vault, "r", "d", ["p1", "p2"], MATRIX)
    report = pull_in_filtered_child(fresh_python, vault, key_file, filter_errno)
    assert report == {"columns": MATRIX.T.tolist()}
    assert vault_files(vault) == []


@pytest.mark.parametrize("filter_errno", FILTERS)
def test_a_link_out_of_the_root_is_refused(fresh_python, tmp_path, key_file, filter_errno):
    # The blob the link leads to is valid: a pull that followed it would succeed.
    vault = tmp_path / "vault"
    written = write_secret_shared_dataset(vault, "r", "d", ["p1", "p2"], MATRIX)
    outside = tmp_path / "outside"
    outside.mkdir()
    shutil.move(str(written.blobs[1]), str(outside / "p2"))
    os.symlink(outside / "p2", vault / BLOB)
    before = vault_contents(vault)
    report = pull_in_filtered_child(fresh_python, vault, key_file, filter_errno)
    assert report["error"].startswith("Exception: failed to read file %s: " % BLOB), report
    assert "path escapes the vault root" in report["error"], report
    assert vault_contents(vault) == before
    assert (outside / "p2").exists()


@pytest.mark.parametrize("filter_errno", FILTERS)
def test_an_unreadable_blob_is_a_permission_error(fresh_python, tmp_path, key_file, filter_errno):
    vault = tmp_path / "vault"
    written = write_secret_shared_dataset(vault, "r", "d", ["p1", "p2"], MATRIX)
    os.chmod(written.blobs[1], 0)
    before = vault_contents(vault)
    report = pull_in_filtered_child(fresh_python, vault, key_file, filter_errno,
                                    unreadable=str(written.blobs[1]))
    assert report == {"error": "Exception: failed to read file %s: PermissionDenied at read, "
                               "context: { service: fs, path: %s } => failed to open, source: "
                               "Permission denied (os error 13)" % (BLOB, BLOB)}
    assert vault_contents(vault) == before
